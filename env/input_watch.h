// The files a step reads, as they were when it opened them. Just before the step's
// commit writes its journal, each is looked at again by its name: a file that another
// program wrote, truncated, replaced or removed meanwhile fails the step, which then
// commits nothing (the staged files were made from what it read before the change).
// No descriptor is kept for this: a step reads more files than a process may hold open.
#pragma once

#include <string>
#include <vector>

#include "base/failure.h"
#include "env/env.h"

namespace virelo {

class InputWatch {
 public:
  explicit InputWatch(Env& env) : env_(&env) {}

  // Notes the input open at `fd` as it is now (one fstat). A note that cannot be taken
  // fails the check.
  void Note(const std::string& path, int fd);
  // Notes an input as it was when its contents were read, for contents kept from an
  // earlier read.
  void Note(const std::string& path, const FileInfo& as_read);

  // The first input whose name no longer leads to the file as noted: another file, or
  // one of another size or modification time. Its failure reads
  // "UNABLE TO CONVERT <path>: it changed while it was converted (is the BBS still
  // running?)". One lstat per input, and a stat more for an input named by a link.
  // `changed`, when given, is set to the input's path.
  Outcome Check(std::string* changed = nullptr) const;

  std::size_t size() const { return inputs_.size(); }

 private:
  struct Input {
    std::string path;
    FileInfo info;
    int error = 0;  // the note could not be taken
  };
  Env* env_;
  std::vector<Input> inputs_;
};

// True when two descriptions are of the same file with the same data as far as its
// identity, size and modification time tell.
bool SameContents(const FileInfo& a, const FileInfo& b);

}  // namespace virelo
