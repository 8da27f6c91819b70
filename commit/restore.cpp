// The restore's staging, its journal, and the roll-forward of a restore's journal.
#include "commit/restore.h"

#include <cerrno>
#include <fcntl.h>
#include <set>

#include "base/text.h"
#include "commit/backup_dir.h"
#include "commit/backup_record.h"
#include "commit/staged_file.h"
#include "env/env.h"
#include "env/interrupt.h"

namespace virelo {
namespace {

Failure SystemFailure(std::string what, int error) { return Failure{std::move(what), error, {}}; }

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

Outcome SyncDirectories(Env& env, const std::set<std::string>& dirs) {
  for (const std::string& d : dirs)
    if (int r = env.SyncDirectory(d); r < 0)
      return SystemFailure("UNABLE TO FLUSH DIRECTORY " + (d.empty() ? "." : d), -r);
  return std::nullopt;
}

// Writes the journal anew and exclusively, and makes it and its entry durable. On
// failure it is removed; *whole is set when it could not be and may be whole.
Outcome WriteJournal(Env& env, const std::string& path, const std::vector<std::uint8_t>& bytes,
                     bool* whole) {
  *whole = false;
  int fd = RemoveStaleEntry(env, path);
  if (fd < 0) return SystemFailure("UNABLE TO CREATE " + path, -fd);
  fd = env.Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0) return SystemFailure("UNABLE TO CREATE " + path, -fd);
  int error = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    long w = env.WriteAt(fd, bytes.data() + done, bytes.size() - done, static_cast<std::int64_t>(done));
    if (w <= 0) {
      error = w < 0 ? static_cast<int>(-w) : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  if (error == 0)
    if (int r = env.Sync(fd); r < 0) error = -r;
  if (int r = env.Close(fd); r < 0 && error == 0) error = -r;
  if (error == 0)
    if (int r = env.SyncDirectory(DirectoryOf(path)); r < 0) error = -r;
  if (error != 0) {
    int removed = env.Unlink(path);
    *whole = removed < 0 && removed != -ENOENT;
    return SystemFailure("UNABLE TO WRITE " + path, error);
  }
  return std::nullopt;
}

// The renames still to be made and the removals: each staged file still what the
// journal says, each target replaceable, no removal a directory. Changes nothing.
Outcome PendingWork(Env& env, const RestoreJournal& journal, RestoreJournal* pending,
                    std::string* obstacle) {
  pending->backup_dir = journal.backup_dir;
  for (const RestoreJournal::Rename& r : journal.renames) {
    FileInfo info;
    int s = env.Lstat(r.staged, &info);
    if (s == -ENOENT) continue;  // renamed before an interruption
    if (s < 0) return SystemFailure("UNABLE TO READ " + r.staged, -s);
    if (r.link ? !info.is_link : !info.is_regular) {
      *obstacle = r.staged;
      return Failure{"UNABLE TO RENAME " + r.staged, 0, "it is no longer the file that was staged"};
    }
    if (Outcome f = CheckReplaceable(env, r.target)) {
      *obstacle = r.target;
      return f;
    }
    pending->renames.push_back(r);
  }
  for (const std::string& path : journal.removals) {
    FileInfo info;
    int s = env.Lstat(path, &info);
    if (s == -ENOENT) continue;
    if (s < 0) return SystemFailure("UNABLE TO READ " + path, -s);
    if (info.is_directory) {
      *obstacle = path;
      return SystemFailure("UNABLE TO REMOVE " + path, EISDIR);
    }
    pending->removals.push_back(path);
  }
  return std::nullopt;
}

// Makes the renames, then the removals; flushes every directory they changed, marks
// the backup as restored and drops the journal.
Outcome ApplyRestore(Env& env, const RestoreJournal& pending, const RestoreJournal& all,
                     const std::string& journal) {
  std::set<std::string> dirs;
  for (const RestoreJournal::Rename& r : all.renames) dirs.insert(DirectoryOf(r.target));
  for (const std::string& path : all.removals) dirs.insert(DirectoryOf(path));
  for (const RestoreJournal::Rename& r : pending.renames)
    if (int e = env.Rename(r.staged, r.target); e < 0)
      return SystemFailure("UNABLE TO RENAME " + r.staged + " TO " + r.target, -e);
  for (const std::string& path : pending.removals)
    if (int e = env.Unlink(path); e < 0 && e != -ENOENT)
      return SystemFailure("UNABLE TO REMOVE " + path, -e);
  if (Outcome f = SyncDirectories(env, dirs)) return f;
  if (Outcome f = MarkBackupRestored(env, all.backup_dir)) return f;
  if (int e = env.Unlink(journal); e < 0 && e != -ENOENT)
    return SystemFailure("UNABLE TO REMOVE " + journal, -e);
  if (int e = env.SyncDirectory(DirectoryOf(journal)); e < 0)
    return SystemFailure("UNABLE TO FLUSH DIRECTORY OF " + journal, -e);
  return std::nullopt;
}

// Every name the backup's records list as created by the upgrade.
int CreatedNames(Env& env, const std::string& dir, std::set<std::string>* created) {
  std::vector<std::string> names;
  if (int r = env.ListDirectory(dir, &names); r < 0) return r;
  for (const std::string& name : names) {
    if (!IsStepRecordName(name) || EndsWith(name, kStepRecordStagingSuffix)) continue;
    StepRecord record;
    std::vector<std::uint8_t> bytes;
    int fd = env.Open(JoinPath(dir, name), O_RDONLY | O_NOFOLLOW, 0);
    if (fd < 0) return fd;
    char buf[4096];
    long n;
    while ((n = env.ReadAt(fd, buf, sizeof buf, static_cast<std::int64_t>(bytes.size()))) > 0)
      bytes.insert(bytes.end(), buf, buf + n);
    env.Close(fd);
    if (n < 0) return static_cast<int>(n);
    if (!DecodeStepRecord(std::string(bytes.begin(), bytes.end()), &record)) continue;
    for (const RecordedFile& f : record.files)
      if (f.change == RecordedFile::Change::kCreated) created->insert(f.path);
  }
  return 0;
}

}  // namespace

RestoreCommit::RestoreCommit(Env& env, std::string journal_path)
    : env_(&env), journal_(std::move(journal_path)) {}

RestoreCommit::~RestoreCommit() {
  if (!done_) Abandon();
}

void RestoreCommit::Abandon() {
  for (const std::string& s : staged_) env_->Unlink(s);
  staged_.clear();
  done_ = true;
}

Outcome RestoreCommit::Stage(const RestoreWork& work) {
  Env& env = *env_;
  journal_entries_ = RestoreJournal{work.backup_dir, {}, work.removals};
  std::set<std::string> dirs;
  for (const RestoreItem& item : work.puts) {
    if (Interrupted()) return Failure{"INTERRUPTED", EINTR, {}};
    std::string staged = StagingNameFor(item.target);
    if (staged.empty()) return Failure{"UNABLE TO RESTORE " + item.target, 0, "the tool never replaces a file of that name"};
    if (Outcome f = CheckReplaceable(env, item.target)) return f;
    if (int r = RemoveStaleEntry(env, staged); r < 0)
      return SystemFailure("UNABLE TO CREATE " + staged, -r);
    if (item.link) {
      std::string target;
      int r = env.ReadLink(item.kept, &target);
      if (r < 0) return SystemFailure("UNABLE TO READ " + item.kept, -r);
      if ((r = env.Symlink(target, staged)) < 0) return SystemFailure("UNABLE TO CREATE " + staged, -r);
      staged_.push_back(staged);
    } else if (int r = env.Link(item.kept, staged); r == 0) {
      staged_.push_back(staged);
    } else if (!LinkUnsupported(r)) {
      return SystemFailure("UNABLE TO LINK " + item.kept + " AS " + staged, -r);
    } else {
      if (Outcome f = WriteCopy(env, item.kept, staged)) return f;
      staged_.push_back(staged);
      ++copies_;
    }
    dirs.insert(DirectoryOf(staged));
    journal_entries_.renames.push_back({staged, item.target, item.link});
  }
  // Copies are flushed as they are written; the links' entries are flushed here.
  return SyncDirectories(env, dirs);
}

Outcome RestoreCommit::Commit() {
  Env& env = *env_;
  RestoreJournal pending;
  std::string obstacle;
  if (Outcome f = PendingWork(env, journal_entries_, &pending, &obstacle)) return f;
  if (Interrupted()) return Failure{"INTERRUPTED", EINTR, {}};
  bool whole = false;
  if (Outcome f = WriteJournal(env, journal_, EncodeRestoreJournal(journal_entries_), &whole)) {
    if (whole) done_ = journaled_ = true;  // a later run may act on it: keep its files
    return f;
  }
  done_ = journaled_ = true;
  return ApplyRestore(env, journal_entries_, journal_entries_, journal_);
}

RollForwardResult RollForwardRestore(Env& env, const std::string& journal_path, ConstBytes bytes) {
  RollForwardResult result;
  result.restore = true;
  RestoreJournal journal;
  if (!DecodeRestoreJournal(bytes, &journal)) {
    result.foreign = true;
    result.failure = Failure{journal_path, 0, "a restore journal this tool cannot read"};
    return result;
  }
  for (const RestoreJournal::Rename& r : journal.renames) {
    std::string own = StagingNameFor(r.target);
    if (own.empty() || own != r.staged) {
      result.foreign = true;
      result.failure = Failure{journal_path + " NAMES " + r.staged + " -> " + r.target, 0,
                               "a rename this tool never makes"};
      return result;
    }
  }
  if (!journal.removals.empty()) {
    std::set<std::string> created;
    if (int r = CreatedNames(env, journal.backup_dir, &created); r < 0) {
      result.failure = SystemFailure("UNABLE TO READ " + journal.backup_dir, -r);
      return result;
    }
    for (const std::string& path : journal.removals)
      if (!RemovableName(path) || created.count(path) == 0) {
        result.foreign = true;
        result.failure = Failure{journal_path + " REMOVES " + path, 0,
                                 "a file the upgrade did not create"};
        return result;
      }
  }
  RestoreJournal pending;
  if ((result.failure = PendingWork(env, journal, &pending, &result.obstacle))) return result;
  result.found = true;
  result.failure = ApplyRestore(env, pending, journal, journal_path);
  return result;
}

}  // namespace virelo
