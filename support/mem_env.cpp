// The in-memory Env: a tree of nodes, looked up component by component as the kernel
// does, and the POSIX results of each call on it.
#include "support/mem_env.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace virelo {

// Simulates a file system in memory, so that callers of Env can run without touching a disk. Paths
// pass through Resolve or ResolveName into Walk, which fills a Lookup that the calls then act on,
// and Enter puts nodes under names. Names and descriptors share ownership of a node, so an
// unlinked or replaced file stays readable until its last descriptor is closed. CopyFrom and
// Restore take over the tree of another instance, and both drop the descriptors and locks held
// here.
struct MemEnv::Node : std::enable_shared_from_this<Node> {
  int kind = Entry::kFile;
  // Permission bits only; the file type is in `kind`.
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
  // Belongs to the node and not to a name, so two hard links report the same number.
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::vector<std::uint8_t> data;            // a file's bytes
  std::map<std::string, NodePtr, std::less<>> entries;  // a directory's names
  std::string target;                        // a link's contents
  // A directory's parent, for "..": the root's is itself, and a directory replaced by a
  // rename has none (a lookup of ".." from it finds nothing, as in a removed directory).
  Node* parent = nullptr;
};

// Where a path leads. When `name` is empty the path ended in "/", "." or "..": `node`
// is the directory itself. Otherwise `dir` holds `name`, and `node` is what the name
// holds (null: nothing).
struct MemEnv::Lookup {
  // Plain pointers into the tree, good only until an entry is erased or replaced. A caller that
  // needs the node beyond that must take a share of it first.
  Node* dir = nullptr;
  std::string name;
  Node* node = nullptr;
  // Kept so that calls such as Unlink and Rename can refuse "file/" although the name before the
  // slash exists.
  bool trailing_slash = false;
};

namespace {

constexpr int kMaxLinks = 40;      // as Linux: ELOOP beyond this many links in one lookup
// Counts the terminating NUL, so the longest path accepted has 4095 characters.
constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kNameMax = 255;
// Reported for a directory however many entries it has.
constexpr std::int64_t kDirectorySize = 4096;
// The memory behind a file is its disk: a file may not grow past this, the disk is full.
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 31;

bool IsDir(const MemEnv::Node* n) { return n != nullptr && n->kind == MemEnv::Entry::kDirectory; }
bool IsLink(const MemEnv::Node* n) { return n != nullptr && n->kind == MemEnv::Entry::kLink; }

void Describe(const MemEnv::Node& n, FileInfo* info) {
  info->mode = n.mode & 07777;
  info->uid = n.uid;
  info->gid = n.gid;
  info->is_directory = n.kind == MemEnv::Entry::kDirectory;
  info->is_regular = n.kind == MemEnv::Entry::kFile;
  info->is_link = n.kind == MemEnv::Entry::kLink;
  // A link's size is the length of its target text, as lstat(2) gives it.
  info->size = n.kind == MemEnv::Entry::kFile        ? static_cast<std::int64_t>(n.data.size())
               : n.kind == MemEnv::Entry::kDirectory ? kDirectorySize
                                                     : static_cast<std::int64_t>(n.target.size());
  // One device for the whole tree: the inode alone tells two files apart.
  info->device = 1;
  info->inode = n.inode;
  info->mtime_ns = n.mtime_ns;
}

}  // namespace

MemEnv::MemEnv() {
  root_ = NewNode(Entry::kDirectory, 0755);
  // Keeps ".." at the root in place, and gives the loops that climb the parents a point to stop
  // at.
  root_->parent = root_.get();
  cwd_ = root_;
}

MemEnv::~MemEnv() = default;

// The umask is not applied here. Callers that create files and directories take it off first,
// while links get their full 0777.
MemEnv::NodePtr MemEnv::NewNode(int kind, unsigned mode) {
  auto n = std::make_shared<Node>();
  n->kind = kind;
  n->mode = mode & 07777;
  n->inode = next_inode_++;
  Touch(n.get());
  return n;
}

