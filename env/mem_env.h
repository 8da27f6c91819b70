// An Env that keeps a filesystem in memory: files, directories and symbolic links, hard
// links sharing their data, open descriptors, directory locks, and pauses that do not
// wait. It has two modes.
//
// Alone (MemEnv()), the whole filesystem is in memory, with a fixed clock: the tests and
// fuzzers run the tool on it without touching the disk, through the model Env derived
// from it (tests/model_env.*: what a power failure leaves, filesystems of their own, and
// the helpers that lay out and compare trees), and the tests hold it to the POSIX Env's
// behaviour call by call. The process is taken to be privileged, as the tests are:
// permission bits are kept and reported but deny nothing.
//
// Over a base Env (MemEnv(base)), it is an overlay: every name that has not been
// written, created, renamed or removed in memory is answered by the base, and every
// change stays in memory, so a whole upgrade can run over it and leave the base as it
// was: the preview of a run. Nodes come from the base as lookups reach them: a directory
// asks the base for each name the first time it is looked up (and for its listing when
// listed), a file reads through the base until it is written, a link's contents are read
// with ReadLink. A node from the base has the base's device and inode; one made in
// memory has its directory's device and an inode from the top half of the range, which
// no filesystem hands out. The base's permission answers stand for its names (opening
// for reading, searching, CanWriteDirectory, and the directory of any name created or
// removed; whether one of its files may be written is told by its permission bits, as
// no real file is opened for writing); names made in memory deny nothing. Flushes
// succeed without effect, directory locks are kept in memory (the process may hold the
// real lock already, and a second flock on it would conflict), and the clock and pauses
// are the base's. A file written in memory
// keeps its bytes up to 64 KiB; past that it keeps only its size (a preview of a 3 GB
// upgrade must not hold 3 GB), and reading it fails with EIO.
//
// Alone, it counts room per filesystem: a file's growth takes bytes (a write that finds
// too little room writes what fits, one that finds none fails with ENOSPC), a new file,
// directory or link takes an inode (ENOSPC when none is left and the filesystem limits
// them), and a file gives both back once its last name and its last descriptor are gone;
// where a filesystem charges an inode per hard link (`links_take_inodes`, as tmpfs does),
// each further name takes one and gives it back as it goes. Directories and links take no
// bytes. The tree is one filesystem, whose room is `free_space` and `free_inodes`, unless
// a derived Env adds others (`filesystems_`), or mounts a directory again on its own
// (`mounts_`, a bind mount): link and rename between two devices or two mounts fail with
// EXDEV, and the root of a filesystem cannot be renamed (EBUSY). Alone, no process holds
// its files but this one (a write lease is refused only while another of its own open
// files of the node is open, and its own open of a leased node breaks the lease, as the
// kernel's would; a derived Env adds the holders of other processes through LeaseRefused
// and BreakLeases), flushes succeed
// and keep nothing: what a flush would keep, and so what a power failure leaves, is the
// business of a derived Env (the tests' model, tests/model_env.*), told of each flush by
// the hooks below.
//
// Paths resolve as the kernel resolves them: an absolute path from the root "/", a
// relative one from the working directory (alone: the root unless a derived Env sets it,
// as the model does with SetWorkingDirectory; over a base: the base's working directory
// when the first relative path is resolved), each component looked up in turn ("." and
// ".." included, each must exist; ".." of a directory reached through a link is its real
// parent), symbolic links followed up to 40 deep, a relative link target from the link's
// directory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "env/env.h"
#include "env/mem_node.h"

namespace virelo {

class MemEnv : public Env {
 public:
  // The whole filesystem in memory.
  MemEnv();
  // An overlay over `base`, which must outlive it and is never changed through it.
  explicit MemEnv(Env* base);
  ~MemEnv() override;
  MemEnv(const MemEnv&) = delete;
  MemEnv& operator=(const MemEnv&) = delete;

  // What Now returns (alone; over a base, the base's clock).
  std::int64_t clock = 1700000000;
  // Taken from the mode of each new file and directory, as the process's umask is (over
  // a base: the process's umask when the overlay was made).
  unsigned umask = 022;
  // The room left on the root's filesystem, as FreeSpace reports it for any path on it,
  // taken and given back as files grow, shrink and go (alone; over a base, FreeSpace gives
  // the base's answer for the nearest directory it holds).
  std::uint64_t free_space = std::uint64_t{1} << 40;
  std::uint64_t free_inodes = std::uint64_t{1} << 32;
  bool inodes_limited = true;
  // The root filesystem's fragment: a file takes its size rounded up to a whole number of
  // them (1: its size exactly).
  std::uint64_t fragment = 1;
  // Whether a hard link on the root's filesystem takes an inode of its own, as on tmpfs.
  bool links_take_inodes = false;
  // How many descriptors may be open at once (alone): an open or a dup past it fails
  // with EMFILE. Over a base, DescriptorLimit is the base's.
  long descriptor_limit = 1 << 20;

