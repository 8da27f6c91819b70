// What this installation holds, as a file found on the disk (a journal, a backup's
// record) may name it: one rule for all of them. A path is the installation's when it
// is, as spelled, a path the installation itself builds (driver/held_entries.h gathers
// them) and the directory entry it names now (EntryKey) is one of theirs. Another
// spelling of a held entry ("./data/users.dat", "data/../data/users.dat", a link to a
// directory) is not the installation's: nothing the tool writes is spelled so.
#pragma once

#include <map>
#include <set>
#include <string>

namespace virelo {

class Env;

struct HeldNames {
  std::set<std::string> paths;    // as the installation spells them
  std::set<std::string> entries;  // the entry of each (EntryKey), when it was added
  // The root's resolved path, which the manifest of a backup of this installation names;
  // "" when it cannot be found.
  std::string root;

  // Holds `path` as it is spelled, with its entry as it is now. Each directory is looked
  // up once: the paths are added at one moment.
  void Add(Env& env, const std::string& path);
  // Whether `path`, as spelled, is a path added and its entry one of theirs.
  bool Holds(Env& env, const std::string& path) const;

 private:
  std::map<std::string, std::string> directories_;  // EntryKey's, as Add found them
};

}  // namespace virelo
