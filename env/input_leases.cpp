// Holding write leases on a step's inputs, and reading them through the leasing
// descriptors.
#include "env/input_leases.h"

#include <cerrno>
#include <fcntl.h>

namespace virelo {

long InputLeases::Budget() {
  if (budget_ < 0) {
    // The run keeps other descriptors open besides: its locks, the staged files, the
    // filesystems it flushes, the input a step reads now.
    long limit = target()->DescriptorLimit();
    budget_ = limit < 0 ? 0 : limit > 1024 ? limit - 512 : limit / 2;
  }
  return budget_;
}

InputLeases::Held InputLeases::Hold(const std::string& path, int fd) {
  FileInfo info;
  if (target()->StatOpen(fd, &info) < 0) return Held::kUnleasable;
  return Hold(path, fd, info);
}

InputLeases::Held InputLeases::Hold(const std::string& path, int fd, const FileInfo& info) {
  if (!info.is_regular) return Held::kUnleasable;
  FileId file{info.device, info.inode};
  if (by_file_.count(file) > 0) return Held::kLeased;
  if (held_ >= Budget()) {
    ++past_limit_;
    return Held::kNoRoom;
  }
  int kept = target()->Duplicate(fd);
  if (kept < 0) {
    if (kept != -EMFILE && kept != -ENFILE) return Held::kUnleasable;
    ++past_limit_;
    return Held::kNoRoom;
  }
  int r = target()->TakeWriteLease(kept);
  if (r < 0) {
    target()->Close(kept);
    if (r != -EAGAIN) return Held::kUnleasable;
    // Another process opened it since the run's first look: the step must not commit.
    by_file_.emplace(file, leases_.size());
    leases_.push_back(Lease{{path, file}, -1});
    return Held::kOpenElsewhere;
  }
  ++held_;
  by_file_.emplace(file, leases_.size());
  leases_.push_back(Lease{{path, file}, kept});
  return Held::kLeased;
}

std::vector<OpenedInput> InputLeases::Opened() {
  std::vector<OpenedInput> opened;
  for (const Lease& lease : leases_)
    if (lease.fd < 0 || target()->LeaseHeld(lease.fd) == 0) opened.push_back(lease.input);
  return opened;
}

void InputLeases::ReleaseAll() {
  for (const Lease& lease : leases_) {
    if (lease.fd < 0) continue;
    target()->ReleaseLease(lease.fd);
    target()->Close(lease.fd);
  }
  leases_.clear();
  by_file_.clear();
  held_ = 0;
  past_limit_ = 0;
}

int InputLeases::Open(const std::string& path, int flags, unsigned mode) {
  if (held_ > 0 && (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_DIRECTORY)) == 0 &&
      path.find('\0') == std::string::npos) {
    FileInfo info;
    int r = (flags & O_NOFOLLOW) != 0 ? target()->Lstat(path, &info) : target()->Stat(path, &info);
    if (r == 0 && info.is_regular) {
      auto it = by_file_.find(FileId{info.device, info.inode});
      if (it != by_file_.end() && leases_[it->second].fd >= 0)
        return target()->Duplicate(leases_[it->second].fd);
    }
  }
  return EnvWrapper::Open(path, flags, mode);
}

}  // namespace virelo
