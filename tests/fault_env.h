// An Env for tests, over any other (the POSIX one, or an in-memory one): it fails chosen
// calls, as SQLite's test file system does, counts and logs the calls that change files,
// fails calls on chosen paths, fakes the free space, fixes the clock, and records pauses
// instead of waiting. A power cut stops every call from a chosen one on; what the files
// then hold is the model Env's to say (ModelEnv::PowerCut, tests/model_env.h).
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "env/env.h"

namespace virelo::test {

// The nth file-changing call from when the fault is set (1-based) fails with `error`;
// with `sticky`, so does every later one that needs room on the disk (creating, writing
// or flushing a file): a device that takes nothing more, on which removals and renames
// still pass. `kind` narrows the count to the calls of one kind, the first word of
// log() ("write", "rename", ...; every file-changing call when empty).
struct Fault {
  int nth = 1;
  int error = EIO;
  bool sticky = false;
  std::string kind;
};

class FaultEnv : public EnvWrapper {
 public:
  // Over the POSIX Env. The disk is spared real flushes: nothing these tests write on it
  // is meant to outlive a power failure, and a flush on a shared disk costs much.
  FaultEnv();
  // Over `target`, every call passed on, flushes included.
  explicit FaultEnv(Env* target);

  void Inject(const Fault& fault);
  // Inject({n, error, sticky}).
  void FailAt(long n, int error, bool sticky);
  // Makes the n-th file-changing call from now on the moment of a power cut: it and every
  // call after it fail with EIO and reach nothing.
  void CutPowerAt(long n);
  // Fails any call on a path for which the predicate gives an errno (0: no failure).
  std::function<int(const std::string& op, const std::string& path)> path_fault;

  long changes() const { return changes_; }
  bool fault_hit() const { return hit_; }
  bool power_cut() const { return dead_; }
  const std::vector<unsigned>& sleeps() const { return sleeps_; }
  // The kind of each file-changing call, in order, with its path ("create data/x.new",
  // "write ...", "sync ...", "syncfs ...", "rename ...", "unlink ...", "mkdir ...",
  // "link ...", "chmod ...", "syncdir ...", "allocate ...", "truncate ...").
  const std::vector<std::string>& log() const { return log_; }

  std::int64_t clock = 1700000000;
  // What FreeSpace reports; unset, the target's figures.
  std::optional<SpaceInfo> free_space;

  int Open(const std::string& path, int flags, unsigned mode) override;
  long ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) override;
  long WriteAt(int fd, const void* buf, std::size_t n, std::int64_t offset) override;
  std::int64_t Size(int fd) override;
  int Sync(int fd) override;
  int SyncFilesystem(int fd) override;
  int StartWriteback(int fd) override;
  int Allocate(int fd, std::int64_t offset, std::int64_t length) override;
  int Truncate(int fd, std::int64_t length) override;
  int WaitWriteback(int fd, std::int64_t offset, std::int64_t length) override;
  int Close(int fd) override;
  int Unlink(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Exists(const std::string& path) override;
  int Stat(const std::string& path, FileInfo* info) override;
  int Lstat(const std::string& path, FileInfo* info) override;
  int ReadLink(const std::string& path, std::string* target) override;
  int StatOpen(int fd, FileInfo* info) override;
  int CanWriteDirectory(const std::string& dir) override;
  int MakeDirectory(const std::string& path, unsigned mode) override;
  int ListDirectory(const std::string& dir, std::vector<std::string>* names) override;
  int Link(const std::string& from, const std::string& to) override;
  int Symlink(const std::string& target, const std::string& path) override;
  int FreeSpace(const std::string& path, SpaceInfo* space) override;
  int CopyOwnerAndMode(int fd, const FileInfo& from) override;
  int ChangeOwner(int fd, unsigned uid, unsigned gid) override;
  int SetModificationTime(int fd, std::int64_t mtime_ns) override;
  int SyncDirectory(const std::string& dir) override;
  void SleepMs(unsigned ms) override;
  std::int64_t Now() override;

 private:
  // Counts a file-changing call; returns -errno when it is to fail.
  int Change(const std::string& kind, const std::string& path);
  int PathFault(const std::string& op, const std::string& path);

  bool spare_flushes_;
  long changes_ = 0;
  std::optional<Fault> fault_;
  long matched_ = 0;  // the calls of the fault's kind since it was set
  bool cut_ = false;  // the fault is a power cut
  bool hit_ = false;
  bool dead_ = false;
  std::vector<unsigned> sleeps_;
  std::vector<std::string> log_;
  std::map<int, std::string> fd_paths_;
};

}  // namespace virelo::test
