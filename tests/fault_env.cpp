// The fault-counting, hooked Env.
#include "tests/fault_env.h"

#include <fcntl.h>

namespace virelo::test {

// Passes each file-system call to another Env while letting a test watch it, answer it, count it,
// log it or make it fail. Most operations describe themselves as a Call and hand Through a closure
// holding the real work, which runs only if no fault, power cut or hook answer settles the call
// first. Count keeps the state that faults share: counters per armed kind, the log of changes, and
// the flag that a power cut sets. Open records the path of each descriptor it gets, and later
// calls on that descriptor look it up so that hooks, path faults and the log can name the file.
// Faults must be armed before the calls they are to hit, since counting starts at Inject.
Hook AtFirst(std::string op, std::function<void()> act) {
  return [op = std::move(op), act = std::move(act), done = false](const Call& call) mutable -> std::optional<int> {
    if (!done && call.op == op) {
      // Set before act runs, so that an act which makes a call of the same kind through this Env
      // does not start itself again.
      done = true;
      act();
    }
    return std::nullopt;
  };
}

// The answer is stateless and repeats for as long as the hook is installed. Zero is an answer too,
// distinct from the empty optional that lets the call go on.
Hook Answer(std::string op, int result) {
  return [op = std::move(op), result](const Call& call) -> std::optional<int> {
    if (call.op == op) return result;
    return std::nullopt;
  };
}

FaultEnv::FaultEnv() : EnvWrapper(PosixEnv()), spare_flushes_(true) {}

FaultEnv::FaultEnv(Env* target) : EnvWrapper(target), spare_flushes_(false) {}

void FaultEnv::Inject(const Fault& fault) {
  // Replacing the whole entry restarts its count at zero and clears any power cut armed under the
  // same kind. FailAt and CutPowerAt both use the empty kind, so the later of the two takes the
  // other's place.
  faults_[fault.kind] = Armed{fault};
  // There is one flag for all armed faults, so arming any kind forgets earlier hits. The dead_
  // flag is left alone: a power cut that has happened lasts as long as this object.
  hit_ = false;
}

void FaultEnv::FailAt(long n, int error, bool sticky) {
  Inject({static_cast<int>(n), error, sticky, ""});
}

void FaultEnv::CutPowerAt(long n) {
  Inject({static_cast<int>(n), EIO, true, ""});
  // Must follow Inject, which stores a fresh entry with cut unset.
  faults_[""].cut = true;
}

template <typename Pass>
auto FaultEnv::Through(const Call& call, Reach reach, std::string_view change, Pass pass)
    -> decltype(pass()) {
  // The hook runs first, even after a power cut, and before counting, so a fault it injects here
  // can already fall due at this very call. Its answer is held back until the faults have had
  // their say.
  std::optional<int> answer = hook ? hook(call) : std::nullopt;
  // Calls of reach kCounted go on after a cut, which is how Close can still free descriptors in
  // the target.
  if (reach != Reach::kCounted && dead_) return -EIO;
  // A call refused here, or by the power check above, returns before Count: it advances no fault's
  // counter and leaves no log entry.
  if (reach == Reach::kPath && path_fault)
    if (int e = path_fault(std::string(call.op), std::string(call.path))) return -e;
  // Zero means no fault is due, so a fault's negative errno wins over the hook's answer, and the
  // answered call has been counted and logged all the same.
  if (int f = Count(call.op, change, call.path)) return f;
  if (answer) return *answer;
  return pass();
}

int FaultEnv::Count(std::string_view op, std::string_view change, std::string_view path) {
  if (!change.empty()) {
    // Counted and logged before the faults are looked at, so the call that fails is in the log too
    // and the n-th entry matches the n-th file-changing call.
    ++changes_;
    log_.push_back(std::string(change) + " " + std::string(path));
  }
  // A full disk stays full for what needs room; removing and renaming still work.
  bool needs_room = change == "create" || change == "write" || change == "sync" || change == "allocate";
  int result = 0;
  for (auto& [kind, armed] : faults_) {
    // The empty kind matches whatever has a change; a named kind matches the operation or the
    // change. An open with O_CREAT therefore advances faults on "open", on "create" and on the
    // empty kind, while a plain read-only open advances only "open".
    if (kind.empty() ? change.empty() : kind != op && kind != change) continue;
    ++armed.matched;
    // With nth 1, sticky and the empty kind, a create fails as match 1, a rename passes as match 2
    // because it needs no room, and the next create fails as match 3. The nth match itself fails
    // whatever it is, as the room test applies only to later ones.
    bool after = armed.fault.sticky && armed.matched > armed.fault.nth &&
                 (!kind.empty() || needs_room || armed.cut);
    if (armed.matched != armed.fault.nth && !after) continue;
    hit_ = true;
    if (armed.cut) dead_ = true;
    // The loop goes on after a hit so that every other matching fault still counts this call. The
    // first due fault in map order supplies the error, and the empty kind sorts before the named
    // ones.
    if (result == 0) result = armed.cut ? -EIO : -armed.fault.error;
  }
  return result;
}

int FaultEnv::Open(const std::string& path, int flags, unsigned mode) {
  // Truncating counts as creating, even for a file that already exists.
  std::string_view change = (flags & (O_CREAT | O_TRUNC)) ? "create" : "";
  return Through({.op = "open", .path = path, .flags = flags}, Reach::kPath, change, [&] {
    int fd = target()->Open(path, flags, mode);
    // Recorded only when the target really opened the file. A descriptor made up by a hook's
    // answer gets no entry, and calls on it then carry an empty path.
    if (fd >= 0) fd_paths_[fd] = path;
    return fd;
  });
}

long FaultEnv::ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) {
  Call call{.op = "read", .path = fd_paths_[fd], .fd = fd, .offset = offset, .length = static_cast<std::int64_t>(n)};
  return Through(call, Reach::kPath, "", [&] { return target()->ReadAt(fd, buf, n, offset); });
}

