// The preview's overlay over the real tree.
#include "support/preview_env.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace virelo {
namespace {

// Answers each call from an in-memory map of names first and falls back to the wrapped Env when
// the map has no entry, so changes stay in the map. Paths are normalised by Key before lookup; an
// entry marks the name as a new file, a real file renamed here, or removed. Open decides which
// side serves a descriptor: real files keep the wrapped Env's numbers, while overlay files get
// handles from kFirstHandle up, and the descriptor calls branch on that limit. A handle stores a
// key rather than a node, so its bytes and size are looked up in the map on every call.
std::string ParentOf(const std::string& key) {
  std::size_t slash = key.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : key.substr(0, slash);
}

}  // namespace

// Empty and "." components are dropped: "./a//b/" gives "a/b", and a path with nothing left gives
// ".". ".." is kept as written, so "a/../b" and "b" are different keys.
std::string PreviewEnv::Key(const std::string& path) {
  // One spelling per name: "./a//b" and "a/b" are the same file to the overlay.
  std::string key;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') key = "/";
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(i, end - i);
    if (!part.empty() && part != ".") {
      if (!key.empty() && key.back() != '/') key.push_back('/');
      key += part;
    }
    i = end + 1;
  }
  return key.empty() ? "." : key;
}

PreviewEnv::Node* PreviewEnv::Find(const std::string& key) {
  auto it = nodes_.find(key);
  return it == nodes_.end() ? nullptr : &it->second;
}

// The overlay entry wins over the real tree. `follow` matters only when the map has no entry and
// the question goes to the wrapped Env.
int PreviewEnv::Describe(const std::string& key, const std::string& path, bool follow,
                         FileInfo* info) {
  if (Node* n = Find(key)) {
    switch (n->kind) {
      case Node::Kind::kGone: return -ENOENT;
      case Node::Kind::kMoved:
        *info = n->info;
        return 0;
      case Node::Kind::kFile: {
        FileInfo dir;
        *info = FileInfo{};
        // A new file exists on no disk, so it borrows the device of its real parent directory; if
        // that cannot be read, the default stays.
        if (target()->Stat(ParentOf(key), &dir) == 0) info->device = dir.device;
        info->mode = 0644;
        info->is_regular = true;
        info->size = n->size;
        return 0;
      }
    }
  }
  return follow ? target()->Stat(path, info) : target()->Lstat(path, info);
}

int PreviewEnv::Open(const std::string& path, int flags, unsigned mode) {
  std::string key = Key(path);
  bool create = (flags & O_CREAT) != 0;
  bool exclusive = create && (flags & O_EXCL) != 0;
  // O_TRUNC counts as writing even with O_RDONLY, since it would change the file.
  bool writing = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
  auto handle = [&](bool writable) {
    handles_[next_handle_] = Handle{key, writable};
    return next_handle_++;
  };
  if (Node* n = Find(key)) {
    switch (n->kind) {
      case Node::Kind::kGone:
        if (!create) return -ENOENT;
        *n = Node{};
        return handle(true);
      case Node::Kind::kFile:
        if (exclusive) return -EEXIST;
        // Truncation also restores data_kept: a file that had outgrown the limit is empty again
        // and can keep its bytes.
        if ((flags & O_TRUNC) != 0) {
          n->data.clear();
          n->size = 0;
          n->data_kept = true;
        }
        return handle((flags & O_ACCMODE) != O_RDONLY);
      case Node::Kind::kMoved:
        if (exclusive) return -EEXIST;
        if (writing) return -EROFS;
        // The disk still has the file under its old name, so it is opened there.
        return target()->Open(n->real, O_RDONLY, 0);
    }
  }
  FileInfo info;
  int r = target()->Lstat(path, &info);
  if (r == 0) {
    if (exclusive) return -EEXIST;
    // The preview never writes into a real file.
    if (writing) return -EROFS;
    // O_CREAT is removed so that a file vanishing after the Lstat cannot be created on the disk.
    return target()->Open(path, flags & ~O_CREAT, 0);
  }
  if (!create) return target()->Open(path, flags, mode);
  FileInfo dir;
  std::string parent = ParentOf(key);
  // The parent is looked up through the overlay, so a removed name or an overlay file cannot serve
  // as a directory.
  r = Describe(parent, parent, true, &dir);
  if (r < 0) return r;
  if (!dir.is_directory) return -ENOTDIR;
  nodes_[key] = Node{};
  return handle(true);
}

long PreviewEnv::ReadAt(int fd, void* buf, std::size_t n, std::int64_t offset) {
  if (fd < kFirstHandle) return target()->ReadAt(fd, buf, n, offset);
  auto h = handles_.find(fd);
  if (h == handles_.end()) return -EBADF;
  Node& node = nodes_[h->second.key];
  if (!node.data_kept) return -EIO;  // a large file written by the preview keeps no bytes
  if (offset >= node.size) return 0;
  // A read is cut at the end of the file: size 10, offset 8 and n 16 give 2 bytes.
  std::size_t count = std::min<std::size_t>(n, static_cast<std::size_t>(node.size - offset));
  std::memcpy(buf, node.data.data() + offset, count);
  return static_cast<long>(count);
}

