// The names the tool makes, and their inverse.
#include "commit/file_names.h"

#include <string_view>
#include <vector>

#include "base/text.h"

namespace virelo {
namespace {

// Turns targets, kept files and versions into the names the tool works under, and turns such names
// back. For staging names and step records the inverse strips an ending, forms a candidate and
// accepts it only when the forward function spells the same name from it, so a change to a forward
// rule also changes what its inverse accepts. ParseFileName tries the inverses in a fixed order
// and returns the kind with what the name was made for. IsStepRecordName and IsReserveName are
// questions put to that parse. The functions work on spelling alone and say nothing of whether a
// file exists.
struct FixedName {
  std::string_view target;  // file name, after DataPath
  std::string_view staged;
};

// Read in both directions: StagingNameFor matches the first column, TargetOfStagingName the
// second. No entry is the ending of another in its column, so at most one row fits a path; a new
// row has to keep this, since StagingNameFor takes the first match.
constexpr FixedName kDataFiles[] = {
    {"users.dat", "users.new"},       {"fbases.dat", "fbases.new"},
    {"mbases.dat", "mbases.new"},     {"event.dat", "event.new"},
    {"servers.dat", "servers.new"},   {"theme.dat", "theme.new"},
    {"groups_g.dat", "newgroups.temp"}, {"groups_f.dat", "newgroups2.temp"},
};

bool EndsWith(std::string_view s, std::string_view tail) {
  // The length test comes first because the subtraction is unsigned: with a tail longer than `s`
  // it would wrap, and substr would throw.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// `head` then `tail`, made at its full length at once.
std::string Joined(std::string_view head, std::string_view tail) {
  std::string s;
  s.reserve(head.size() + tail.size());
  s.append(head).append(tail);
  return s;
}

// The stamp's name, alone or as the last name of a path.
bool IsStampPath(std::string_view path) {
  std::string_view name = kStampName;
  // The bare name is dealt with first, so a path that gets to the index is longer than the name
  // and has a character before it. "data/virelo-upgrade.stamp" passes, "datavirelo-upgrade.stamp"
  // does not.
  return path == name || (EndsWith(path, name) && path[path.size() - name.size() - 1] == '/');
}

constexpr std::string_view kRecordPrefix = "virelo-backup.step-";
constexpr std::string_view kRemovedSuffix = ".restoring";
constexpr std::string_view kUpgradingSuffix = ".upgrading";

// The version whose record is named `name` (its staging suffix taken off first when
// `staged`), or "": versions hold no '_', so each '_' was a blank.
std::string RecordVersion(std::string_view name, bool staged) {
  if (staged) {
    if (!EndsWith(name, kStepRecordStagingSuffix)) return "";
    name.remove_suffix(std::string_view(kStepRecordStagingSuffix).size());
  }
  if (!name.starts_with(kRecordPrefix) || name.size() == kRecordPrefix.size()) return "";
  std::string to(name.substr(kRecordPrefix.size()));
  for (char& c : to)
    if (c == '_') c = ' ';
  // "virelo-backup.step-1.12_A3" gives "1.12 A3", which spells the same name again. A name that
  // itself holds a blank or a slash is spelled back with '_', differs, and gives "".
  return StepRecordName(to) == name ? to : "";
}

}  // namespace

std::string StepRecordName(std::string_view to) {
  std::string name(kRecordPrefix);
  // A '/' left in the version would make the name a path into another directory.
  for (char c : to) name.push_back(c == ' ' || c == '/' ? '_' : c);
  return name;
}

std::string StepRecordStagingName(std::string_view to) {
  return StepRecordName(to) + kStepRecordStagingSuffix;
}

std::string BackupCopyStagingPath(const std::string& kept) {
  return JoinPath(DirectoryOf(kept), kBackupCopyName);
}

std::string BackupDirPath(std::string_view given) {
  // The loop stops at one character, so "/" stays the root and "bk//" becomes "bk"; an empty path
  // stays empty.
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

// Expects the bare name: ParseFileName looks for step records only in a path without a directory,
// so "bk/virelo-backup.step-1.12_A3" is refused.
bool IsStepRecordName(std::string_view name) {
  ParsedName::Kind kind = ParseFileName(std::string(name)).kind;
  return kind == ParsedName::Kind::kStepRecord || kind == ParsedName::Kind::kStepRecordStaged;
}

std::vector<std::string> DataFileNames() {
  std::vector<std::string> names;
  for (const FixedName& f : kDataFiles) names.emplace_back(f.target);
  return names;
}

std::string RemovedStagingNameFor(const std::string& removed) {
  if (removed.empty() || removed.find('\0') != std::string::npos || removed.back() == '/') return "";
  return Joined(removed, kRemovedSuffix);
}

std::string RemovedOfStagingName(const std::string& staged) {
  if (!EndsWith(staged, kRemovedSuffix)) return "";
  std::string removed = staged.substr(0, staged.size() - kRemovedSuffix.size());
  // The round trip applies the forward function's refusals here too: "data/.restoring" leaves
  // "data/", which ends in a slash and names no file, so the result is "".
  return RemovedStagingNameFor(removed) == staged ? removed : "";
}

std::string ReserveInodeName(std::size_t n) { return std::string(kReserveName) + "." + std::to_string(n); }

bool IsReserveName(std::string_view path) {
  ParsedName::Kind kind = ParseFileName(std::string(path)).kind;
  return kind == ParsedName::Kind::kReserve || kind == ParsedName::Kind::kReserveInode;
}

bool RemovableName(const std::string& path) {
  return EndsWith(path, ".dfx") || EndsWith(path, ".scn") || IsStampPath(path);
}

std::string StagingNameFor(const std::string& target) {
  if (target.empty() || target.find('\0') != std::string::npos || target.back() == '/')
    return "";
  // This name and the log's are compared with the whole path, so "old/virelo.dat" is not taken for
  // the configuration file.
  if (target == "virelo.dat") return "virelo.dat.upgrading";
  if (target == kRunLogName) return kRunLogStagingName;
  // DataPath is joined to a name without a separator of its own ("data" gives
  // "datausers.dat"), so a data file is known by how its path ends.
  std::string_view t = target;
  // What stands before the matched ending is kept as it is: "datausers.dat" becomes
  // "datausers.new".
  for (const FixedName& f : kDataFiles)
    if (EndsWith(t, f.target)) return Joined(t.substr(0, t.size() - f.target.size()), f.staged);
  if (EndsWith(t, ".scn")) return Joined(t.substr(0, t.size() - 4), ".newscn");
  // The length test is reached only after the endings above have failed, so a path of exactly
  // kMaxPath characters that still ends in ".scn" is staged as ".newscn".
  if (EndsWith(t, ".jlr") || EndsWith(t, ".dfx") || IsStampPath(t) || t.size() == kMaxPath)
    return Joined(t, kUpgradingSuffix);
  return "";
}

}  // namespace virelo

namespace virelo {

// An ending alone proves nothing: "users.dat.upgrading" yields the candidate "users.dat", but that
// is staged as "users.new", so the answer is "". "virelo.dat.upgrading" yields "virelo.dat", which
// does lead back.
std::string TargetOfStagingName(const std::string& staged) {
  std::vector<std::string> candidates;
  if (EndsWith(staged, kUpgradingSuffix))
    candidates.push_back(staged.substr(0, staged.size() - kUpgradingSuffix.size()));
  if (EndsWith(staged, ".newscn")) candidates.push_back(staged.substr(0, staged.size() - 7) + ".scn");
  for (const FixedName& f : kDataFiles)
    if (EndsWith(staged, f.staged))
      candidates.push_back(staged.substr(0, staged.size() - f.staged.size()).append(f.target));
  for (const std::string& target : candidates)
    if (!target.empty() && StagingNameFor(target) == staged) return target;
  return "";
}

namespace {

// True for `name` being ReserveInodeName(n) for some n from 1: the reserve's name, a dot
// and a number without leading zeros.
bool IsReserveInodeName(std::string_view name) {
  std::string_view reserve(kReserveName);
  if (!name.starts_with(reserve)) return false;
  name.remove_prefix(reserve.size());
  // Fewer than two characters means no digit follows the dot. Refusing a leading zero rules out
  // both 0 and spellings such as "01". The digits are never converted, so a long number cannot
  // overflow.
  if (name.size() < 2 || name[0] != '.' || name[1] == '0') return false;
  for (char c : name.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

ParsedName ParseFileName(const std::string& path) {
  using Kind = ParsedName::Kind;
  std::string dir = DirectoryOf(path);
  // A path without a slash is its own last component; one that ends in a slash has an empty
  // component and comes out as kOther.
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (name == kJournalName) return {Kind::kJournal, dir};
  // The directory is cut from the path rather than taken from DirectoryOf, so that `of` followed
  // by kStampName is the path again; for the bare name it is "".
  if (name == kStampName) return {Kind::kStamp, path.substr(0, path.size() - name.size())};
  if (name == kBackupManifestName) return {Kind::kBackupManifest, dir};
  if (name == kBackupManifestStagingName) return {Kind::kBackupManifestStaged, dir};
  if (name == kBackupCopyName) return {Kind::kBackupCopy, dir};
  if (name == kReserveName) return {Kind::kReserve, dir};
  if (IsReserveInodeName(name)) return {Kind::kReserveInode, dir};
  if (path == name) {
    // The staged form has to be tried first: "virelo-backup.step-1.12_A3.new" would also pass as
    // the finished record of a version "1.12 A3.new".
    if (std::string to = RecordVersion(name, true); !to.empty()) return {Kind::kStepRecordStaged, to};
    if (std::string to = RecordVersion(name, false); !to.empty()) return {Kind::kStepRecord, to};
  }
  if (std::string removed = RemovedOfStagingName(path); !removed.empty())
    return {Kind::kRemovedStaged, removed};
  // Takes the whole path, not the last component, so the target keeps its directory:
  // "data/users.new" gives "data/users.dat".
  if (std::string target = TargetOfStagingName(path); !target.empty()) return {Kind::kStaged, target};
  return {};
}

}  // namespace virelo
