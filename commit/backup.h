// What a step's commit needs of a backup: each file it is about to replace is kept as it
// is now, the step is recorded with every file it replaces and creates, and both are
// made durable before the commit's journal is written. Before anything is made, the
// commit lists what its backup will make (ListKeep, ListRecord), by the code that then
// makes it, on a backup of its own that keeps nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "commit/listed_entry.h"
#include "env/env.h"

namespace virelo {

// A file a step's commit is about to rename into place: its target, whether a file is
// there now, and the staged file that takes the name.
struct CommittedFile {
  std::string path;
  bool replaces = false;
  FileInfo staged;
};

class Backup {
 public:
  virtual ~Backup() = default;
  // Keeps the file at `path` as it is now, unless this backup already holds that path
  // (a file replaced by several steps is kept as it was before the first).
  virtual Outcome Keep(const std::string& path) = 0;
  // Notes that this run creates the file at `path`: it is never kept, even when a later
  // step replaces it.
  virtual void NoteCreated(const std::string& path) = 0;
  // Writes the record of the step to `to`, replacing one an earlier attempt wrote.
  virtual Outcome RecordStep(std::string_view to, const std::vector<CommittedFile>& files) = 0;
  // What Keep(path) will make, listed before any of it is made: the directories above its
  // name, then the link, the hard link or the copy. From then on the path counts as kept
  // here, so that the list of a later step keeps it no more; a failure says why it
  // cannot be kept.
  virtual Outcome ListKeep(const std::string& path, std::vector<ListedEntry>* entries) = 0;
  // The record RecordStep will write of the step to `to` committing `files` (whose staged
  // files are still to be written), at the longest it can be.
  virtual void ListRecord(std::string_view to, const std::vector<CommittedFile>& files,
                          std::vector<ListedEntry>* entries) = 0;
  // Makes every kept file, the step's record, and the entries that name them durable.
  virtual Outcome MakeDurable() = 0;
};

}  // namespace virelo
