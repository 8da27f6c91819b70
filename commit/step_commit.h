// A step's replacements and its new version commit as one unit. Each replacement is
// staged in full; the commit makes every staged file durable at once (one syncfs per
// filesystem that holds staged files), then a journal naming every staged file and its target is
// written and flushed, the step's inputs are looked at a last time, and only then are
// the staged files renamed over their targets.
// A run that finds a journal at start-up completes those renames first (roll_forward.h),
// so a kill or a power cut at any instant leaves either the step not begun or the step
// done. The journal is written and applied by the journal layer (journal_file.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "commit/backup.h"
#include "commit/file_names.h"
#include "commit/listed_entry.h"
#include "commit/replaceable.h"
#include "commit/reserve.h"
#include "commit/roll_forward.h"
#include "commit/staged_file.h"
#include "env/input_watch.h"
#include "env/progress.h"

namespace virelo {

class StepCommit {
 public:
  explicit StepCommit(Env& env, std::string journal_path = kJournalName);
  ~StepCommit();
  StepCommit(const StepCommit&) = delete;
  StepCommit& operator=(const StepCommit&) = delete;

  // Starts the replacement of `target`, written under its staging name (file_names.h).
  // A target that cannot be replaced (a directory, or a directory this process may not
  // write) is refused here, before anything is written: *obstacle says why. When the
  // staged file cannot be created, *created holds the reason. Either way: nullptr.
  StagedFile* Stage(const std::string& target, IoStatus* created, Outcome* obstacle);

  // True when `target` names a directory entry that this step has already staged a
  // replacement for, under this spelling or another (two bases naming the same file).
  // Two hard links of one file are two entries: each is converted.
  bool Claims(const std::string& target) const;
  // Marks a file as handled by this step without replacing it.
  void Claim(const std::string& target);

  // One file a step stages: its target, and the bytes its staged file is planned to take.
  struct Staging {
    std::string target;
    std::uint64_t bytes = 0;
  };
  // What the commit of a step that stages `staged` makes, listed before it makes any, in
  // the order it makes it: each staged file under its target's staging name
  // (file_names.h), as Stage names it; with a backup, what the backup makes of the
  // files the commit has it keep and its record of the step, as the backup lists them
  // (backup.h), each file it cannot keep added to `refused` by its target, with why;
  // and the journal of the
  // renames, sized by the code that writes it. A later step's list lists what this
  // one's backup kept as kept.
  std::vector<ListedEntry> List(const std::vector<Staging>& staged,
                                std::vector<std::pair<std::string, Failure>>* refused = nullptr) const;

  // Renames every staged file over its target, as one unit. Every staged file must be
  // finished, and every input as the step read it. On failure before the journal is
  // complete nothing has changed and every staged file is removed; after it, the journal
  // stays and the next run completes the commit.
  Outcome Commit();
  // Removes every staged file.
  void Abandon();

  // The files the step reads. The commit looks at them again once its journal is
  // durable, right before the first rename: one that changed since the step opened it
  // fails the commit, which then removes the journal (durably) and every staged file.
  // Where the journal cannot be removed, the failure says so and that it must be removed
  // before the next run; the staged files stay with it (journal_stranded()).
  InputWatch& inputs() { return inputs_; }

  // Keeps every file the commit replaces in `backup`, and records the step to `to`
  // there, before the journal is written. The run log is never kept: a restore leaves
  // it, and adds its own record.
  void set_backup(Backup* backup, std::string to = {}) {
    backup_ = backup;
    step_to_ = std::move(to);
  }

  // Gives back the margin of the run's reservation for this step (reserve.h) once the
  // journal is durable, right before the first rename.
  void set_reservation(Reservation* reservation, std::size_t phase) {
    reservation_ = reservation;
    phase_ = phase;
  }
  // The display the commit's flush shows on: where it shows (a terminal), the staged
  // files' writeback is waited for file by file, in pieces it counts, so that the
  // flush call that waits for the rest is short; elsewhere that call does all the
  // waiting.
  void set_progress(Progress* progress) { progress_ = progress; }

  bool empty() const { return entries_.empty(); }
  // The files staged so far, in the order they will be renamed.
  const std::vector<std::unique_ptr<StagedFile>>& staged() const { return entries_; }
  // True once the journal is complete: from then on the commit belongs to it.
  bool journaled() const { return journaled_; }
  // True when an input changed under a complete journal that could not be removed: the
  // step is not committed, and the sysop must remove the journal.
  bool journal_stranded() const { return stranded_; }

 private:
  // Holds a descriptor on the filesystem of `dir` from before the first staged byte is
  // written there, so that the commit's flush of that filesystem reports every
  // writeback error of the step's files.
  IoStatus WatchFilesystemOf(const std::string& dir);
  Outcome SyncFilesystems();
  // The writeback of every staged file, waited for in turn on the display.
  void WriteBack();
  void CloseFilesystems();

  Env* env_;
  std::string journal_;
  std::vector<std::unique_ptr<StagedFile>> entries_;
  std::set<std::string> claimed_;  // entries (EntryKey)
  // Their directories' keys by spelling, each looked up once in the step.
  mutable std::map<std::string, std::string> claimed_directories_;
  std::map<std::string, std::uint64_t> dir_devices_;  // directory -> its filesystem
  std::map<std::uint64_t, std::pair<int, std::string>> filesystems_;  // device -> fd, dir
  InputWatch inputs_;
  Backup* backup_ = nullptr;
  Progress* progress_ = nullptr;
  std::string step_to_;
  Reservation* reservation_ = nullptr;
  std::size_t phase_ = 0;
  bool done_ = false;
  bool journaled_ = false;
  bool stranded_ = false;
};

}  // namespace virelo
