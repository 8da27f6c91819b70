// The seam under all file access. Every system call the tool makes on files goes through
// an Env, so tests can make any call fail, or simulate a crash, without touching the code
// above it. Results follow one rule: a value >= 0 is success, -errno is failure.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace virelo {

// What a filesystem has left for this process (statvfs(2)): bytes (f_bavail * f_frsize)
// and inodes (f_favail), and the fragment (f_frsize) that files take room in: a file of
// one byte takes a whole fragment. A filesystem that reports no inode total (f_files ==
// 0, as btrfs and vfat do) has no inode limit. XFS and btrfs make inodes as they need them
// (`inodes_dynamic`): a count they report is a ceiling, not a stock to hold.
//
// `links_take_inodes`: whether a second name of a file (a hard link) takes an inode of
// its own there, as on tmpfs. Only filesystems known (by their statfs(2) magic) not to
// charge one say false: ext2/3/4 and XFS.
struct SpaceInfo {
  std::uint64_t bytes = 0;
  std::uint64_t inodes = 0;
  bool inodes_limited = true;
  std::uint64_t fragment = 4096;
  bool inodes_dynamic = false;
  // Where the filesystem keeps its small files and every name in metadata of its own,
  // apart from the data the bytes count (btrfs, as BTRFS_IOC_SPACE_INFO tells it): the
  // metadata still free for this process, its reserve for removals left out, with what
  // is not yet allocated to data or metadata counted at the metadata's own copies.
  bool metadata_reported = false;
  std::uint64_t metadata_bytes = 0;
  bool links_take_inodes = true;
  // Whether the filesystem keeps its files in memory (tmpfs, known by its statfs(2)
  // magic): it takes no room of its own beyond the pages a file's bytes fill, so names,
  // renames and removals cost it nothing, and each page it allocates is memory taken.
  bool in_memory = false;
};

// The longest name and path a directory's filesystem takes (pathconf(3): NAME_MAX, and
// PATH_MAX, which counts the path as given with its terminating NUL).
struct NameLimits {
  std::size_t name_max = 255;
  std::size_t path_max = 4096;
};

// What kind of file a name holds. Only a regular file is ever opened to be read or
// written: opening a FIFO waits for a writer, and opening a device runs its driver.
enum class FileKind {
  kOther,  // none of these (or not described yet)
  kRegular,
  kDirectory,
  kLink,  // only from Lstat: Stat describes what a link points at
  kFifo,
  kSocket,
  kCharDevice,
  kBlockDevice,
};

// The kind with its article, as a refusal names it: "a FIFO", "a directory".
constexpr const char* KindName(FileKind kind) {
  switch (kind) {
    case FileKind::kRegular: return "a regular file";
    case FileKind::kDirectory: return "a directory";
    case FileKind::kLink: return "a symbolic link";
    case FileKind::kFifo: return "a FIFO";
    case FileKind::kSocket: return "a socket";
    case FileKind::kCharDevice: return "a character device";
    case FileKind::kBlockDevice: return "a block device";
    case FileKind::kOther: break;
  }
  return "a file of an unknown kind";
}

struct FileInfo {
  unsigned mode = 0;  // permission bits only
  unsigned uid = 0;
  unsigned gid = 0;
  FileKind kind = FileKind::kOther;
  // Shorthands of `kind`, which SetKind keeps in step with it.
  bool is_directory = false;
  bool is_regular = false;
  bool is_link = false;
  std::int64_t size = 0;
  std::uint64_t device = 0;  // with inode: the file's identity
  std::uint64_t inode = 0;
  // The last change of the file's data, in nanoseconds since 1970. Not the change time:
  // a hard link (as the backup makes) changes that too.
  std::int64_t mtime_ns = 0;
};

// Describes `info` as of the kind `kind`, its shorthands included.
inline void SetKind(FileInfo* info, FileKind kind) {
  info->kind = kind;
  info->is_directory = kind == FileKind::kDirectory;
  info->is_regular = kind == FileKind::kRegular;
  info->is_link = kind == FileKind::kLink;
}

// A file by its identity, whatever names it has.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};

