// Where a listed entry lands: the directory it is made in, or the nearest one above it.
#include "commit/listed_entry.h"

#include "base/text.h"

namespace virelo {

std::string NearestDirectory(Env& env, const std::string& dir) {
  std::string at = dir;
  FileInfo info;
  for (int depth = 0; depth < 4096; ++depth) {
    if (env.Stat(at.empty() ? "." : at, &info) == 0) return at;
    std::string up = DirectoryOf(at);
    if (up == at || at.empty()) break;
    at = up;
  }
  return at;
}

ListedEntry EntryLanding::operator()(ListedEntry entry) {
  std::string dir = DirectoryOf(entry.path);
  auto [it, fresh] = seen_.try_emplace(dir);
  if (fresh) {
    it->second.first = NearestDirectory(*env_, dir);
    FileInfo info;
    const std::string& at = it->second.first;
    if (env_->Stat(at.empty() ? "." : at, &info) == 0) it->second.second = info.device;
  }
  entry.landing = it->second.first;
  entry.filesystem = it->second.second;
  return entry;
}

}  // namespace virelo