long PreviewEnv::WriteAt(int fd, const void* buf, std::size_t n, std::int64_t offset) {
  if (fd < kFirstHandle) return -EBADF;
  auto h = handles_.find(fd);
  if (h == handles_.end() || !h->second.writable) return -EBADF;
  Node& node = nodes_[h->second.key];
  std::int64_t end = offset + static_cast<std::int64_t>(n);
  node.size = std::max(node.size, end);
  // Exactly 65536 bytes are still kept. A write of 1000 bytes at 65000 makes the size 66000, so
  // the bytes are dropped and only the size is tracked from then on. The swap frees the memory,
  // which clear() would not.
  if (node.data_kept && node.size > kKeepBytes) {
    node.data_kept = false;
    std::vector<std::uint8_t>().swap(node.data);
  }
  if (node.data_kept) {
    // Growing the vector fills any gap before `offset` with zeros, as a sparse file reads.
    if (node.data.size() < static_cast<std::size_t>(node.size)) node.data.resize(static_cast<std::size_t>(node.size));
    std::memcpy(node.data.data() + offset, buf, n);
  }
  return static_cast<long>(n);
}

std::int64_t PreviewEnv::Size(int fd) {
  if (fd < kFirstHandle) return target()->Size(fd);
  auto h = handles_.find(fd);
  if (h == handles_.end()) return -EBADF;
  return nodes_[h->second.key].size;
}

int PreviewEnv::Sync(int) { return 0; }
int PreviewEnv::SyncFilesystem(int) { return 0; }
int PreviewEnv::StartWriteback(int) { return 0; }

int PreviewEnv::Close(int fd) {
  if (fd < kFirstHandle) return target()->Close(fd);
  return handles_.erase(fd) == 1 ? 0 : -EBADF;
}

int PreviewEnv::Unlink(const std::string& path) {
  std::string key = Key(path);
  if (Node* n = Find(key)) {
    if (n->kind == Node::Kind::kGone) return -ENOENT;
    *n = Node::Gone();
    return 0;
  }
  FileInfo info;
  int r = target()->Lstat(path, &info);
  if (r < 0) return r;
  if (info.is_directory) return -EISDIR;
  nodes_[key] = Node::Gone();
  return 0;
}

int PreviewEnv::Rename(const std::string& from, const std::string& to) {
  std::string from_key = Key(from), to_key = Key(to);
  Node moved;
  if (Node* n = Find(from_key)) {
    if (n->kind == Node::Kind::kGone) return -ENOENT;
    // Copying the node keeps `real`, so after a to b to c, the entry for c still opens a.
    moved = *n;
  } else {
    FileInfo info;
    int r = target()->Lstat(from, &info);
    if (r < 0) return r;
    if (info.is_directory) return -EROFS;  // the tool renames files only
    moved.kind = Node::Kind::kMoved;
    moved.real = from;
    moved.info = info;
    moved.size = info.size;
  }
  FileInfo there;
  if (Describe(to_key, to, false, &there) == 0 && there.is_directory) return -EISDIR;
  FileInfo dir;
  std::string parent = ParentOf(to_key);
  int r = Describe(parent, parent, true, &dir);
  if (r < 0) return r;
  // Must come before the map changes: with equal keys, the second assignment would mark the file
  // just stored as gone.
  if (from_key == to_key) return 0;
  nodes_[to_key] = std::move(moved);
  nodes_[from_key] = Node::Gone();
  return 0;
}

int PreviewEnv::Exists(const std::string& path) {
  FileInfo info;
  int r = Describe(Key(path), path, true, &info);
  return r < 0 ? r : 0;
}

int PreviewEnv::Stat(const std::string& path, FileInfo* info) {
  return Describe(Key(path), path, true, info);
}

int PreviewEnv::Lstat(const std::string& path, FileInfo* info) {
  return Describe(Key(path), path, false, info);
}

int PreviewEnv::StatOpen(int fd, FileInfo* info) {
  if (fd < kFirstHandle) return target()->StatOpen(fd, info);
  auto h = handles_.find(fd);
  if (h == handles_.end()) return -EBADF;
  // A file of the overlay's own, described as its name describes it.
  return Describe(h->second.key, h->second.key, true, info);
}

int PreviewEnv::MakeDirectory(const std::string&, unsigned) { return -EROFS; }
int PreviewEnv::Link(const std::string&, const std::string&) { return -EROFS; }

int PreviewEnv::CopyOwnerAndMode(int fd, const FileInfo& from) {
  if (fd < kFirstHandle) return -EBADF;
  (void)from;
  return 0;
}

// An empty name means the working directory. Nothing is flushed; only the errors for a missing
// name or a non-directory are reproduced.
int PreviewEnv::SyncDirectory(const std::string& dir) {
  FileInfo info;
  std::string key = dir.empty() ? "." : dir;
  int r = Describe(Key(key), key, true, &info);
  if (r < 0) return r;
  return info.is_directory ? 0 : -ENOTDIR;
}

}  // namespace virelo
