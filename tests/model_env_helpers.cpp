// The model Env's helpers: files written and read whole, directories and links made,
// real trees copied in, one Env reset to a copy of another, and a tree listed.
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "env/mem_node.h"
#include "tests/model_env.h"

namespace virelo {

// Lays out, copies and lists whole trees for tests, on top of the path and descriptor operations
// of the Env. CopyIn walks a real directory and rebuilds it here through WriteFile,
// MakeDirectories, MakeSymlink and Chmod. CopyFrom and ResetTo both make this Env match another,
// the first by copying every node and the second by repairing the nodes it has. Both drop
// descriptors and locks before touching the tree, and call CopySettings last because it recounts
// links from the finished tree. List flattens a tree into entries keyed by path.
int ModelEnv::SetWorkingDirectory(const std::string& path) {
  Lookup l;
  int r = Resolve(path, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  if (!l.node->IsDirectory()) return -ENOTDIR;
  // Resolve gives a plain pointer; taking a share in the node keeps the working directory alive
  // even if its name is removed later.
  cwd_ = l.node->shared_from_this();
  return 0;
}

// Goes through Open, so a filesystem's overhead and room apply. It asks for no Sync, so a PowerCut
// right after it falls back to what was durable before.
int ModelEnv::WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  int fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return fd;
  // An empty file needs no write, since O_TRUNC has already emptied it.
  long w = bytes.empty() ? 0 : WriteAt(fd, bytes.data(), bytes.size(), 0);
  Close(fd);
  return w < 0 ? static_cast<int>(w) : 0;
}

int ModelEnv::WriteFile(const std::string& path, const std::string& bytes) {
  return WriteFile(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

int ModelEnv::ReadFile(const std::string& path, std::vector<std::uint8_t>* bytes) {
  int fd = Open(path, O_RDONLY, 0);
  if (fd < 0) return fd;
  Node* node = Find(fd)->node.get();
  // Guards against a directory that opened for reading; the result is kept until after Close, so
  // the descriptor is released either way.
  int r = node->IsDirectory() ? -EISDIR : ReadAll(node, bytes);
  Close(fd);
  return r;
}

int ModelEnv::MakeDirectories(const std::string& path, unsigned mode) {
  for (std::size_t at = 0; at != std::string::npos;) {
    // The search starts one past the last slash, so "/a/b" gives "/a" and then "/a/b", and "a/b"
    // gives "a" and then "a/b". At npos the prefix is the whole path and the loop ends.
    at = path.find('/', at + 1);
    std::string prefix = path.substr(0, at);
    if (prefix.empty() || prefix == "/") continue;
    int r = MakeDirectory(prefix, mode);
    if (r < 0 && r != -EEXIST) return r;
  }
  Node* node = nullptr;
  // EEXIST was accepted above for whatever bears the name, so this lookup is what reports a path
  // that ends in something other than a directory.
  return DirectoryNode(path, &node);
}

int ModelEnv::Chmod(const std::string& path, unsigned mode) {
  Lookup l;
  int r = Resolve(path, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  // Keeps the permission, set-id and sticky bits and drops the file type that a stat mode also
  // carries.
  l.node->mode = mode & 07777;
  return 0;
}

int ModelEnv::CopyIn(const std::string& real_dir, const std::string& to) {
  struct stat st;
  // Uses lstat so that a symlink is copied as a link and not followed.
  if (::lstat(real_dir.c_str(), &st) != 0) return -errno;
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(real_dir.c_str(), target.data(), target.size());
    if (n < 0) return -errno;
    // readlink writes no terminator and returns the length, so the buffer is cut to it.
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
    // errno is saved before close, which may overwrite it.
    int e = n < 0 ? errno : 0;
    ::close(fd);
    if (e != 0) return -e;
    int r = WriteFile(to, bytes);
    // The real mode is set last, as WriteFile creates files with a mode of its own.
    return r < 0 ? r : Chmod(to, st.st_mode & 07777);
  }
  // Returning 0 lets the copy of the surrounding directory go on past them.
  if (!S_ISDIR(st.st_mode)) return 0;  // devices, sockets and pipes have no place here
  int r = MakeDirectories(to);
  if (r < 0) return r;
  DIR* d = ::opendir(real_dir.c_str());
  if (d == nullptr) return -errno;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Following these two would make the recursion endless.
    if (name == "." || name == "..") continue;
    r = CopyIn(real_dir + "/" + name, to + "/" + name);
    // Leaves the loop instead of returning, so the directory stream is still closed.
    if (r < 0) break;
  }
  ::closedir(d);
  return r < 0 ? r : Chmod(to, st.st_mode & 07777);
}

void ModelEnv::CopySettings(const ModelEnv& other) {
  // Entry by entry where both hold the same nodes: most of the durable state is as it
  // was, and keeps its bytes without being copied again.
  bool same_nodes = durable_.size() == other.durable_.size() &&
                    std::equal(durable_.begin(), durable_.end(), other.durable_.begin(),
                               [](const auto& a, const auto& b) { return a.first == b.first; });
  if (!same_nodes) durable_ = other.durable_;
  else {
    // Both maps are ordered by the same keys, so stepping them together pairs each state with its
    // counterpart.
    auto theirs = other.durable_.begin();
    for (auto& [id, state] : durable_) {
      if (!(state == theirs->second)) state = theirs->second;
      ++theirs;
    }
  }
  filesystems_ = other.filesystems_;
  overheads_ = other.overheads_;
  overhead_taken_ = other.overhead_taken_;
  mounts_ = other.mounts_;
  next_device_ = other.next_device_;
  next_mount_ = other.next_mount_;
  links_take_inodes = other.links_take_inodes;
  // Copied nodes bring the other tree's counts. A file with two names there, which ResetTo may
  // have split in two, must go from 2 to 1 on each.
  RecountLinks();
  clock = other.clock;
  umask = other.umask;
  free_space = other.free_space;
  holders = other.holders;
  unseen_processes = other.unseen_processes;
  lease_errors = other.lease_errors;
  lease_error = other.lease_error;
  descriptor_limit = other.descriptor_limit;
  free_inodes = other.free_inodes;
  inodes_limited = other.inodes_limited;
  fragment = other.fragment;
}

void ModelEnv::CopyFrom(const ModelEnv& other) {
  std::map<const Node*, NodePtr> copies;  // keeps hard links shared in the copy
  auto copy = [&](auto& self, const Node* n) -> NodePtr {
    auto it = copies.find(n);
    if (it != copies.end()) return it->second;
    // A shallow copy: its entries still point to the other Env's nodes until the loop below
    // replaces each with a copy.
    auto c = std::make_shared<Node>(*n);
    copies.emplace(n, c);
    for (auto& [name, child] : c->entries) {
      child = self(self, child.get());
      if (child->IsDirectory()) child->parent = c.get();
    }
    return c;
  };
  DropDescriptors();
  locks_.clear();
  root_ = copy(copy, other.root_.get());
  root_->parent = root_.get();
  // Asked before the next line, which would itself add the working directory to `copies`. Without
  // a place in the tree, its copied parent pointer would lead into the other Env.
  bool in_tree = copies.count(other.cwd_.get()) > 0;
  cwd_ = copy(copy, other.cwd_.get());
  if (!in_tree) cwd_->parent = nullptr;  // a working directory since replaced
  next_inode_ = other.next_inode_;
  changes_ = other.changes_;
  CopySettings(other);
}

void ModelEnv::ResetTo(const ModelEnv& other) {
  // Keeps no map of nodes already copied, which is why a file with two names comes out as two
  // files.
  auto copy = [](auto& self, const Node& from) -> NodePtr {
    auto c = std::make_shared<Node>(from);
    for (auto& [name, child] : c->entries) {
      child = self(self, *child);
      if (child->IsDirectory()) child->parent = c.get();
    }
    return c;
  };
  // Turns `to` into `from` in place, reusing nodes of the same kind so that only differing bytes
  // are copied.
  auto reset = [&](auto& self, Node& to, const Node& from) -> void {
    to.device = from.device;
    to.inode = from.inode;  // identities as in `other`, so none is given twice
    to.mtime_ns = from.mtime_ns;
    to.mode = from.mode;
    to.uid = from.uid;
    to.gid = from.gid;
    to.target = from.target;
    if (to.data != from.data) to.data = from.data;
    to.kept = from.kept;  // a file past the keep limit: its size alone
    to.size = from.size;
    for (auto it = to.entries.begin(); it != to.entries.end();)
      it = from.entries.count(it->first) == 0 ? to.entries.erase(it) : std::next(it);
    for (const auto& [name, child] : from.entries) {
      // A name missing here gets a null entry, which the test below treats as one to copy.
      NodePtr& mine = to.entries[name];
      // A file with a second name here must not carry the repair to that name too.
      if (mine == nullptr || mine->kind != child->kind || mine->special != child->special ||
          (!mine->IsDirectory() && mine.use_count() > 1)) {
        mine = copy(copy, *child);
        // The copy sets parents only below its top node, so the top one is linked here.
        if (mine->IsDirectory()) mine->parent = &to;
      } else {
        self(self, *mine, *child);
      }
    }
  };
  DropDescriptors();
  locks_.clear();
  reset(reset, *root_, *other.root_);
  // The working directory, by its names from the root.
  std::vector<std::string> names;
  for (const Node* d = other.cwd_.get(); d->parent != nullptr && d->parent != d; d = d->parent) {
    for (const auto& [name, child] : d->parent->entries)
      if (child.get() == d) names.insert(names.begin(), name);
  }
  cwd_ = root_;
  for (const std::string& name : names) {
    auto it = cwd_->entries.find(name);
    // A step that cannot be taken leaves the working directory at the last one reached.
    if (it == cwd_->entries.end() || !it->second->IsDirectory()) break;
    cwd_ = it->second;
  }
  // The larger counter is kept, so it never moves back below numbers this Env has already given
  // out.
  next_inode_ = std::max(next_inode_, other.next_inode_);
  changes_ = std::max(changes_, other.changes_);
  CopySettings(other);
}

ModelEnv::Listing ModelEnv::List(const std::string& dir) {
  // Equal values are what allow the plain cast of a node's kind below.
  static_assert(int{Entry::kFile} == int{Node::kFile} && int{Entry::kDirectory} == int{Node::kDirectory} &&
                int{Entry::kLink} == int{Node::kLink});
  Listing out;
  Node* top = nullptr;
  // A path that is no directory gives an empty listing, the same as an empty directory.
  if (DirectoryNode(dir, &top) < 0) return out;
  auto walk = [&](auto& self, Node& d, const std::string& prefix) -> void {
    if (!d.complete) LoadAll(&d);  // a directory the base cannot list: its known names
    for (const auto& [name, child] : d.entries) {
      if (child->kind == Node::kSpecial) continue;
      // Paths are relative to `dir`, which is not listed itself: listing /a shows /a/b/c as "b/c".
      // A file with two names appears under both.
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      Entry& e = out[path];
      e.kind = static_cast<Entry::Kind>(child->kind);
      e.mode = child->mode;
      // A file whose bytes cannot be read stays listed but marked as not kept, with partial data
      // cleared.
      if (child->IsFile() && ReadAll(child.get(), &e.data) < 0) {
        e.kept = false;
        e.data.clear();
      }
      if (child->IsLink() && LinkTarget(child.get(), &e.target) < 0) e.target.clear();
      if (child->IsDirectory()) self(self, *child, path);
    }
  };
  walk(walk, *top, "");
  return out;
}

}  // namespace virelo
