// Opening an existing file for reading: looked at, refused by kind, opened without
// waiting, checked to be the file looked at.
#include "env/open_file.h"

#include <cerrno>
#include <fcntl.h>

namespace virelo {
namespace {

// Gives a positive errno, or 0 for a regular file; OpenToRead negates it.
int KindError(FileKind kind) {
  switch (kind) {
    case FileKind::kRegular: return 0;
    case FileKind::kDirectory: return EISDIR;
    case FileKind::kLink: return ELOOP;
    default: return ENXIO;
  }
}

}  // namespace

int OpenToRead(Env& env, const std::string& path, NameOf whose, FileInfo* looked_at) {
  bool follow = whose == NameOf::kInstallation;
  FileInfo seen;
  int r = follow ? env.Stat(path, &seen) : env.Lstat(path, &seen);
  if (looked_at != nullptr) *looked_at = seen;
  if (r < 0) return r;
  if (int e = KindError(seen.kind); e != 0) return -e;
  // The flags still matter after the kind check: a FIFO or a link may take the name between the
  // look and this open.
  int fd = env.Open(path, O_RDONLY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW), 0);
  if (fd < 0) return fd;
  FileInfo opened;
  r = env.StatOpen(fd, &opened);
  // An inode number is unique only within its device, so both must match. If inode 7 was seen and
  // a regular file with inode 9 opened, the result is -EAGAIN; a directory opened instead gives
  // -EISDIR. A StatOpen error passes through unchanged.
  if (r == 0 && (!opened.is_regular || opened.device != seen.device || opened.inode != seen.inode))
    r = opened.is_regular ? -EAGAIN : -KindError(opened.kind);
  if (r < 0) {
    env.Close(fd);
    return r;
  }
  return fd;
}

std::string KindRefusalLine(const std::string& path, FileKind kind, NameOf whose,
                            bool through_link) {
  std::string line = path + (through_link ? " leads to " : " is ") + KindName(kind);
  if (whose == NameOf::kTool) return line + ", not a file this tool wrote; remove it and run again.";
  return line + ", not a data file; put the file itself there and run again.";
}

std::optional<std::string> KindRefusal(Env& env, const std::string& path, NameOf whose) {
  FileInfo info;
  // Every Lstat failure, not just a missing name, yields no refusal.
  if (env.Lstat(path, &info) < 0) return std::nullopt;
  bool through_link = false;
  if (info.is_link && whose == NameOf::kInstallation) {
    // Recorded now because Stat overwrites `info` with the link's destination.
    through_link = true;
    if (env.Stat(path, &info) < 0) return std::nullopt;  // a dangling link: nothing there
  }
  if (info.is_regular) return std::nullopt;
  return KindRefusalLine(path, info.kind, whose, through_link);
}

}  // namespace virelo