// A process that holds one of the files asked about open: its id and its command
// (/proc/<pid>/comm).
struct Holder {
  FileId file;
  int pid = 0;
  std::string command;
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
  // syncfs(2): makes the data and metadata of every file on the filesystem that holds
  // the open file durable.
  virtual int SyncFilesystem(int fd) = 0;
  // sync_file_range(2) with SYNC_FILE_RANGE_WRITE: starts writing the file's dirty pages
  // back. It makes nothing durable; it only lets a later flush find less to do.
  virtual int StartWriteback(int fd) = 0;
  // fallocate(2) in its default mode: makes the filesystem allocate `length` bytes of the
  // open file from `offset` on, growing it to their end when it is shorter, so that later
  // writes there cannot fail for room. -EOPNOTSUPP where the filesystem cannot allocate
  // without writing; -ENOSPC where it has too little room (what it allocated may stay).
  // Some filesystems (XFS) ask for room for the whole range, allocated or not: a file is
  // grown by allocating what it gains only.
  virtual int Allocate(int fd, std::int64_t offset, std::int64_t length) = 0;
  // ftruncate(2): sets the open file's length; what a shrink cuts off is given back.
  virtual int Truncate(int fd, std::int64_t length) = 0;
  // sync_file_range(2) with SYNC_FILE_RANGE_WAIT_BEFORE | WRITE | WAIT_AFTER over
  // `length` bytes from `offset`: writes that range's dirty pages back and waits for
  // them. It too makes nothing durable (no metadata, no disk cache); it lets a waiting
  // flush be taken in pieces that can be counted.
  virtual int WaitWriteback(int fd, std::int64_t offset, std::int64_t length) = 0;
  virtual int Close(int fd) = 0;
  virtual int Unlink(const std::string& path) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // access(2) in existence mode.
  virtual int Exists(const std::string& path) = 0;
  virtual int Stat(const std::string& path, FileInfo* info) = 0;
  // lstat(2): a symbolic link is described itself, not followed.
  virtual int Lstat(const std::string& path, FileInfo* info) = 0;
  // readlink(2): the contents of the symbolic link at `path`, not followed. -EINVAL when
  // the name is not a link, -ENOENT when there is none.
  virtual int ReadLink(const std::string& path, std::string* target) = 0;
  // fstat(2): what an open file is now, by its descriptor.
  virtual int StatOpen(int fd, FileInfo* info) = 0;
  // access(2) for writing and searching: 0 when this process may create and remove
  // entries in the directory `dir`.
  virtual int CanWriteDirectory(const std::string& dir) = 0;
  virtual int MakeDirectory(const std::string& path, unsigned mode) = 0;
  // The names in a directory, "." and ".." left out, in no particular order.
  virtual int ListDirectory(const std::string& dir, std::vector<std::string>* names) = 0;
  // link(2): a second name for an existing file, on the same filesystem.
  virtual int Link(const std::string& from, const std::string& to) = 0;
  // symlink(2): a symbolic link at `path` whose contents are `target`.
  virtual int Symlink(const std::string& target, const std::string& path) = 0;
  // The id of the mount that `path` (links followed) is reached through, as statx(2)
  // reports it (STATX_MNT_ID, since Linux 5.8): two mounts of one filesystem (a bind
  // mount) have two ids, and link(2) between them fails with EXDEV. -ENOTSUP when the
  // system does not tell it.
  virtual int MountOf(const std::string& path, std::uint64_t* mount_id) = 0;
  // What is free for this process on the filesystem that holds `path`.
  virtual int FreeSpace(const std::string& path, SpaceInfo* space) = 0;
  // The name limits of the filesystem of the directory `dir`.
  virtual int Limits(const std::string& dir, NameLimits* limits) = 0;
  // Gives an open file the owner, group and permission bits of another. A refused
  // change of owner is no failure: only a privileged process may give files away.
  virtual int CopyOwnerAndMode(int fd, const FileInfo& from) = 0;
  // fchown(2): gives an open file the owner and group given, its permission bits
  // untouched. -EPERM when this process may not give the file away.
  virtual int ChangeOwner(int fd, unsigned uid, unsigned gid) = 0;
  // futimens(2): gives an open file the modification time given, in nanoseconds since
  // 1970, its access time untouched. A copy takes its source's this way. -EPERM when
  // this process may not set it (a file that is neither its own nor root's to change).
  virtual int SetModificationTime(int fd, std::int64_t mtime_ns) = 0;
  // Makes a directory's entries (creations, renames, removals) durable.
  virtual int SyncDirectory(const std::string& dir) = 0;
  // Takes an exclusive lock on a directory without waiting; the system drops it when
  // the process ends. Returns a handle for UnlockDirectory, or -errno (-EWOULDBLOCK when
  // another process holds it).
  virtual int LockDirectory(const std::string& dir) = 0;
  virtual void UnlockDirectory(int handle) = 0;
  // Which other processes hold any of `files` open or mapped: one Holder per file and
  // process (several descriptors and mappings of one process on one file count once). This process is left
  // out, and so is every process whose descriptors it may not read: the result is how
  // many of those there were (0 when it saw every process), or -errno when the
  // processes cannot be listed at all.
  virtual int OpenElsewhere(const std::vector<FileId>& files, std::vector<Holder>* holders) = 0;
  // Write leases (fcntl(2) F_SETLEASE): the system's own answer to whether another
  // process holds a file open or mapped. TakeWriteLease takes one on `fd`, a descriptor
  // open for reading only: -EAGAIN while any other descriptor or mapping of the file
  // exists (this process's own included), -EACCES for a file neither this process's nor
  // one it may lease (CAP_LEASE), -EINVAL where the filesystem has none (NFS) or leases
  // are turned off. Once taken, another process's open of the file takes it back: the
  // opener waits until the lease is gone, and LeaseHeld then answers 0. The lease goes
  // with ReleaseLease or when the last descriptor of the open file (dups share it) is
  // closed.
  virtual int TakeWriteLease(int fd) = 0;
  virtual int ReleaseLease(int fd) = 0;
  // 1 while the lease taken on `fd` is held, 0 once another process's open broke it (or
  // none was taken), or -errno.
  virtual int LeaseHeld(int fd) = 0;
  // dup(2): a second descriptor of the same open file, sharing its lease.
  virtual int Duplicate(int fd) = 0;
  // How many descriptors this process may hold open, once the soft limit is raised to
  // the hard one (RLIMIT_NOFILE); -errno when it cannot be told.
  virtual long DescriptorLimit() = 0;
  // Waits, resuming a wait that a signal cut short.
  virtual void SleepMs(unsigned ms) = 0;
  // The system clock, in seconds since 1970.
  virtual std::int64_t Now() = 0;
  // The working directory (the installation's root) by its absolute path, resolved.
  // 0, or -errno.
  virtual int WorkingDirectory(std::string* path) = 0;
};

