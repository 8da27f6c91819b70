// Writing, reading, trusting, narrowing and applying the journal of either commit.
#include "commit/journal_file.h"

#include <cerrno>
#include <fcntl.h>
#include <set>

#include "base/text.h"
#include "commit/file_names.h"
#include "commit/replaceable.h"
#include "commit/staged_file.h"
#include "env/env.h"
#include "env/open_file.h"

namespace virelo {
namespace {

// Carries out a list of renames and removals so that an interrupted commit can be finished later.
// CommitJournal makes the list durable as a journal before the first rename; ApplyJournal then
// does the work, flushes the directories and removes the journal last. To resume, ReadJournalFile
// recovers the list, PendingJournalWork narrows it to what is still undone, and ApplyJournal takes
// both the narrowed and the full list. Upgrade steps and restores share this path, and
// JournalContent's `restore` picks the format. An empty Outcome means success.
Failure SystemFailure(std::string what, int error) { return Failure{std::move(what), error, {}}; }

// Keeps only the path pairs: a step's format has no field for link flags, removals or a backup
// directory.
Renames StepRenames(const RestoreJournal& entries) {
  Renames renames;
  for (const RestoreJournal::Rename& r : entries.renames) renames.emplace_back(r.staged, r.target);
  return renames;
}

}  // namespace

std::vector<std::uint8_t> EncodeJournalContent(const JournalContent& journal) {
  return journal.restore ? EncodeRestoreJournal(journal.entries)
                         : EncodeJournal(StepRenames(journal.entries));
}

Outcome WriteJournalFile(Env& env, const std::string& path, const JournalContent& journal,
                         bool* may_be_whole) {
  *may_be_whole = false;
  // Made anew and exclusively, like every staged file: a link at the journal's name is
  // removed, not written through. It is the one staged entry that is not renamed: its
  // name is its target's.
  StagedFile file(env, path, path);
  if (file.Create(StagedFile::Owner::kOwn).ok()) {
    file.Append(EncodeJournalContent(journal));
    // The directory is flushed as well as the file: without its entry on disk, a crash could leave
    // some renames done and no journal to finish them by.
    file.Finish(StagedFile::Flush::kFileAndDirectory);
  }
  // The results of Append and Finish are not looked at one by one; the file's status is asked once
  // for the whole sequence.
  if (file.status().ok()) return std::nullopt;
  Failure failure = file.failure();
  // A journal that could not be made durable is removed, so that the commit stays
  // undone. If even that fails, the journal may be whole and a later run may act on it.
  *may_be_whole = file.Discard() < 0;
  return failure;
}

Outcome ReadJournalFile(Env& env, const std::string& path, JournalContent* journal,
                        JournalFound* found) {
  *found = JournalFound::kNone;
  int fd = OpenToRead(env, path, NameOf::kTool);
  // No journal is a success with kNone, not a failure.
  if (fd == -ENOENT) return std::nullopt;
  // A link at the journal's name holds no journal of this tool, which writes its journal
  // there itself, removing any link first: it is never followed, and goes like a torn one.
  if (fd == -ELOOP) {
    *found = JournalFound::kTorn;
    return std::nullopt;
  }
  if (fd < 0) return SystemFailure("UNABLE TO OPEN " + path, -fd);
  std::vector<std::uint8_t> bytes;
  std::int64_t size = env.Size(fd);
  long r = 0;
  // A file that is empty, or of 64 MiB (1 << 26) or more, is not read at all; `bytes` stays empty
  // and is then judged like any content that does not decode.
  if (size > 0 && size < (std::int64_t{1} << 26)) {
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      r = env.ReadAt(fd, bytes.data() + done, bytes.size() - done, static_cast<std::int64_t>(done));
      // Zero means the file ended before its reported size. What was read is kept, and the
      // checksum decides whether it is whole.
      if (r <= 0) break;
      done += static_cast<std::size_t>(r);
    }
    bytes.resize(done);
  }
  // Closed before the errors are looked at, so that each return below leaves no descriptor open.
  env.Close(fd);
  if (r < 0 || size < 0)
    return SystemFailure("UNABLE TO READ " + path,
                         r < 0 ? static_cast<int>(-r) : static_cast<int>(-size));
  *journal = JournalContent{};
  // Asked first because it already vouches for the checksum: a restore journal that then fails to
  // decode was completely written, and renames may have begun under it, so it is kUnreadable and
  // not kTorn.
  if (IsRestoreJournal(bytes)) {
    journal->restore = true;
    *found = DecodeRestoreJournal(bytes, &journal->entries) ? JournalFound::kWhole
                                                            : JournalFound::kUnreadable;
    return std::nullopt;
  }
  Renames renames;
  if (!DecodeJournal(bytes, &renames)) {
    *found = JournalFound::kTorn;
    return std::nullopt;
  }
  for (auto& [staged, target] : renames)
    journal->entries.renames.push_back({std::move(staged), std::move(target), false});
  *found = JournalFound::kWhole;
  return std::nullopt;
}

