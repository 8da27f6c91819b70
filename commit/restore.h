// Putting an installation back from its backup as one unit, as a step's commit does:
// every kept file is staged under its target's staging name (a hard link from the
// backup where the plan says one can be made, else a flushed copy with the owner, group,
// mode and modification time the records give it, or the kept file's own; a kept
// symbolic link as a link; a file that was another
// name of an earlier one's, a hard link to that one's staged file), and so is the backup's manifest marked as
// restored, at its staging name in the backup directory. Then one journal lists the
// renames ("virelo.dat" last of the installation's, the manifest's after it) and the
// removals of the files the upgrade created, and names the backup directory (the run
// log, with the restore's record, among the renames, after the installation's files); only then
// are the renames and removals made. A kill at any instant leaves the upgraded tree with
// the backup unmarked or, once the journal is whole, a restore the next run completes,
// marking included (roll_forward.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/failure.h"
#include "commit/file_names.h"
#include "commit/journal_file.h"
#include "commit/listed_entry.h"
#include "commit/reserve.h"
#include "commit/staged_file.h"
#include "env/env.h"

namespace virelo {

class Env;

// A file to put back: its target as the upgrade named it, and what the backup keeps.
struct RestoreItem {
  std::string target;
  std::string kept;   // the kept file's path, under the backup directory
  bool link = false;  // the kept file is a symbolic link
  // An earlier item's target that was the same file as this one before the upgrade (a
  // hard link of it): this one is staged as a hard link to that one's staged file, so
  // both names are one file again; "" when none.
  std::string same_as;
  // The upgrade removed it before its first step (a file at a staging name): it is
  // staged under RemovedStagingNameFor (file_names.h), and put back after the renames
  // that free its name.
  bool removed = false;
  // Staged as a copy, not as a hard link to the kept file: where the two are on different
  // mounts (driver/room.h), or where the kept file lost what the records say of it.
  bool copy = false;
  // The owner, group, permission bits and modification time the records give the file
  // (records of form 3), which its staged copy takes; a hard link shares the kept file's
  // inode and takes nothing, so that the backup's file is never changed.
  bool has_metadata = false;
  FileInfo metadata = {};
};

struct RestoreWork {
  std::string backup_dir;
  std::vector<RestoreItem> puts;      // "virelo.dat" last but for the removed files
  std::vector<std::string> removals;  // files the upgrade created
  // The run log with the restore's record, put in place by the same journal; "" for
  // none.
  std::string log;
};

// Whether the kept file of `item` is staged as a copy: a file (not a link, nor another
// name of an earlier item's) that its plan stages as one (`copy`). Elsewhere a hard link
// is tried first, and a copy made only where the filesystem takes none.
bool StagedAsCopy(const RestoreItem& item);

class RestoreCommit {
 public:
  explicit RestoreCommit(Env& env, std::string journal_path = kJournalName);
  ~RestoreCommit();
  RestoreCommit(const RestoreCommit&) = delete;
  RestoreCommit& operator=(const RestoreCommit&) = delete;

  // Everything Stage and Commit will make, in the order they make it, before any of it
  // is made: each file put back at its staging name (a link, a copy, or a hard link to
  // its kept file or to an earlier one's staged file), the marked manifest in the backup
  // directory, and the journal; from the same plan that Stage follows.
  Outcome List(const RestoreWork& work, std::vector<ListedEntry>* entries);
  // Stages every file to put back, and the marked manifest (unless the manifest is
  // marked already), each flushed with its entry. On failure every staged entry is
  // removed.
  Outcome Stage(const RestoreWork& work);
  // Writes the journal, then renames and removes. Before the journal is complete a
  // failure removes the staged entries and changes nothing; after it, the journal stays
  // and the next run completes the restore.
  Outcome Commit();
  // Removes every staged entry.
  void Abandon();

  // Gives back the margin of the restore's reservation (reserve.h) once the journal is
  // durable, right before the first rename.
  void set_reservation(Reservation* reservation) { reservation_ = reservation; }

  bool journaled() const { return journaled_; }
  // How many files were staged as copies, not links.
  std::size_t copies() const { return copies_; }

 private:
  // What the commit makes of `work`: each put's staging name and kept size, the marked
  // manifest's text ("" when it is marked already) and the journal that lists them.
  struct Plan {
    std::vector<std::string> staged;  // per put; "" for a target the tool never replaces
    std::vector<std::uint64_t> kept_bytes;
    std::string marked;
    RestoreJournal journal;
  };
  Outcome MakePlan(const RestoreWork& work, Plan* plan);
  // Stages one put at `staged`; the failure.
  Outcome StagePut(const RestoreItem& item, const std::string& staged);
  // Keeps a staged entry until the commit, or removes it and gives its failure.
  Outcome Keep(std::unique_ptr<StagedFile> file);

  Env* env_;
  std::string journal_;
  JournalContent journal_entries_;
  std::vector<std::unique_ptr<StagedFile>> staged_;
  std::size_t copies_ = 0;
  Reservation* reservation_ = nullptr;
  bool done_ = false;
  bool journaled_ = false;
};

}  // namespace virelo
