// The checks a journal passes before the roll-forward makes its first rename.
#include "commit/journal_trust.h"

#include <map>
#include <set>

#include "base/text.h"
#include "commit/backup_dir.h"
#include "commit/backup_record.h"
#include "commit/file_names.h"
#include "env/env.h"
#include "env/open_file.h"

namespace virelo {
namespace {

Failure SystemFailure(std::string what, int error) { return Failure{std::move(what), error, {}}; }

// What the backup's step records say of the names a restore's journal may touch.
struct Recorded {
  std::set<std::string> created;  // created by the upgrade
  std::set<std::string> removed;  // removed by it before its first step
  // Kept as a symbolic link, with the link's target where the record holds it ("" in a
  // record of the first form).
  std::multimap<std::string, std::string> links;
};

int ReadRecorded(Env& env, const std::string& dir, Recorded* recorded) {
  std::vector<std::string> names;
  if (int r = env.ListDirectory(dir, &names); r < 0) return r;
  for (const std::string& name : names) {
    if (ParseFileName(name).kind != ParsedName::Kind::kStepRecord) continue;
    StepRecord record;
    std::vector<std::uint8_t> bytes;
    int fd = OpenToRead(env, JoinPath(dir, name), NameOf::kTool);
    if (fd < 0) return fd;
    char buf[4096];
    long n;
    while ((n = env.ReadAt(fd, buf, sizeof buf, static_cast<std::int64_t>(bytes.size()))) > 0)
      bytes.insert(bytes.end(), buf, buf + n);
    env.Close(fd);
    if (n < 0) return static_cast<int>(n);
    if (!DecodeStepRecord(std::string(bytes.begin(), bytes.end()), &record)) continue;
    for (const RecordedFile& f : record.files) {
      if (f.change == RecordedFile::Change::kCreated) recorded->created.insert(f.path);
      else if (f.change == RecordedFile::Change::kRemoved) recorded->removed.insert(f.path);
      bool kept = f.change == RecordedFile::Change::kReplaced ||
                  f.change == RecordedFile::Change::kRemoved;
      if (kept && f.kept_link) recorded->links.emplace(f.path, f.kept_target);
    }
  }
  return 0;
}

// Whether `dir` holds the manifest of a backup of this root: by the root's identity, or
// by its path (a tree copied back to where it was, which a restore with --force puts
// the backup into).
bool HoldsBackupOfRoot(Env& env, const std::string& dir, const HeldNames& held) {
  BackupManifest m;
  if (ReadBackupManifest(env, dir, &m)) return false;
  FileInfo root;
  if (m.has_identity && env.Stat(".", &root) == 0 && m.device == root.device &&
      m.inode == root.inode)
    return true;
  return !held.root.empty() && m.root == held.root;
}

}  // namespace

Outcome CheckJournal(Env& env, const std::string& path, const JournalContent& journal,
                     const HeldNames* held, JournalDoubt* doubt) {
  *doubt = JournalDoubt{};
  const RestoreJournal& entries = journal.entries;
  auto outside = [&](const std::string& named) -> Outcome {
    doubt->outside = named;
    return Failure{path + " NAMES " + named, 0, "a file this installation does not hold"};
  };
  // A restore's records are read only from a backup of this root.
  if (journal.restore && held != nullptr && !HoldsBackupOfRoot(env, entries.backup_dir, *held))
    return outside(entries.backup_dir);
  Recorded recorded;
  bool read = false;
  auto read_records = [&]() -> Outcome {
    if (read || !journal.restore) return std::nullopt;
    read = true;
    if (int r = ReadRecorded(env, entries.backup_dir, &recorded); r < 0)
      return SystemFailure("UNABLE TO READ " + entries.backup_dir, -r);
    return std::nullopt;
  };

  // What this tool could have written.
  for (const RestoreJournal::Rename& r : entries.renames) {
    if (journal.restore && IsManifestMarking(entries, r)) continue;
    std::string own = StagingNameFor(r.target);
    if (!own.empty() && own == r.staged && (journal.restore || !r.link)) continue;
    // A restore puts back a file the upgrade removed from a staging name only where the
    // backup's records list it as removed.
    if (journal.restore && r.staged == RemovedStagingNameFor(r.target)) {
      if (Outcome f = read_records()) return f;
      if (recorded.removed.count(r.target) > 0) continue;
    }
    doubt->foreign = true;
    return Failure{path + " NAMES " + r.staged + " -> " + r.target, 0,
                   "a rename this tool never makes"};
  }
  if (!entries.removals.empty()) {
    if (Outcome f = read_records()) return f;
    for (const std::string& removal : entries.removals)
      if (!RemovableName(removal) || recorded.created.count(removal) == 0) {
        doubt->foreign = true;
        return Failure{path + " REMOVES " + removal, 0, "a file the upgrade did not create"};
      }
  }
  if (held == nullptr) return std::nullopt;

  // What this installation holds.
  for (const RestoreJournal::Rename& r : entries.renames) {
    if (journal.restore && IsManifestMarking(entries, r)) continue;  // its backup's, checked
    for (const std::string* end : {&r.staged, &r.target})
      if (!held->Holds(env, *end)) return outside(*end);
    if (!r.link) continue;
    // A link put back is one the backup kept: its target as the records give it.
    if (Outcome f = read_records()) return f;
    auto [first, last] = recorded.links.equal_range(r.target);
    std::string contents;
    bool staged = env.ReadLink(r.staged, &contents) == 0;
    bool listed = false;
    for (auto it = first; it != last && !listed; ++it)
      listed = it->second.empty() || !staged || it->second == contents;
    if (!listed) return outside(r.staged);
  }
  for (const std::string& removal : entries.removals)
    if (!held->Holds(env, removal)) return outside(removal);
  return std::nullopt;
}

}  // namespace virelo
