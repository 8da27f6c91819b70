// The replaceability of a target, and directory entries' keys.
#include "commit/replaceable.h"

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "env/env.h"

namespace virelo {

// Answers two questions about a path through its directory: which entry it names, and whether a
// rename can land on it. A key starts with # when the directory was found and with = when it falls
// back to the spelling, so the two kinds cannot collide. Both caches go by the directory's
// spelling and keep failures too, so an answer stands as long as the caller keeps the map.
std::string EntryKey(Env& env, const std::string& path,
                     std::map<std::string, std::string>* directories) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto spelled = [&] { return "=" + path; };
  // An ending such as sub/ or sub/.. leaves no final name to pair with a directory, and a NUL
  // would cut the path short in a system call.
  if (path.find('\0') != std::string::npos || name.empty() || name == "." || name == "..")
    return spelled();
  // The directory's key, "" when it is no directory that can be found.
  auto directory_key = [&] {
    FileInfo info;
    if (env.Stat(dir, &info) != 0 || !info.is_directory) return std::string();
    return DirectoryKey(info.device, info.inode);
  };
  std::string key;
  if (directories == nullptr) {
    key = directory_key();
  } else {
    auto it = directories->find(dir);
    if (it == directories->end()) it = directories->emplace(dir, directory_key()).first;
    key = it->second;
  }
  // In a directory of device 2049 and inode 77, x and ./x both give #2049:77/x.
  return key.empty() ? spelled() : key.append(name);
}

std::string DirectoryKey(std::uint64_t device, std::uint64_t inode) {
  std::string key = "#";
  key.append(std::to_string(device)).append(":").append(std::to_string(inode)).append("/");
  return key;
}

Outcome CheckReplaceable(Env& env_ref, const std::string& target, std::string* directory_reason,
                         DirectoryAnswers* directories) {
  Env* env = &env_ref;
  std::string what = "UNABLE TO REPLACE " + target;
  FileInfo info;
  int r = env->Lstat(target, &info);
  if (r == 0 && info.is_directory) return Failure{what, EISDIR, {}};
  // ENOENT passes: a free name can be renamed onto, if its directory allows it.
  if (r < 0 && r != -ENOENT) return Failure{what, -r, {}};
  // The rename that replaces the target writes its directory.
  std::string dir = DirectoryOf(target);
  std::string shown = dir.empty() ? "." : dir;
  // Reuses info and r, so the target's own lstat result must be used up before it runs.
  auto ask = [&] {
    r = env->Stat(shown, &info);
    if (r < 0) return -r;
    if (!info.is_directory) return ENOTDIR;
    r = env->CanWriteDirectory(dir);
    return r < 0 ? -r : 0;
  };
  int e = 0;
  if (directories == nullptr) {
    e = ask();
  } else {
    auto it = directories->find(dir);
    if (it == directories->end()) it = directories->emplace(dir, ask()).first;
    e = it->second;
  }
  if (e != 0) {
    if (directory_reason != nullptr) *directory_reason = std::strerror(e);
    return Failure{what, 0, std::strerror(e) + std::string(" (its directory ") + DirectoryText(dir) + ")"};
  }
  return std::nullopt;
}

}  // namespace virelo
