// The fault-injecting Env.
#include "tests/fault_env.h"

#include <fcntl.h>

namespace virelo::test {

FaultEnv::FaultEnv() : EnvWrapper(PosixEnv()), spare_flushes_(true) {}

FaultEnv::FaultEnv(Env* target) : EnvWrapper(target), spare_flushes_(false) {}

void FaultEnv::Inject(const Fault& fault) {
  fault_ = fault;
  matched_ = 0;
  cut_ = false;
  hit_ = false;
}

void FaultEnv::FailAt(long n, int error, bool sticky) {
  Inject({static_cast<int>(n), error, sticky, ""});
}

void FaultEnv::CutPowerAt(long n) {
  Inject({static_cast<int>(n), EIO, true, ""});
  cut_ = true;
}

int FaultEnv::Change(const std::string& kind, const std::string& path) {
  if (dead_) return -EIO;
  ++changes_;
  log_.push_back(kind + " " + path);
  if (!fault_ || (!fault_->kind.empty() && fault_->kind != kind)) return 0;
  ++matched_;
  // A full disk stays full for what needs room; removing and renaming still work.
  bool needs_room = kind == "create" || kind == "write" || kind == "sync" || kind == "allocate";
  if (matched_ == fault_->nth || (fault_->sticky && matched_ > fault_->nth && (needs_room || cut_))) {
    hit_ = true;
    if (cut_) {
      dead_ = true;
      return -EIO;
    }
    return -fault_->error;
  }
  return 0;
}

int FaultEnv::PathFault(const std::string& op, const std::string& path) {
  if (dead_) return -EIO;
  if (!path_fault) return 0;
  int e = path_fault(op, path);
  return e != 0 ? -e : 0;
}

int FaultEnv::Open(const std::string& path, int flags, unsigned mode) {
  if (int f = PathFault("open", path)) return f;
  if (flags & (O_CREAT | O_TRUNC))
    if (int f = Change("create", path)) return f;
  int fd = target()->Open(path, flags, mode);
  if (fd >= 0) fd_paths_[fd] = path;
  return fd;
}

long FaultEnv::ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) {
  if (int f = PathFault("read", fd_paths_[fd])) return f;
  return target()->ReadAt(fd, buf, n, offset);
}

long FaultEnv::WriteAt(int fd, const void* buf, std::size_t n, std::int64_t offset) {
  if (int f = PathFault("write", fd_paths_[fd])) return f;
  if (int f = Change("write", fd_paths_[fd])) return f;
  return target()->WriteAt(fd, buf, n, offset);
}

std::int64_t FaultEnv::Size(int fd) {
  if (dead_) return -EIO;
  return target()->Size(fd);
}

int FaultEnv::Sync(int fd) {
  if (int f = PathFault("sync", fd_paths_[fd])) return f;
  if (int f = Change("sync", fd_paths_[fd])) return f;
  return spare_flushes_ ? 0 : target()->Sync(fd);
}

int FaultEnv::SyncFilesystem(int fd) {
  if (int f = PathFault("syncfs", fd_paths_[fd])) return f;
  if (int f = Change("syncfs", fd_paths_[fd])) return f;
  return spare_flushes_ ? 0 : target()->SyncFilesystem(fd);
}

int FaultEnv::StartWriteback(int fd) {
  // Makes nothing durable: not a file-changing call.
  if (int f = PathFault("writeback", fd_paths_[fd])) return f;
  return spare_flushes_ ? 0 : target()->StartWriteback(fd);
}

int FaultEnv::Allocate(int fd, std::int64_t offset, std::int64_t length) {
  if (int f = PathFault("allocate", fd_paths_[fd])) return f;
  if (int f = Change("allocate", fd_paths_[fd])) return f;
  return target()->Allocate(fd, offset, length);
}

int FaultEnv::Truncate(int fd, std::int64_t length) {
  if (int f = PathFault("truncate", fd_paths_[fd])) return f;
  if (int f = Change("truncate", fd_paths_[fd])) return f;
  return target()->Truncate(fd, length);
}

