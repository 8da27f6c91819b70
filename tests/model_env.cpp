// The model Env's disk: each node's durable state as its flushes keep it, the tree a
// power failure leaves, the filesystems mounted in it with their room, and the other
// processes a test says hold its files.
#include "tests/model_env.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <set>

#include "base/text.h"
#include "env/mem_node.h"

namespace virelo {

// Keeps a second record beside the live tree, the durable state of nodes by device and inode, and
// rebuilds the tree from it when the power is cut. Flushes arrive through KeepData, KeepEntries
// and KeepFilesystem, which all go through Record; Record refreshes kind, mode, owner and link
// target but leaves bytes, names and time to its caller. Open, Unlink and Rename wrap the base
// tree's operations to hold a filesystem's overhead against the room RoomOf gives. PowerCut
// compares Usage before and after the rebuild to correct that room. The list of holders decides
// what OpenElsewhere reports and which leases are refused.
ModelEnv::Durable& ModelEnv::Record(const Node& node) {
  Durable& d = durable_[{node.device, node.inode}];
  d.kind = node.kind;
  d.mode = node.mode;
  d.uid = node.uid;
  d.gid = node.gid;
  d.target = node.target;
  return d;
}

void ModelEnv::KeepData(const Node& file) {
  Durable& d = Record(file);
  d.mtime_ns = file.mtime_ns;
  // Flushing an unchanged file again costs a comparison, not a copy of its bytes.
  if (d.data != file.data) d.data = file.data;
}

void ModelEnv::KeepEntries(const Node& dir) {
  Durable& d = Record(dir);
  d.mtime_ns = dir.mtime_ns;
  // Rebuilt from nothing, so that a name removed since the last flush loses its durable entry too.
  d.entries.clear();
  for (const auto& [name, child] : dir.entries) {
    Id id{child->device, child->inode};
    d.entries.emplace(name, id);
    // The node a durable name leads to exists after a power cut, whatever was flushed
    // of its contents: as it is now, with no bytes or names yet.
    if (durable_.count(id) == 0) Record(*child).mtime_ns = child->mtime_ns;
  }
}

void ModelEnv::KeepFilesystem(std::uint64_t device) {
  std::set<const Node*> seen;
  std::set<Id> kept;
  auto walk = [&](auto& self, const Node& n) -> void {
    // A file with several names is met several times but kept once.
    if (!seen.insert(&n).second) return;
    if (device == 0 || n.device == device) {
      if (n.IsDirectory()) KeepEntries(n);
      else KeepData(n);
      kept.insert({n.device, n.inode});
    }
    // The walk goes on below nodes of other devices, since a filesystem may be mounted anywhere
    // under them.
    if (n.IsDirectory())
      for (const auto& [name, child] : n.entries) self(self, *child);
  };
  walk(walk, *root_);
  // What is no longer reachable on it has no durable state left either.
  for (auto it = durable_.begin(); it != durable_.end();) {
    bool on_it = device == 0 || it->first.first == device;
    it = on_it && kept.count(it->first) == 0 ? durable_.erase(it) : std::next(it);
  }
}

int ModelEnv::SetRoom(const std::string& path, std::uint64_t free_bytes, std::uint64_t free_inodes) {
  Node* node = nullptr;
  if (int r = DirectoryNode(path, &node); r < 0) return r;
  // Room points at the filesystem's own counters, so writing through it changes them in place.
  Room room = RoomOf(node->device);
  *room.bytes = free_bytes;
  *room.inodes = free_inodes;
  return 0;
}

int ModelEnv::SetOverhead(const std::string& path, Overhead overhead) {
  Node* node = nullptr;
  if (int r = DirectoryNode(path, &node); r < 0) return r;
  overheads_[node->device] = overhead;
  return 0;
}

// Looks up the directory that holds `path`, so the path itself need not exist yet. `device` is set
// only when an overhead is returned.
const ModelEnv::Overhead* ModelEnv::OverheadAt(const std::string& path, std::uint64_t* device) {
  if (overheads_.empty()) return nullptr;
  Node* dir = nullptr;
  if (DirectoryNode(DirectoryOf(path), &dir) < 0) return nullptr;
  auto it = overheads_.find(dir->device);
  if (it == overheads_.end()) return nullptr;
  *device = dir->device;
  return &it->second;
}

int ModelEnv::Open(const std::string& path, int flags, unsigned mode) {
  std::uint64_t device = 0;
  const Overhead* o = (flags & O_CREAT) != 0 ? OverheadAt(path, &device) : nullptr;
  FileInfo info;
  // Only a name that does not exist yet pays the overhead. Lstat also finds a symlink whose target
  // is missing, so that case goes straight to the base.
  if (o == nullptr || Lstat(path, &info) == 0) return MemTree::Open(path, flags, mode);
  Room room = RoomOf(device);
  // With per_create 512 and transient 1024, 1535 free bytes refuse the creation and 1536 allow it;
  // only the 512 are then deducted.
  if (*room.bytes < o->per_create + o->transient) return -ENOSPC;
  int fd = MemTree::Open(path, flags, mode);
  if (fd >= 0 && Lstat(path, &info) == 0) {
    *room.bytes -= o->per_create;
    overhead_taken_.insert({info.device, info.inode});
  }
  return fd;
}

int ModelEnv::Unlink(const std::string& path) {
  FileInfo info;
  // The identity has to be read before the removal, as the path leads nowhere afterwards.
  bool taken = !overhead_taken_.empty() && Lstat(path, &info) == 0 &&
               overhead_taken_.count({info.device, info.inode}) > 0;
  int r = MemTree::Unlink(path);
  std::uint64_t device = 0;
  if (r == 0 && taken) {
    // Forgetting the file here means its overhead is given back once, even if it has further
    // names.
    overhead_taken_.erase({info.device, info.inode});
    if (const Overhead* o = OverheadAt(path, &device)) *RoomOf(device).bytes += o->per_create;
  }
  return r;
}

int ModelEnv::Rename(const std::string& from, const std::string& to) {
  std::uint64_t device = 0;
  // The transient room is only required to be free, never deducted; exactly that much is enough.
  if (const Overhead* o = OverheadAt(to, &device); o != nullptr && *RoomOf(device).bytes < o->transient)
    return -ENOSPC;
  return MemTree::Rename(from, to);
}

void ModelEnv::SyncEverything() { KeepFilesystem(0); }

int ModelEnv::Mount(const std::string& dir, std::uint64_t free_bytes, std::uint64_t free_inodes,
                    bool limited_inodes, std::uint64_t fragment, bool links_take_inodes) {
  if (fragment == 0) return -EINVAL;
  Node* node = nullptr;
  int r = DirectoryNode(dir, &node);
  if (r < 0) return r;
  if (node == root_.get()) return -EBUSY;
  if (!node->entries.empty()) return -ENOTEMPTY;
  std::uint64_t device = next_device_++;
  // The node object stays in its parent and only its identity changes. The parent's durable entry
  // holds an earlier identity until the parent is flushed again.
  node->device = device;
  node->inode = next_inode_++;
  filesystems_[device] = Filesystem{free_bytes, free_inodes, limited_inodes, fragment,
                                    links_take_inodes};
  // A fresh filesystem is durable as made; the mount point's name is its parent's.
  KeepEntries(*node);
  return static_cast<int>(device);
}

int ModelEnv::BindMount(const std::string& dir) {
  Node* node = nullptr;
  if (int r = DirectoryNode(dir, &node); r < 0) return r;
  if (node == root_.get()) return -EBUSY;
  // The key is the directory's identity and its device stays as it was; binding the same directory
  // again replaces its mount number.
  mounts_[{node->device, node->inode}] = next_mount_++;
  return 0;
}

void ModelEnv::RecountLinks() {
  std::set<Node*> seen{root_.get()};
  root_->links = 1;
  auto walk = [&](auto& self, Node& dir) -> void {
    for (auto& [name, child] : dir.entries) {
      // The first meeting sets the count to zero before adding one, so a file under two names ends
      // at 2 whatever stale count it carried.
      bool first = seen.insert(child.get()).second;
      if (first) child->links = 0;
      ++child->links;
      if (first && child->IsDirectory()) self(self, *child);
    }
  };
  walk(walk, *root_);
}

std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> ModelEnv::Usage() {
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> use;
  std::set<const Node*> seen;
  auto count = [&](const Node& n) {
    if (!seen.insert(&n).second) {
      // A further name of a file takes an inode of its own where links take one.
      if (!n.IsDirectory() && RoomOf(n.device).links_take_inodes) ++use[n.device].second;
      // False also keeps the walk from descending a second time.
      return false;
    }
    auto& [bytes, inodes] = use[n.device];
    if (n.IsFile()) bytes += RoomOf(n.device).Footprint(static_cast<std::uint64_t>(n.Size()));
    ++inodes;
    return true;
  };
  auto walk = [&](auto& self, const Node& dir) -> void {
    for (const auto& [name, child] : dir.entries)
      if (count(*child) && child->IsDirectory()) self(self, *child);
  };
  count(*root_);
  walk(walk, *root_);
  // The check on `seen` comes first because calling count on a named file would charge it as a
  // further name where links take inodes.
  for (const auto& [fd, d] : files_)
    if (seen.count(d.node.get()) == 0) count(*d.node);  // a file with no name left
  return use;
}

void ModelEnv::PowerCut() {
  DropDescriptors();
  locks_.clear();
  auto before = Usage();
  // The working directory, by its names from the root, to be found again.
  std::vector<std::string> names;
  // Climbs until the root, which is its own parent, or a node without a parent; names go in front,
  // so they read from the root down.
  for (const Node* d = cwd_.get(); d->parent != nullptr && d->parent != d; d = d->parent) {
    for (const auto& [name, child] : d->parent->entries)
      if (child.get() == d) names.insert(names.begin(), name);
  }
  std::map<Id, NodePtr> made;
  auto build = [&](auto& self, Id id) -> NodePtr {
    auto done = made.find(id);
    if (done != made.end()) return done->second;
    const Durable& d = durable_.at(id);
    auto n = std::make_shared<Node>();
    n->kind = static_cast<Node::Kind>(d.kind);
    n->mode = d.mode;
    n->uid = d.uid;
    n->gid = d.gid;
    n->device = id.first;
    n->inode = id.second;
    n->mtime_ns = d.mtime_ns;
    n->data = d.data;
    n->target = d.target;
    // Registered before its names are built, so hard links share one node and a loop ends. Moving
    // directories with only some of them flushed can leave a durable state where a holds b and b
    // holds a.
    made.emplace(id, n);
    for (const auto& [name, child] : d.entries) {
      // A name may outlive its node's durable state, which KeepFilesystem drops once the node is
      // unreachable.
      if (durable_.count(child) == 0) continue;
      NodePtr c = self(self, child);
      // Partly flushed moves can leave a directory under two names; the first directory to take it
      // in stays its parent.
      if (c->IsDirectory() && c->parent == nullptr) c->parent = n.get();
      n->entries.emplace(name, std::move(c));
    }
    return n;
  };
  Id root{root_->device, root_->inode};
  if (durable_.count(root) == 0) {
    Durable& d = durable_[root];  // nothing was ever flushed: an empty root
    d.kind = Node::kDirectory;
    d.mode = root_->mode;
  }
  root_ = build(build, root);
  root_->parent = root_.get();
  RecountLinks();
  cwd_ = root_;
  for (const std::string& name : names) {
    auto it = cwd_->entries.find(name);
    if (it == cwd_->entries.end() || !it->second->IsDirectory()) {
      // One lost step sends it to the root, not to the deepest directory left: /a/b without b
      // gives /.
      cwd_ = root_;
      break;
    }
    cwd_ = it->second;
  }
  // What the lost data and names took is free again.
  auto after = Usage();
  // Adds a zero entry for a device that has usage only after the cut, so the next loop visits it.
  for (const auto& [device, use] : after) before[device];
  // With 4096 bytes before and 1024 after, 3072 are given back; with 1024 before and 4096 after,
  // the difference wraps and the addition takes 3072.
  for (const auto& [device, use] : before) {
    // Unsigned: what a power cut brings back (a longer file as it was flushed) takes room.
    Room room = RoomOf(device);
    *room.bytes += use.first - after[device].first;
    if (room.limited) *room.inodes += use.second - after[device].second;
  }
}

// The result is the number of unseen processes, not of holders found; a process holding two of the
// files is listed twice.
int ModelEnv::OpenElsewhere(const std::vector<FileId>& files, std::vector<Holder>* out) {
  out->clear();
  for (const Holder& h : holders)
    if (std::find(files.begin(), files.end(), h.file) != files.end()) out->push_back(h);
  return unseen_processes;
}

int ModelEnv::LeaseRefused(const Node& file) {
  FileId id{file.device, file.inode};
  // The file's own error wins over the general one, and both win over a holder's EAGAIN.
  if (auto it = lease_errors.find(id); it != lease_errors.end()) return -it->second;
  if (lease_error != 0) return -lease_error;
  for (const Holder& h : holders)
    if (h.file == id) return -EAGAIN;
  return 0;
}

int ModelEnv::OpenInAnotherProcess(const std::string& path, int pid, const std::string& command) {
  Lookup l;
  if (int r = Resolve(path, true, &l); r < 0) return r;
  // Resolve can succeed with no node when the last name is missing.
  if (l.node == nullptr) return -ENOENT;
  holders.push_back(Holder{FileId{l.node->device, l.node->inode}, pid, command});
  BreakLeases(l.node);
  return 0;
}

void ModelEnv::SleepMs(unsigned ms) {
  sleeps_.push_back(ms);
  MemTree::SleepMs(ms);
}

}  // namespace virelo