long FaultEnv::WriteAt(int fd, const void* buf, std::size_t n, std::int64_t offset) {
  Call call{.op = "write", .path = fd_paths_[fd], .fd = fd, .offset = offset, .length = static_cast<std::int64_t>(n)};
  return Through(call, Reach::kPath, "write", [&] { return target()->WriteAt(fd, buf, n, offset); });
}

std::int64_t FaultEnv::Size(int fd) {
  // Reach kPower leaves path_fault out; a size query can still be failed by a fault of kind
  // "size".
  return Through({.op = "size", .path = fd_paths_[fd], .fd = fd}, Reach::kPower, "",
                 [&] { return target()->Size(fd); });
}

int FaultEnv::Sync(int fd) {
  // Sparing the flush happens inside the closure, so a spared sync is still counted, logged and
  // open to faults.
  return Through({.op = "sync", .path = fd_paths_[fd], .fd = fd}, Reach::kPath, "sync",
                 [&] { return spare_flushes_ ? 0 : target()->Sync(fd); });
}

int FaultEnv::SyncFilesystem(int fd) {
  return Through({.op = "syncfs", .path = fd_paths_[fd], .fd = fd}, Reach::kPath, "syncfs",
                 [&] { return spare_flushes_ ? 0 : target()->SyncFilesystem(fd); });
}

int FaultEnv::StartWriteback(int fd) {
  // Makes nothing durable: not a file-changing call.
  return Through({.op = "writeback", .path = fd_paths_[fd], .fd = fd}, Reach::kPath, "",
                 [&] { return spare_flushes_ ? 0 : target()->StartWriteback(fd); });
}

int FaultEnv::Allocate(int fd, std::int64_t offset, std::int64_t length) {
  Call call{.op = "allocate", .path = fd_paths_[fd], .fd = fd, .offset = offset, .length = length};
  return Through(call, Reach::kPath, "allocate", [&] { return target()->Allocate(fd, offset, length); });
}

int FaultEnv::Truncate(int fd, std::int64_t length) {
  Call call{.op = "truncate", .path = fd_paths_[fd], .fd = fd, .length = length};
  return Through(call, Reach::kPath, "truncate", [&] { return target()->Truncate(fd, length); });
}

int FaultEnv::WaitWriteback(int fd, std::int64_t offset, std::int64_t length) {
  // Makes nothing durable either.
  Call call{.op = "waitwriteback", .path = fd_paths_[fd], .fd = fd, .offset = offset, .length = length};
  return Through(call, Reach::kPath, "",
                 [&] { return spare_flushes_ ? 0 : target()->WaitWriteback(fd, offset, length); });
}

