// The in-memory Env: a tree of nodes, looked up component by component as the kernel
// does, and the POSIX results of each call on it. What the overlay asks of its base is
// env/mem_overlay.cpp's.
#include "env/mem_env.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "env/mem_node.h"

namespace virelo {

namespace {

constexpr int kMaxLinks = 40;      // as Linux: ELOOP beyond this many links in one lookup
constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kNameMax = 255;
constexpr std::int64_t kDirectorySize = 4096;

bool IsDir(const MemEnv::Node* n) { return n != nullptr && n->kind == MemEnv::Node::kDirectory; }
bool IsLink(const MemEnv::Node* n) { return n != nullptr && n->kind == MemEnv::Node::kLink; }
bool IsFile(const MemEnv::Node* n) { return n != nullptr && n->kind == MemEnv::Node::kFile; }

std::int64_t SizeOf(const MemEnv::Node& n) { return n.Size(); }

void Describe(const MemEnv::Node& n, FileInfo* info) {
  info->mode = n.mode & 07777;
  info->uid = n.uid;
  info->gid = n.gid;
  switch (n.kind) {
    case MemEnv::Node::kFile: SetKind(info, FileKind::kRegular); break;
    case MemEnv::Node::kDirectory: SetKind(info, FileKind::kDirectory); break;
    case MemEnv::Node::kLink: SetKind(info, FileKind::kLink); break;
    case MemEnv::Node::kSpecial: SetKind(info, n.special); break;
  }
  info->size = SizeOf(n);
  info->device = n.device;
  info->inode = n.inode;
  info->mtime_ns = n.mtime_ns;
}

std::string Join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// Whether this process is a member of the group `gid`.
bool InGroup(unsigned gid) {
  bool member = gid == ::getegid();
  gid_t groups[256];
  int count = ::getgroups(256, groups);
  for (int i = 0; i < count && !member; ++i) member = groups[i] == gid;
  return member;
}

// Whether this process may write a file with these owner and permission bits, as
// access(2) judges it from them.
bool MayWrite(const MemEnv::Node& n) {
  uid_t uid = ::geteuid();
  if (uid == 0) return true;
  if (n.uid == uid) return (n.mode & 0200) != 0;
  return (n.mode & (InGroup(n.gid) ? 0020 : 0002)) != 0;
}

}  // namespace

std::int64_t MemEnv::Node::Size() const {
  switch (kind) {
    case kFile: return backed || !kept ? size : static_cast<std::int64_t>(data.size());
    case kDirectory: return backed ? size : kDirectorySize;
    case kLink: return target_known ? static_cast<std::int64_t>(target.size()) : size;
    default: return size;
  }
}

MemEnv::~MemEnv() { DropDescriptors(); }

MemEnv::NodePtr MemEnv::NewNode(int kind, unsigned mode, const Node* dir) {
  auto n = std::make_shared<Node>();
  n->kind = static_cast<Node::Kind>(kind);
  n->mode = mode & 07777;
  n->inode = next_inode_++;
  if (dir != nullptr) n->device = dir->device;
  n->uid = owner_uid_;
  n->gid = owner_gid_;
  Touch(n.get());
  return n;
}

void MemEnv::Touch(Node* node) { node->mtime_ns = Now() * 1000000000 + ++changes_; }

int MemEnv::Resolve(const std::string& path, bool follow_last, Lookup* out, bool named) {
  // The system sees a path only up to its first NUL, as the POSIX Env passes c_str().
  std::string_view p(path.data(), std::min(path.size(), path.find('\0')));
  if (p.empty()) return -ENOENT;
  if (p.size() >= kPathMax) return -ENAMETOOLONG;
  if (p[0] != '/' && cwd_ == nullptr) {
    int r = FindWorkingDirectory();
    if (r < 0) return r;
  }
  int links = 0;
  return Walk(p, p[0] == '/' ? root_.get() : cwd_.get(), follow_last, out, &links, named);
}

int MemEnv::ResolveName(const std::string& path, Lookup* out) {
  std::string_view p(path.data(), std::min(path.size(), path.find('\0')));
  std::size_t end = p.find_last_not_of('/');
  if (end == std::string_view::npos || end + 1 == p.size()) return Resolve(path, false, out);
  int r = Resolve(std::string(p.substr(0, end + 1)), false, out);
  if (r < 0) return r;
  out->trailing_slash = true;
  return 0;
}

// Looks `path` up from the directory `dir` (an absolute path restarts at the root).
int MemEnv::Walk(std::string_view path, Node* dir, bool follow_last, Lookup* out, int* links, bool named) {
  if (path.empty()) return -ENOENT;
  if (path[0] == '/') dir = root_.get();
  bool trailing = path.back() == '/';
  std::size_t at = 0;
  while (at < path.size() && path[at] == '/') ++at;
  while (true) {
    std::size_t end = std::min(path.find('/', at), path.size());
    std::string_view name = path.substr(at, end - at);
    std::size_t next = end;
    while (next < path.size() && path[next] == '/') ++next;
    bool last = next >= path.size();
    if (name.size() > kNameMax) return -ENAMETOOLONG;
    if (name.empty() || name == "." || name == "..") {
      // Only a path of slashes alone gives an empty name here. "." and ".." of the
      // base's directory are looked up as the base looks them up: a directory it may not
      // search denies them.
      if (!name.empty() && dir->backed) {
        FileInfo info;
        if (int r = base_->Lstat(Join(dir->base_path, name), &info); r < 0) return r;
      }
      if (name == "..") {
        if (dir->parent == nullptr) return -ENOENT;
        dir = dir->parent;
      }
      if (last) {
        out->dir = dir;
        out->node = dir;
        out->name.clear();
        out->trailing_slash = trailing;
        return 0;
      }
      at = next;
      continue;
    }
    Node* node = nullptr;
    int r = Child(dir, name, &node);
    if (r < 0) return r;
    if (node == nullptr) {
      if (!last) return -ENOENT;
      out->dir = dir;
      if (named) out->name.assign(name);
      out->node = nullptr;
      out->trailing_slash = trailing;
      return 0;
    }
    if (IsLink(node) && (!last || follow_last || trailing)) {
      if (++*links > kMaxLinks) return -ELOOP;
      std::string target;
      r = LinkTarget(node, &target);
      if (r < 0) return r;
      Lookup sub;
      r = Walk(target, dir, true, &sub, links, named);
      if (r < 0) return r;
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
      if (named) out->name.assign(name);
      out->node = node;
      out->trailing_slash = trailing;
      return 0;
    }
    if (!IsDir(node)) return -ENOTDIR;
    dir = node;
    at = next;
  }
}

void MemEnv::Enter(Node* dir, const std::string& name, NodePtr node) {
  if (IsDir(node.get())) node->parent = dir;
  ++node->links;
  NodePtr& slot = dir->entries[name];
  NodePtr old = std::move(slot);
  slot = std::move(node);
  if (old != nullptr) {
    if (IsDir(old.get())) old->parent = nullptr;
    Unname(old.get());
  }
}

void MemEnv::Remove(Node* dir, const std::string& name, bool moved) {
  auto it = dir->entries.find(name);
  if (it != dir->entries.end()) {
    NodePtr old = std::move(it->second);
    dir->entries.erase(it);
    if (moved) --old->links;
    else Unname(old.get());
  }
  if (!dir->complete) dir->absent.insert(name);
}

void MemEnv::Unname(Node* node) {
  --node->links;
  if (node->links > 0 && !IsDir(node)) NameLost(*node);
  Dropped(*node);
}

int MemEnv::NewDescriptor(Descriptor d) {
  if (static_cast<long>(files_.size()) >= OpenLimit()) return -EMFILE;
  if (d.description == 0) d.description = next_description_++;
  int fd = next_fd_++;
  files_.emplace(fd, std::move(d));
  return fd;
}

MemEnv::Descriptor* MemEnv::Find(int fd) {
  auto it = files_.find(fd);
  return it == files_.end() ? nullptr : &it->second;
}

void MemEnv::DropDescriptors() {
  for (auto& [fd, d] : files_)
    if (d.base_fd >= 0) base_->Close(d.base_fd);
  files_.clear();
  leases_.clear();
}

void MemEnv::BreakLeases(const Node* file) {
  for (auto& [description, lease] : leases_)
    if (lease.node == file) lease.broken = true;
}

int MemEnv::DirectoryNode(const std::string& dir, Node** node) {
  Lookup l;
  int r = Resolve(dir.empty() ? "." : dir, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  if (!IsDir(l.node)) return -ENOTDIR;
  *node = l.node;
  return 0;
}

// Opens the existing `node` as `flags` ask, into `d` (a file read through the base has
// its descriptor there): 0, or -errno.
int MemEnv::OpenExisting(Node* node, int flags, Descriptor* d) {
  int access = flags & O_ACCMODE;
  bool create = (flags & O_CREAT) != 0;
  bool exclusive = create && (flags & O_EXCL) != 0;
  bool truncate = (flags & O_TRUNC) != 0;
  if (exclusive) return -EEXIST;
  if (IsLink(node)) return -ELOOP;  // only with O_NOFOLLOW
  if (IsDir(node)) {
    if (access != O_RDONLY || create || truncate) return -EISDIR;
    if (node->backed) {
      // The base decides who may read its directory.
      int fd = base_->Open(node->base_path, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
      if (fd < 0) return fd;
      base_->Close(fd);
    }
  } else if ((flags & O_DIRECTORY) != 0) {
    return -ENOTDIR;
  } else if (node->kind == Node::kSpecial) {
    return OpenSpecial(node, flags, d);
  } else if (node->backed) {
    // The base decides who may read its file. Whether it may be written is told by the
    // file's permission bits: no real file is ever opened for writing, not even to ask.
    bool writing = access != O_RDONLY || truncate;
    if (writing && !MayWrite(*node)) return -EACCES;
    if (!writing) {
      d->base_fd = base_->Open(node->base_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
      if (d->base_fd < 0) return d->base_fd;
    } else if (access == O_RDWR) {
      int fd = base_->Open(node->base_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
      if (fd < 0) return fd;
      base_->Close(fd);
    }
    if (writing) Detach(node, truncate);
    if (truncate) Touch(node);
  } else if (truncate) {
    if (int r = MayResize(*node, static_cast<std::uint64_t>(SizeOf(*node)), 0); r < 0) return r;
    node->data.clear();
    node->size = 0;
    node->kept = true;
    Touch(node);
  }
  return 0;
}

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
  int r = Resolve(path, follow, &l);
  if (r < 0) return r;
  NodePtr node;
  Descriptor d;
  if (l.node == nullptr) {
    if (!create) return -ENOENT;
    if (l.trailing_slash) return -EISDIR;
    if (int denied = CanChange(l.dir); denied < 0) return denied;
    if (int full = MayMake(l.dir); full < 0) return full;
    node = NewNode(Node::kFile, mode & ~umask, l.dir);
    Enter(l.dir, l.name, node);
  } else {
    node = l.node->shared_from_this();
    if (int e = OpenExisting(node.get(), flags, &d); e < 0) return e;
  }
  // An open of a file read through the base breaks the base's leases there; one of a
  // node in memory breaks the leases on it here. A lease that cannot be waited for
  // (O_NONBLOCK) fails the open, which still breaks it, as on Linux.
  if (d.base_fd < 0) {
    bool leased = false;
    for (const auto& [description, lease] : leases_)
      leased = leased || (lease.node == node.get() && !lease.broken);
    BreakLeases(node.get());
    if (leased && (flags & O_NONBLOCK) != 0) return -EWOULDBLOCK;
  }
  d.node = std::move(node);
  d.readable = access != O_WRONLY;
  d.writable = access != O_RDONLY;
  d.append = (flags & O_APPEND) != 0;
  return NewDescriptor(std::move(d));
}

long MemEnv::ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) {
  Descriptor* d = Find(fd);
  if (d == nullptr || !d->readable) return -EBADF;
  Node* node = d->node.get();
  if (IsDir(node)) return -EISDIR;
  if (offset < 0) return -EINVAL;
  if (node->backed) return base_->ReadAt(d->base_fd, buf, n, offset);
  if (!node->kept) return -EIO;  // only its size was kept
  const std::vector<std::uint8_t>& data = node->data;
  if (static_cast<std::uint64_t>(offset) >= data.size()) return 0;
  std::size_t count = std::min(n, data.size() - static_cast<std::size_t>(offset));
  if (count > 0) std::memcpy(buf, data.data() + offset, count);
  return static_cast<long>(count);
}

long MemEnv::WriteAt(int fd, const void* buf, std::size_t n, std::int64_t offset) {
  Descriptor* d = Find(fd);
  if (d == nullptr || !d->writable) return -EBADF;
  if (offset < 0) return -EINVAL;
  Node* node = d->node.get();
  std::uint64_t size = static_cast<std::uint64_t>(SizeOf(*node));
  // As on Linux, a descriptor opened to append writes at the end whatever the offset.
  std::uint64_t at = d->append ? size : static_cast<std::uint64_t>(offset);
  if (n == 0) return 0;
  long fits = MayWriteAt(*node, size, at, n);
  if (fits < 0) return fits;
  n = static_cast<std::size_t>(fits);
  std::uint64_t end = at + n;
  if (node->kept && std::max(end, size) > keep_limit_) {
    node->kept = false;
    node->size = static_cast<std::int64_t>(size);
    std::vector<std::uint8_t>().swap(node->data);
  }
  Touch(node);
  if (!node->kept) {
    node->size = static_cast<std::int64_t>(std::max(end, size));
    return static_cast<long>(n);
  }
  std::vector<std::uint8_t>& data = node->data;
  if (end > data.size()) data.resize(static_cast<std::size_t>(end));  // a hole reads as zeros
  std::memcpy(data.data() + at, buf, n);
  return static_cast<long>(n);
}

std::int64_t MemEnv::Size(int fd) {
  Descriptor* d = Find(fd);
  if (d == nullptr) return -EBADF;
  return SizeOf(*d->node);
}

// Flushes keep nothing: the base holds what it held, and the changes are memory's.
int MemEnv::Sync(int fd) { return Find(fd) != nullptr ? 0 : -EBADF; }
int MemEnv::SyncFilesystem(int fd) { return Sync(fd); }
int MemEnv::StartWriteback(int fd) { return Find(fd) != nullptr ? 0 : -EBADF; }
int MemEnv::WaitWriteback(int fd, std::int64_t, std::int64_t) { return StartWriteback(fd); }

// A new length: growth reads as zeros, and a file past what is kept keeps only its size.
int MemEnv::Resize(Node* node, std::uint64_t length) {
  std::uint64_t size = static_cast<std::uint64_t>(SizeOf(*node));
  if (length == size) return 0;
  if (int r = MayResize(*node, size, length); r < 0) return r;
  if (node->kept && length > keep_limit_) {
    node->kept = false;
    std::vector<std::uint8_t>().swap(node->data);
  }
  if (node->kept) node->data.resize(static_cast<std::size_t>(length));  // growth reads as zeros
  node->size = static_cast<std::int64_t>(length);
  Touch(node);
  return 0;
}

int MemEnv::Allocate(int fd, std::int64_t offset, std::int64_t length) {
  Descriptor* d = Find(fd);
  if (d == nullptr || !d->writable) return -EBADF;
  if (offset < 0 || length <= 0) return -EINVAL;
  Node* node = d->node.get();
  if (IsDir(node)) return -ENODEV;
  // A file takes room up to its length: what lies before it is allocated already.
  std::uint64_t end = static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length);
  if (end <= static_cast<std::uint64_t>(SizeOf(*node))) return 0;
  return Resize(node, end);
}

int MemEnv::Truncate(int fd, std::int64_t length) {
  Descriptor* d = Find(fd);
  if (d == nullptr || !d->writable) return -EBADF;
  if (length < 0) return -EINVAL;
  if (IsDir(d->node.get())) return -EISDIR;
  return Resize(d->node.get(), static_cast<std::uint64_t>(length));
}

int MemEnv::Close(int fd) {
  Descriptor* d = Find(fd);
  if (d == nullptr) return -EBADF;
  if (d->base_fd >= 0) base_->Close(d->base_fd);
  NodePtr node = std::move(d->node);
  int description = d->description;
  files_.erase(fd);
  // The lease goes with the open file's last descriptor.
  bool shared = false;
  for (const auto& [other, o] : files_) shared = shared || o.description == description;
  if (!shared) leases_.erase(description);
  Dropped(*node);
  return 0;
}

int MemEnv::TakeWriteLease(int fd) {
  Descriptor* d = Find(fd);
  if (d == nullptr) return -EBADF;
  if (d->base_fd >= 0) return base_->TakeWriteLease(d->base_fd);
  if (!IsFile(d->node.get())) return -EINVAL;
  for (const auto& [other, o] : files_)
    if (o.node == d->node && o.description != d->description) return -EAGAIN;
  if (int r = LeaseRefused(*d->node); r < 0) return r;
  leases_[d->description] = Lease{d->node.get(), false};
  return 0;
}

int MemEnv::ReleaseLease(int fd) {
  Descriptor* d = Find(fd);
  if (d == nullptr) return -EBADF;
  if (d->base_fd >= 0) return base_->ReleaseLease(d->base_fd);
  leases_.erase(d->description);
  return 0;
}

int MemEnv::LeaseHeld(int fd) {
  Descriptor* d = Find(fd);
  if (d == nullptr) return -EBADF;
  if (d->base_fd >= 0) return base_->LeaseHeld(d->base_fd);
  auto it = leases_.find(d->description);
  return it != leases_.end() && !it->second.broken ? 1 : 0;
}

int MemEnv::Duplicate(int fd) {
  Descriptor* d = Find(fd);
  if (d == nullptr) return -EBADF;
  Descriptor copy = *d;
  if (copy.base_fd >= 0) {
    copy.base_fd = base_->Duplicate(d->base_fd);
    if (copy.base_fd < 0) return copy.base_fd;
  }
  return NewDescriptor(std::move(copy));
}

long MemEnv::DescriptorLimit() { return base_->DescriptorLimit(); }

int MemEnv::Unlink(const std::string& path) {
  Lookup l;
  int r = ResolveName(path, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  if (l.name.empty() || IsDir(l.node)) return -EISDIR;
  if (l.trailing_slash) return -ENOTDIR;
  if (int denied = CanChange(l.dir); denied < 0) return denied;
  Remove(l.dir, l.name);
  return 0;
}

int MemEnv::Rename(const std::string& from, const std::string& to) {
  Lookup f, t;
  int r = ResolveName(from, &f);
  if (r < 0) return r;
  if (f.node == nullptr) return -ENOENT;
  r = ResolveName(to, &t);
  if (r < 0) return r;
  if (f.name.empty() || t.name.empty()) return -EBUSY;
  if ((f.trailing_slash || t.trailing_slash) && !IsDir(f.node)) return -ENOTDIR;
  if (f.dir->device != t.dir->device || MountIdOf(f.dir) != MountIdOf(t.dir)) return -EXDEV;
  // The root of a mounted filesystem stays where it is mounted.
  if (f.node->device != f.dir->device || (t.node != nullptr && t.node->device != t.dir->device))
    return -EBUSY;
  if (f.node == t.node) return 0;  // two names of one file: nothing to do
  if (IsDir(f.node)) {
    // A directory cannot move into itself or below.
    for (const Node* d = t.dir; d != nullptr; d = d->parent == d ? nullptr : d->parent)
      if (d == f.node) return -EINVAL;
  }
  if (t.node != nullptr) {
    if (IsDir(f.node)) {
      if (!IsDir(t.node)) return -ENOTDIR;
      bool any = false;
      r = HasEntries(t.node, &any);
      if (r < 0) return r;
      if (any) return -ENOTEMPTY;
    } else if (IsDir(t.node)) {
      return -EISDIR;
    }
  }
  if (int denied = CanChange(f.dir); denied < 0) return denied;
  if (int denied = CanChange(t.dir); denied < 0) return denied;
  NodePtr moving = f.node->shared_from_this();
  Enter(t.dir, t.name, moving);  // first, so that the moving node never loses its last name
  Remove(f.dir, f.name, true);
  if (IsDir(moving.get())) moving->parent = t.dir;
  return 0;
}

int MemEnv::Exists(const std::string& path) {
  Lookup l;
  int r = Resolve(path, true, &l, false);
  if (r < 0) return r;
  return l.node != nullptr ? 0 : -ENOENT;
}

int MemEnv::Stat(const std::string& path, FileInfo* info) {
  Lookup l;
  int r = Resolve(path, true, &l, false);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  Describe(*l.node, info);
  return 0;
}

int MemEnv::StatOpen(int fd, FileInfo* info) {
  Descriptor* d = Find(fd);
  if (d == nullptr) return -EBADF;
  Describe(*d->node, info);
  return 0;
}

int MemEnv::Lstat(const std::string& path, FileInfo* info) {
  Lookup l;
  int r = Resolve(path, false, &l, false);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  Describe(*l.node, info);
  return 0;
}

int MemEnv::ReadLink(const std::string& path, std::string* target) {
  Lookup l;
  int r = Resolve(path, false, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  if (!IsLink(l.node)) return -EINVAL;
  return LinkTarget(l.node, target);
}

int MemEnv::ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  Node* node = nullptr;
  int r = DirectoryNode(dir, &node);
  if (r < 0) return r;
  std::vector<std::string> from_base;
  if (!node->complete) {
    r = base_->ListDirectory(node->base_path, &from_base);
    if (r < 0) return r;
  }
  names->clear();
  for (const auto& [name, entry] : node->entries) names->push_back(name);
  for (std::string& name : from_base)
    if (node->entries.count(name) == 0 && node->absent.count(name) == 0) names->push_back(std::move(name));
  return 0;
}

int MemEnv::CanWriteDirectory(const std::string& dir) {
  Lookup l;
  int r = Resolve(dir.empty() ? "." : dir, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  if (l.node->backed) return base_->CanWriteDirectory(l.node->base_path);
  // A privileged process may write anything, but searches only what someone may search.
  if (!IsDir(l.node) && (l.node->mode & 0111) == 0) return -EACCES;
  return 0;
}

int MemEnv::MakeDirectory(const std::string& path, unsigned mode) {
  Lookup l;
  int r = ResolveName(path, &l);
  if (r < 0) return r;
  if (l.node != nullptr) return -EEXIST;
  if (int denied = CanChange(l.dir); denied < 0) return denied;
  if (int full = MayMake(l.dir); full < 0) return full;
  Enter(l.dir, l.name, NewNode(Node::kDirectory, mode & ~umask, l.dir));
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
  if (f.dir->device != t.dir->device || MountIdOf(f.dir) != MountIdOf(t.dir)) return -EXDEV;
  if (int denied = CanChange(t.dir); denied < 0) return denied;
  if (int taken = MayLink(*f.node, t.dir); taken < 0) return taken;
  Enter(t.dir, t.name, f.node->shared_from_this());
  return 0;
}

int MemEnv::FreeSpace(const std::string& path, SpaceInfo* space) {
  Lookup l;
  int r = Resolve(path.empty() ? "." : path, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  // The nearest directory the base holds is on the filesystem a new name goes to.
  const Node* at = l.node->backed ? l.node : l.dir;
  while (at != nullptr && !at->backed) at = at->parent;
  return base_->FreeSpace(at != nullptr ? at->base_path : "/", space);
}

int MemEnv::MountOf(const std::string& path, std::uint64_t* mount_id) {
  Lookup l;
  int r = Resolve(path.empty() ? "." : path, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  const Node* at = IsDir(l.node) ? l.node : l.dir;
  // A name made in memory is on the mount of the nearest directory the base holds.
  if (!l.node->base_path.empty()) return base_->MountOf(l.node->base_path, mount_id);
  while (at != nullptr && at->base_path.empty() && at->parent != at) at = at->parent;
  return base_->MountOf(at != nullptr && !at->base_path.empty() ? at->base_path : "/", mount_id);
}

int MemEnv::Limits(const std::string& dir, NameLimits* limits) { return base_->Limits(dir, limits); }

int MemEnv::CopyOwnerAndMode(int fd, const FileInfo& from) {
  Descriptor* d = Find(fd);
  if (d == nullptr) return -EBADF;
  d->node->uid = from.uid;
  d->node->gid = from.gid;
  d->node->mode = from.mode & 07777;
  return 0;
}

int MemEnv::ChangeOwner(int fd, unsigned uid, unsigned gid) {
  Descriptor* d = Find(fd);
  if (d == nullptr) return -EBADF;
  // As the system judges it: only root gives a file away; an owner may pass it to a
  // group of its own.
  if (::geteuid() != 0 && (uid != d->node->uid || !InGroup(gid))) return -EPERM;
  d->node->uid = uid;
  d->node->gid = gid;
  return 0;
}

int MemEnv::SetModificationTime(int fd, std::int64_t mtime_ns) {
  Descriptor* d = Find(fd);
  if (d == nullptr) return -EBADF;
  // A flush makes it durable with the file's data.
  d->node->mtime_ns = mtime_ns;
  return 0;
}

int MemEnv::SyncDirectory(const std::string& dir) {
  Node* node = nullptr;
  return DirectoryNode(dir, &node);
}

int MemEnv::LockDirectory(const std::string& dir) {
  Node* node = nullptr;
  int r = DirectoryNode(dir, &node);
  if (r < 0) return r;
  for (const auto& [handle, locked] : locks_)
    if (locked == node) return -EWOULDBLOCK;
  int handle = next_fd_++;
  locks_.emplace(handle, node);
  return handle;
}

int MemEnv::OpenElsewhere(const std::vector<FileId>& files, std::vector<Holder>* out) {
  return base_->OpenElsewhere(files, out);
}

void MemEnv::UnlockDirectory(int handle) { locks_.erase(handle); }

void MemEnv::SleepMs(unsigned ms) { base_->SleepMs(ms); }

std::int64_t MemEnv::Now() { return base_->Now(); }

int MemEnv::WorkingDirectory(std::string* path) { return base_->WorkingDirectory(path); }

int MemEnv::Symlink(const std::string& target, const std::string& path) {
  Lookup l;
  int r = ResolveName(path, &l);
  if (r < 0) return r;
  if (l.node != nullptr) return -EEXIST;
  if (l.trailing_slash) return -ENOENT;
  if (int denied = CanChange(l.dir); denied < 0) return denied;
  if (int full = MayMake(l.dir); full < 0) return full;
  NodePtr link = NewNode(Node::kLink, 0777, l.dir);
  link->target = target;
  Enter(l.dir, l.name, std::move(link));
  return 0;
}

}  // namespace virelo
