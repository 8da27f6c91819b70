// The in-memory Env's tools: files written and read whole, directories and links made,
// real trees copied in, and a tree listed.
#include "tests/mem_tools.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "env/mem_node.h"

namespace virelo {

// Loads, reads back and inspects an in-memory tree through the inherited Env calls, so tools and
// tested code go through the same path resolution and descriptors. File contents move through a
// descriptor opened and closed within one call. CopyIn recurses over a real tree and rebuilds it
// with MakeDirectories, WriteFile, MakeSymlink and Chmod; List walks the nodes directly and
// returns a flat map keyed by relative path. Failures come back as negative errno values, except
// from List, which returns an empty map when its start is not a usable directory.
int MemTools::SetWorkingDirectory(const std::string& path) {
  Lookup l;
  int r = Resolve(path, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  if (!l.node->IsDirectory()) return -ENOTDIR;
  cwd_ = l.node->shared_from_this();
  return 0;
}

int MemTools::WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  return WriteFile(path, bytes.data(), bytes.size());
}

int MemTools::WriteFile(const std::string& path, const std::uint8_t* bytes, std::size_t size) {
  int fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return fd;
  long w = size == 0 ? 0 : WriteAt(fd, bytes, size, 0);
  Close(fd);
  return w < 0 ? static_cast<int>(w) : 0;
}

int MemTools::WriteFile(const std::string& path, const std::string& bytes) {
  return WriteFile(path, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

int MemTools::ReadFile(const std::string& path, std::vector<std::uint8_t>* bytes) {
  int fd = Open(path, O_RDONLY, 0);
  if (fd < 0) return fd;
  // The descriptor holds the node, so this borrowed pointer is used only before Close.
  Node* node = Find(fd)->node.get();
  int r = node->IsDirectory() ? -EISDIR : ReadAll(node, bytes);
  Close(fd);
  return r;
}

int MemTools::MakeDirectories(const std::string& path, unsigned mode) {
  // Searching from at + 1 steps over a leading slash: "/a/b" yields "/a", then "/a/b" once find
  // returns npos, which also ends the loop.
  for (std::size_t at = 0; at != std::string::npos;) {
    at = path.find('/', at + 1);
    std::string prefix = path.substr(0, at);
    if (prefix.empty() || prefix == "/") continue;
    int r = MakeDirectory(prefix, mode);
    if (r < 0 && r != -EEXIST) return r;
  }
  // EEXIST above may have come from a file or a link, so the whole path is looked up once more and
  // must be a directory.
  Node* node = nullptr;
  return DirectoryNode(path, &node);
}

int MemTools::Chmod(const std::string& path, unsigned mode) {
  Lookup l;
  int r = Resolve(path, true, &l);
  if (r < 0) return r;
  if (l.node == nullptr) return -ENOENT;
  l.node->mode = mode & 07777;
  return 0;
}

int MemTools::CopyIn(const std::string& real_dir, const std::string& to) {
  struct stat st;
  if (::lstat(real_dir.c_str(), &st) != 0) return -errno;
  if (S_ISLNK(st.st_mode)) {
    // readlink adds no terminator and returns the length, to which the string is then cut.
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(real_dir.c_str(), target.data(), target.size());
    if (n < 0) return -errno;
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
    // Saved before close, which may overwrite errno.
    int e = n < 0 ? errno : 0;
    ::close(fd);
    if (e != 0) return -e;
    int r = WriteFile(to, bytes);
    // Creation applies the umask, so the source's exact mode is set afterwards.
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
    r = CopyIn(real_dir + "/" + name, to + "/" + name);
    if (r < 0) break;
  }
  ::closedir(d);
  // The directory's own mode goes on after its children are in place; a failed child ends the copy
  // and leaves what was already made.
  return r < 0 ? r : Chmod(to, st.st_mode & 07777);
}

MemTools::Listing MemTools::List(const std::string& dir) {
  // The walk casts a node's kind straight to Entry::Kind, which holds only while these values
  // agree.
  static_assert(int{Entry::kFile} == int{Node::kFile} && int{Entry::kDirectory} == int{Node::kDirectory} &&
                int{Entry::kLink} == int{Node::kLink});
  Listing out;
  Node* top = nullptr;
  if (DirectoryNode(dir, &top) < 0) return out;
  auto walk = [&](auto& self, Node& d, const std::string& prefix) -> void {
    if (!d.complete) LoadAll(&d);  // a directory the base cannot list: its known names
    for (const auto& [name, child] : d.entries) {
      if (child->kind == Node::kSpecial) continue;
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      Entry& e = out[path];
      e.kind = static_cast<Entry::Kind>(child->kind);
      e.mode = child->mode;
      if (child->IsFile() && ReadAll(child.get(), &e.data) < 0) {
        // Bytes from a failed read are dropped, so such entries compare equal whatever had been
        // read.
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
