// An Env for tests: passes calls to the POSIX Env, and can make chosen calls fail, count
// the calls that change files, fix the clock, record pauses instead of sleeping, and
// simulate a power cut: what was not flushed to the disk is lost.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "env/env.h"

namespace virelo::test {

class FaultEnv : public Env {
 public:
  FaultEnv();

  // Makes the n-th file-changing call from now on (1-based) fail with `error`; with
  // `sticky`, every later call that needs room on the disk (creating, writing,
  // flushing a file) fails too: a full disk stays full.
  void FailAt(long n, int error, bool sticky);
  // Makes the n-th file-changing call the moment of a power cut: it and everything
  // after it do not reach the disk (they fail with EIO).
  void CutPowerAt(long n);
  // Fails any call on a path for which the predicate gives an errno (0: no failure).
  std::function<int(const std::string& op, const std::string& path)> path_fault;

  long changes() const { return changes_; }
  bool fault_hit() const { return hit_; }
  const std::vector<unsigned>& sleeps() const { return sleeps_; }
  // The kind of each file-changing call, in order ("create", "write", "rename", ...).
  const std::vector<std::string>& log() const { return log_; }

  // Power-cut simulation over the tree under the working directory: StartTracking takes
  // what is on disk as durable; ApplyPowerCut rewrites the tree as a power cut would
  // leave it: each directory as of its last flush, each file as of its last flush.
  void StartTracking();
  void ApplyPowerCut();

  std::int64_t clock = 1700000000;
  // What FreeSpace reports; unset, the real filesystem's figures.
  std::optional<SpaceInfo> free_space;

  int Open(const std::string& path, int flags, unsigned mode) override;
  long ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) override;
  long WriteAt(int fd, const void* buf, std::size_t n, std::int64_t offset) override;
  std::int64_t Size(int fd) override;
  int Sync(int fd) override;
  int SyncFilesystem(int fd) override;
  int StartWriteback(int fd) override;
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
  int SyncDirectory(const std::string& dir) override;
  int LockDirectory(const std::string& dir) override;
  void UnlockDirectory(int handle) override;
  int OpenElsewhere(const std::vector<FileId>& files, std::vector<Holder>* holders) override;
  void SleepMs(unsigned ms) override;
  std::int64_t Now() override;

 private:
  // Counts a file-changing call; returns -errno when it is to fail.
  int Change(const std::string& kind);
  int PathFault(const std::string& op, const std::string& path);
  // Takes everything now on the disk under the working directory as durable.
  void TakeDurable();

  Env* base_;
  long changes_ = 0;
  long fail_at_ = 0;
  int fail_error_ = 0;
  bool sticky_ = false;
  bool hit_ = false;
  bool dead_ = false;
  std::vector<unsigned> sleeps_;
  std::vector<std::string> log_;
  std::map<int, std::string> fd_paths_;

  bool tracking_ = false;
  std::map<std::uint64_t, std::vector<std::uint8_t>> durable_data_;       // by inode
  std::map<std::string, std::map<std::string, std::uint64_t>> durable_dirs_;  // dir -> name -> inode
};

}  // namespace virelo::test
