// What a step's commit needs of a backup: each file it is about to replace is kept as it
// is now, and the kept files are made durable before the commit's journal is written.
#pragma once

#include <string>

#include "base/failure.h"

namespace virelo {

class Backup {
 public:
  virtual ~Backup() = default;
  // Keeps the file at `path` as it is now, unless this backup already holds that path
  // (a file replaced by several steps is kept as it was before the first).
  virtual Outcome Keep(const std::string& path) = 0;
  // Notes that this run creates the file at `path`: it is never kept, even when a later
  // step replaces it.
  virtual void NoteCreated(const std::string& path) = 0;
  // Makes every kept file, and the entries that name it, durable.
  virtual Outcome MakeDurable() = 0;
};

}  // namespace virelo
