// The Env of the real system: thin wrappers over POSIX calls.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <climits>
#include <csignal>
#include <string>
#include <vector>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "env/env.h"

namespace virelo {
namespace {

// statfs(2) magics: ext's and XFS's hard links take no inode of their own; XFS and btrfs
// make inodes as they need them; tmpfs takes no room beyond the pages of a file's bytes.
constexpr decltype(statfs::f_type) kExtMagic = 0xEF53;    // ext2, ext3, ext4
constexpr decltype(statfs::f_type) kXfsMagic = 0x58465342;
constexpr decltype(statfs::f_type) kBtrfsMagic = 0x9123683E;
constexpr decltype(statfs::f_type) kTmpfsMagic = 0x01021994;

void Describe(const struct stat& st, FileInfo* info) {
  info->mode = st.st_mode & 07777;
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  SetKind(info, S_ISREG(st.st_mode)    ? FileKind::kRegular
                : S_ISDIR(st.st_mode)  ? FileKind::kDirectory
                : S_ISLNK(st.st_mode)  ? FileKind::kLink
                : S_ISFIFO(st.st_mode) ? FileKind::kFifo
                : S_ISSOCK(st.st_mode) ? FileKind::kSocket
                : S_ISCHR(st.st_mode)  ? FileKind::kCharDevice
                : S_ISBLK(st.st_mode)  ? FileKind::kBlockDevice
                                       : FileKind::kOther);
  info->size = st.st_size;
  info->device = st.st_dev;
  info->inode = st.st_ino;
  info->mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The command of a process, without its line end; "" when it cannot be read.
std::string CommandOf(const std::string& pid) {
  std::string command;
  int fd = ::open(("/proc/" + pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return command;
  char buf[64];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n > 0) command.assign(buf, static_cast<std::size_t>(n));
  while (!command.empty() && command.back() == '\n') command.pop_back();
  return command;
}

// Adds the files among `wanted` (sorted) that the process `pid` has mapped, found by the
// device and inode of each mapping in /proc/<pid>/maps, to `found`, each once: a program
// may map a file and close its descriptor.
void MappedBy(const std::string& pid, const std::vector<FileId>& wanted, std::vector<FileId>* found) {
  int fd = ::open(("/proc/" + pid + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // "start-end perms offset major:minor inode path", the numbers of the device in hex.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) != 3 || inode == 0)
      continue;
    FileId id{static_cast<std::uint64_t>(makedev(major, minor)), inode};
    if (std::binary_search(wanted.begin(), wanted.end(), id) &&
        std::find(found->begin(), found->end(), id) == found->end())
      found->push_back(id);
  }
}

// The files among `wanted` (sorted) that the process `pid` holds open, each once,
// added to `holders`. A process whose descriptors may not be read, or that ended
// meanwhile, adds nothing.
// False when the process's descriptors may not be read (one of another user's, to a
// process without privilege); a process that ended meanwhile was seen.
bool HeldBy(const std::string& pid, const std::vector<FileId>& wanted,
            std::vector<Holder>* holders) {
  int dfd = ::open(("/proc/" + pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno != EACCES && errno != EPERM;
  DIR* fds = ::fdopendir(dfd);
  if (fds == nullptr) {
    ::close(dfd);
    return true;
  }
  std::vector<FileId> found;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    // One stat per descriptor: what it leads to, compared by identity, never by name.
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, 0) != 0) continue;
    FileId id{st.st_dev, st.st_ino};
    if (std::binary_search(wanted.begin(), wanted.end(), id) &&
        std::find(found.begin(), found.end(), id) == found.end())
      found.push_back(id);
  }
  ::closedir(fds);
  MappedBy(pid, wanted, &found);
  if (found.empty()) return true;
  std::string command = CommandOf(pid);
  int number = std::atoi(pid.c_str());
  for (const FileId& id : found) holders->push_back(Holder{id, number, command});
  return true;
}

// btrfs's metadata still free (SpaceInfo): what its metadata chunks hold unused, less
// the global reserve, and the devices' unallocated room at the metadata's copies. Left
// unreported where the filesystem will not say.
void BtrfsMetadata(const std::string& dir, SpaceInfo* space) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  btrfs_ioctl_space_args count{};
  std::vector<std::uint64_t> buffer;
  btrfs_ioctl_space_args* args = nullptr;
  if (::ioctl(fd, BTRFS_IOC_SPACE_INFO, &count) == 0 && count.total_spaces > 0) {
    std::size_t bytes = sizeof(btrfs_ioctl_space_args) + count.total_spaces * sizeof(btrfs_ioctl_space_info);
    buffer.assign(bytes / sizeof(std::uint64_t) + 1, 0);
    args = reinterpret_cast<btrfs_ioctl_space_args*>(buffer.data());
    args->space_slots = count.total_spaces;
    if (::ioctl(fd, BTRFS_IOC_SPACE_INFO, args) != 0) args = nullptr;
  }
  btrfs_ioctl_fs_info_args info{};
  if (args == nullptr || ::ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) {
    ::close(fd);
    return;
  }
  std::uint64_t unallocated = 0;
  for (std::uint64_t id = 1; id <= info.max_id; ++id) {
    btrfs_ioctl_dev_info_args dev{};
    dev.devid = id;
    if (::ioctl(fd, BTRFS_IOC_DEV_INFO, &dev) == 0 && dev.total_bytes > dev.bytes_used)
      unallocated += dev.total_bytes - dev.bytes_used;
  }
  ::close(fd);
  std::uint64_t total = 0, used = 0, reserve = 0, copies = 1;
  for (std::uint64_t i = 0; i < args->total_spaces; ++i) {
    const btrfs_ioctl_space_info& s = args->spaces[i];
    if (s.flags & BTRFS_SPACE_INFO_GLOBAL_RSV) {
      reserve += s.total_bytes;
    } else if (s.flags & BTRFS_BLOCK_GROUP_METADATA) {
      total += s.total_bytes;
      used += s.used_bytes;
      if (s.flags & (BTRFS_BLOCK_GROUP_DUP | BTRFS_BLOCK_GROUP_RAID1 | BTRFS_BLOCK_GROUP_RAID10))
        copies = std::max<std::uint64_t>(copies, 2);
      if (s.flags & BTRFS_BLOCK_GROUP_RAID1C3) copies = std::max<std::uint64_t>(copies, 3);
      if (s.flags & BTRFS_BLOCK_GROUP_RAID1C4) copies = std::max<std::uint64_t>(copies, 4);
    }
  }
  std::uint64_t in_chunks = total > used + reserve ? total - used - reserve : 0;
  space->metadata_reported = true;
  space->metadata_bytes = in_chunks + unallocated / copies;
}

// The signal that tells of a broken lease: a real-time one, which carries the descriptor
// (si_fd). Without F_SETSIG the kernel sends SIGIO, which would end the process.
int LeaseSignal() { return SIGRTMIN + 4; }

// Another process opened a leased file and waits for the lease to go: it goes at once.
// The lease's state is the note of the break (LeaseHeld asks F_GETLEASE), so the handler
// keeps nothing of its own; fcntl is async-signal-safe.
void OnLeaseBroken(int, siginfo_t* info, void*) {
  int saved = errno;
  ::fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
  errno = saved;
}

int InstallLeaseHandler() {
  static const int installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnLeaseBroken;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(LeaseSignal(), &sa, nullptr) == 0 ? 0 : -errno;
  }();
  return installed;
}

class PosixEnvImpl final : public Env {
 public:
  int Open(const std::string& path, int flags, unsigned mode) override {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : -errno;
  }
  long ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) override {
    ssize_t r;
    do r = ::pread(fd, buf, n, offset);
    while (r < 0 && errno == EINTR);
    return r >= 0 ? static_cast<long>(r) : -errno;
  }
  long WriteAt(int fd, const void* buf, std::size_t n, std::int64_t offset) override {
    ssize_t r;
    do r = ::pwrite(fd, buf, n, offset);
    while (r < 0 && errno == EINTR);
    return r >= 0 ? static_cast<long>(r) : -errno;
  }
  std::int64_t Size(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -errno;
    return st.st_size;
  }
  int Sync(int fd) override { return ::fsync(fd) == 0 ? 0 : -errno; }
  int SyncFilesystem(int fd) override { return ::syncfs(fd) == 0 ? 0 : -errno; }
  int StartWriteback(int fd) override {
    return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 ? 0 : -errno;
  }
  int Allocate(int fd, std::int64_t offset, std::int64_t length) override {
    // posix_fallocate would write the file out where the filesystem cannot allocate:
    // the caller decides that itself.
    return ::fallocate(fd, 0, offset, length) == 0 ? 0 : -errno;
  }
  int Truncate(int fd, std::int64_t length) override {
    return ::ftruncate(fd, length) == 0 ? 0 : -errno;
  }
  int WaitWriteback(int fd, std::int64_t offset, std::int64_t length) override {
    constexpr unsigned kWriteAndWait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    return ::sync_file_range(fd, offset, length, kWriteAndWait) == 0 ? 0 : -errno;
  }
  int Close(int fd) override { return ::close(fd) == 0 ? 0 : -errno; }
  int Unlink(const std::string& path) override {
    return ::unlink(path.c_str()) == 0 ? 0 : -errno;
  }
  int Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
  }
  int Exists(const std::string& path) override {
    return ::access(path.c_str(), F_OK) == 0 ? 0 : -errno;
  }
  int Stat(const std::string& path, FileInfo* info) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -errno;
    Describe(st, info);
    return 0;
  }
  int Lstat(const std::string& path, FileInfo* info) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return -errno;
    Describe(st, info);
    return 0;
  }
  int ReadLink(const std::string& path, std::string* target) override {
    // The size lstat reports may be out of date, or 0 (as in /proc): grow until it fits.
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return -errno;
      if (static_cast<std::size_t>(n) < buf.size()) {
        buf.resize(static_cast<std::size_t>(n));
        *target = std::move(buf);
        return 0;
      }
      buf.resize(buf.size() * 2);
    }
  }
  int StatOpen(int fd, FileInfo* info) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -errno;
    Describe(st, info);
    return 0;
  }
  int CanWriteDirectory(const std::string& dir) override {
    return ::access(dir.empty() ? "." : dir.c_str(), W_OK | X_OK) == 0 ? 0 : -errno;
  }
  int MakeDirectory(const std::string& path, unsigned mode) override {
    return ::mkdir(path.c_str(), mode) == 0 ? 0 : -errno;
  }
  int ListDirectory(const std::string& dir, std::vector<std::string>* names) override {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return -errno;
    names->clear();
    int r = 0;
    for (;;) {
      errno = 0;  // readdir tells the end from a failure only by errno
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        r = errno != 0 ? -errno : 0;
        break;
      }
      std::string name = e->d_name;
      if (name != "." && name != "..") names->push_back(std::move(name));
    }
    ::closedir(d);
    return r;
  }
  int Link(const std::string& from, const std::string& to) override {
    return ::link(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
  }
  int Symlink(const std::string& target, const std::string& path) override {
    return ::symlink(target.c_str(), path.c_str()) == 0 ? 0 : -errno;
  }
  int MountOf(const std::string& path, std::uint64_t* mount_id) override {
    struct statx stx;
    if (::statx(AT_FDCWD, path.empty() ? "." : path.c_str(), 0, STATX_MNT_ID, &stx) != 0)
      return -errno;
    if ((stx.stx_mask & STATX_MNT_ID) == 0) return -ENOTSUP;
    *mount_id = stx.stx_mnt_id;
    return 0;
  }
  int FreeSpace(const std::string& path, SpaceInfo* space) override {
    struct statvfs vfs;
    if (::statvfs(path.empty() ? "." : path.c_str(), &vfs) != 0) return -errno;
    space->bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    space->inodes = static_cast<std::uint64_t>(vfs.f_favail);
    space->inodes_limited = vfs.f_files != 0;
    space->fragment = vfs.f_frsize != 0 ? vfs.f_frsize : 1;
    // A filesystem this tool does not know is taken to charge an inode per link.
    struct statfs fs;
    space->links_take_inodes = true;
    if (::statfs(path.empty() ? "." : path.c_str(), &fs) != 0) return 0;
    space->links_take_inodes = !(fs.f_type == kExtMagic || fs.f_type == kXfsMagic);
    space->inodes_dynamic = fs.f_type == kXfsMagic || fs.f_type == kBtrfsMagic;
    space->in_memory = fs.f_type == kTmpfsMagic;
    if (fs.f_type == kBtrfsMagic) BtrfsMetadata(path.empty() ? "." : path, space);
    return 0;
  }
  int Limits(const std::string& dir, NameLimits* limits) override {
    const char* at = dir.empty() ? "." : dir.c_str();
    errno = 0;
    long name = ::pathconf(at, _PC_NAME_MAX);
    if (name < 0 && errno != 0) return -errno;
    long path = ::pathconf(at, _PC_PATH_MAX);
    if (path < 0 && errno != 0) return -errno;
    // -1 without an error: the filesystem sets no limit of that kind.
    limits->name_max = name < 0 ? SIZE_MAX : static_cast<std::size_t>(name);
    limits->path_max = path < 0 ? SIZE_MAX : static_cast<std::size_t>(path);
    return 0;
  }
  int CopyOwnerAndMode(int fd, const FileInfo& from) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -errno;
    if ((st.st_uid != from.uid || st.st_gid != from.gid) &&
        ::fchown(fd, from.uid, from.gid) != 0) {
      // Without the privilege to give the file away, try to keep at least the group.
      if (errno != EPERM) return -errno;
      if (st.st_gid != from.gid && ::fchown(fd, static_cast<uid_t>(-1), from.gid) != 0 &&
          errno != EPERM)
        return -errno;
    }
    return ::fchmod(fd, from.mode) == 0 ? 0 : -errno;
  }
  int ChangeOwner(int fd, unsigned uid, unsigned gid) override {
    return ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0 ? 0 : -errno;
  }
  int SetModificationTime(int fd, std::int64_t mtime_ns) override {
    constexpr std::int64_t kBillion = 1000000000;
    std::int64_t seconds = mtime_ns / kBillion, nanos = mtime_ns % kBillion;
    if (nanos < 0) {  // a time before 1970: the nanoseconds count up from the second below
      nanos += kBillion;
      --seconds;
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(nanos);
    return ::futimens(fd, times) == 0 ? 0 : -errno;
  }
  int SyncDirectory(const std::string& dir) override {
    int fd = Open(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
    if (fd < 0) return fd;
    int r = ::fsync(fd) == 0 ? 0 : -errno;
    ::close(fd);
    return r;
  }
  int LockDirectory(const std::string& dir) override {
    int fd = Open(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
    if (fd < 0) return fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      return -e;
    }
    return fd;
  }
  void UnlockDirectory(int handle) override {
    if (handle >= 0) ::close(handle);
  }
  int OpenElsewhere(const std::vector<FileId>& files, std::vector<Holder>* holders) override {
    holders->clear();
    if (files.empty()) return 0;
    std::vector<FileId> wanted = files;
    std::sort(wanted.begin(), wanted.end());
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return -errno;
    std::string self = std::to_string(::getpid());
    int r = 0, unseen = 0;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(proc);
      if (e == nullptr) {
        r = errno != 0 ? -errno : unseen;
        break;
      }
      const char* name = e->d_name;
      if (*name < '1' || *name > '9') continue;  // not a process
      bool digits = true;
      for (const char* c = name; *c != '\0'; ++c) digits = digits && *c >= '0' && *c <= '9';
      if (!digits || self == name) continue;
      if (!HeldBy(name, wanted, holders)) ++unseen;
    }
    ::closedir(proc);
    return r;
  }
  int TakeWriteLease(int fd) override {
    if (int r = InstallLeaseHandler(); r < 0) return r;
    // Releasing a lease resets the signal: it is set again before every lease.
    if (::fcntl(fd, F_SETSIG, LeaseSignal()) != 0) return -errno;
    return ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 0 : -errno;
  }
  int ReleaseLease(int fd) override {
    return ::fcntl(fd, F_SETLEASE, F_UNLCK) == 0 ? 0 : -errno;
  }
  int LeaseHeld(int fd) override {
    // While another open breaks it, and once the handler let it go, it is no write lease.
    int r = ::fcntl(fd, F_GETLEASE);
    return r < 0 ? -errno : r == F_WRLCK ? 1 : 0;
  }
  int Duplicate(int fd) override {
    int r = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return r >= 0 ? r : -errno;
  }
  long DescriptorLimit() override {
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -errno;
    if (lim.rlim_cur < lim.rlim_max) {
      struct rlimit raised = lim;
      raised.rlim_cur = lim.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > static_cast<rlim_t>(LONG_MAX)) return LONG_MAX;
    return static_cast<long>(lim.rlim_cur);
  }
  void SleepMs(unsigned ms) override {
    struct timespec left {
      static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
    };
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  std::int64_t Now() override { return static_cast<std::int64_t>(::time(nullptr)); }
  int WorkingDirectory(std::string* path) override {
    std::error_code ec;
    *path = std::filesystem::current_path(ec).string();
    if (ec) path->clear();
    return ec ? -ec.value() : 0;
  }
};

}  // namespace

Env* PosixEnv() {
  // Built on first use and kept until the process exits; callers share it and must not delete it.
  static PosixEnvImpl env;
  return &env;
}

}  // namespace virelo
