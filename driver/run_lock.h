// One upgrade at a time per installation: an exclusive lock on the root directory, held
// for the whole run. The system drops it when the process ends, however it ends, so a
// crash leaves nothing stuck (a marker file would).
#pragma once

#include "support/failure.h"

namespace virelo {

class RunLock {
 public:
  RunLock() = default;
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  enum class Result { kHeld, kBusy, kFailed };
  // Takes the lock on the working directory without waiting.
  Result Acquire(int* error);

 private:
  int handle_ = -1;
};

}  // namespace virelo
