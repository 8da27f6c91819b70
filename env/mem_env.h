// An Env that keeps changes in memory over a base Env: files, directories and symbolic
// links, hard links sharing their data, open descriptors and directory locks, looked up
// as the kernel looks them up. It is the preview's overlay: every name that has not been
// written, created, renamed or removed in memory is answered by the base, and every
// change stays in memory, so a whole upgrade can run over it and leave the base as it
// was. Nodes come from the base as lookups reach them: a directory asks the base for each
// name the first time it is looked up (and for its listing when listed), a file reads
// through the base until it is written, a link's contents are read with ReadLink. A node
// from the base has the base's device and inode; one made in memory has its directory's
// device and an inode from the top half of the range, which no filesystem hands out. The
// base's permission answers stand for its names (opening for reading, searching,
// CanWriteDirectory, and the directory of any name created or removed; whether one of its
// files may be written is told by its permission bits, as no real file is opened for
// writing); names made in memory deny nothing. Flushes succeed without effect, directory
// locks are kept in memory (the process may hold the real lock already, and a second
// flock on it would conflict), and the clock, pauses, free space, mounts and limits are
// the base's. A file written in memory keeps its bytes up to 64 KiB; past that it keeps
// only its size (a preview of a 3 GB upgrade must not hold 3 GB), and reading it fails
// with EIO. No process holds a file made in memory but this one: a write lease on one is
// refused only while another of its own open files of the node is open, and its own open
// of a leased node breaks the lease, as the kernel's would.
//
// Paths resolve as the kernel resolves them: an absolute path from the root "/", a
// relative one from the working directory (the base's working directory when the first
// relative path is resolved), each component looked up in turn ("." and ".." included,
// each must exist; ".." of a directory reached through a link is its real parent),
// symbolic links followed up to 40 deep, a relative link target from the link's
// directory.
//
// A derived Env may keep a tree of its own in it (the tests' tree, with its room per
// filesystem and its flushes): the protected hooks below tell it of each name made or
// lost and of each file's growth, and let it refuse them.
#pragma once