int FaultEnv::Close(int fd) {
  // Moved out before the entry is erased, because the Call only views the path and needs the
  // string to outlive it. Erasing keeps a reused descriptor number from inheriting the old name.
  std::string path = std::move(fd_paths_[fd]);
  fd_paths_.erase(fd);
  int failed = Through({.op = "close", .path = path, .fd = fd}, Reach::kCounted, "", [] { return 0; });
  // Reached whatever Through returned, so an injected close error or a hook's answer leaks no
  // descriptor in the target. The injected error is reported ahead of the target's own result.
  int closed = target()->Close(fd);  // a close always releases the descriptor
  return failed != 0 ? failed : closed;
}

int FaultEnv::Unlink(const std::string& path) {
  return Through({.op = "unlink", .path = path}, Reach::kPath, "unlink", [&] { return target()->Unlink(path); });
}

int FaultEnv::Rename(const std::string& from, const std::string& to) {
  // Path faults and the log see only the old name: renaming a to a2 is logged as "rename a". The
  // new name reaches the hook alone, through `to`.
  return Through({.op = "rename", .path = from, .to = to}, Reach::kPath, "rename",
                 [&] { return target()->Rename(from, to); });
}

int FaultEnv::Exists(const std::string& path) {
  return Through({.op = "exists", .path = path}, Reach::kPower, "", [&] { return target()->Exists(path); });
}

int FaultEnv::Stat(const std::string& path, FileInfo* info) {
  return Through({.op = "stat", .path = path}, Reach::kPower, "", [&] { return target()->Stat(path, info); });
}

int FaultEnv::Lstat(const std::string& path, FileInfo* info) {
  // Unlike Stat and Exists, this one consults path_fault.
  return Through({.op = "lstat", .path = path}, Reach::kPath, "", [&] { return target()->Lstat(path, info); });
}

int FaultEnv::ReadLink(const std::string& path, std::string* target_path) {
  return Through({.op = "readlink", .path = path}, Reach::kPath, "",
                 [&] { return target()->ReadLink(path, target_path); });
}

int FaultEnv::StatOpen(int fd, FileInfo* info) {
  return Through({.op = "fstat", .path = fd_paths_[fd], .fd = fd}, Reach::kPath, "",
                 [&] { return target()->StatOpen(fd, info); });
}

int FaultEnv::CanWriteDirectory(const std::string& dir) {
  return Through({.op = "access", .path = dir}, Reach::kPath, "", [&] { return target()->CanWriteDirectory(dir); });
}

int FaultEnv::MakeDirectory(const std::string& path, unsigned mode) {
  return Through({.op = "mkdir", .path = path}, Reach::kPath, "mkdir",
                 [&] { return target()->MakeDirectory(path, mode); });
}

int FaultEnv::ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  return Through({.op = "readdir", .path = dir}, Reach::kPath, "", [&] { return target()->ListDirectory(dir, names); });
}

int FaultEnv::Link(const std::string& from, const std::string& to) {
  return Through({.op = "link", .path = from, .to = to}, Reach::kPath, "link",
                 [&] { return target()->Link(from, to); });
}

int FaultEnv::Symlink(const std::string& contents, const std::string& path) {
  // The path is that of the new link, so the log names what was created; the text it points to
  // travels in `to`.
  return Through({.op = "symlink", .path = path, .to = contents}, Reach::kPath, "symlink",
                 [&] { return target()->Symlink(contents, path); });
}

int FaultEnv::MountOf(const std::string& path, std::uint64_t* mount_id) {
  return Through({.op = "mountid", .path = path}, Reach::kCounted, "", [&] { return target()->MountOf(path, mount_id); });
}

int FaultEnv::FreeSpace(const std::string& path, SpaceInfo* space) {
  return Through({.op = "statvfs", .path = path}, Reach::kPath, "", [&] {
    // The faked figures are given inside the closure, so faults and power cuts still come before
    // them.
    if (!free_space) return target()->FreeSpace(path, space);
    *space = *free_space;
    return 0;
  });
}

int FaultEnv::Limits(const std::string& dir, NameLimits* limits) {
  return Through({.op = "pathconf", .path = dir}, Reach::kCounted, "", [&] { return target()->Limits(dir, limits); });
}

