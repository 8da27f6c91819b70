// The in-memory tree alone, as the tests and fuzzers run the tool on it: the whole
// filesystem in memory, on the tree of env/mem_env.* with the tools of tests/mem_tools.*,
// with a fixed clock and pauses that do not wait, without touching the disk. The model Env derived from it
// (tests/model_env.*) adds what a power failure leaves, filesystems of their own, and the
// helpers that lay out and compare trees; the tests hold it to the POSIX Env's behaviour
// call by call. The process is taken to be privileged, as the tests are: permission bits
// are kept and reported but deny nothing.
//
// It counts room per filesystem: a file's growth takes bytes (a write that finds too
// little room writes what fits, one that finds none fails with ENOSPC), a new file,
// directory or link takes an inode (ENOSPC when none is left and the filesystem limits
// them), and a file gives both back once its last name and its last descriptor are gone;
// where a filesystem charges an inode per hard link (`links_take_inodes`, as tmpfs does),
// each further name takes one and gives it back as it goes. Directories and links take no
// bytes. The tree is one filesystem, whose room is `free_space` and `free_inodes`, unless
// a derived Env adds others (`filesystems_`), or mounts a directory again on its own
// (`mounts_`, a bind mount): link and rename between two devices or two mounts fail with
// EXDEV, and the root of a filesystem cannot be renamed (EBUSY). No process holds its
// files but this one (a derived Env adds the holders of other processes through
// LeaseRefused and BreakLeases), flushes succeed and keep nothing: what a flush would
// keep, and so what a power failure leaves, is the business of a derived Env (the tests'
// model, tests/model_env.*), told of each flush by the hooks below. Relative paths start
// at the root unless a test sets the working directory (SetWorkingDirectory).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/mem_tools.h"

namespace virelo {

class MemTree : public MemTools {
 public:
  MemTree();

  // What Now returns.
  std::int64_t clock = 1700000000;
  // The room left on the root's filesystem, as FreeSpace reports it for any path on it,
  // taken and given back as files grow, shrink and go.
  std::uint64_t free_space = std::uint64_t{1} << 40;
  std::uint64_t free_inodes = std::uint64_t{1} << 32;
  bool inodes_limited = true;
  // The root filesystem's fragment: a file takes its size rounded up to a whole number of
  // them (1: its size exactly).
  std::uint64_t fragment = 1;
  // Whether a hard link on the root's filesystem takes an inode of its own, as on tmpfs.
  bool links_take_inodes = false;
  // How many descriptors may be open at once: an open or a dup past it fails with EMFILE.
  long descriptor_limit = 1 << 20;

  // mkfifo(3), mknod(2): a FIFO, socket or device (`kind`) at `path`, which must not
  // exist; opening one fails with ENXIO. 0 or -errno.
  int MakeSpecial(const std::string& path, FileKind kind);
  // Makes the filesystem that holds the directory `path` one that keeps its files in
  // memory, as tmpfs does: FreeSpace says so there. 0 or -errno.
  int KeepInMemory(const std::string& path);
  // How many times the run opened a FIFO, socket or device: 0 when it refused each by
  // name first.
  int special_opens() const { return special_opens_; }

  int Sync(int fd) override;
  int SyncFilesystem(int fd) override;
  int SyncDirectory(const std::string& dir) override;
  // A filesystem's device, or the id a derived Env gave a directory mounted again on its
  // own (a bind mount, `mounts_`) for everything below it.
  int MountOf(const std::string& path, std::uint64_t* mount_id) override;
  int FreeSpace(const std::string& path, SpaceInfo* space) override;
  // NAME_MAX 255 and PATH_MAX 4096 everywhere, as on Linux.
  int Limits(const std::string& dir, NameLimits* limits) override;
  // No other process holds its files.
  int OpenElsewhere(const std::vector<FileId>& files, std::vector<Holder>* holders) override;
  long DescriptorLimit() override;
  void SleepMs(unsigned ms) override;
  std::int64_t Now() override;
  // The working directory's path in the tree.
  int WorkingDirectory(std::string* path) override;

 protected:
  // What the tree tells a derived Env of each flush, once the flush has found what it
  // flushes: Sync of a file or of a directory's descriptor, SyncDirectory, and
  // SyncFilesystem of the filesystem with this device. The tree itself keeps nothing for
  // them.
  virtual void FileFlushed(const Node& /*file*/) {}
  virtual void DirectoryFlushed(const Node& /*dir*/) {}
  virtual void FilesystemFlushed(std::uint64_t /*device*/) {}

  // The room of the filesystem with this device.
  struct Room {
    std::uint64_t* bytes;
    std::uint64_t* inodes;
    bool limited;
    std::uint64_t fragment;
    bool links_take_inodes;
    // What a file of `size` bytes takes: whole fragments.
    std::uint64_t Footprint(std::uint64_t size) const {
      return (size + fragment - 1) / fragment * fragment;
    }
  };
  // A filesystem other than the root's: its room.
  struct Filesystem {
    std::uint64_t bytes = 0;
    std::uint64_t inodes = 0;
    bool limited = true;
    std::uint64_t fragment = 1;
    bool links_take_inodes = false;
  };

  // How many times a FIFO, socket or device was opened.
  int special_opens_ = 0;
  Room RoomOf(std::uint64_t device);
  // The mount that the directory `dir` is on.
  std::uint64_t MountIdOf(const Node* dir) const override;

  // The filesystems other than the root's, by device (the root's room is free_space and
  // free_inodes): none unless a derived Env adds them.
  std::map<std::uint64_t, Filesystem> filesystems_;
  std::set<std::uint64_t> in_memory_;  // the filesystems, by device, that keep their files in memory
  // Directories, by device and inode, that are the roots of mounts of their own, with the
  // ids of those mounts: none unless a derived Env adds them.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> mounts_;

 private:
  int MayMake(const Node* dir) override;
  int MayLink(const Node& file, const Node* dir) override;
  long MayWriteAt(const Node& file, std::uint64_t size, std::uint64_t at, std::size_t n) override;
  int MayResize(const Node& file, std::uint64_t size, std::uint64_t length) override;
  void NameLost(const Node& node) override;
  void Dropped(const Node& node) override;
  long OpenLimit() override;
  int OpenSpecial(Node* node, int flags, Descriptor* d) override;
};

}  // namespace virelo
