// The staging names of the tool's targets.
#include "support/file_names.h"

#include <string_view>

#include "support/text.h"

namespace virelo {
namespace {

// Maps a file's path to the path of its staging file in the same directory. Whole names are tried
// before suffixes, the first match wins, and a path that matches no rule gives an empty string.
struct FixedName {
  std::string_view target;  // file name in DataPath
  std::string_view staged;
};

constexpr FixedName kDataFiles[] = {
    {"users.dat", "users.new"},       {"fbases.dat", "fbases.new"},
    {"mbases.dat", "mbases.new"},     {"event.dat", "event.new"},
    {"servers.dat", "servers.new"},   {"theme.dat", "theme.new"},
    {"groups_g.dat", "newgroups.temp"}, {"groups_f.dat", "newgroups2.temp"},
};

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string StagingNameFor(const std::string& target) {
  if (target.empty() || target.find('\0') != std::string::npos || target.back() == '/')
    return "";
  if (target == "virelo.dat") return "virelo.dat.upgrading";
  std::size_t slash = target.rfind('/');
  // The slash stays in the directory part: "data/users.dat" splits into "data/" and "users.dat"
  // and gives "data/users.new".
  std::string_view dir = slash == std::string::npos
                             ? std::string_view()
                             : std::string_view(target).substr(0, slash + 1);
  std::string_view name = std::string_view(target).substr(dir.size());
  for (const FixedName& f : kDataFiles)
    if (name == f.target) return std::string(dir).append(f.staged);
  // The four characters of ".scn" are cut before the new ending goes on: "a/menu.scn" gives
  // "a/menu.newscn".
  if (EndsWith(name, ".scn"))
    return target.substr(0, target.size() - 4) + ".newscn";
  if (EndsWith(name, ".jlr") || EndsWith(name, ".dfx"))
    return target + ".upgrading";
  if (target.size() == kMaxPath) return target + ".upgrading";
  return "";
}

}  // namespace virelo