int FaultEnv::CopyOwnerAndMode(int fd, const FileInfo& from) {
  return Through({.op = "chmod", .path = fd_paths_[fd], .fd = fd}, Reach::kPath, "chmod",
                 [&] { return target()->CopyOwnerAndMode(fd, from); });
}

int FaultEnv::ChangeOwner(int fd, unsigned uid, unsigned gid) {
  return Through({.op = "chown", .path = fd_paths_[fd], .fd = fd}, Reach::kPath, "chown",
                 [&] { return target()->ChangeOwner(fd, uid, gid); });
}

int FaultEnv::SetModificationTime(int fd, std::int64_t mtime_ns) {
  return Through({.op = "utime", .path = fd_paths_[fd], .fd = fd}, Reach::kPath, "utime",
                 [&] { return target()->SetModificationTime(fd, mtime_ns); });
}

int FaultEnv::SyncDirectory(const std::string& dir) {
  return Through({.op = "syncdir", .path = dir}, Reach::kPath, "syncdir", [&] {
    // With flushes spared, a check for existence stands in for the flush, so a missing directory
    // is still reported. An empty name means the current directory.
    return spare_flushes_ ? target()->Exists(dir.empty() ? "." : dir) : target()->SyncDirectory(dir);
  });
}

int FaultEnv::LockDirectory(const std::string& dir) {
  return Through({.op = "flock", .path = dir}, Reach::kCounted, "", [&] { return target()->LockDirectory(dir); });
}

void FaultEnv::UnlockDirectory(int handle) {
  // The closure returns 0 only because Through needs a result type; the outcome is dropped. A
  // fault on "unlock" or a hook's answer keeps the target's unlock from running.
  Through({.op = "unlock", .path = "", .fd = handle}, Reach::kCounted, "", [&] {
    target()->UnlockDirectory(handle);
    return 0;
  });
}

int FaultEnv::OpenElsewhere(const std::vector<FileId>& files, std::vector<Holder>* holders) {
  // No single path describes a query over several files, so only the hook and a fault of kind
  // "holders" can single it out.
  return Through({.op = "holders", .path = ""}, Reach::kCounted, "",
                 [&] { return target()->OpenElsewhere(files, holders); });
}

int FaultEnv::TakeWriteLease(int fd) {
  // Lease calls carry no change, so they do not shift the numbering that FailAt and CutPowerAt
  // rely on.
  return Through({.op = "lease", .path = fd_paths_[fd], .fd = fd}, Reach::kCounted, "",
                 [&] { return target()->TakeWriteLease(fd); });
}

int FaultEnv::ReleaseLease(int fd) {
  return Through({.op = "unlease", .path = fd_paths_[fd], .fd = fd}, Reach::kCounted, "",
                 [&] { return target()->ReleaseLease(fd); });
}

int FaultEnv::LeaseHeld(int fd) {
  return Through({.op = "leaseheld", .path = fd_paths_[fd], .fd = fd}, Reach::kCounted, "",
                 [&] { return target()->LeaseHeld(fd); });
}

int FaultEnv::Duplicate(int fd) {
  return Through({.op = "dup", .path = fd_paths_[fd], .fd = fd}, Reach::kCounted, "",
                 [&] { return target()->Duplicate(fd); });
}

long FaultEnv::DescriptorLimit() {
  return Through({.op = "rlimit", .path = ""}, Reach::kCounted, "", [&] { return target()->DescriptorLimit(); });
}

void FaultEnv::SleepMs(unsigned ms) {
  // Bypasses Through: the hook may act here, but its answer is ignored, and neither faults nor a
  // power cut apply.
  if (hook) hook({.op = "sleep", .path = "", .length = ms});
  sleeps_.push_back(ms);
}

std::int64_t FaultEnv::Now() {
  // Called before the clock is read, so a hook can move `clock` and have this call return the new
  // time.
  if (hook) hook({.op = "time", .path = ""});
  return clock;
}

int FaultEnv::WorkingDirectory(std::string* path) {
  return Through({.op = "getcwd", .path = ""}, Reach::kCounted, "", [&] { return target()->WorkingDirectory(path); });
}

}  // namespace virelo::test
