// An Env that keeps a filesystem in memory: files, directories and symbolic links, hard
// links sharing their data, open descriptors, directory locks, and pauses that do not
// wait. It has two modes.
//
// Alone (MemEnv()), the whole filesystem is in memory, with a fixed clock: the fuzzers
// run the tool on it without touching the disk, and the tests hold it to the POSIX Env's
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
// no real file is opened for writing); names made in memory deny nothing. Flushes succeed without effect, directory locks are
// kept in memory (the process may hold the real lock already, and a second flock on it
// would conflict), and the clock and pauses are the base's. A file written in memory
// keeps its bytes up to 64 KiB; past that it keeps only its size (a preview of a 3 GB
// upgrade must not hold 3 GB), and reading it fails with EIO.
//
// Alone, it also models what a power failure leaves, and several filesystems:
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
// device, free bytes, free inodes and durable state: SyncFilesystem flushes only the
// filesystem of its descriptor, link and rename between filesystems fail with EXDEV, and
// a mount point cannot be renamed (EBUSY). Room is counted per filesystem: a file's
// growth takes bytes (a write that finds too little room writes what fits, one that finds
// none fails with ENOSPC), a new file, directory or link takes an inode (ENOSPC when none
// is left and the filesystem limits them), and a file gives both back once its last name
// and its last descriptor are gone. Directories and links take no bytes. Without a Mount,
// everything is on one filesystem, whose room is `free_space` and `free_inodes`.
//
// Paths resolve as the kernel resolves them: an absolute path from the root "/", a
// relative one from the working directory (alone: the root unless set; over a base: the
// base's working directory when the first relative path is resolved), each component
// looked up in turn ("." and ".." included, each must exist; ".." of a directory reached
// through a link is its real parent), symbolic links followed up to 40 deep, a relative
// link target from the link's directory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "env/env.h"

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
  // The other processes that hold files open, for OpenElsewhere: none unless a test
  // sets some (the identities as Stat gives them).
  std::vector<Holder> holders;
  // How many processes OpenElsewhere says it could not see (alone).
  int unseen_processes = 0;

  // Every pause asked of SleepMs, in order; none of them waited.
  const std::vector<unsigned>& sleeps() const { return sleeps_; }
  // Descriptors open now (directory locks not counted): a run must leave none behind.
  std::size_t open_files() const { return files_.size(); }

  // Makes `path` (which must be a directory) the start of relative paths.
  int SetWorkingDirectory(const std::string& path);

  // Helpers for tests and fuzzers; each returns 0 or -errno as the Env calls do.
  // Creates or replaces the contents of a file (a new one gets 0666 less the umask).
  int WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
  int WriteFile(const std::string& path, const std::string& bytes);
  int ReadFile(const std::string& path, std::vector<std::uint8_t>* bytes);
  // mkdir -p.
  int MakeDirectories(const std::string& path, unsigned mode = 0777);
  // symlink(2): a link at `path` whose contents are `target`.
  int MakeSymlink(const std::string& target, const std::string& path);
  int Chmod(const std::string& path, unsigned mode);
  // Copies a real directory tree (files, directories, symbolic links and their modes)
  // to `to` in memory, creating `to` as needed.
  int CopyIn(const std::string& real_dir, const std::string& to);
  // Replaces everything in this Env by a copy of `other`'s tree, working directory,
  // durable state, filesystems and settings; hard links stay shared. Open descriptors
  // and locks are dropped. Both Envs are alone (no base).
  void CopyFrom(const MemEnv& other);
  // The same end as CopyFrom, by copying only what differs from `other`: cheap after a
  // run that changed little. Hard links in `other` become separate files here. Both Envs
  // are alone (no base).
  void Restore(const MemEnv& other);

  // Alone only. Makes the empty directory `dir` the root of a filesystem of its own, with
  // this much room, whose files take whole fragments of `fragment` bytes; returns its
  // device number, or -errno (-ENOTEMPTY, -ENOTDIR, -EBUSY for the root, -ENOTSUP over a
  // base, -EINVAL for a fragment of 0).
  int Mount(const std::string& dir, std::uint64_t free_bytes, std::uint64_t free_inodes,
            bool limited_inodes = true, std::uint64_t fragment = 1);
  // Alone only. Sets the room left on the filesystem that holds `path`, as if its files
  // had taken or given back the difference.
  int SetRoom(const std::string& path, std::uint64_t free_bytes, std::uint64_t free_inodes);
  // Alone only. sync(2): every file and directory of every filesystem becomes durable.
  void SyncEverything();
  // Alone only. A power failure: every file falls back to its durable bytes and mode,
  // every directory to its durable entries (a name never made durable is gone, and so is
  // what only it named); descriptors and locks are dropped, the room on each filesystem is
  // counted anew, and the working directory is found again by its names, or is the root.
  void PowerCut();

  // One entry of a listing: what a name under the listed directory is.
  struct Entry {
    enum Kind { kFile, kDirectory, kLink } kind = kFile;
    unsigned mode = 0;
    std::vector<std::uint8_t> data;  // a file's bytes
    std::string target;              // a link's contents
    // False for a file whose bytes are not known here (data is empty): one past the
    // overlay's 64 KiB, or one the base would not let be read.
    bool kept = true;
    bool operator==(const Entry&) const = default;
  };
  using Listing = std::map<std::string, Entry>;
  // Every name under `dir`, by path relative to it ("a", "a/b", ...), not following links.
  // Over a base, the base's names and bytes as the overlay shows them; a directory the
  // base cannot list shows the names known in memory. Devices, sockets and pipes are left
  // out.
  Listing List(const std::string& dir = ".");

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
  int StatOpen(int fd, FileInfo* info) override;
  int ReadLink(const std::string& path, std::string* target) override;
  int ListDirectory(const std::string& dir, std::vector<std::string>* names) override;
  int CanWriteDirectory(const std::string& dir) override;
  int MakeDirectory(const std::string& path, unsigned mode) override;
  int Link(const std::string& from, const std::string& to) override;
  int Symlink(const std::string& target, const std::string& path) override {
    return MakeSymlink(target, path);
  }
  int FreeSpace(const std::string& path, SpaceInfo* space) override;
  // Alone: NAME_MAX 255 and PATH_MAX 4096 everywhere, as on Linux; over a base, the base's.
  int Limits(const std::string& dir, NameLimits* limits) override;
  int CopyOwnerAndMode(int fd, const FileInfo& from) override;
  int ChangeOwner(int fd, unsigned uid, unsigned gid) override;
  int SetModificationTime(int fd, std::int64_t mtime_ns) override;
  int SyncDirectory(const std::string& dir) override;
  int LockDirectory(const std::string& dir) override;
  void UnlockDirectory(int handle) override;
  int OpenElsewhere(const std::vector<FileId>& files, std::vector<Holder>* holders) override;
  void SleepMs(unsigned ms) override;
  std::int64_t Now() override;

  struct Node;
  using NodePtr = std::shared_ptr<Node>;
  struct Lookup;

 private:
  struct Descriptor {
    NodePtr node;
    int base_fd = -1;  // the base's descriptor, while the node reads through the base
    bool readable = false;
    bool writable = false;
    bool append = false;
  };

  int Resolve(const std::string& path, bool follow_last, Lookup* out);
  // Resolves the name that unlink, rename, mkdir and link act on: never through a final
  // link, even when the path ends in a slash.
  int ResolveName(const std::string& path, Lookup* out);
  int Walk(std::string_view path, Node* dir, bool follow_last, Lookup* out, int* links);
  // What `dir` holds under `name` (null: nothing), asking the base for a name it has not
  // seen yet; 0 or -errno.
  int Child(Node* dir, std::string_view name, Node** out);
  // A node for what the base has at `path`, as described by `info`.
  NodePtr FromBase(const std::string& path, const FileInfo& info);
  // Every name of a directory in memory, the base's included; 0 or -errno.
  int LoadAll(Node* dir);
  // Whether a directory holds any name; 0 or -errno.
  int HasEntries(Node* dir, bool* any);
  // A link's contents, read from the base the first time.
  int LinkTarget(Node* link, std::string* target);
  // Whether the process may create and remove names in `dir`: the base's answer for a
  // directory it holds.
  int CanChange(Node* dir);
  // Takes a file off the base before it is written: its bytes into memory (or only its
  // size, past the limit), or none when it is to be emptied.
  void Detach(Node* file, bool emptied);
  // A file's whole contents; -EIO when they were not kept.
  int ReadAll(Node* file, std::vector<std::uint8_t>* bytes);
  // The base's working directory as a node of this tree.
  int FindWorkingDirectory();
  NodePtr NewNode(int kind, unsigned mode, const Node* dir);
  // The room of the filesystem with this device.
  struct Room {
    std::uint64_t* bytes;
    std::uint64_t* inodes;
    bool limited;
    std::uint64_t fragment;
    // What a file of `size` bytes takes: whole fragments.
    std::uint64_t Footprint(std::uint64_t size) const {
      return (size + fragment - 1) / fragment * fragment;
    }
  };
  Room RoomOf(std::uint64_t device);
  // Takes an inode on `dir`'s filesystem for a new name's node; -ENOSPC when none is left.
  int TakeInode(const Node* dir);
  // Gives back a node's room once no name and no descriptor holds it.
  void Release(Node* node);
  // Sets every node's count of names from the tree.
  void RecountLinks();
  // What the tree (and the descriptors of files with no name) takes on each filesystem:
  // device -> {bytes, inodes}.
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> Usage();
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
  };
  Durable& Record(const Node& node);
  // A file's bytes and mode become durable.
  void KeepData(const Node& file);
  // A directory's entries become durable; a name whose node has no durable state yet
  // gets it as it is now, a file's bytes left empty.
  void KeepEntries(const Node& dir);
  // Every node of the filesystem `device` (all filesystems when 0) becomes durable.
  void KeepFilesystem(std::uint64_t device);
  // Marks a node's data as changed now: every change gets a later time than the last.
  void Touch(Node* node);
  // What CopyFrom and Restore take over besides the tree: the durable state, the mounts,
  // the counts and the settings.
  void CopySettings(const MemEnv& other);
  int NewDescriptor(Descriptor d);
  Descriptor* Find(int fd);
  void DropDescriptors();
  // The node a directory argument names ("" is the working directory), or -errno.
  int DirectoryNode(const std::string& dir, Node** node);
  // Puts `node` in `dir` under `name`, replacing what was there.
  void Enter(Node* dir, const std::string& name, NodePtr node);
  // Takes `name` out of `dir`, so that the base's name is no longer seen either.
  void Remove(Node* dir, const std::string& name);

  Env* base_ = nullptr;  // null: alone
  std::size_t keep_limit_;
  NodePtr root_;
  NodePtr cwd_;  // the working directory; over a base, null until first needed
  std::int64_t changes_ = 0;  // the nanoseconds past the clock of the latest change
  std::uint64_t next_inode_ = 2;
  int next_fd_ = 3;
  std::map<int, Descriptor> files_;
  std::map<int, Node*> locks_;
  std::vector<unsigned> sleeps_;
  // The base's files by device and inode, so that its hard links are one node here too.
  std::map<std::pair<std::uint64_t, std::uint64_t>, NodePtr> from_base_;
  std::map<Id, Durable> durable_;
  // The filesystems made by Mount, by device: their room (the root's is free_space and
  // free_inodes).
  struct Filesystem {
    std::uint64_t bytes = 0;
    std::uint64_t inodes = 0;
    bool limited = true;
    std::uint64_t fragment = 1;
  };
  std::map<std::uint64_t, Filesystem> mounts_;
  std::uint64_t next_device_ = 2;
};

}  // namespace virelo
