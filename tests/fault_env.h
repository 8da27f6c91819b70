// An Env for tests, over any other (the POSIX one, or an in-memory one), as SQLite's test
// file system is: it counts the calls of each kind and fails the nth of a kind, once or
// from then on; it shows every call to a hook, which may act at that moment (another
// process's doing) or answer the call in the target's place; it logs the calls that
// change files, fails calls on chosen paths, fakes the free space, fixes the clock, and
// records pauses instead of waiting. A power cut stops every call from a chosen one on;
// what the files then hold is the model Env's to say (ModelEnv::PowerCut,
// tests/model_env.h).
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/env.h"

namespace virelo::test {

// One call as the hook sees it. `op` is its kind:
//   open read write size sync syncfs writeback waitwriteback allocate truncate close
//   unlink rename exists stat lstat readlink fstat access mkdir readdir link symlink
//   mountid statvfs pathconf chmod chown utime syncdir flock unlock holders lease
//   unlease leaseheld dup rlimit sleep time getcwd
// (writeback starts a file's writeback, waitwriteback waits for a range of it; chmod
// gives a file another's owner and mode; holders asks which processes hold files open).
// `path` is the path it names; for a call on a descriptor, the path that descriptor was
// opened by. `to` is the second path of a rename or link, the contents of a symlink.
struct Call {
  std::string_view op;
  std::string_view path;
  std::string_view to = {};
  int fd = -1;
  int flags = 0;            // an open's
  std::int64_t offset = 0;  // a read's, write's, allocation's or writeback wait's
  std::int64_t length = 0;  // the same calls' bytes, a truncation's new length
};

// Called before each call goes on: nothing, and the call goes on; a value, and the call
// returns that (0, or -errno) in the target's place, the target never reached. A call so
// answered is still counted and logged, and a power cut or a fault due at it still wins.
using Hook = std::function<std::optional<int>(const Call&)>;

// A hook that does `act` once, at the first call of the kind `op`, and lets every call
// go on: another process's doing at that moment.
Hook AtFirst(std::string op, std::function<void()> act);
// A hook that answers every call of the kind `op` with `result`, in the target's place.
Hook Answer(std::string op, int result);

// A fault over the calls of one kind, counted from when it is set: the nth of them
// (1-based) fails with `error`; with `sticky`, so does every later one. `kind` is a Call's
// op, or "create" for an open that creates or truncates. Empty, the fault counts every
// file-changing call, and sticky, it then fails only those that need room on the disk
// (creating, writing, flushing or allocating a file): a device that takes nothing more,
// on which removals and renames still pass.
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

  // Sets the fault for its kind, in place of the one set before for that kind; faults of
  // other kinds keep counting.
  void Inject(const Fault& fault);
  // Inject({n, error, sticky}).
  void FailAt(long n, int error, bool sticky);
  // Makes the n-th file-changing call from now on the moment of a power cut: it and every
  // call after it fail with EIO and reach nothing.
  void CutPowerAt(long n);
  // Fails a call on a path for which the predicate gives an errno (0: no failure), of the
  // kinds open read write sync syncfs writeback waitwriteback allocate truncate unlink
  // rename lstat readlink fstat access mkdir readdir link symlink statvfs chmod chown
  // utime syncdir.
  std::function<int(const std::string& op, const std::string& path)> path_fault;
  Hook hook;

  long changes() const { return changes_; }
  // Whether a fault set by the last Inject has failed a call since.
  bool fault_hit() const { return hit_; }
  bool power_cut() const { return dead_; }
  const std::vector<unsigned>& sleeps() const { return sleeps_; }
  // The kind of each file-changing call, in order, with its path ("create data/x.new",
  // "write ...", "sync ...", "syncfs ...", "rename ...", "unlink ...", "mkdir ...",
  // "link ...", "symlink ...", "chmod ...", "chown ...", "utime ...", "syncdir ...",
  // "allocate ...", "truncate ...").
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
  int MountOf(const std::string& path, std::uint64_t* mount_id) override;
  int FreeSpace(const std::string& path, SpaceInfo* space) override;
  int Limits(const std::string& dir, NameLimits* limits) override;
  int CopyOwnerAndMode(int fd, const FileInfo& from) override;
  int ChangeOwner(int fd, unsigned uid, unsigned gid) override;
  int SetModificationTime(int fd, std::int64_t mtime_ns) override;
  int SyncDirectory(const std::string& dir) override;
  int LockDirectory(const std::string& dir) override;
  void UnlockDirectory(int handle) override;
  int OpenElsewhere(const std::vector<FileId>& files, std::vector<Holder>* holders) override;
  int TakeWriteLease(int fd) override;
  int ReleaseLease(int fd) override;
  int LeaseHeld(int fd) override;
  int Duplicate(int fd) override;
  long DescriptorLimit() override;
  void SleepMs(unsigned ms) override;
  std::int64_t Now() override;
  int WorkingDirectory(std::string* path) override;

 private:
  // How far the faults reach a call: only the counted faults (and the hook), a power cut
  // as well, or a path's fault too.
  enum class Reach { kCounted, kPower, kPath };
  struct Armed {
    Fault fault;
    long matched = 0;  // the calls of its kind since it was set
    bool cut = false;  // the fault is a power cut
  };
  // The hook, then the faults that reach the call, then the hook's answer or `pass`.
  // `change` is the kind the log gives the call; empty for one that changes no file.
  template <typename Pass>
  auto Through(const Call& call, Reach reach, std::string_view change, Pass pass) -> decltype(pass());
  // Counts and logs a call; -errno when a fault is due at it.
  int Count(std::string_view op, std::string_view change, std::string_view path);

  bool spare_flushes_;
  long changes_ = 0;
  std::map<std::string, Armed, std::less<>> faults_;  // by kind
  bool hit_ = false;
  bool dead_ = false;
  std::vector<unsigned> sleeps_;
  std::vector<std::string> log_;
  std::map<int, std::string> fd_paths_;
};

}  // namespace virelo::test
