// Putting an installation back from its backup as one unit, as a step's commit does:
// every kept file is staged under its target's staging name (a hard link from the
// backup where the filesystem allows, else a flushed copy with the kept owner, group
// and mode; a kept symbolic link as a link), then one journal lists the renames
// ("virelo.dat" last) and the removals of the files the upgrade created, and names the
// backup directory; only then are the renames and removals made, and the backup's
// manifest is marked as restored before the journal goes. A kill at any instant leaves
// the upgraded tree or, once the journal is whole, a restore the next run completes.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/failure.h"
#include "commit/file_names.h"
#include "commit/journal.h"
#include "commit/step_commit.h"

namespace virelo {

class Env;

// A file to put back: its target as the upgrade named it, and what the backup keeps.
struct RestoreItem {
  std::string target;
  std::string kept;   // the kept file's path, under the backup directory
  bool link = false;  // the kept file is a symbolic link
};

struct RestoreWork {
  std::string backup_dir;
  std::vector<RestoreItem> puts;      // "virelo.dat" last
  std::vector<std::string> removals;  // files the upgrade created
};

class RestoreCommit {
 public:
  explicit RestoreCommit(Env& env, std::string journal_path = kJournalName);
  ~RestoreCommit();
  RestoreCommit(const RestoreCommit&) = delete;
  RestoreCommit& operator=(const RestoreCommit&) = delete;

  // Stages every file to put back. On failure every staged file is removed.
  Outcome Stage(const RestoreWork& work);
  // Writes the journal, then renames, removes and marks the backup as restored. Before
  // the journal is complete a failure removes the staged files and changes nothing;
  // after it, the journal stays and the next run completes the restore.
  Outcome Commit();
  // Removes every staged file.
  void Abandon();

  bool journaled() const { return journaled_; }
  // How many files were staged as copies, not links.
  std::size_t copies() const { return copies_; }

 private:
  Env* env_;
  std::string journal_;
  RestoreJournal journal_entries_;
  std::vector<std::string> staged_;
  std::size_t copies_ = 0;
  bool done_ = false;
  bool journaled_ = false;
};

// Completes the restore a sealed format-2 journal records (`bytes`). A journal whose
// renames are not the tool's own pairs, or whose removals are not files the backup's
// records list as created, is foreign: nothing is changed.
RollForwardResult RollForwardRestore(Env& env, const std::string& journal_path, ConstBytes bytes);

}  // namespace virelo
