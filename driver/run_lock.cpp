// The run lock.
#include "driver/run_lock.h"

#include <cerrno>

#include "support/env.h"

namespace virelo {

RunLock::~RunLock() {
  if (handle_ >= 0) CurrentEnv()->UnlockDirectory(handle_);
}

RunLock::Result RunLock::Acquire(int* error) {
  int h = CurrentEnv()->LockDirectory(".");
  if (h >= 0) {
    handle_ = h;
    return Result::kHeld;
  }
  *error = -h;
  return -h == EWOULDBLOCK ? Result::kBusy : Result::kFailed;
}

}  // namespace virelo