  int Open(const std::string& path, int flags, unsigned mode) override;
  long ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) override;
  long WriteAt(int fd, const void* buf, std::size_t n, std::int64_t offset) override;
  std::int64_t Size(int fd) override;
  int Sync(int fd) override;
  int SyncFilesystem(int fd) override;
  int StartWriteback(int fd) override;
  // Alone, the growth takes room as a write's does, but all of it or none (ENOSPC).
  int Allocate(int fd, std::int64_t offset, std::int64_t length) override;
  int Truncate(int fd, std::int64_t length) override;
  int WaitWriteback(int fd, std::int64_t offset, std::int64_t length) override;
  int Close(int fd) override;
  int Unlink(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Exists(const std::string& path) override;
  int Stat(const std::string& path, FileInfo* info) override;
  int Lstat(const std::string& path, FileInfo* info) override;
  int StatOpen(int fd, FileInfo* info) override;
  int ReadLink(const std::string& path, std::string* target) override;
  int ListDirectory(const std::string& dir, std::vector<std::string>* names) override;
  int CanWriteDirectory(const std::string& dir) override;
  int MakeDirectory(const std::string& path, unsigned mode) override;
  int Link(const std::string& from, const std::string& to) override;
  int Symlink(const std::string& target, const std::string& path) override;
  // Alone: a filesystem's device, or the id a derived Env gave a directory mounted again
  // on its own (a bind mount, `mounts_`) for everything below it; over a base, the base's.
  int MountOf(const std::string& path, std::uint64_t* mount_id) override;
  int FreeSpace(const std::string& path, SpaceInfo* space) override;
  // Alone: NAME_MAX 255 and PATH_MAX 4096 everywhere, as on Linux; over a base, the base's.
  int Limits(const std::string& dir, NameLimits* limits) override;
  int CopyOwnerAndMode(int fd, const FileInfo& from) override;
  int ChangeOwner(int fd, unsigned uid, unsigned gid) override;
  int SetModificationTime(int fd, std::int64_t mtime_ns) override;
  int SyncDirectory(const std::string& dir) override;
  int LockDirectory(const std::string& dir) override;
  void UnlockDirectory(int handle) override;
  // Over a base, the base's processes; alone, none.
  int OpenElsewhere(const std::vector<FileId>& files, std::vector<Holder>* holders) override;
  // Over a base, the base's leases for the files read through it; alone, and for a file
  // written in memory, as the header says.
  int TakeWriteLease(int fd) override;
  int ReleaseLease(int fd) override;
  int LeaseHeld(int fd) override;
  int Duplicate(int fd) override;
  long DescriptorLimit() override;
  void SleepMs(unsigned ms) override;
  std::int64_t Now() override;
  // Over a base, the base's; alone, the working directory's path in the tree.
  int WorkingDirectory(std::string* path) override;

  // A file, directory or link of the tree, and what a lookup finds (env/mem_node.h).
  using Node = MemNode;
  using NodePtr = MemNodePtr;
  using Lookup = MemLookup;

 protected:
  // What the tree tells a derived Env of each flush, alone only (over a base a flush
  // succeeds without effect), once the flush has found what it flushes: Sync of a file
  // or of a directory's descriptor, SyncDirectory, and SyncFilesystem of the filesystem
  // with this device. The tree itself keeps nothing for them.
  virtual void FileFlushed(const Node& /*file*/) {}
  virtual void DirectoryFlushed(const Node& /*dir*/) {}
  virtual void FilesystemFlushed(std::uint64_t /*device*/) {}
  // Why a write lease on `file` is refused beyond this process's own open files (another
  // process's hold, a file it may not lease): -errno, or 0 when nothing refuses it.
  virtual int LeaseRefused(const Node& /*file*/) { return 0; }
  // Another open of `file`: every write lease held on it is broken.
  void BreakLeases(const Node* file);

  struct Descriptor {
    NodePtr node;
    int base_fd = -1;  // the base's descriptor, while the node reads through the base
    bool readable = false;
    bool writable = false;
    bool append = false;
    int description = 0;  // the open file: a dup shares it, and its lease
  };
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

  bool alone() const { return base_ == nullptr; }
  // Alone: a file longer than `bytes` keeps only its size from then on, as a file written
  // over a base does past 64 KiB (reading it fails with EIO); by default every file keeps
  // its bytes.
  void KeepBytesUpTo(std::size_t bytes) { keep_limit_ = bytes; }
  // Alone: makes a FIFO, socket or device (`kind`) at `path`, which must not exist, as
  // mkfifo(3) and mknod(2) do; opening one fails with ENXIO. 0 or -errno.
  int MakeSpecial(const std::string& path, FileKind kind);
  // How many times a FIFO, socket or device was opened.
  int special_opens_ = 0;
  int Resolve(const std::string& path, bool follow_last, Lookup* out);
  // Resolves the name that unlink, rename, mkdir and link act on: never through a final
  // link, even when the path ends in a slash.
  int ResolveName(const std::string& path, Lookup* out);
  // Every name of a directory in memory, the base's included; 0 or -errno.
  int LoadAll(Node* dir);
  // A link's contents, read from the base the first time.
  int LinkTarget(Node* link, std::string* target);
  // A file's whole contents; -EIO when they were not kept.
  int ReadAll(Node* file, std::vector<std::uint8_t>* bytes);
  Room RoomOf(std::uint64_t device);
  Descriptor* Find(int fd);
  void DropDescriptors();
  // The node a directory argument names ("" is the working directory), or -errno.
  int DirectoryNode(const std::string& dir, Node** node);
  int OpenExisting(Node* node, int flags, Descriptor* d);

  NodePtr root_;
  NodePtr cwd_;  // the working directory; over a base, null until first needed
  std::int64_t changes_ = 0;  // the nanoseconds past the clock of the latest change
  std::uint64_t next_inode_ = 2;
  std::map<int, Descriptor> files_;
  // The write leases by open file (Descriptor::description), alone and for files in
  // memory: the node, and whether another open broke the lease.
  struct Lease {
    const Node* node = nullptr;
    bool broken = false;
  };
  std::map<int, Lease> leases_;
  std::map<int, Node*> locks_;
  // The filesystems other than the root's, by device (the root's room is free_space and
  // free_inodes): none unless a derived Env adds them.
  std::map<std::uint64_t, Filesystem> filesystems_;
  // Directories, by device and inode, that are the roots of mounts of their own, with the
  // ids of those mounts: none unless a derived Env adds them. Alone only.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> mounts_;
  // The mount that the directory `dir` is on.
  std::uint64_t MountIdOf(const Node* dir) const;

 private:
  int Walk(std::string_view path, Node* dir, bool follow_last, Lookup* out, int* links);
  // What `dir` holds under `name` (null: nothing), asking the base for a name it has not
  // seen yet; 0 or -errno.
  int Child(Node* dir, std::string_view name, Node** out);
  // A node for what the base has at `path`, as described by `info`.
  NodePtr FromBase(const std::string& path, const FileInfo& info);
  // Whether a directory holds any name; 0 or -errno.
  int HasEntries(Node* dir, bool* any);
  // Whether the process may create and remove names in `dir`: the base's answer for a
  // directory it holds.
  int CanChange(Node* dir);
  // Takes a file off the base before it is written: its bytes into memory (or only its
  // size, past the limit), or none when it is to be emptied.
  void Detach(Node* file, bool emptied);
  // The base's working directory as a node of this tree.
  int FindWorkingDirectory();
  NodePtr NewNode(int kind, unsigned mode, const Node* dir);
  // Takes an inode on `dir`'s filesystem for a new name's node; -ENOSPC when none is left.
  int TakeInode(const Node* dir);
  // Sets a file's length, its room taken or given back (alone).
  int Resize(Node* node, std::uint64_t length);
  // Gives back a node's room once no name and no descriptor holds it.
  void Release(Node* node);
  // Marks a node's data as changed now: every change gets a later time than the last.
  void Touch(Node* node);
  int NewDescriptor(Descriptor d);
  // Puts `node` in `dir` under `name`, replacing what was there.
  void Enter(Node* dir, const std::string& name, NodePtr node);
  // Takes `name` out of `dir`, so that the base's name is no longer seen either;
  // `moved`: the node keeps another name that a rename just gave it.
  void Remove(Node* dir, const std::string& name, bool moved = false);
  // A node loses a name: a second name's inode goes back where links take one, and the
  // node's room once it has no name left.
  void Unname(Node* node);

  Env* base_ = nullptr;  // null: alone
  std::size_t keep_limit_;
  int next_fd_ = 3;
  int next_description_ = 1;
  // The base's files by device and inode, so that its hard links are one node here too.
  std::map<std::pair<std::uint64_t, std::uint64_t>, NodePtr> from_base_;
};

}  // namespace virelo