// The counter keeps two changes within one clock second apart: with `clock` at 5 and `changes_` at
// 7 the time becomes 5000000008. Code that detects a rewritten file by its modification time
// depends on this, since the clock does not advance by itself.
void MemEnv::Touch(Node* node) {
  node->mtime_ns = clock * 1000000000 + ++changes_;
}

int MemEnv::Resolve(const std::string& path, bool follow_last, Lookup* out) const {
  // The system sees a path only up to its first NUL, as the POSIX Env passes c_str().
  std::string_view p(path.data(), std::min(path.size(), path.find('\0')));
  if (p.empty()) return -ENOENT;
  if (p.size() >= kPathMax) return -ENAMETOOLONG;
  // One count for the whole lookup, passed down through the nested walks, so a link that leads
  // back to itself ends in -ELOOP and not in endless recursion.
  int links = 0;
  return Walk(p, cwd_.get(), follow_last, out, &links);
}

// Looks up the name itself for calls that act on names. Walk follows a final link when a slash
// comes after it, so the slashes are cut off first and only reported: "a/link//" is looked up as
// "a/link" and the link is what is found.
int MemEnv::ResolveName(const std::string& path, Lookup* out) const {
  std::string_view p(path.data(), std::min(path.size(), path.find('\0')));
  std::size_t end = p.find_last_not_of('/');
  // Nothing to cut: the path is empty, has only slashes, or does not end in one.
  if (end == std::string_view::npos || end + 1 == p.size()) return Resolve(path, false, out);
  int r = Resolve(std::string(p.substr(0, end + 1)), false, out);
  if (r < 0) return r;
  out->trailing_slash = true;
  return 0;
}

// Looks `path` up from the directory `dir` (an absolute path restarts at the root).
int MemEnv::Walk(std::string_view path, Node* dir, bool follow_last, Lookup* out,
                 int* links) const {
  // Resolve has already refused an empty path, but a link's target can be empty too.
  if (path.empty()) return -ENOENT;
  if (path[0] == '/') dir = root_.get();
  bool trailing = path.back() == '/';
  std::size_t at = 0;
  while (at < path.size() && path[at] == '/') ++at;
  while (true) {
    std::size_t end = std::min(path.find('/', at), path.size());
    std::string_view name = path.substr(at, end - at);
    // A run of slashes counts as one: in "a//b" the component after "a" is "b". A component is the
    // last when nothing but slashes follows it.
    std::size_t next = end;
    while (next < path.size() && path[next] == '/') ++next;
    bool last = next >= path.size();
    if (name.size() > kNameMax) return -ENAMETOOLONG;
    if (name.empty() || name == "." || name == "..") {
      // Only a path of slashes alone gives an empty name here.
      if (name == "..") {
        if (dir->parent == nullptr) return -ENOENT;
        dir = dir->parent;
      }
      if (last) {
        out->dir = dir;
        out->node = dir;
        // The empty name tells callers that there is no entry to remove, rename or replace.
        out->name.clear();
        out->trailing_slash = trailing;
        return 0;
      }
      at = next;
      continue;
    }
    auto it = dir->entries.find(name);
    if (it == dir->entries.end()) {
      // A missing final name is a successful lookup with a null node, which is how the creating
      // calls learn where to put a new entry. A missing name further up is an error.
      if (!last) return -ENOENT;
      out->dir = dir;
      out->name.assign(name);
      out->node = nullptr;
      out->trailing_slash = trailing;
      return 0;
    }
    Node* node = it->second.get();
    // A link in the middle of a path is always followed. A final one is followed on request, or
    // when a slash after it asks for the directory behind it.
    if (IsLink(node) && (!last || follow_last || trailing)) {
      if (++*links > kMaxLinks) return -ELOOP;
      Lookup sub;
      // The target is read from the directory that holds the link: "/a/l" with the target "../b/f"
      // leads to "/b/f". Any link at the end of the target is followed as well.
      int r = Walk(node->target, dir, true, &sub, links);
      if (r < 0) return r;
      // The result describes the target's place and not the link's. For a dangling link, `dir` and
      // `name` then say where the target would be, so an Open that creates makes the target and
      // leaves the link alone.
      if (last) {
        if (trailing && sub.node != nullptr && !IsDir(sub.node)) return -ENOTDIR;
        sub.trailing_slash = sub.trailing_slash || trailing;
        *out = std::move(sub);
        return 0;
      }
      if (sub.node == nullptr) return -ENOENT;
      if (!IsDir(sub.node)) return -ENOTDIR;
      dir = sub.node;
      at = next;
      continue;
    }
    if (last) {
      if (trailing && !IsDir(node)) return -ENOTDIR;
      out->dir = dir;
      out->name.assign(name);
      out->node = node;
      out->trailing_slash = trailing;
      return 0;
    }
    if (!IsDir(node)) return -ENOTDIR;
    dir = node;
    at = next;
  }
}

