// A step's replacements and its new version commit as one unit. Each replacement is
// staged in full and flushed; then a journal naming every staged file and its target is
// written and flushed, and only then are the staged files renamed over their targets.
// A run that finds a journal at start-up completes those renames first, so a kill or a
// power cut at any instant leaves either the step not begun or the step done.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/failure.h"
#include "support/file_names.h"
#include "support/staged_file.h"

namespace virelo {

class StepCommit {
 public:
  explicit StepCommit(std::string journal_path = kJournalName);
  ~StepCommit();
  StepCommit(const StepCommit&) = delete;
  StepCommit& operator=(const StepCommit&) = delete;

  // Starts the replacement of `target`, written under `staged`. A staged file marked
  // `keep_if_abandoned` stays when the step fails (the ".new" files of the record
  // conversions); every other one is removed. Returns nullptr with `status` set when the
  // staged file cannot be created.
  StagedFile* Stage(const std::string& staged, const std::string& target,
                    bool keep_if_abandoned, IoStatus* status);

  // True when `target` names a file that this step has already staged a replacement
  // for, under this name or another (two bases naming the same file).
  bool Claims(const std::string& target) const;
  // Marks a file as handled by this step without replacing it.
  void Claim(const std::string& target);

  // Renames every staged file over its target, as one unit. Every staged file must be
  // finished. On failure before the journal is complete nothing has changed; after it,
  // the journal stays and the next run completes the commit.
  Outcome Commit();
  // Removes the staged files not marked to be kept.
  void Abandon();

  bool empty() const { return entries_.empty(); }
  // True once the journal is complete: from then on the commit belongs to it.
  bool journaled() const { return journaled_; }

 private:
  struct Entry {
    std::unique_ptr<StagedFile> file;
    bool keep;
  };
  std::string Identity(const std::string& path) const;

  std::string journal_;
  std::vector<Entry> entries_;
  std::set<std::string> claimed_;
  bool done_ = false;
  bool journaled_ = false;
};

// Completes a commit that a journal records. Sets *found when there was one.
Outcome RollForward(const std::string& journal_path, bool* found);

// The directory part of a path ("" for a bare name), for syncing directory entries.
std::string DirectoryOf(const std::string& path);

}  // namespace virelo