// Both names are built again from the journal's own directory, with its trailing slashes dropped,
// so "bk" and "bk/" both match "bk/virelo-backup.new" renamed to "bk/virelo-backup".
bool IsManifestMarking(const RestoreJournal& entries, const RestoreJournal::Rename& r) {
  return !r.link && r.staged == BackupManifestStagingPath(entries.backup_dir) &&
         r.target == BackupManifestPath(entries.backup_dir);
}

bool MarksBackupManifest(const JournalContent& journal) {
  if (!journal.restore) return false;
  for (const RestoreJournal::Rename& r : journal.entries.renames)
    if (IsManifestMarking(journal.entries, r)) return true;
  return false;
}

// Changes nothing on disk, so an obstacle is found before this pass renames anything. `obstacle`
// is set only when a file stands in the way, not when it cannot be examined. After a failure
// `pending` holds just the entries checked so far.
Outcome PendingJournalWork(Env& env, const JournalContent& journal, JournalContent* pending,
                           std::string* obstacle) {
  *pending = JournalContent{journal.restore, RestoreJournal{journal.entries.backup_dir, {}, {}}};
  for (const RestoreJournal::Rename& r : journal.entries.renames) {
    FileInfo info;
    int s = env.Lstat(r.staged, &info);
    if (s == -ENOENT) continue;  // renamed before an interruption
    if (s < 0) return SystemFailure("UNABLE TO READ " + r.staged, -s);
    // Lstat does not follow links, so a staged link is seen as a link. The kind must match the
    // journal's flag: a regular file where a link was staged is refused, and the reverse.
    if (r.link ? !info.is_link : !info.is_regular) {
      *obstacle = r.staged;
      return Failure{"UNABLE TO RENAME " + r.staged, 0, "it is no longer the file that was staged"};
    }
    if (Outcome f = CheckReplaceable(env, r.target)) {
      *obstacle = r.target;
      return f;
    }
    pending->entries.renames.push_back(r);
  }
  for (const std::string& path : journal.entries.removals) {
    FileInfo info;
    int s = env.Lstat(path, &info);
    if (s == -ENOENT) continue;  // removed before an interruption
    if (s < 0) return SystemFailure("UNABLE TO READ " + path, -s);
    // Unlink does not serve for a directory, so it is refused here rather than halfway through
    // ApplyJournal.
    if (info.is_directory) {
      *obstacle = path;
      return SystemFailure("UNABLE TO REMOVE " + path, EISDIR);
    }
    pending->entries.removals.push_back(path);
  }
  return std::nullopt;
}

Outcome ApplyJournal(Env& env, const std::string& path, const JournalContent& pending,
                     const JournalContent& all, const std::function<Outcome()>& before_removal) {
  // Gathered from the full list, not the pending one: a rename done before an interruption may
  // never have been flushed. The set flushes each directory once.
  std::set<std::string> dirs;
  for (const RestoreJournal::Rename& r : all.entries.renames) dirs.insert(DirectoryOf(r.target));
  for (const std::string& removal : all.entries.removals) dirs.insert(DirectoryOf(removal));
  for (const RestoreJournal::Rename& r : pending.entries.renames)
    if (int e = env.Rename(r.staged, r.target); e < 0)
      return SystemFailure("UNABLE TO RENAME " + r.staged + " TO " + r.target, -e);
  for (const std::string& removal : pending.entries.removals)
    if (int e = env.Unlink(removal); e < 0 && e != -ENOENT)
      return SystemFailure("UNABLE TO REMOVE " + removal, -e);
  // These flushes must come before the journal is removed; otherwise a crash could keep its
  // removal and lose a rename.
  for (const std::string& d : dirs)
    if (int e = env.SyncDirectory(d); e < 0)
      return SystemFailure("UNABLE TO FLUSH DIRECTORY " + DirectoryText(d), -e);
  // Runs with the work durable and the journal still in place. If it fails the journal stays, so a
  // later run can come here again and call its own hook.
  if (before_removal)
    if (Outcome f = before_removal()) return f;
  if (int e = env.Unlink(path); e < 0 && e != -ENOENT)
    return SystemFailure("UNABLE TO REMOVE " + path, -e);
  if (int e = env.SyncDirectory(DirectoryOf(path)); e < 0)
    return SystemFailure("UNABLE TO FLUSH DIRECTORY OF " + path, -e);
  return std::nullopt;
}

// After a failure, `journaled` tells the caller which state it is in: false when no journal stands
// and no rename was made, true when a journal stands or may stand, and the commit may have to be
// carried forward.
Outcome CommitJournal(Env& env, const std::string& path, const JournalContent& journal,
                      bool* journaled, const std::function<Outcome()>& before_removal) {
  bool may_be_whole = false;
  if (Outcome f = WriteJournalFile(env, path, journal, &may_be_whole)) {
    *journaled = may_be_whole;
    return f;
  }
  *journaled = true;
  // Nothing has been done yet, so the pending list and the full list are the same.
  return ApplyJournal(env, path, journal, journal, before_removal);
}

}  // namespace virelo