int FaultEnv::WaitWriteback(int fd, std::int64_t offset, std::int64_t length) {
  // Makes nothing durable either.
  if (int f = PathFault("writeback", fd_paths_[fd])) return f;
  return spare_flushes_ ? 0 : target()->WaitWriteback(fd, offset, length);
}

int FaultEnv::Close(int fd) {
  fd_paths_.erase(fd);
  return target()->Close(fd);  // a close always releases the descriptor
}

int FaultEnv::Unlink(const std::string& path) {
  if (int f = PathFault("unlink", path)) return f;
  if (int f = Change("unlink", path)) return f;
  return target()->Unlink(path);
}

int FaultEnv::Rename(const std::string& from, const std::string& to) {
  if (int f = PathFault("rename", from)) return f;
  if (int f = Change("rename", from)) return f;
  return target()->Rename(from, to);
}

int FaultEnv::Exists(const std::string& path) {
  if (dead_) return -EIO;
  return target()->Exists(path);
}

int FaultEnv::Stat(const std::string& path, FileInfo* info) {
  if (dead_) return -EIO;
  return target()->Stat(path, info);
}

int FaultEnv::Lstat(const std::string& path, FileInfo* info) {
  if (int f = PathFault("lstat", path)) return f;
  return target()->Lstat(path, info);
}

int FaultEnv::ReadLink(const std::string& path, std::string* target_path) {
  if (int f = PathFault("readlink", path)) return f;
  return target()->ReadLink(path, target_path);
}

int FaultEnv::StatOpen(int fd, FileInfo* info) {
  if (int f = PathFault("fstat", fd_paths_[fd])) return f;
  return target()->StatOpen(fd, info);
}

int FaultEnv::CanWriteDirectory(const std::string& dir) {
  if (int f = PathFault("access", dir)) return f;
  return target()->CanWriteDirectory(dir);
}

int FaultEnv::MakeDirectory(const std::string& path, unsigned mode) {
  if (int f = PathFault("mkdir", path)) return f;
  if (int f = Change("mkdir", path)) return f;
  return target()->MakeDirectory(path, mode);
}

int FaultEnv::ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  if (int f = PathFault("readdir", dir)) return f;
  return target()->ListDirectory(dir, names);
}

int FaultEnv::Link(const std::string& from, const std::string& to) {
  if (int f = PathFault("link", from)) return f;
  if (int f = Change("link", from)) return f;
  return target()->Link(from, to);
}

int FaultEnv::Symlink(const std::string& contents, const std::string& path) {
  if (int f = PathFault("symlink", path)) return f;
  if (int f = Change("symlink", path)) return f;
  return target()->Symlink(contents, path);
}

int FaultEnv::FreeSpace(const std::string& path, SpaceInfo* space) {
  if (int f = PathFault("statvfs", path)) return f;
  if (free_space) {
    *space = *free_space;
    return 0;
  }
  return target()->FreeSpace(path, space);
}

int FaultEnv::CopyOwnerAndMode(int fd, const FileInfo& from) {
  if (int f = PathFault("chmod", fd_paths_[fd])) return f;
  if (int f = Change("chmod", fd_paths_[fd])) return f;
  return target()->CopyOwnerAndMode(fd, from);
}

int FaultEnv::ChangeOwner(int fd, unsigned uid, unsigned gid) {
  if (int f = PathFault("chown", fd_paths_[fd])) return f;
  if (int f = Change("chown", fd_paths_[fd])) return f;
  return target()->ChangeOwner(fd, uid, gid);
}

int FaultEnv::SetModificationTime(int fd, std::int64_t mtime_ns) {
  if (int f = PathFault("utime", fd_paths_[fd])) return f;
  if (int f = Change("utime", fd_paths_[fd])) return f;
  return target()->SetModificationTime(fd, mtime_ns);
}

int FaultEnv::SyncDirectory(const std::string& dir) {
  if (int f = PathFault("syncdir", dir)) return f;
  if (int f = Change("syncdir", dir)) return f;
  return spare_flushes_ ? target()->Exists(dir.empty() ? "." : dir) : target()->SyncDirectory(dir);
}

void FaultEnv::SleepMs(unsigned ms) { sleeps_.push_back(ms); }
std::int64_t FaultEnv::Now() { return clock; }

}  // namespace virelo::test
