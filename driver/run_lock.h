// One upgrade at a time per installation: an exclusive lock on the root directory, held
// for the whole run, and one on every other directory the run converts files in (the
// data directory and the bases' directories, each of which gets a stamp), so that two
// copies of an installation that share a directory, however each reaches it, never run
// at once. The system
// drops the locks when the process ends, however it ends, so a crash leaves nothing
// stuck (a marker file would).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "env/env.h"

namespace virelo {

class RunLock {
 public:
  RunLock() = default;
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  enum class Result { kHeld, kBusy, kFailed };
  // Takes the lock on the working directory without waiting, through `env`.
  Result Acquire(Env& env, int* error);
  // Takes the lock on the data directory `dir` ("" for the root) too, unless it is a
  // directory already locked, the root above all: a second lock on one directory from
  // this process would be refused as another run's. A directory that cannot be found is
  // left unlocked: there is nothing in it to protect, and the run refuses it before any
  // step.
  Result AcquireDataDirectory(Env& env, const std::string& dir, int* error);

 private:
  // Each lock with the Env that took it, which drops it again: a preview takes the locks
  // of the directories it looks at in its own Env.
  std::vector<std::pair<Env*, int>> handles_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> locked_;  // device and inode
};

}  // namespace virelo