// Forwards every call to another Env; a test double overrides the few it changes.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  int Open(const std::string& p, int f, unsigned m) override { return target_->Open(p, f, m); }
  long ReadAt(int fd, void* b, std::size_t n, std::int64_t o) override {
    return target_->ReadAt(fd, b, n, o);
  }
  long WriteAt(int fd, const void* b, std::size_t n, std::int64_t o) override {
    return target_->WriteAt(fd, b, n, o);
  }
  std::int64_t Size(int fd) override { return target_->Size(fd); }
  int Sync(int fd) override { return target_->Sync(fd); }
  int SyncFilesystem(int fd) override { return target_->SyncFilesystem(fd); }
  int StartWriteback(int fd) override { return target_->StartWriteback(fd); }
  int Allocate(int fd, std::int64_t o, std::int64_t n) override { return target_->Allocate(fd, o, n); }
  int Truncate(int fd, std::int64_t n) override { return target_->Truncate(fd, n); }
  int WaitWriteback(int fd, std::int64_t o, std::int64_t n) override {
    return target_->WaitWriteback(fd, o, n);
  }
  int Close(int fd) override { return target_->Close(fd); }
  int Unlink(const std::string& p) override { return target_->Unlink(p); }
  int Rename(const std::string& f, const std::string& t) override { return target_->Rename(f, t); }
  int Exists(const std::string& p) override { return target_->Exists(p); }
  int Stat(const std::string& p, FileInfo* i) override { return target_->Stat(p, i); }
  int Lstat(const std::string& p, FileInfo* i) override { return target_->Lstat(p, i); }
  int ReadLink(const std::string& p, std::string* t) override { return target_->ReadLink(p, t); }
  int StatOpen(int fd, FileInfo* i) override { return target_->StatOpen(fd, i); }
  int CanWriteDirectory(const std::string& d) override { return target_->CanWriteDirectory(d); }
  int MakeDirectory(const std::string& p, unsigned m) override { return target_->MakeDirectory(p, m); }
  int ListDirectory(const std::string& d, std::vector<std::string>* n) override {
    return target_->ListDirectory(d, n);
  }
  int Link(const std::string& f, const std::string& t) override { return target_->Link(f, t); }
  int Symlink(const std::string& t, const std::string& p) override { return target_->Symlink(t, p); }
  int MountOf(const std::string& p, std::uint64_t* m) override { return target_->MountOf(p, m); }
  int FreeSpace(const std::string& p, SpaceInfo* s) override { return target_->FreeSpace(p, s); }
  int Limits(const std::string& d, NameLimits* l) override { return target_->Limits(d, l); }
  int CopyOwnerAndMode(int fd, const FileInfo& f) override { return target_->CopyOwnerAndMode(fd, f); }
  int ChangeOwner(int fd, unsigned u, unsigned g) override { return target_->ChangeOwner(fd, u, g); }
  int SetModificationTime(int fd, std::int64_t t) override { return target_->SetModificationTime(fd, t); }
  int SyncDirectory(const std::string& d) override { return target_->SyncDirectory(d); }
  int LockDirectory(const std::string& d) override { return target_->LockDirectory(d); }
  void UnlockDirectory(int h) override { target_->UnlockDirectory(h); }
  int OpenElsewhere(const std::vector<FileId>& f, std::vector<Holder>* h) override {
    return target_->OpenElsewhere(f, h);
  }
  int TakeWriteLease(int fd) override { return target_->TakeWriteLease(fd); }
  int ReleaseLease(int fd) override { return target_->ReleaseLease(fd); }
  int LeaseHeld(int fd) override { return target_->LeaseHeld(fd); }
  int Duplicate(int fd) override { return target_->Duplicate(fd); }
  long DescriptorLimit() override { return target_->DescriptorLimit(); }
  void SleepMs(unsigned ms) override { target_->SleepMs(ms); }
  std::int64_t Now() override { return target_->Now(); }
  int WorkingDirectory(std::string* p) override { return target_->WorkingDirectory(p); }

 private:
  Env* target_;
};

// The system's own Env; a run is handed the Env it works on.
Env* PosixEnv();

}  // namespace virelo
