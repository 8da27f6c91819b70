// The commit of a step's replacements, and the roll-forward of one a journal records.
#include "commit/step_commit.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "base/bytes.h"
#include "base/text.h"
#include "commit/journal.h"
#include "commit/restore.h"
#include "env/env.h"
#include "env/interrupt.h"

namespace virelo {
namespace {

Failure SystemFailure(std::string what, int error) {
  return Failure{std::move(what), error, {}};
}

Outcome SyncDirectories(Env& env, const std::set<std::string>& dirs) {
  for (const std::string& d : dirs) {
    int r = env.SyncDirectory(d);
    if (r < 0) return SystemFailure("UNABLE TO FLUSH DIRECTORY " + (d.empty() ? "." : d), -r);
  }
  return std::nullopt;
}

// The pairs whose staged file is still there: those a rename has not yet consumed.
// Each must still be the regular file that was staged, and its target replaceable.
Outcome PendingRenames(Env& env_ref, const Renames& renames, Renames* pending,
                       std::string* obstacle) {
  Env* env = &env_ref;
  for (const auto& [staged, target] : renames) {
    FileInfo info;
    int r = env->Lstat(staged, &info);
    // A staged file that is gone was renamed before an interruption.
    if (r == -ENOENT) continue;
    if (r < 0) return SystemFailure("UNABLE TO READ " + staged, -r);
    if (!info.is_regular) {
      *obstacle = staged;
      return Failure{"UNABLE TO RENAME " + staged, 0, "it is no longer the file that was staged"};
    }
    if (Outcome f = CheckReplaceable(*env, target)) {
      *obstacle = target;
      return f;
    }
    pending->emplace_back(staged, target);
  }
  return std::nullopt;
}

// Renames the staged files, then makes the renames durable and drops the journal.
Outcome ApplyRenames(Env& env_ref, const Renames& renames, const Renames& all,
                     const std::string& journal) {
  Env* env = &env_ref;
  std::set<std::string> dirs;
  for (const auto& pair : all) dirs.insert(DirectoryOf(pair.second));
  for (const auto& [staged, target] : renames) {
    int r = env->Rename(staged, target);
    if (r < 0) return SystemFailure("UNABLE TO RENAME " + staged + " TO " + target, -r);
  }
  if (Outcome f = SyncDirectories(*env, dirs)) return f;
  int r = env->Unlink(journal);
  if (r < 0 && r != -ENOENT) return SystemFailure("UNABLE TO REMOVE " + journal, -r);
  r = env->SyncDirectory(DirectoryOf(journal));
  if (r < 0) return SystemFailure("UNABLE TO FLUSH DIRECTORY OF " + journal, -r);
  return std::nullopt;
}

// True when every pair is one this tool could have staged: the staged name is the
// target's own staging name. Otherwise *foreign names the first other one.
bool TrustedPairs(const Renames& renames, std::string* foreign) {
  for (const auto& [staged, target] : renames) {
    std::string own = StagingNameFor(target);
    if (own.empty() || own != staged) {
      *foreign = staged + " -> " + target;
      return false;
    }
  }
  return true;
}

}  // namespace

StepCommit::StepCommit(Env& env, std::string journal_path)
    : env_(&env), journal_(std::move(journal_path)), inputs_(env) {}

StepCommit::~StepCommit() {
  if (!done_) Abandon();
  CloseFilesystems();
}

IoStatus StepCommit::WatchFilesystemOf(const std::string& dir) {
  if (dir_devices_.count(dir) > 0) return IoStatus{};
  Env* env = env_;
  std::string shown = dir.empty() ? "." : dir;
  FileInfo info;
  int r = env->Stat(shown, &info);
  if (r < 0) return IoStatus{IoCodeForErrno(-r), -r};
  if (filesystems_.count(info.device) == 0) {
    int fd = env->Open(shown, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return IoStatus{IoCodeForErrno(-fd), -fd};
    filesystems_[info.device] = {fd, shown};
  }
  dir_devices_[dir] = info.device;
  return IoStatus{};
}

// One syncfs per filesystem makes the data and metadata of every staged file on it
// durable: the filesystem commits them together instead of a flush per file.
Outcome StepCommit::SyncFilesystems() {
  for (const auto& [device, watched] : filesystems_) {
    int r = env_->SyncFilesystem(watched.first);
    if (r < 0) return SystemFailure("UNABLE TO FLUSH THE STAGED FILES IN " + watched.second, -r);
  }
  return std::nullopt;
}

void StepCommit::CloseFilesystems() {
  for (const auto& [device, watched] : filesystems_) env_->Close(watched.first);
  filesystems_.clear();
  dir_devices_.clear();
}

std::string EntryKey(Env& env, const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  FileInfo info;
  std::string key;
  if (path.find('\0') != std::string::npos || name.empty() || name == "." || name == ".." ||
      env.Stat(dir, &info) != 0 || !info.is_directory)
    return key.append("=").append(path);
  return DirectoryKey(info.device, info.inode).append(name);
}

std::string DirectoryKey(std::uint64_t device, std::uint64_t inode) {
  std::string key = "#";
  key.append(std::to_string(device)).append(":").append(std::to_string(inode)).append("/");
  return key;
}

bool StepCommit::Claims(const std::string& target) const {
  return claimed_.count(EntryKey(*env_, target)) > 0;
}

void StepCommit::Claim(const std::string& target) { claimed_.insert(EntryKey(*env_, target)); }

bool StepCommit::StagesIn(std::uint64_t device, std::uint64_t inode) const {
  std::string prefix = DirectoryKey(device, inode);
  for (const auto& e : entries_)
    if (EntryKey(*env_, e->target_path()).rfind(prefix, 0) == 0) return true;
  return false;
}

Outcome CheckReplaceable(Env& env_ref, const std::string& target, std::string* directory_reason) {
  Env* env = &env_ref;
  std::string what = "UNABLE TO REPLACE " + target;
  FileInfo info;
  int r = env->Lstat(target, &info);
  if (r == 0 && info.is_directory) return SystemFailure(what, EISDIR);
  if (r < 0 && r != -ENOENT) return SystemFailure(what, -r);
  // The rename that replaces the target writes its directory.
  std::string dir = DirectoryOf(target);
  std::string shown = dir.empty() ? "." : dir;
  int e = 0;
  r = env->Stat(shown, &info);
  if (r < 0) e = -r;
  else if (!info.is_directory) e = ENOTDIR;
  else if ((r = env->CanWriteDirectory(dir)) < 0) e = -r;
  if (e != 0) {
    if (directory_reason != nullptr) *directory_reason = std::strerror(e);
    return Failure{what, 0, std::strerror(e) + std::string(" (its directory ") + shown + ")"};
  }
  return std::nullopt;
}

StagedFile* StepCommit::Stage(const std::string& target, IoStatus* created, Outcome* obstacle) {
  *created = IoStatus{};
  obstacle->reset();
  Claim(target);
  if (Interrupted()) {
    *created = InterruptedStatus();
    return nullptr;
  }
  std::string staged = StagingNameFor(target);
  if (staged.empty()) {
    // A name holding a NUL byte names no file; anything else is not a file this tool
    // replaces.
    int e = target.find('\0') != std::string::npos ? ENOENT : EINVAL;
    *created = IoStatus{IoCodeForErrno(e), e};
    return nullptr;
  }
  if ((*obstacle = CheckReplaceable(*env_, target))) return nullptr;
  if ((*created = WatchFilesystemOf(DirectoryOf(staged))).code != kIoOk) return nullptr;
  auto file = std::make_unique<StagedFile>(*env_, staged, target);
  *created = file->Create();
  if (!created->ok()) {
    file->Discard();
    return nullptr;
  }
  entries_.push_back(std::move(file));
  return entries_.back().get();
}

Outcome StepCommit::Commit() {
  Env* env = env_;
  Renames renames;
  std::set<std::string> dirs;
  for (const auto& e : entries_) {
    if (!e->finished())
      return Failure{"UNABLE TO COMMIT " + e->staged_path(), 0, "it was not completed"};
    renames.emplace_back(e->staged_path(), e->target_path());
    dirs.insert(DirectoryOf(e->staged_path()));
  }
  // Something may have changed since a file was staged: every rename must still be
  // able to succeed before the journal promises them.
  for (const auto& [staged, target] : renames)
    if (Outcome f = CheckReplaceable(*env, target)) return f;
  if (Interrupted()) return Failure{"INTERRUPTED", EINTR, {}};
  if (backup_ != nullptr) {
    std::vector<CommittedFile> committed;
    for (const auto& [staged, target] : renames) {
      CommittedFile file{target, false, {}};
      if (int r = env->Lstat(staged, &file.staged); r < 0)
        return SystemFailure("UNABLE TO READ " + staged, -r);
      FileInfo info;
      if (env->Lstat(target, &info) != 0) {  // a new file replaces nothing
        backup_->NoteCreated(target);
      } else {
        file.replaces = true;
        if (Outcome f = backup_->Keep(target)) return f;
      }
      committed.push_back(std::move(file));
    }
    if (Outcome f = backup_->RecordStep(step_to_, committed)) return f;
    if (Outcome f = backup_->MakeDurable()) return f;
  }
  // The staged files' data and their directory entries must be on the disk before the
  // journal can promise them. The directories are flushed on their own too: that costs
  // little once the filesystem is flushed, and asks no more of syncfs than the data.
  if (Outcome f = SyncFilesystems()) return f;
  if (Outcome f = SyncDirectories(*env, dirs)) return f;
  // The last moment before the journal: a data file that another program changed while
  // the step converted it would lose that change to the renames.
  if (Outcome f = inputs_.Check()) return f;

  std::vector<std::uint8_t> bytes = EncodeJournal(renames);
  // Made anew and exclusively, like every staged file: a link at the journal's name is
  // removed, not written through.
  int fd = RemoveStaleEntry(*env, journal_);
  if (fd < 0) return SystemFailure("UNABLE TO CREATE " + journal_, -fd);
  fd = env->Open(journal_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0) return SystemFailure("UNABLE TO CREATE " + journal_, -fd);
  long w = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    w = env->WriteAt(fd, bytes.data() + done, bytes.size() - done,
                     static_cast<std::int64_t>(done));
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  int sync = done == bytes.size() ? env->Sync(fd) : 0;
  int closed = env->Close(fd);
  int error = done < bytes.size() ? (w < 0 ? static_cast<int>(-w) : ENOSPC)
              : sync < 0          ? -sync
              : closed < 0        ? -closed
                                  : 0;
  if (error == 0) {
    int r = env->SyncDirectory(DirectoryOf(journal_));
    if (r < 0) error = -r;
  }
  if (error != 0) {
    // A journal that could not be made durable is removed, so that the step stays
    // undone. If even that fails, the journal may be whole and a later run may act on
    // it: its staged files must then stay where it expects them.
    int removed = env->Unlink(journal_);
    if (removed < 0 && removed != -ENOENT) done_ = journaled_ = true;
    return SystemFailure("UNABLE TO WRITE " + journal_, error);
  }
  done_ = true;  // from here the commit belongs to the journal
  journaled_ = true;
  return ApplyRenames(*env, renames, renames, journal_);
}

void StepCommit::Abandon() {
  for (auto& e : entries_) e->Discard();
  entries_.clear();
  done_ = true;
  CloseFilesystems();
}

RollForwardResult RollForward(Env& env_ref, const std::string& journal_path) {
  RollForwardResult result;
  Env* env = &env_ref;
  int fd = env->Open(journal_path, O_RDONLY, 0);
  if (fd == -ENOENT) return result;
  if (fd < 0) {
    result.failure = SystemFailure("UNABLE TO OPEN " + journal_path, -fd);
    return result;
  }
  std::vector<std::uint8_t> bytes;
  std::int64_t size = env->Size(fd);
  long r = 0;
  if (size > 0 && size < (std::int64_t{1} << 26)) {
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      r = env->ReadAt(fd, bytes.data() + done, bytes.size() - done,
                      static_cast<std::int64_t>(done));
      if (r <= 0) break;
      done += static_cast<std::size_t>(r);
    }
    bytes.resize(done);
  }
  env->Close(fd);
  if (r < 0 || size < 0) {
    result.failure = SystemFailure("UNABLE TO READ " + journal_path,
                                   r < 0 ? static_cast<int>(-r) : static_cast<int>(-size));
    return result;
  }
  if (IsRestoreJournal(bytes)) return RollForwardRestore(*env, journal_path, bytes);
  Renames renames;
  if (!DecodeJournal(bytes, &renames)) {
    // Never completed: no rename was made under it.
    int u = env->Unlink(journal_path);
    if (u < 0) result.failure = SystemFailure("UNABLE TO REMOVE " + journal_path, -u);
    return result;
  }
  std::string foreign;
  if (!TrustedPairs(renames, &foreign)) {
    result.foreign = true;
    result.failure = Failure{journal_path + " NAMES " + foreign, 0,
                             "a rename this tool never makes"};
    return result;
  }
  // Every remaining rename is checked before the first is made, so an obstacle leaves
  // the tree as it was and the next run, with the obstacle gone, completes the commit.
  Renames pending;
  if ((result.failure = PendingRenames(*env, renames, &pending, &result.obstacle))) return result;
  result.found = true;
  result.failure = ApplyRenames(*env, pending, renames, journal_path);
  return result;
}

}  // namespace virelo
