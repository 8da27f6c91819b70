// The in-memory tree alone: its own root, the room each filesystem has left, the flushes
// it tells of, its fixed clock and its answers where an overlay asks its base.
#include "tests/mem_tree.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "env/mem_node.h"

namespace virelo {

namespace {

// The memory behind a file is its disk: a file may not grow past this, the disk is full.
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 31;

// What a tree alone stands on: no disk. No node of the tree comes from it, and the tree
// answers for itself every call an overlay passes to its base, so nothing reaches it;
// were something to, it would fail.
class NoDisk final : public Env {
 public:
  int Open(const std::string&, int, unsigned) override { return -ENOSYS; }
  long ReadAt(int, void*, std::size_t, std::int64_t) override { return -ENOSYS; }
  long WriteAt(int, const void*, std::size_t, std::int64_t) override { return -ENOSYS; }
  std::int64_t Size(int) override { return -ENOSYS; }
  int Sync(int) override { return -ENOSYS; }
  int SyncFilesystem(int) override { return -ENOSYS; }
  int StartWriteback(int) override { return -ENOSYS; }
  int Allocate(int, std::int64_t, std::int64_t) override { return -ENOSYS; }
  int Truncate(int, std::int64_t) override { return -ENOSYS; }
  int WaitWriteback(int, std::int64_t, std::int64_t) override { return -ENOSYS; }
  int Close(int) override { return -ENOSYS; }
  int Unlink(const std::string&) override { return -ENOSYS; }
  int Rename(const std::string&, const std::string&) override { return -ENOSYS; }
  int Exists(const std::string&) override { return -ENOSYS; }
  int Stat(const std::string&, FileInfo*) override { return -ENOSYS; }
  int Lstat(const std::string&, FileInfo*) override { return -ENOSYS; }
  int ReadLink(const std::string&, std::string*) override { return -ENOSYS; }
  int StatOpen(int, FileInfo*) override { return -ENOSYS; }
  int CanWriteDirectory(const std::string&) override { return -ENOSYS; }
  int MakeDirectory(const std::string&, unsigned) override { return -ENOSYS; }
  int ListDirectory(const std::string&, std::vector<std::string>*) override { return -ENOSYS; }
  int Link(const std::string&, const std::string&) override { return -ENOSYS; }
  int Symlink(const std::string&, const std::string&) override { return -ENOSYS; }
  int MountOf(const std::string&, std::uint64_t*) override { return -ENOSYS; }
  int FreeSpace(const std::string&, SpaceInfo*) override { return -ENOSYS; }
  int Limits(const std::string&, NameLimits*) override { return -ENOSYS; }
  int CopyOwnerAndMode(int, const FileInfo&) override { return -ENOSYS; }
  int ChangeOwner(int, unsigned, unsigned) override { return -ENOSYS; }
  int SetModificationTime(int, std::int64_t) override { return -ENOSYS; }
  int SyncDirectory(const std::string&) override { return -ENOSYS; }
  int LockDirectory(const std::string&) override { return -ENOSYS; }
  void UnlockDirectory(int) override {}
  int OpenElsewhere(const std::vector<FileId>&, std::vector<Holder>*) override { return -ENOSYS; }
  int TakeWriteLease(int) override { return -ENOSYS; }
  int ReleaseLease(int) override { return -ENOSYS; }
  int LeaseHeld(int) override { return -ENOSYS; }
  int Duplicate(int) override { return -ENOSYS; }
  long DescriptorLimit() override { return 0; }
  void SleepMs(unsigned) override {}
  std::int64_t Now() override { return 0; }
  int WorkingDirectory(std::string*) override { return -ENOSYS; }
};

Env* NoDiskEnv() {
  static NoDisk none;
  return &none;
}

}  // namespace

MemTree::MemTree() : MemTools(NoDiskEnv()) {
  next_inode_ = 2;
  keep_limit_ = std::numeric_limits<std::size_t>::max();
  owner_uid_ = 0;
  owner_gid_ = 0;
  umask = 022;
  root_ = NewNode(Node::kDirectory, 0755, nullptr);
  root_->parent = root_.get();
  cwd_ = root_;
}

MemTree::Room MemTree::RoomOf(std::uint64_t device) {
  auto it = filesystems_.find(device);
  if (it == filesystems_.end())
    return {&free_space, &free_inodes, inodes_limited, fragment == 0 ? 1 : fragment,
            links_take_inodes};
  return {&it->second.bytes, &it->second.inodes, it->second.limited, it->second.fragment,
          it->second.links_take_inodes};
}

std::uint64_t MemTree::MountIdOf(const Node* dir) const {
  for (const Node* at = dir; at != nullptr; at = at->parent) {
    auto it = mounts_.find({at->device, at->inode});
    if (it != mounts_.end()) return it->second;
    if (at->parent == at || at->parent == nullptr || at->parent->device != at->device) break;
  }
  return dir != nullptr ? dir->device : 0;
}

int MemTree::MayMake(const Node* dir) {
  Room room = RoomOf(dir->device);
  if (!room.limited) return 0;
  if (*room.inodes == 0) return -ENOSPC;
  --*room.inodes;
  return 0;
}

// A filesystem that charges an inode per link (tmpfs) takes one for the new name.
int MemTree::MayLink(const Node& file, const Node* dir) {
  return RoomOf(file.device).links_take_inodes ? MayMake(dir) : 0;
}

// Growth takes room on the file's filesystem in whole fragments (a hole as much as data):
// what fits is written, as the kernel does, and nothing fitting is a full disk.
long MemTree::MayWriteAt(const Node& file, std::uint64_t size, std::uint64_t at, std::size_t n) {
  if (at > kMaxFileSize || n > kMaxFileSize - at) return -ENOSPC;
  std::uint64_t end = at + n;
  if (end <= size) return static_cast<long>(n);
  Room fs = RoomOf(file.device);
  std::uint64_t& room = *fs.bytes;
  std::uint64_t taken = fs.Footprint(size);
  std::uint64_t fits = taken + room / fs.fragment * fs.fragment;  // the longest it may grow to
  if (at >= fits) return -ENOSPC;
  if (end > fits) {
    n = static_cast<std::size_t>(fits - at);
    end = at + n;
  }
  room -= fs.Footprint(end) - taken;
  return static_cast<long>(n);
}

// A new length, in room as a write would take it: growth in whole fragments, all of it
// or none (ENOSPC), and a shrink gives back what it cuts off.
int MemTree::MayResize(const Node& file, std::uint64_t size, std::uint64_t length) {
  if (length > kMaxFileSize) return -EFBIG;
  Room fs = RoomOf(file.device);
  std::uint64_t taken = fs.Footprint(size), wanted = fs.Footprint(length);
  if (wanted > taken) {
    if (wanted - taken > *fs.bytes) return -ENOSPC;
    *fs.bytes -= wanted - taken;
  } else {
    *fs.bytes += taken - wanted;
  }
  return 0;
}

// A second name's inode goes back where links take one.
void MemTree::NameLost(const Node& node) {
  Room room = RoomOf(node.device);
  if (room.links_take_inodes && room.limited) ++*room.inodes;
}

// Gives back a node's room once no name and no descriptor holds it.
void MemTree::Dropped(const Node& node) {
  if (node.links > 0) return;
  for (const auto& [fd, d] : files_)
    if (d.node.get() == &node) return;  // an open file keeps its room until it is closed
  Room room = RoomOf(node.device);
  if (node.IsFile()) *room.bytes += room.Footprint(static_cast<std::uint64_t>(node.Size()));
  if (room.limited) ++*room.inodes;
}

long MemTree::OpenLimit() { return descriptor_limit; }

// Counted, since the tool refuses these by name before it opens anything; the open fails
// as the system fails one of a socket.
int MemTree::OpenSpecial(Node* /*node*/, int /*flags*/, Descriptor* /*d*/) {
  ++special_opens_;
  return -ENXIO;
}

int MemTree::MakeSpecial(const std::string& path, FileKind kind) {
  Lookup l;
  int r = ResolveName(path, &l);
  if (r < 0) return r;
  if (l.node != nullptr) return -EEXIST;
  if (int full = MayMake(l.dir); full < 0) return full;
  NodePtr node = NewNode(Node::kSpecial, 0666 & ~umask, l.dir);
  node->special = kind;
  Enter(l.dir, l.name, std::move(node));
  return 0;
}

int MemTree::Sync(int fd) {
  int r = MemTools::Sync(fd);
  if (r == 0) {
    const Node& node = *Find(fd)->node;
    if (node.IsDirectory()) DirectoryFlushed(node);
    else FileFlushed(node);
  }
  return r;
}

int MemTree::SyncFilesystem(int fd) {
  int r = MemTools::SyncFilesystem(fd);
  if (r == 0) FilesystemFlushed(Find(fd)->node->device);
  return r;
}

int MemTree::SyncDirectory(const std::string& dir) {
  Node* node = nullptr;
  int r = DirectoryNode(dir, &node);
  if (r == 0) DirectoryFlushed(*node);
  return r;
}

int MemTree::FreeSpace(const std::string& path, SpaceInfo* space) {
  Lookup l;
  int r = Resolve(path.empty() ? "." : path, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  Room room = RoomOf(l.node->device);
  space->bytes = *room.bytes;
  space->inodes = *room.inodes;
  space->inodes_limited = room.limited;
  space->fragment = room.fragment;
  space->links_take_inodes = room.links_take_inodes;
  space->in_memory = in_memory_.count(l.node->device) != 0;
  return 0;
}

int MemTree::KeepInMemory(const std::string& path) {
  Lookup l;
  int r = Resolve(path.empty() ? "." : path, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  if (!l.node->IsDirectory()) return -ENOTDIR;
  in_memory_.insert(l.node->device);
  return 0;
}

int MemTree::MountOf(const std::string& path, std::uint64_t* mount_id) {
  Lookup l;
  int r = Resolve(path.empty() ? "." : path, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  *mount_id = MountIdOf(l.node->IsDirectory() ? l.node : l.dir);
  return 0;
}

int MemTree::Limits(const std::string& dir, NameLimits* limits) {
  Node* node = nullptr;
  if (int r = DirectoryNode(dir, &node); r < 0) return r;
  *limits = NameLimits{};
  return 0;
}

int MemTree::OpenElsewhere(const std::vector<FileId>& /*files*/, std::vector<Holder>* out) {
  out->clear();
  return 0;
}

long MemTree::DescriptorLimit() { return descriptor_limit; }

void MemTree::SleepMs(unsigned /*ms*/) {}

std::int64_t MemTree::Now() { return clock; }

int MemTree::WorkingDirectory(std::string* path) {
  path->clear();
  // Each directory's name is the one its parent holds it under.
  for (const MemNode* at = cwd_.get(); at != root_.get();) {
    const MemNode* parent = at->parent;
    if (parent == nullptr) return -ENOENT;  // removed or replaced
    auto named = std::find_if(parent->entries.begin(), parent->entries.end(),
                              [&](const auto& entry) { return entry.second.get() == at; });
    if (named == parent->entries.end()) return -ENOENT;
    path->insert(0, named->first);
    path->insert(0, 1, '/');
    at = parent;
  }
  if (path->empty()) *path = "/";
  return 0;
}

}  // namespace virelo
