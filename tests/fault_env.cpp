// The fault-injecting Env.
#include "tests/fault_env.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/test_util.h"

namespace virelo::test {
namespace {

std::string DirKey(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty()) return ".";
  if (d.rfind("./", 0) == 0) d = d.substr(2);
  return d;
}

std::map<std::string, std::uint64_t> ListDir(const std::string& key) {
  std::map<std::string, std::uint64_t> out;
  if (DIR* d = ::opendir(key.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      struct stat st;
      std::string p = key + "/" + name;
      if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[name] = st.st_ino;
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace

FaultEnv::FaultEnv() : base_(PosixEnv()) {}

void FaultEnv::FailAt(long n, int error, bool sticky) {
  fail_at_ = changes_ + n;
  fail_error_ = error;
  sticky_ = sticky;
  hit_ = false;
}

void FaultEnv::CutPowerAt(long n) { FailAt(n, -1, true); }

int FaultEnv::Change(const std::string& kind) {
  if (dead_) return -EIO;
  ++changes_;
  log_.push_back(kind);
  // A full disk stays full for what needs room; removing and renaming still work.
  bool needs_room = kind.rfind("create", 0) == 0 || kind.rfind("write", 0) == 0 ||
                    kind.rfind("sync ", 0) == 0;
  if (fail_at_ > 0 &&
      (changes_ == fail_at_ || (sticky_ && changes_ > fail_at_ && (needs_room || fail_error_ == -1)))) {
    hit_ = true;
    if (fail_error_ == -1) {
      dead_ = true;
      return -EIO;
    }
    return -fail_error_;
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
    if (int f = Change("create " + path)) return f;
  int fd = base_->Open(path, flags, mode);
  if (fd >= 0) fd_paths_[fd] = path;
  return fd;
}

long FaultEnv::ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) {
  if (int f = PathFault("read", fd_paths_[fd])) return f;
  return base_->ReadAt(fd, buf, n, offset);
}

long FaultEnv::WriteAt(int fd, const void* buf, std::size_t n, std::int64_t offset) {
  if (int f = PathFault("write", fd_paths_[fd])) return f;
  if (int f = Change("write " + fd_paths_[fd])) return f;
  return base_->WriteAt(fd, buf, n, offset);
}

std::int64_t FaultEnv::Size(int fd) {
  if (dead_) return -EIO;
  return base_->Size(fd);
}

int FaultEnv::Sync(int fd) {
  if (int f = PathFault("sync", fd_paths_[fd])) return f;
  if (int f = Change("sync " + fd_paths_[fd])) return f;
  // Durability is modelled here, so the disk is spared the real flush.
  if (tracking_) {
    // Read through a descriptor of its own: this one may be open for writing only.
    struct stat st;
    if (::fstat(fd, &st) == 0)
      durable_data_[st.st_ino] = ReadFile("/proc/self/fd/" + std::to_string(fd));
  }
  return 0;
}

int FaultEnv::SyncFilesystem(int fd) {
  if (int f = PathFault("syncfs", fd_paths_[fd])) return f;
  if (int f = Change("syncfs " + fd_paths_[fd])) return f;
  // Every file and directory entry of the filesystem becomes durable: the tracked tree
  // lies on one filesystem.
  if (tracking_) TakeDurable();
  return 0;
}

int FaultEnv::StartWriteback(int fd) {
  // Makes nothing durable, so it changes nothing in the power-cut model.
  if (int f = PathFault("writeback", fd_paths_[fd])) return f;
  return dead_ ? -EIO : 0;
}

int FaultEnv::Close(int fd) {
  fd_paths_.erase(fd);
  return base_->Close(fd);  // a close always releases the descriptor
}

int FaultEnv::Unlink(const std::string& path) {
  if (int f = PathFault("unlink", path)) return f;
  if (int f = Change("unlink " + path)) return f;
  return base_->Unlink(path);
}

int FaultEnv::Rename(const std::string& from, const std::string& to) {
  if (int f = PathFault("rename", from)) return f;
  if (int f = Change("rename " + from)) return f;
  return base_->Rename(from, to);
}

int FaultEnv::Exists(const std::string& path) {
  if (dead_) return -EIO;
  return base_->Exists(path);
}

int FaultEnv::Stat(const std::string& path, FileInfo* info) {
  if (dead_) return -EIO;
  return base_->Stat(path, info);
}

int FaultEnv::Lstat(const std::string& path, FileInfo* info) {
  if (dead_) return -EIO;
  if (int f = PathFault("lstat", path)) return f;
  return base_->Lstat(path, info);
}

int FaultEnv::ReadLink(const std::string& path, std::string* target) {
  if (dead_) return -EIO;
  if (int f = PathFault("readlink", path)) return f;
  return base_->ReadLink(path, target);
}

int FaultEnv::StatOpen(int fd, FileInfo* info) {
  if (dead_) return -EIO;
  if (int f = PathFault("fstat", fd_paths_[fd])) return f;
  return base_->StatOpen(fd, info);
}

int FaultEnv::CanWriteDirectory(const std::string& dir) {
  if (int f = PathFault("access", dir)) return f;
  return base_->CanWriteDirectory(dir);
}

int FaultEnv::MakeDirectory(const std::string& path, unsigned mode) {
  if (int f = PathFault("mkdir", path)) return f;
  if (int f = Change("mkdir " + path)) return f;
  return base_->MakeDirectory(path, mode);
}

int FaultEnv::ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  if (dead_) return -EIO;
  if (int f = PathFault("readdir", dir)) return f;
  return base_->ListDirectory(dir, names);
}

int FaultEnv::Link(const std::string& from, const std::string& to) {
  if (int f = PathFault("link", from)) return f;
  if (int f = Change("link " + from)) return f;
  return base_->Link(from, to);
}

int FaultEnv::Symlink(const std::string& target, const std::string& path) {
  if (int f = PathFault("symlink", path)) return f;
  if (int f = Change("symlink " + path)) return f;
  return base_->Symlink(target, path);
}

int FaultEnv::FreeSpace(const std::string& path, SpaceInfo* space) {
  if (dead_) return -EIO;
  if (int f = PathFault("statvfs", path)) return f;
  if (free_space) {
    *space = *free_space;
    return 0;
  }
  return base_->FreeSpace(path, space);
}

int FaultEnv::CopyOwnerAndMode(int fd, const FileInfo& from) {
  if (int f = PathFault("chmod", fd_paths_[fd])) return f;
  if (int f = Change("chmod " + fd_paths_[fd])) return f;
  return base_->CopyOwnerAndMode(fd, from);
}

int FaultEnv::SyncDirectory(const std::string& dir) {
  if (int f = PathFault("syncdir", dir)) return f;
  if (int f = Change("syncdir " + dir)) return f;
  int r = base_->Exists(dir.empty() ? "." : dir);
  if (r == 0 && tracking_) durable_dirs_[DirKey(dir)] = ListDir(DirKey(dir));
  return r;
}

int FaultEnv::LockDirectory(const std::string& dir) { return base_->LockDirectory(dir); }
void FaultEnv::UnlockDirectory(int handle) { base_->UnlockDirectory(handle); }
int FaultEnv::OpenElsewhere(const std::vector<FileId>& files, std::vector<Holder>* holders) {
  return base_->OpenElsewhere(files, holders);
}
void FaultEnv::SleepMs(unsigned ms) { sleeps_.push_back(ms); }
std::int64_t FaultEnv::Now() { return clock; }

void FaultEnv::StartTracking() {
  tracking_ = true;
  TakeDurable();
}

void FaultEnv::TakeDurable() {
  durable_dirs_.clear();
  durable_data_.clear();
  std::vector<std::string> pending{"."};
  while (!pending.empty()) {
    std::string key = pending.back();
    pending.pop_back();
    durable_dirs_[key] = ListDir(key);
    for (const auto& [name, ino] : durable_dirs_[key])
      durable_data_[ino] = ReadFile(key + "/" + name);
    if (DIR* d = ::opendir(key.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string p = key == "." ? name : key + "/" + name;
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) pending.push_back(p);
      }
      ::closedir(d);
    }
  }
}

void FaultEnv::ApplyPowerCut() {
  for (const auto& [key, entries] : durable_dirs_) {
    for (const auto& [name, ino] : ListDir(key)) ::unlink((key + "/" + name).c_str());
    for (const auto& [name, ino] : entries) {
      auto it = durable_data_.find(ino);
      WriteFile(key + "/" + name, it != durable_data_.end() ? it->second : Bytes{});
    }
  }
  tracking_ = false;
  dead_ = false;
  fail_at_ = 0;
}

}  // namespace virelo::test
