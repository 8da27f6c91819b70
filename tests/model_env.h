// The in-memory Env as the tests and fuzzers use it: the tree alone of tests/mem_tree.*
// with what a disk adds under it (each file's and directory's durable state, and what a
// power failure leaves; filesystems of their own, mounted on empty directories), the
// other processes a test says hold its files, and copies of one tree into another; the
// tools that lay out and list trees are tests/mem_tools.*'s.
//
// Each file has a durable state, its bytes and mode as of its last flush (Sync of a
// descriptor, or SyncFilesystem of its filesystem), and each directory its durable
// entries, as of its last SyncDirectory or SyncFilesystem. A name made durable for a file
// never flushed holds an empty file. PowerCut() drops everything that is not durable: the
// tree is then what the disk would hold after a power failure, every descriptor and lock
// gone. Nothing is durable until it is flushed; SyncEverything() (sync(2)) makes the
// whole tree durable, as a test does once it has laid out its files.
//
// Mount(dir, ...) makes an empty directory the root of another filesystem, with its own
// device, free bytes, free inodes, fragment and durable state: SyncFilesystem flushes
// only the filesystem of its descriptor, link and rename between filesystems fail with
// EXDEV, and a mount point cannot be renamed (EBUSY). Without a Mount, everything is on
// one filesystem, whose room is `free_space` and `free_inodes`.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/mem_tree.h"

namespace virelo {

class ModelEnv : public MemTree {
 public:
  ModelEnv() = default;

  // The other processes that hold files open, for OpenElsewhere: none unless a test
  // sets some (the identities as Stat gives them).
  std::vector<Holder> holders;
  // How many processes OpenElsewhere says it could not see.
  int unseen_processes = 0;
  // Write leases: one on a file of `holders` is refused with EAGAIN; one on a file of
  // `lease_errors` with its errno (EACCES: another user's file, EINVAL: a filesystem
  // without leases); with `lease_error` set, one on any file with that errno.
  std::map<FileId, int> lease_errors;
  int lease_error = 0;
  // Another process opens the file at `path` now: it becomes one of `holders`, and
  // every lease on the file is broken. 0 or -errno.
  int OpenInAnotherProcess(const std::string& path, int pid, const std::string& command);

  // Every pause asked of SleepMs, in order; none of them waited.
  const std::vector<unsigned>& sleeps() const { return sleeps_; }

  // Replaces everything in this Env by a copy of `other`'s tree, working directory,
  // durable state, filesystems and settings; hard links stay shared. Open descriptors
  // and locks are dropped.
  void CopyFrom(const ModelEnv& other);
  // The same end as CopyFrom, by copying only what differs from `other`: cheap after a
  // run that changed little. Hard links in `other` become separate files here.
  void ResetTo(const ModelEnv& other);

  // Makes the empty directory `dir` the root of a filesystem of its own, with this much
  // room, whose files take whole fragments of `fragment` bytes; returns its device
  // number, or -errno (-ENOTEMPTY, -ENOTDIR, -EBUSY for the root, -EINVAL for a fragment
  // of 0). `links_take_inodes`: each further name of a file takes an inode there, as on
  // tmpfs.
  int Mount(const std::string& dir, std::uint64_t free_bytes, std::uint64_t free_inodes,
            bool limited_inodes = true, std::uint64_t fragment = 1, bool links_take_inodes = false);
  // Makes the directory `dir` a mount of its own of the filesystem that holds it, as a
  // bind mount does: one device, but link and rename between it and the rest fail with
  // EXDEV, and MountOf tells the two apart. 0, or -errno (-EBUSY for the root).
  int BindMount(const std::string& dir);
  // Sets the room left on the filesystem that holds `path`, as if its files had taken or
  // given back the difference.
  int SetRoom(const std::string& path, std::uint64_t free_bytes, std::uint64_t free_inodes);
  // What a filesystem needs beyond what it reports, as XFS does (an inode chunk, a
  // directory block, the worst case a change asks room for): each file it creates takes
  // `per_create` bytes more, given back when that name is removed, and a creation or a
  // rename there needs `transient` bytes free, or fails with ENOSPC, taking nothing. A
  // removal, as on the filesystems that keep a pool for it, always finds its room.
  struct Overhead {
    std::uint64_t per_create = 0;
    std::uint64_t transient = 0;
  };
  // Gives the filesystem that holds the directory `path` that overhead.
  int SetOverhead(const std::string& path, Overhead overhead);

  // sync(2): every file and directory of every filesystem becomes durable.
  void SyncEverything();
  // A power failure: every file falls back to its durable bytes and mode,
  // every directory to its durable entries (a name never made durable is gone, and so is
  // what only it named); descriptors and locks are dropped, the room on each filesystem is
  // counted anew, and the working directory is found again by its names, or is the root.
  void PowerCut();

  int Open(const std::string& path, int flags, unsigned mode) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;

  // The processes of `holders`.
  int OpenElsewhere(const std::vector<FileId>& files, std::vector<Holder>* holders) override;
  void SleepMs(unsigned ms) override;

 protected:
  void FileFlushed(const Node& file) override { KeepData(file); }
  void DirectoryFlushed(const Node& dir) override { KeepEntries(dir); }
  void FilesystemFlushed(std::uint64_t device) override { KeepFilesystem(device); }
  int LeaseRefused(const Node& file) override;

 private:
  // The durable state: what a node is, and for a file its bytes, for a directory its
  // names, as of its last flush. By device and inode, so that hard links stay one file.
  using Id = std::pair<std::uint64_t, std::uint64_t>;
  struct Durable {
    int kind = 0;
    unsigned mode = 0;
    unsigned uid = 0;
    unsigned gid = 0;
    std::int64_t mtime_ns = 0;
    std::vector<std::uint8_t> data;
    std::string target;
    std::map<std::string, Id> entries;
    bool operator==(const Durable&) const = default;
  };
  Durable& Record(const Node& node);
  // A file's bytes and mode become durable.
  void KeepData(const Node& file);
  // A directory's entries become durable; a name whose node has no durable state yet
  // gets it as it is now, a file's bytes left empty.
  void KeepEntries(const Node& dir);
  // Every node of the filesystem `device` (all filesystems when 0) becomes durable.
  void KeepFilesystem(std::uint64_t device);
  // Sets every node's count of names from the tree.
  void RecountLinks();
  // What the tree (and the descriptors of files with no name) takes on each filesystem:
  // device -> {bytes, inodes}.
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> Usage();
  // What CopyFrom and ResetTo take over besides the tree: the durable state, the mounts,
  // the counts and the settings.
  void CopySettings(const ModelEnv& other);

  // The overhead of the filesystem whose directory holds `path`; null: none.
  const Overhead* OverheadAt(const std::string& path, std::uint64_t* device);

  std::map<std::uint64_t, Overhead> overheads_;  // by device
  std::set<Id> overhead_taken_;                  // the files created with an overhead
  std::vector<unsigned> sleeps_;
  std::map<Id, Durable> durable_;
  std::uint64_t next_device_ = 2;
  std::uint64_t next_mount_ = 1000;  // bind mounts' ids, apart from the devices
};

}  // namespace virelo
