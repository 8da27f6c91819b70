// The staging names of the tool's targets, and the paths of the backup's manifest.
#include "commit/file_names.h"

#include <string_view>

#include "base/text.h"

namespace virelo {
namespace {

struct FixedName {
  std::string_view target;  // file name, after DataPath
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

constexpr std::string_view kRecordPrefix = "virelo-backup.step-";

}  // namespace

std::string StepRecordName(std::string_view to) {
  std::string name(kRecordPrefix);
  for (char c : to) name.push_back(c == ' ' || c == '/' ? '_' : c);
  return name;
}

std::string BackupDirPath(std::string_view given) {
  std::string dir(given);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string BackupManifestPath(std::string_view dir) {
  return JoinPath(BackupDirPath(dir), kBackupManifestName);
}

std::string BackupManifestStagingPath(std::string_view dir) {
  return JoinPath(BackupDirPath(dir), kBackupManifestStagingName);
}

bool IsStepRecordName(std::string_view name) { return name.starts_with(kRecordPrefix); }

std::vector<std::string> DataFileNames() {
  std::vector<std::string> names;
  for (const FixedName& f : kDataFiles) names.emplace_back(f.target);
  return names;
}

std::string RemovedStagingNameFor(const std::string& removed) {
  if (removed.empty() || removed.find('\0') != std::string::npos || removed.back() == '/') return "";
  return removed + ".restoring";
}

std::string ReserveInodeName(std::size_t n) { return std::string(kReserveName) + "." + std::to_string(n); }

bool IsReserveName(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::string_view reserve(kReserveName);
  if (!name.starts_with(reserve)) return false;
  name.remove_prefix(reserve.size());
  if (name.empty()) return true;
  if (name.size() < 2 || name[0] != '.' || name[1] == '0') return false;
  for (char c : name.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool RemovableName(const std::string& path) {
  return EndsWith(path, ".dfx") || EndsWith(path, ".scn") || path == kStampName ||
         EndsWith(path, std::string("/") + kStampName);
}

std::string StagingNameFor(const std::string& target) {
  if (target.empty() || target.find('\0') != std::string::npos || target.back() == '/')
    return "";
  if (target == "virelo.dat") return "virelo.dat.upgrading";
  // DataPath is joined to a name without a separator of its own ("data" gives
  // "datausers.dat"), so a data file is known by how its path ends.
  for (const FixedName& f : kDataFiles)
    if (EndsWith(target, f.target))
      return target.substr(0, target.size() - f.target.size()).append(f.staged);
  if (EndsWith(target, ".scn")) return target.substr(0, target.size() - 4) + ".newscn";
  if (EndsWith(target, ".jlr") || EndsWith(target, ".dfx")) return target + ".upgrading";
  if (target == kStampName || EndsWith(target, std::string("/") + kStampName))
    return target + ".upgrading";
  if (target.size() == kMaxPath) return target + ".upgrading";
  return "";
}

}  // namespace virelo
