// The in-memory Env over a base Env: the overlay's reach into the base. Nodes come from
// the base as lookups reach them (a name the first time it is looked up, a directory's
// names when it is listed, a link's contents when read), a file reads through the base
// until it is written and is then taken off it, and the working directory is the base's.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "env/mem_env.h"
#include "env/mem_node.h"

namespace virelo {

namespace {

constexpr std::size_t kPathMax = 4096;
// What an overlay keeps of a file's bytes.
constexpr std::size_t kOverlayKeeps = std::size_t{1} << 16;
// Where an overlay's own inodes begin: filesystems number theirs from the bottom.
constexpr std::uint64_t kOverlayInodes = std::uint64_t{1} << 63;

std::string Join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// What the base says of one of its names, into the node that stands for it here.
void CopyInfo(const FileInfo& info, MemNode* n) {
  n->kind = info.is_directory ? MemNode::kDirectory
            : info.is_link    ? MemNode::kLink
            : info.is_regular ? MemNode::kFile
                              : MemNode::kSpecial;
  n->special = n->kind == MemNode::kSpecial ? info.kind : FileKind::kOther;
  n->mode = info.mode;
  n->uid = info.uid;
  n->gid = info.gid;
  n->device = info.device;
  n->inode = info.inode;
  n->mtime_ns = info.mtime_ns;
  n->size = info.size;
}

unsigned ProcessUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

MemEnv::MemEnv(Env* base)
    : next_inode_(kOverlayInodes),
      keep_limit_(kOverlayKeeps),
      owner_uid_(::geteuid()),
      owner_gid_(::getegid()),
      base_(base) {
  umask = ProcessUmask();
  root_ = std::make_shared<Node>();
  root_->kind = Node::kDirectory;
  root_->backed = true;
  root_->complete = false;
  root_->base_path.assign(1, '/');  // the base's root
  root_->parent = root_.get();
  FileInfo info;
  if (base_->Stat("/", &info) == 0 && info.is_directory) CopyInfo(info, root_.get());
}

MemEnv::NodePtr MemEnv::FromBase(const std::string& path, const FileInfo& info) {
  std::pair<std::uint64_t, std::uint64_t> identity{info.device, info.inode};
  if (!info.is_directory) {
    auto it = from_base_.find(identity);
    if (it != from_base_.end()) return it->second;  // a second name of one file
  }
  auto n = std::make_shared<Node>();
  CopyInfo(info, n.get());
  n->backed = true;
  n->base_path = path;
  n->complete = !info.is_directory;
  n->target_known = !info.is_link;
  if (!info.is_directory) from_base_.emplace(identity, n);
  return n;
}

int MemEnv::OpenSpecial(Node* node, int flags, Descriptor* d) {
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0) return -EROFS;
  d->base_fd = base_->Open(node->base_path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
  return d->base_fd < 0 ? d->base_fd : 0;
}

int MemEnv::Child(Node* dir, std::string_view name, Node** out) {
  *out = nullptr;
  auto it = dir->entries.find(name);
  if (it != dir->entries.end()) {
    *out = it->second.get();
    return 0;
  }
  if (dir->complete || dir->absent.count(name) > 0) return 0;
  std::string path = Join(dir->base_path, name);
  FileInfo info;
  int r = base_->Lstat(path, &info);
  if (r == -ENOENT) {
    dir->absent.emplace(name);
    return 0;
  }
  if (r < 0) return r;  // a directory the base will not search, say
  NodePtr node = FromBase(path, info);
  if (node->IsDirectory()) node->parent = dir;
  *out = node.get();
  dir->entries.emplace(std::string(name), std::move(node));
  return 0;
}

int MemEnv::LoadAll(Node* dir) {
  if (dir->complete) return 0;
  std::vector<std::string> names;
  int r = base_->ListDirectory(dir->base_path, &names);
  if (r < 0) return r;
  for (const std::string& name : names) {
    Node* node = nullptr;
    r = Child(dir, name, &node);
    if (r < 0) return r;
  }
  dir->complete = true;
  dir->absent.clear();
  return 0;
}

int MemEnv::HasEntries(Node* dir, bool* any) {
  *any = !dir->entries.empty();
  if (*any || dir->complete) return 0;
  std::vector<std::string> names;
  int r = base_->ListDirectory(dir->base_path, &names);
  if (r < 0) return r;
  for (const std::string& name : names)
    if (dir->absent.count(name) == 0) *any = true;
  return 0;
}

int MemEnv::LinkTarget(Node* link, std::string* target) {
  if (!link->target_known) {
    int r = base_->ReadLink(link->base_path, &link->target);
    if (r < 0) return r;
    link->target_known = true;
  }
  *target = link->target;
  return 0;
}

int MemEnv::CanChange(Node* dir) {
  return dir->backed ? base_->CanWriteDirectory(dir->base_path) : 0;
}

void MemEnv::Detach(Node* file, bool emptied) {
  if (!file->backed) return;
  file->backed = false;
  file->data.clear();
  file->kept = true;
  if (emptied) {
    file->size = 0;
    return;
  }
  if (file->size >= 0 && static_cast<std::uint64_t>(file->size) <= keep_limit_) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file->size));
    int fd = base_->Open(file->base_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    long got = 0;
    while (fd >= 0 && static_cast<std::size_t>(got) < bytes.size()) {
      long n = base_->ReadAt(fd, bytes.data() + got, bytes.size() - static_cast<std::size_t>(got), got);
      if (n <= 0) break;
      got += n;
    }
    if (fd >= 0) base_->Close(fd);
    if (fd >= 0 && static_cast<std::size_t>(got) == bytes.size()) {
      file->data = std::move(bytes);
      return;
    }
  }
  file->kept = false;  // too large to keep, or the base would not give its bytes
}

