// An Env that keeps a whole filesystem in memory: files, directories and symbolic links,
// hard links sharing their data, open descriptors, directory locks, a fixed clock and
// pauses that do not wait. The fuzzers run the tool on it without touching the disk, and
// the tests hold it to the POSIX Env's behaviour call by call, so that what the tool does
// on it is what it does on a real installation.
//
// Paths resolve as the kernel resolves them: an absolute path from the root "/", a
// relative one from the working directory (the root unless set), each component looked
// up in turn ("." and ".." included, each must exist), symbolic links followed up to 40
// deep. The process is taken to be privileged, as the tests are: permission bits are
// kept and reported but deny nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/env.h"

namespace virelo {

class MemEnv : public Env {
 public:
  MemEnv();
  ~MemEnv() override;
  MemEnv(const MemEnv&) = delete;
  MemEnv& operator=(const MemEnv&) = delete;

  // What Now returns.
  std::int64_t clock = 1700000000;
  // Taken from the mode of each new file and directory, as the process's umask is.
  unsigned umask = 022;
  // What FreeSpace reports for any path.
  std::uint64_t free_space = std::uint64_t{1} << 40;
  std::uint64_t free_inodes = std::uint64_t{1} << 32;
  bool inodes_limited = true;
  // The other processes that hold files open, for OpenElsewhere: none unless a test
  // sets some (the identities as Stat gives them).
  std::vector<Holder> holders;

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
  // Replaces everything in this Env by a copy of `other`'s tree, working directory and
  // settings; hard links stay shared. Open descriptors and locks are dropped.
  void CopyFrom(const MemEnv& other);
  // The same end as CopyFrom, by copying only what differs from `other`: cheap after a
  // run that changed little. Hard links in `other` become separate files here.
  void Restore(const MemEnv& other);

  // One entry of a listing: what a name under the listed directory is.
  struct Entry {
    enum Kind { kFile, kDirectory, kLink } kind = kFile;
    unsigned mode = 0;
    std::vector<std::uint8_t> data;  // a file's bytes
    std::string target;              // a link's contents
    bool operator==(const Entry&) const = default;
  };
  using Listing = std::map<std::string, Entry>;
  // Every name under `dir`, by path relative to it ("a", "a/b", ...), not following links.
  Listing List(const std::string& dir = ".") const;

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
  int ListDirectory(const std::string& dir, std::vector<std::string>* names) override;
  int CanWriteDirectory(const std::string& dir) override;
  int MakeDirectory(const std::string& path, unsigned mode) override;
  int Link(const std::string& from, const std::string& to) override;
  int FreeSpace(const std::string& path, SpaceInfo* space) override;
  int CopyOwnerAndMode(int fd, const FileInfo& from) override;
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
    bool readable = false;
    bool writable = false;
    bool append = false;
  };

  int Resolve(const std::string& path, bool follow_last, Lookup* out) const;
  // Resolves the name that unlink, rename, mkdir and link act on: never through a final
  // link, even when the path ends in a slash.
  int ResolveName(const std::string& path, Lookup* out) const;
  int Walk(std::string_view path, Node* dir, bool follow_last, Lookup* out, int* links) const;
  NodePtr NewNode(int kind, unsigned mode);
  // Marks a node's data as changed now: every change gets a later time than the last.
  void Touch(Node* node);
  int NewDescriptor(Descriptor d);
  Descriptor* Find(int fd);
  // The node a directory argument names ("" is the working directory), or -errno.
  int DirectoryNode(const std::string& dir, Node** node) const;
  // Puts `node` in `dir` under `name`, replacing what was there.
  static void Enter(Node* dir, const std::string& name, NodePtr node);

  NodePtr root_;
  NodePtr cwd_;  // the working directory
  std::uint64_t next_inode_ = 2;
  std::int64_t changes_ = 0;  // the nanoseconds past the clock of the latest change
  int next_fd_ = 3;
  std::map<int, Descriptor> files_;
  std::map<int, Node*> locks_;
  std::vector<unsigned> sleeps_;
};

}  // namespace virelo