// A directory pushed out of its slot may live on through a descriptor or as the working directory.
// Its parent pointer owns nothing, so it is cleared here, before it can outlive the parent.
void MemEnv::Enter(Node* dir, const std::string& name, NodePtr node) {
  if (IsDir(node.get())) node->parent = dir;
  NodePtr& slot = dir->entries[name];
  if (slot != nullptr && IsDir(slot.get())) slot->parent = nullptr;
  slot = std::move(node);
}

// Numbers only go up and are not reused, so a closed descriptor keeps giving -EBADF. LockDirectory
// draws from the same counter, which keeps lock handles and descriptors distinct.
int MemEnv::NewDescriptor(Descriptor d) {
  int fd = next_fd_++;
  files_.emplace(fd, std::move(d));
  return fd;
}

MemEnv::Descriptor* MemEnv::Find(int fd) {
  auto it = files_.find(fd);
  return it == files_.end() ? nullptr : &it->second;
}

// An empty `dir` means the working directory here, whereas Resolve refuses an empty path. `*node`
// is set only on success.
int MemEnv::DirectoryNode(const std::string& dir, Node** node) const {
  Lookup l;
  int r = Resolve(dir.empty() ? "." : dir, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  if (!IsDir(l.node)) return -ENOTDIR;
  *node = l.node;
  return 0;
}

int MemEnv::SetWorkingDirectory(const std::string& path) {
  Lookup l;
  int r = Resolve(path, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  if (!IsDir(l.node)) return -ENOTDIR;
  // Takes a share of the node, so the working directory survives being replaced in the tree.
  cwd_ = l.node->shared_from_this();
  return 0;
}

// Permission bits are not consulted: every file opens as it would for a privileged process.
int MemEnv::Open(const std::string& path, int flags, unsigned mode) {
  int access = flags & O_ACCMODE;
  bool create = (flags & O_CREAT) != 0;
  bool exclusive = create && (flags & O_EXCL) != 0;
  // O_CREAT with O_EXCL never follows a final link: the link itself is what exists.
  bool follow = (flags & O_NOFOLLOW) == 0 && !exclusive;
  Lookup l;
  if (create) {
    // Nothing with a trailing slash is created or opened for creation, whatever is there.
    int r = ResolveName(path, &l);
    if (r < 0) return r;
    if (l.trailing_slash) return -EISDIR;
  }
  // The lookup for creation left a final link unfollowed to judge the slash. This one follows it
  // where the flags allow, and its result is what gets opened.
  int r = Resolve(path, follow, &l);
  if (r < 0) return r;
  NodePtr node;
  if (l.node == nullptr) {
    if (!create) return -ENOENT;
    // The given path has no trailing slash at this point, but the target of a dangling link may
    // end in one.
    if (l.trailing_slash) return -EISDIR;
    // Mode and umask matter only for a new file; an existing one keeps its bits.
    node = NewNode(Entry::kFile, mode & ~umask);
    Enter(l.dir, l.name, node);
  } else {
    node = l.node->shared_from_this();
    // Must come before the link test, since an existing link under O_EXCL gives -EEXIST and not
    // -ELOOP.
    if (exclusive) return -EEXIST;
    if (IsLink(node.get())) return -ELOOP;  // only with O_NOFOLLOW
    if (IsDir(node.get())) {
      // A directory opens only for plain reading; ReadAt then refuses it, while the stat calls
      // accept it.
      if (access != O_RDONLY || create || (flags & O_TRUNC) != 0) return -EISDIR;
    } else if ((flags & O_DIRECTORY) != 0) {
      return -ENOTDIR;
    } else if ((flags & O_TRUNC) != 0) {
      // Takes effect at once for every name and descriptor of the file, since they share the node.
      node->data.clear();
      Touch(node.get());
    }
  }
  Descriptor d;
  d.node = std::move(node);
  d.readable = access != O_WRONLY;
  d.writable = access != O_RDONLY;
  d.append = (flags & O_APPEND) != 0;
  return NewDescriptor(std::move(d));
}

long MemEnv::ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) {
  Descriptor* d = Find(fd);
  if (d == nullptr || !d->readable) return -EBADF;
  if (IsDir(d->node.get())) return -EISDIR;
  if (offset < 0) return -EINVAL;
  const std::vector<std::uint8_t>& data = d->node->data;
  // Reading at or past the end gives 0, the end-of-file result. It also keeps the subtraction
  // below from wrapping around.
  if (static_cast<std::uint64_t>(offset) >= data.size()) return 0;
  // May be fewer than asked: a 10-byte file read at offset 8 for 4 bytes gives 2.
  std::size_t count = std::min(n, data.size() - static_cast<std::size_t>(offset));
  if (count > 0) std::memcpy(buf, data.data() + offset, count);
  return static_cast<long>(count);
}

long MemEnv::WriteAt(int fd, const void* buf, std::size_t n, std::int64_t offset) {
  Descriptor* d = Find(fd);
  if (d == nullptr || !d->writable) return -EBADF;
  if (offset < 0) return -EINVAL;
  std::vector<std::uint8_t>& data = d->node->data;
  // As on Linux, a descriptor opened to append writes at the end whatever the offset.
  std::size_t at = d->append ? data.size() : static_cast<std::size_t>(offset);
  // An empty write neither extends the file, even with an offset past its end, nor changes its
  // time.
  if (n == 0) return 0;
  // Written as a subtraction so that at + n cannot overflow, with the first test keeping the
  // subtraction from wrapping. At 10 bytes below the limit a write of 10 passes and one of 11
  // fails whole, with nothing written.
  if (at > kMaxFileSize || n > kMaxFileSize - at) return -ENOSPC;
  if (at + n > data.size()) data.resize(at + n);  // a hole reads as zeros
  std::memcpy(data.data() + at, buf, n);
  Touch(d->node.get());
  return static_cast<long>(n);
}

std::int64_t MemEnv::Size(int fd) {
  Descriptor* d = Find(fd);
  if (d == nullptr) return -EBADF;
  FileInfo info;
  Describe(*d->node, &info);
  return info.size;
}

// Writes reach the node at once, so the sync calls have nothing to flush and only check the
// descriptor.
int MemEnv::Sync(int fd) { return Find(fd) != nullptr ? 0 : -EBADF; }
int MemEnv::SyncFilesystem(int fd) { return Find(fd) != nullptr ? 0 : -EBADF; }
int MemEnv::StartWriteback(int fd) { return Find(fd) != nullptr ? 0 : -EBADF; }

int MemEnv::Close(int fd) { return files_.erase(fd) > 0 ? 0 : -EBADF; }

int MemEnv::Unlink(const std::string& path) {
  Lookup l;
  int r = ResolveName(path, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  // The empty name covers "/", "." and "..", which have no entry that could be erased.
  if (l.name.empty() || IsDir(l.node)) return -EISDIR;
  if (l.trailing_slash) return -ENOTDIR;
  // Only the name goes. The node stays while another name or a descriptor holds it.
  l.dir->entries.erase(l.name);
  return 0;
}

int MemEnv::Rename(const std::string& from, const std::string& to) {
  Lookup f, t;
  int r = ResolveName(from, &f);
  if (r < 0) return r;
  if (f.node == nullptr) return -ENOENT;
  r = ResolveName(to, &t);
  if (r < 0) return r;
  // A path such as "/" or "a/.." names no entry that could be moved or replaced.
  if (f.name.empty() || t.name.empty()) return -EBUSY;
  // A trailing slash is accepted when a directory moves, even if the new name does not exist yet.
  if ((f.trailing_slash || t.trailing_slash) && !IsDir(f.node)) return -ENOTDIR;
  if (f.node == t.node) return 0;  // two names of one file: nothing to do
  // Renaming "a" to "a/b/c" meets "a" on the climb from "a/b". Let through, it would cut the
  // subtree off from the root and leave it owning itself.
  if (IsDir(f.node)) {
    // A directory cannot move into itself or below.
    for (const Node* d = t.dir; d != nullptr; d = d->parent == d ? nullptr : d->parent)
      if (d == f.node) return -EINVAL;
  }
  if (t.node != nullptr) {
    if (IsDir(f.node)) {
      if (!IsDir(t.node)) return -ENOTDIR;
      // Only an empty directory may be replaced, so no child is left with a parent that is gone.
      if (!t.node->entries.empty()) return -ENOTEMPTY;
    } else if (IsDir(t.node)) {
      return -EISDIR;
    }
  }
  // The entry may hold the last share of the node, so one is taken before the erase. The checks
  // are all done by now: a refused rename leaves the tree as it was.
  NodePtr moving = f.node->shared_from_this();
  f.dir->entries.erase(f.name);
  Enter(t.dir, t.name, std::move(moving));
  return 0;
}

// Follows links, so a dangling one counts as missing.
int MemEnv::Exists(const std::string& path) {
  Lookup l;
  int r = Resolve(path, true, &l);
  if (r < 0) return r;
  return l.node != nullptr ? 0 : -ENOENT;
}

int MemEnv::Stat(const std::string& path, FileInfo* info) {
  Lookup l;
  int r = Resolve(path, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  Describe(*l.node, info);
  return 0;
}

// Differs from Stat only for a final link, which is described itself. With a slash after it, the
// link is still followed.
int MemEnv::Lstat(const std::string& path, FileInfo* info) {
  Lookup l;
  int r = Resolve(path, false, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  Describe(*l.node, info);
  return 0;
}

// Goes by the node, so it still answers after the file was renamed or unlinked.
int MemEnv::StatOpen(int fd, FileInfo* info) {
  Descriptor* d = Find(fd);
  if (d == nullptr) return -EBADF;
  Describe(*d->node, info);
  return 0;
}

int MemEnv::ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  Node* node = nullptr;
  int r = DirectoryNode(dir, &node);
  if (r < 0) return r;
  names->clear();
  // The names come out sorted, as the map keeps them, and without "." and "..", which are not
  // stored.
  for (const auto& [name, entry] : node->entries) names->push_back(name);
  return 0;
}

int MemEnv::CanWriteDirectory(const std::string& dir) {
  Lookup l;
  int r = Resolve(dir.empty() ? "." : dir, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  // A privileged process may write anything, but searches only what someone may search.
  if (!IsDir(l.node) && (l.node->mode & 0111) == 0) return -EACCES;
  return 0;
}

int MemEnv::MakeDirectory(const std::string& path, unsigned mode) {
  Lookup l;
  int r = ResolveName(path, &l);
  if (r < 0) return r;
  // A final link is not followed, so even a dangling one blocks the name. Paths such as "/" or "."
  // end here as well, since their node is the directory itself.
  if (l.node != nullptr) return -EEXIST;
  Enter(l.dir, l.name, NewNode(Entry::kDirectory, mode & ~umask));
  return 0;
}

int MemEnv::Link(const std::string& from, const std::string& to) {
  Lookup f, t;
  int r = ResolveName(from, &f);
  if (r < 0) return r;
  if (f.node == nullptr) return -ENOENT;
  if (IsDir(f.node)) return -EPERM;
  if (f.trailing_slash) return -ENOTDIR;
  r = ResolveName(to, &t);
  if (r < 0) return r;
  if (t.node != nullptr) return -EEXIST;
  if (t.trailing_slash) return -ENOENT;
  // Both names now share one node, so data, mode and inode are common to them. If `from` is a
  // symbolic link, the link itself gets the second name.
  Enter(t.dir, t.name, f.node->shared_from_this());
  return 0;
}

int MemEnv::FreeSpace(const std::string& path, SpaceInfo* space) {
  Lookup l;
  int r = Resolve(path.empty() ? "." : path, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  // Figures set from outside; writing files here does not reduce them.
  space->bytes = free_space;
  space->inodes = free_inodes;
  space->inodes_limited = inodes_limited;
  return 0;
}

// The change of owner is never refused here. The bits land on the node, so they show under all its
// names.
int MemEnv::CopyOwnerAndMode(int fd, const FileInfo& from) {
  Descriptor* d = Find(fd);
  if (d == nullptr) return -EBADF;
  d->node->uid = from.uid;
  d->node->gid = from.gid;
  d->node->mode = from.mode & 07777;
  return 0;
}

// Nothing needs to be made durable, but the path must lead to a directory.
int MemEnv::SyncDirectory(const std::string& dir) {
  Node* node = nullptr;
  return DirectoryNode(dir, &node);
}

int MemEnv::LockDirectory(const std::string& dir) {
  Node* node = nullptr;
  int r = DirectoryNode(dir, &node);
  if (r < 0) return r;
  // Compares nodes and not paths, so "d" and "d/." exclude each other. A second lock through this
  // same Env is refused too.
  for (const auto& [handle, locked] : locks_)
    if (locked == node) return -EWOULDBLOCK;
  int handle = next_fd_++;
  locks_.emplace(handle, node);
  return handle;
}

void MemEnv::UnlockDirectory(int handle) { locks_.erase(handle); }

// Answers from the list in `holders`; the descriptors open in this Env are not looked at.
int MemEnv::OpenElsewhere(const std::vector<FileId>& files, std::vector<Holder>* out) {
  out->clear();
  for (const Holder& h : holders)
    if (std::find(files.begin(), files.end(), h.file) != files.end()) out->push_back(h);
  return 0;
}

// Returns at once and only records the wait. The clock does not move, so a loop that waits for a
// deadline needs `clock` set from outside.
void MemEnv::SleepMs(unsigned ms) { sleeps_.push_back(ms); }

std::int64_t MemEnv::Now() { return clock; }

// Helpers.

int MemEnv::WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // An existing file is emptied and keeps its inode and mode; only a new one gets 0666 less the
  // umask.
  int fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return fd;
  // Opening has already emptied the file, so no bytes means no write.
  long w = bytes.empty() ? 0 : WriteAt(fd, bytes.data(), bytes.size(), 0);
  Close(fd);
  return w < 0 ? static_cast<int>(w) : 0;
}

int MemEnv::WriteFile(const std::string& path, const std::string& bytes) {
  return WriteFile(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

int MemEnv::ReadFile(const std::string& path, std::vector<std::uint8_t>* bytes) {
  int fd = Open(path, O_RDONLY, 0);
  if (fd < 0) return fd;
  int r = 0;
  // Open lets a directory be opened for reading, so it has to be refused here. On failure `*bytes`
  // is left unchanged.
  if (IsDir(Find(fd)->node.get())) r = -EISDIR;
  else *bytes = Find(fd)->node->data;
  Close(fd);
  return r;
}

int MemEnv::MakeDirectories(const std::string& path, unsigned mode) {
  for (std::size_t at = 0; at != std::string::npos;) {
    // The search starts one past the last slash, so a leading slash yields no prefix of its own:
    // "/a/b" makes "/a", then "/a/b", where no slash is left and the loop ends.
    at = path.find('/', at + 1);
    std::string prefix = path.substr(0, at);
    if (prefix.empty() || prefix == "/") continue;
    int r = MakeDirectory(prefix, mode);
    // An existing name is fine at this point. If it is a file, the next component or the final
    // check reports -ENOTDIR.
    if (r < 0 && r != -EEXIST) return r;
  }
  Node* node = nullptr;
  return DirectoryNode(path, &node);
}

// The target is stored unchecked and may lead nowhere; it is looked up only when the link is
// followed.
int MemEnv::MakeSymlink(const std::string& target, const std::string& path) {
  Lookup l;
  int r = ResolveName(path, &l);
  if (r < 0) return r;
  if (l.node != nullptr) return -EEXIST;
  if (l.trailing_slash) return -ENOENT;
  NodePtr link = NewNode(Entry::kLink, 0777);
  link->target = target;
  Enter(l.dir, l.name, std::move(link));
  return 0;
}

int MemEnv::Chmod(const std::string& path, unsigned mode) {
  Lookup l;
  int r = Resolve(path, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  l.node->mode = mode & 07777;
  return 0;
}

// Copies a real file, link or directory tree in by calling itself for each entry. Contents and
// permission bits come along, owners and times do not. After an error, what was copied so far
// remains.
int MemEnv::CopyIn(const std::string& real_dir, const std::string& to) {
  struct stat st;
  if (::lstat(real_dir.c_str(), &st) != 0) return -errno;
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(real_dir.c_str(), target.data(), target.size());
    if (n < 0) return -errno;
    // readlink(2) writes no terminating NUL, so the text is cut to the length it returned.
    target.resize(static_cast<std::size_t>(n));
    return MakeSymlink(target, to);
  }
  if (S_ISREG(st.st_mode)) {
    std::vector<std::uint8_t> bytes;
    int fd = ::open(real_dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    std::uint8_t buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    // Saved before the close, which may overwrite errno.
    int e = n < 0 ? errno : 0;
    ::close(fd);
    if (e != 0) return -e;
    int r = WriteFile(to, bytes);
    // WriteFile creates with the umask applied, so the real bits are set afterwards.
    return r < 0 ? r : Chmod(to, st.st_mode & 07777);
  }
  if (!S_ISDIR(st.st_mode)) return 0;  // devices, sockets and pipes have no place here
  int r = MakeDirectories(to);
  if (r < 0) return r;
  DIR* d = ::opendir(real_dir.c_str());
  if (d == nullptr) return -errno;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Leaves the loop and does not return, so that the directory is closed on failure too.
    r = CopyIn(real_dir + "/" + name, to + "/" + name);
    if (r < 0) break;
  }
  ::closedir(d);
  return r < 0 ? r : Chmod(to, st.st_mode & 07777);
}

void MemEnv::CopyFrom(const MemEnv& other) {
  std::map<const Node*, NodePtr> copies;  // keeps hard links shared in the copy
  auto copy = [&](auto& self, const Node* n) -> NodePtr {
    auto it = copies.find(n);
    if (it != copies.end()) return it->second;
    // Copies the node with entries that still point at the children in `other`; the loop below
    // swaps each for its own copy and sets the parents anew.
    auto c = std::make_shared<Node>(*n);
    copies.emplace(n, c);
    for (auto& [name, child] : c->entries) {
      child = self(self, child.get());
      if (IsDir(child.get())) child->parent = c.get();
    }
    return c;
  };
  files_.clear();
  locks_.clear();
  root_ = copy(copy, other.root_.get());
  root_->parent = root_.get();
  // Asked before the next copy, which would add the working directory to the map. If it was
  // reached from the root, that call just returns the copy already made.
  bool in_tree = copies.count(other.cwd_.get()) > 0;
  cwd_ = copy(copy, other.cwd_.get());
  if (!in_tree) cwd_->parent = nullptr;  // a working directory since replaced
  next_inode_ = other.next_inode_;
  changes_ = other.changes_;
  clock = other.clock;
  umask = other.umask;
  free_space = other.free_space;
  free_inodes = other.free_inodes;
  inodes_limited = other.inodes_limited;
  holders = other.holders;
}

// Turns this tree into the one in `other` by changing only what differs. Nodes of the same kind
// under the same name are kept and updated in place, which avoids copying every file.
void MemEnv::Restore(const MemEnv& other) {
  auto copy = [](auto& self, const Node& from) -> NodePtr {
    auto c = std::make_shared<Node>(from);
    for (auto& [name, child] : c->entries) {
      // No map of copies here, so two names of one file in `other` become separate nodes with the
      // same inode number.
      child = self(self, *child);
      if (IsDir(child.get())) child->parent = c.get();
    }
    return c;
  };
  auto restore = [&](auto& self, Node& to, const Node& from) -> void {
    to.inode = from.inode;  // identities as in `other`, so none is given twice
    to.mtime_ns = from.mtime_ns;
    to.mode = from.mode;
    to.uid = from.uid;
    to.gid = from.gid;
    to.target = from.target;
    // Compared first, so that an unchanged file keeps its buffer.
    if (to.data != from.data) to.data = from.data;
    for (auto it = to.entries.begin(); it != to.entries.end();)
      it = from.entries.count(it->first) == 0 ? to.entries.erase(it) : std::next(it);
    for (const auto& [name, child] : from.entries) {
      NodePtr& mine = to.entries[name];
      // A file with a second name here must not carry the repair to that name too.
      if (mine == nullptr || mine->kind != child->kind ||
          (!IsDir(mine.get()) && mine.use_count() > 1)) {
        // With two names "a" and "b" on one file, "a" gets a fresh node here. The count then drops
        // to 1, and "b" is repaired in place.
        mine = copy(copy, *child);
        if (IsDir(mine.get())) mine->parent = &to;
      } else {
        self(self, *mine, *child);
      }
    }
  };
  // Must come before the repair: descriptors hold shares too, and the use count there has to stand
  // for names alone.
  files_.clear();
  locks_.clear();
  restore(restore, *root_, *other.root_);
  // The working directory, by its names from the root.
  std::vector<std::string> names;
  // Climbs from the working directory to the root, putting each name in front so that the list
  // reads from the root down. A directory without a parent gives no names, and the working
  // directory becomes the root.
  for (const Node* d = other.cwd_.get(); d->parent != nullptr && d->parent != d; d = d->parent) {
    for (const auto& [name, child] : d->parent->entries)
      if (child.get() == d) names.insert(names.begin(), name);
  }
  cwd_ = root_;
  for (const std::string& name : names) {
    auto it = cwd_->entries.find(name);
    if (it == cwd_->entries.end() || !IsDir(it->second.get())) break;
    cwd_ = it->second;
  }
  // The counters only move forward, unlike in CopyFrom: 20 here against 15 in `other` stays 20.
  // Inode numbers and change counts used since the copy are thus not given out again.
  next_inode_ = std::max(next_inode_, other.next_inode_);
  changes_ = std::max(changes_, other.changes_);
  clock = other.clock;
  umask = other.umask;
  free_space = other.free_space;
  free_inodes = other.free_inodes;
  inodes_limited = other.inodes_limited;
  holders = other.holders;
}

// Keys are paths relative to `dir`, such as "sub/file". A `dir` that cannot be looked up gives an
// empty listing, the same as an empty directory.
MemEnv::Listing MemEnv::List(const std::string& dir) const {
  Listing out;
  Node* top = nullptr;
  if (DirectoryNode(dir, &top) < 0) return out;
  auto walk = [&](auto& self, const Node& d, const std::string& prefix) -> void {
    for (const auto& [name, child] : d.entries) {
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      Entry& e = out[path];
      e.kind = static_cast<Entry::Kind>(child->kind);
      e.mode = child->mode;
      e.data = child->data;
      e.target = child->target;
      // Links are listed but not entered, so a link to a directory above cannot make the walk
      // endless.
      if (IsDir(child.get())) self(self, *child, path);
    }
  };
  walk(walk, *top, "");
  return out;
}

}  // namespace virelo
