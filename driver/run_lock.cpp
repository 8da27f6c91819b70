// The run lock.
#include "driver/run_lock.h"

#include <algorithm>
#include <cerrno>

#include "env/env.h"

namespace virelo {
namespace {

// Env returns a negative errno. EWOULDBLOCK means that another holder has the lock; any other
// error means that it could not be tried.
RunLock::Result Refused(int h, int* error) {
  *error = -h;
  return -h == EWOULDBLOCK ? RunLock::Result::kBusy : RunLock::Result::kFailed;
}

}  // namespace

RunLock::~RunLock() {
  // Uses the stored Env pointers, so each Env must outlive this lock.
  for (auto [env, h] : handles_) env->UnlockDirectory(h);
}

RunLock::Result RunLock::Acquire(Env& env, int* error) {
  int h = env.LockDirectory(".");
  if (h < 0) return Refused(h, error);
  handles_.emplace_back(&env, h);
  FileInfo info;
  if (env.Stat(".", &info) == 0) locked_.emplace_back(info.device, info.inode);
  return Result::kHeld;
}

RunLock::Result RunLock::AcquireDataDirectory(Env& env, const std::string& dir, int* error) {
  if (dir.find('\0') != std::string::npos) return Result::kHeld;  // names no directory
  std::string path = dir.empty() ? "." : dir;
  FileInfo info;
  if (env.Stat(path, &info) < 0 || !info.is_directory) return Result::kHeld;
  // Directories are compared by device and inode, not by path, so a symbolic link or another
  // spelling of a locked directory is recognised and not locked twice.
  std::pair<std::uint64_t, std::uint64_t> id{info.device, info.inode};
  if (std::find(locked_.begin(), locked_.end(), id) != locked_.end()) return Result::kHeld;
  int h = env.LockDirectory(path);
  if (h < 0) return Refused(h, error);
  handles_.emplace_back(&env, h);
  locked_.push_back(id);
  return Result::kHeld;
}

}  // namespace virelo
