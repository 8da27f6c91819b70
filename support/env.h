// The seam under all file access. Every system call the tool makes on files goes through
// an Env, so tests can make any call fail, or simulate a crash, without touching the code
// above it. Results follow one rule: a value >= 0 is success, -errno is failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace virelo {

struct FileInfo {
  unsigned mode = 0;  // permission bits only
  unsigned uid = 0;
  unsigned gid = 0;
  bool is_directory = false;
  std::int64_t size = 0;
  std::uint64_t device = 0;  // with inode: the file's identity
  std::uint64_t inode = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // open(2): a descriptor, or -errno.
  virtual int Open(const std::string& path, int flags, unsigned mode) = 0;
  // pread(2)/pwrite(2): bytes moved (possibly fewer than asked), or -errno.
  virtual long ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) = 0;
  virtual long WriteAt(int fd, const void* buf, std::size_t n, std::int64_t offset) = 0;
  // Length of an open file in bytes, or -errno.
  virtual std::int64_t Size(int fd) = 0;
  virtual int Sync(int fd) = 0;
  virtual int Close(int fd) = 0;
  virtual int Unlink(const std::string& path) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // access(2) in existence mode.
  virtual int Exists(const std::string& path) = 0;
  virtual int Stat(const std::string& path, FileInfo* info) = 0;
  // Gives an open file the owner, group and permission bits of another. A refused
  // change of owner is no failure: only a privileged process may give files away.
  virtual int CopyOwnerAndMode(int fd, const FileInfo& from) = 0;
  // Makes a directory's entries (creations, renames, removals) durable.
  virtual int SyncDirectory(const std::string& dir) = 0;
  // Takes an exclusive lock on a directory without waiting; the system drops it when
  // the process ends. Returns a handle for UnlockDirectory, or -errno (-EWOULDBLOCK when
  // another process holds it).
  virtual int LockDirectory(const std::string& dir) = 0;
  virtual void UnlockDirectory(int handle) = 0;
  // Waits, resuming a wait that a signal cut short.
  virtual void SleepMs(unsigned ms) = 0;
  // The system clock, in seconds since 1970.
  virtual std::int64_t Now() = 0;
};

// The process's Env: the POSIX one unless a test installed another.
Env* CurrentEnv();
// Installs an Env for the process (nullptr restores the POSIX one); returns the old one.
Env* SetCurrentEnv(Env* env);
Env* PosixEnv();

}  // namespace virelo
