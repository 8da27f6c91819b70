// The commit of a step's replacements.
#include "commit/step_commit.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>

#include "base/text.h"
#include "commit/journal.h"
#include "commit/journal_file.h"
#include "env/env.h"
#include "env/interrupt.h"
#include "env/open_file.h"

namespace virelo {
namespace {

Failure SystemFailure(std::string what, int error) {
  return Failure{std::move(what), error, {}};
}

Outcome SyncDirectories(Env& env, const std::set<std::string>& dirs) {
  for (const std::string& d : dirs) {
    int r = env.SyncDirectory(d);
    if (r < 0) return SystemFailure("UNABLE TO FLUSH DIRECTORY " + DirectoryText(d), -r);
  }
  return std::nullopt;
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
    int fd = env->Open(shown, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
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

// Pieces of a file's writeback between two looks at the display: sized as the disk
// takes them, so that each wait lasts a fraction of a second.
constexpr std::int64_t kFirstPiece = 8 << 20;
constexpr std::int64_t kLargestPiece = 512 << 20;
constexpr std::int64_t kSmallestPiece = 1 << 20;
constexpr std::chrono::milliseconds kPieceTime{250};

void StepCommit::WriteBack() {
  if (progress_ == nullptr || !progress_->shows()) return;
  Env* env = env_;
  struct Staged {
    std::string path;
    std::int64_t size;
  };
  std::vector<Staged> files;
  std::uint64_t total = 0;
  for (const auto& e : entries_) {
    FileInfo info;
    if (env->Lstat(e->staged_path(), &info) != 0 || !info.is_regular || info.size <= 0) continue;
    files.push_back({e->staged_path(), info.size});
    total += static_cast<std::uint64_t>(info.size);
  }
  progress_->StartFlush(total);
  // A file that cannot be opened or waited for is left to the flush, which reports any
  // writeback error of the step's files.
  std::uint64_t done = 0;
  std::int64_t piece = kFirstPiece;
  for (const Staged& f : files) {
    int fd = OpenToRead(*env, f.path, NameOf::kTool);
    if (fd < 0) continue;
    for (std::int64_t at = 0; at < f.size && !Interrupted();) {
      std::int64_t n = std::min(piece, f.size - at);
      auto began = std::chrono::steady_clock::now();
      if (env->WaitWriteback(fd, at, n) != 0) break;
      auto took = std::chrono::steady_clock::now() - began;
      if (took < kPieceTime / 2 && piece < kLargestPiece) piece *= 2;
      if (took > kPieceTime * 2 && piece > kSmallestPiece) piece /= 2;
      at += n;
      done += static_cast<std::uint64_t>(n);
      progress_->Flushed(done);
    }
    env->Close(fd);
  }
}

void StepCommit::CloseFilesystems() {
  for (const auto& [device, watched] : filesystems_) env_->Close(watched.first);
  filesystems_.clear();
  dir_devices_.clear();
}

bool StepCommit::Claims(const std::string& target) const {
  return claimed_.count(EntryKey(*env_, target, &claimed_directories_)) > 0;
}

void StepCommit::Claim(const std::string& target) {
  claimed_.insert(EntryKey(*env_, target, &claimed_directories_));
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

namespace {

// The journal of a step's renames.
JournalContent StepJournal(const Renames& renames) {
  JournalContent journal;
  for (const auto& [staged, target] : renames) journal.entries.renames.push_back({staged, target, false});
  return journal;
}

}  // namespace

std::vector<ListedEntry> StepCommit::List(const std::vector<Staging>& staged,
                                          std::vector<std::pair<std::string, Failure>>* refused) const {
  EntryLanding land(*env_);
  std::vector<ListedEntry> entries;
  Renames renames;
  for (const Staging& s : staged) {
    renames.emplace_back(StagingNameFor(s.target), s.target);
    entries.push_back(land({renames.back().first, s.bytes, ListedEntry::Kind::kFile, true, false,
                            false, s.target}));
  }
  if (backup_ != nullptr) {
    // As Commit has the backup keep them: each file there now, the run log aside.
    std::vector<CommittedFile> committed;
    for (const auto& [staged_name, target] : renames) {
      if (target == kRunLogName) continue;
      CommittedFile file{target, false, {}};
      FileInfo info;
      if (env_->Lstat(target, &info) != 0) {
        backup_->NoteCreated(target);
      } else {
        file.replaces = true;
        if (Outcome f = backup_->ListKeep(target, &entries); f && refused != nullptr)
          refused->emplace_back(target, *f);
      }
      committed.push_back(std::move(file));
    }
    backup_->ListRecord(step_to_, committed, &entries);
  }
  entries.push_back(land({journal_, EncodedJournalSize(renames), ListedEntry::Kind::kFile, false}));
  return entries;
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
  // able to succeed before the journal promises them. Asked now, each directory once.
  DirectoryAnswers directories;
  for (const auto& [staged, target] : renames)
    if (Outcome f = CheckReplaceable(*env, target, nullptr, &directories)) return f;
  WriteBack();
  if (Interrupted()) return Failure{"INTERRUPTED", EINTR, {}};
  // From here on the flush calls wait: the backup's, the staged files', the journal's.
  if (progress_ != nullptr) progress_->FlushCall("flushing");
  if (backup_ != nullptr) {
    std::vector<CommittedFile> committed;
    for (const auto& [staged, target] : renames) {
      if (target == kRunLogName) continue;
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

  JournalContent journal = StepJournal(renames);
  bool may_be_whole = false;
  if (Outcome f = WriteJournalFile(*env, journal_, journal, &may_be_whole)) {
    // Once a journal may be whole, its staged files must stay where it expects them.
    done_ = journaled_ = may_be_whole;
    return f;
  }
  // The last look at the inputs, with the journal durable and right before the first
  // rename: a data file that another program changed while the step converted it would
  // lose that change to the renames. The journal goes first, durably, then the staged
  // files (the destructor): the step commits nothing.
  std::string changed;
  if (Outcome f = inputs_.Check(&changed)) {
    int r = env->Unlink(journal_);
    if (r == 0 || r == -ENOENT) r = env->SyncDirectory(DirectoryOf(journal_));
    if (r == 0) return f;
    // The journal may outlive the run: a later run would complete the step over the
    // change. Its staged files stay, so that it completes the step whole.
    done_ = journaled_ = stranded_ = true;
    return Failure{"UNABLE TO REMOVE " + journal_, 0,
                   std::string(std::strerror(-r)) + "; " + changed +
                       " changed while it was converted: remove the journal before the next run, "
                       "or that change is lost."};
  }
  done_ = journaled_ = true;
  // A rename over a large file waits while the filesystem frees the old one.
  if (progress_ != nullptr) progress_->FlushCall("replacing the files");
  if (reservation_ != nullptr) reservation_->BeforeRenames(phase_);
  return ApplyJournal(*env, journal_, journal, journal);
}

void StepCommit::Abandon() {
  for (auto& e : entries_) e->Discard();
  entries_.clear();
  done_ = true;
  CloseFilesystems();
}

}  // namespace virelo