int MemEnv::ReadAll(Node* file, std::vector<std::uint8_t>* bytes) {
  if (!file->backed) {
    if (!file->kept) return -EIO;
    *bytes = file->data;
    return 0;
  }
  int fd = base_->Open(file->base_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return fd;
  bytes->clear();
  std::uint8_t buf[65536];
  int r = 0;
  for (;;) {
    long n = base_->ReadAt(fd, buf, sizeof buf, static_cast<std::int64_t>(bytes->size()));
    if (n <= 0) {
      r = static_cast<int>(n);
      break;
    }
    bytes->insert(bytes->end(), buf, buf + n);
  }
  base_->Close(fd);
  return r;
}

int MemEnv::FindWorkingDirectory() {
  FileInfo here;
  int r = base_->Stat(".", &here);
  if (r < 0) return r;
  std::vector<std::string> names;  // from the root down
  char cwd[kPathMax];
  FileInfo there;
  if (::getcwd(cwd, sizeof cwd) != nullptr && base_->Stat(cwd, &there) == 0 && SameFile(there, here)) {
    // The base sees the process's filesystem: its working directory is the process's.
    std::string_view p(cwd);
    for (std::size_t at = 0; at < p.size();) {
      std::size_t end = std::min(p.find('/', at), p.size());
      if (end > at) names.emplace_back(p.substr(at, end - at));
      at = end + 1;
    }
  } else {
    // Climb by "..", finding each directory's name in its parent by its identity.
    std::string up = "..";
    for (;;) {
      FileInfo parent;
      r = base_->Stat(up, &parent);
      if (r < 0) return r;
      if (SameFile(parent, here)) break;  // the root is its own parent
      if (up.size() >= kPathMax) return -ENAMETOOLONG;
      std::vector<std::string> list;
      r = base_->ListDirectory(up, &list);
      if (r < 0) return r;
      auto found = std::find_if(list.begin(), list.end(), [&](const std::string& name) {
        FileInfo i;
        return base_->Lstat(up + "/" + name, &i) == 0 && i.is_directory && SameFile(i, here);
      });
      if (found == list.end()) return -ENOENT;
      names.insert(names.begin(), *found);
      here = parent;
      up += "/..";
    }
  }
  Node* dir = root_.get();
  for (const std::string& name : names) {
    Node* next = nullptr;
    r = Child(dir, name, &next);
    if (r < 0) return r;
    if (next == nullptr) return -ENOENT;
    if (!next->IsDirectory()) return -ENOTDIR;
    dir = next;
  }
  cwd_ = dir->shared_from_this();
  return 0;
}

}  // namespace virelo
