// The paths and entries an installation holds.
#include "commit/held_names.h"

#include "commit/replaceable.h"

namespace virelo {

void HeldNames::Add(Env& env, const std::string& path) {
  if (path.find('\0') != std::string::npos) return;
  paths.insert(path);
  entries.insert(EntryKey(env, path, &directories_));
}

bool HeldNames::Holds(Env& env, const std::string& path) const {
  return paths.count(path) > 0 && entries.count(EntryKey(env, path)) > 0;
}

}  // namespace virelo