#include <cstdint>
#include <limits>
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
  // An overlay over `base`, which must outlive it and is never changed through it.
  explicit MemEnv(Env* base);
  ~MemEnv() override;
  MemEnv(const MemEnv&) = delete;
  MemEnv& operator=(const MemEnv&) = delete;

  // Taken from the mode of each new file and directory, as the process's umask is (the
  // process's umask when the overlay was made).
  unsigned umask = 022;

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
  int StatOpen(int fd, FileInfo* info) override;
  int ReadLink(const std::string& path, std::string* target) override;
  int ListDirectory(const std::string& dir, std::vector<std::string>* names) override;
  int CanWriteDirectory(const std::string& dir) override;
  int MakeDirectory(const std::string& path, unsigned mode) override;
  int Link(const std::string& from, const std::string& to) override;
  int Symlink(const std::string& target, const std::string& path) override;
  // The base's mount of the nearest name it holds.
  int MountOf(const std::string& path, std::uint64_t* mount_id) override;
  int FreeSpace(const std::string& path, SpaceInfo* space) override;
  int Limits(const std::string& dir, NameLimits* limits) override;
  int CopyOwnerAndMode(int fd, const FileInfo& from) override;
  int ChangeOwner(int fd, unsigned uid, unsigned gid) override;
  int SetModificationTime(int fd, std::int64_t mtime_ns) override;
  int SyncDirectory(const std::string& dir) override;
  int LockDirectory(const std::string& dir) override;
  void UnlockDirectory(int handle) override;
  // The base's processes: its files keep their identities here.
  int OpenElsewhere(const std::vector<FileId>& files, std::vector<Holder>* holders) override;
  // The base's leases for the files read through it; for a file in memory, as the header
  // says.
  int TakeWriteLease(int fd) override;
  int ReleaseLease(int fd) override;
  int LeaseHeld(int fd) override;
  int Duplicate(int fd) override;
  long DescriptorLimit() override;
  void SleepMs(unsigned ms) override;
  std::int64_t Now() override;
  int WorkingDirectory(std::string* path) override;

  // A file, directory or link of the tree, and what a lookup finds (env/mem_node.h).
  using Node = MemNode;
  using NodePtr = MemNodePtr;
  using Lookup = MemLookup;

 protected:
  struct Descriptor {
    NodePtr node;
    int base_fd = -1;  // the base's descriptor, while the node reads through the base
    bool readable = false;
    bool writable = false;
    bool append = false;
    int description = 0;  // the open file: a dup shares it, and its lease
  };

  // What a derived tree counts, told before each change it may refuse (-errno) and after
  // each loss; the overlay counts nothing. A new file, directory, link or special file
  // in `dir`:
  virtual int MayMake(const Node* /*dir*/) { return 0; }
  // A further name of `file` in `dir` (Link):
  virtual int MayLink(const Node& /*file*/, const Node* /*dir*/) { return 0; }
  // `file` of `size` bytes is written at `at` for `n` bytes: how many of them are written
  // (a short count, as the kernel writes what fits), or -errno.
  virtual long MayWriteAt(const Node& /*file*/, std::uint64_t /*size*/, std::uint64_t /*at*/, std::size_t n) {
    return static_cast<long>(n);
  }
  // `file` goes from `size` bytes to `length` (truncated, allocated, emptied on open):
  virtual int MayResize(const Node& /*file*/, std::uint64_t /*size*/, std::uint64_t /*length*/) { return 0; }
  // `node` lost a name and keeps another:
  virtual void NameLost(const Node& /*node*/) {}
  // `node` lost a name or a descriptor: it is gone once neither holds it.
  virtual void Dropped(const Node& /*node*/) {}
  // How many descriptors may be open in memory at once (EMFILE past it).
  virtual long OpenLimit() { return std::numeric_limits<long>::max(); }
  // Opens a FIFO, socket or device into `d`: the base's, read through it, never written.
  virtual int OpenSpecial(Node* node, int flags, Descriptor* d);
  // The mount that the directory `dir` is on: link and rename between two fail (EXDEV).
  virtual std::uint64_t MountIdOf(const Node* dir) const { return dir != nullptr ? dir->device : 0; }

  // Why a write lease on `file` is refused beyond this process's own open files (another
  // process's hold, a file it may not lease): -errno, or 0 when nothing refuses it.
  virtual int LeaseRefused(const Node& /*file*/) { return 0; }
  // Another open of `file`: every write lease held on it is broken.
  void BreakLeases(const Node* file);

  // `named` false: the caller wants `dir` and `node` alone, and `name` stays empty (a
  // lookup that only stats copies no name).
  int Resolve(const std::string& path, bool follow_last, Lookup* out, bool named = true);
  // Resolves the name that unlink, rename, mkdir and link act on: never through a final
  // link, even when the path ends in a slash.
  int ResolveName(const std::string& path, Lookup* out);
  // Every name of a directory in memory, the base's included; 0 or -errno.
  int LoadAll(Node* dir);
  // A link's contents, read from the base the first time.
  int LinkTarget(Node* link, std::string* target);
  // A file's whole contents; -EIO when they were not kept.
  int ReadAll(Node* file, std::vector<std::uint8_t>* bytes);
  Descriptor* Find(int fd);
  void DropDescriptors();
  // The node a directory argument names ("" is the working directory), or -errno.
  int DirectoryNode(const std::string& dir, Node** node);
  int OpenExisting(Node* node, int flags, Descriptor* d);
  NodePtr NewNode(int kind, unsigned mode, const Node* dir);
  // Puts `node` in `dir` under `name`, replacing what was there.
  void Enter(Node* dir, const std::string& name, NodePtr node);

  NodePtr root_;
  NodePtr cwd_;  // the working directory; null until first needed
  std::int64_t changes_ = 0;  // the nanoseconds past the clock of the latest change
  std::uint64_t next_inode_;
  // How much of a file's bytes are kept in memory; past it, only its size.
  std::size_t keep_limit_;
  // The owner of each node made in memory.
  unsigned owner_uid_;
  unsigned owner_gid_;
  std::map<int, Descriptor> files_;
  // The write leases by open file (Descriptor::description), for files in memory: the
  // node, and whether another open broke the lease.
  struct Lease {
    const Node* node = nullptr;
    bool broken = false;
  };
  std::map<int, Lease> leases_;
  std::map<int, Node*> locks_;

 private:
  int Walk(std::string_view path, Node* dir, bool follow_last, Lookup* out, int* links, bool named);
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
  // Sets a file's length.
  int Resize(Node* node, std::uint64_t length);
  // Marks a node's data as changed now: every change gets a later time than the last.
  void Touch(Node* node);
  int NewDescriptor(Descriptor d);
  // Takes `name` out of `dir`, so that the base's name is no longer seen either;
  // `moved`: the node keeps another name that a rename just gave it.
  void Remove(Node* dir, const std::string& name, bool moved = false);
  // A node loses a name.
  void Unname(Node* node);

  Env* base_;
  int next_fd_ = 3;
  int next_description_ = 1;
  // The base's files by device and inode, so that its hard links are one node here too.
  std::map<std::pair<std::uint64_t, std::uint64_t>, NodePtr> from_base_;
};

}  // namespace virelo
