// The files a step reads, as they were when it opened them. Just before the step's
// commit writes its journal, each is looked at again by its name: a file that another
// program wrote, truncated, replaced or removed meanwhile fails the step, which then
// commits nothing (the staged files were made from what it read before the change).
// With leases (input_leases.h), each input is held as well from the moment it is noted:
// another process's open of it fails the step too, at the same moment. No descriptor is
// kept for the look by name: a step reads more files than a process may hold open, and
// the leases take only what the descriptor limit leaves room for.
#pragma once

#include <string>
#include <vector>

#include "base/failure.h"
#include "env/env.h"
#include "env/input_leases.h"

namespace virelo {

class InputWatch {
 public:
  explicit InputWatch(Env& env) : env_(&env) {}
  ~InputWatch();
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;

  // Holds a lease on each input noted from now on, until the watch goes. `leases` must
  // be the Env the inputs are opened through, or lead to it.
  void HoldLeases(InputLeases* leases) { leases_ = leases; }

  // Notes the input open at `fd` as it is now (one fstat). A note that cannot be taken
  // fails the check.
  void Note(const std::string& path, int fd);
  // Notes an input as it was when its contents were read, for contents kept from an
  // earlier read; with leases, the file is opened to be held.
  void Note(const std::string& path, const FileInfo& as_read);

  // The first input that another process opened since it was held: "UNABLE TO CONVERT
  // <path>: it was opened by another process while it was converted (is the BBS still
  // running?)". Then the first whose name no longer leads to the file as noted: another
  // file, or one of another size or modification time: "UNABLE TO CONVERT <path>: it
  // changed while it was converted (is the BBS still running?)". One lstat per input,
  // and a stat more for an input named by a link. `changed`, when given, is set to the
  // input's path.
  Outcome Check(std::string* changed = nullptr) const;

  // The held inputs that another process opened since they were held.
  std::vector<OpenedInput> Opened() const;
  // How many inputs the descriptor limit left without a lease.
  std::size_t past_limit() const { return leases_ != nullptr ? leases_->past_limit() : 0; }

  std::size_t size() const { return inputs_.size(); }

 private:
  struct Input {
    std::string path;
    FileInfo info;
    int error = 0;  // the note could not be taken
  };
  Env* env_;
  InputLeases* leases_ = nullptr;
  std::vector<Input> inputs_;
};

// True when two descriptions are of the same file with the same data as far as its
// identity, size and modification time tell.
bool SameContents(const FileInfo& a, const FileInfo& b);

}  // namespace virelo
