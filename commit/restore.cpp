// The restore's staging and its journal.
#include "commit/restore.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/text.h"
#include "commit/backup_dir.h"
#include "commit/replaceable.h"
#include "env/env.h"
#include "env/interrupt.h"

namespace virelo {
namespace {

Failure SystemFailure(std::string what, int error) { return Failure{std::move(what), error, {}}; }

}  // namespace

RestoreCommit::RestoreCommit(Env& env, std::string journal_path)
    : env_(&env), journal_(std::move(journal_path)) {}

RestoreCommit::~RestoreCommit() {
  if (!done_) Abandon();
}

void RestoreCommit::Abandon() {
  for (const auto& s : staged_) s->Discard();
  staged_.clear();
  done_ = true;
}

Outcome RestoreCommit::Keep(std::unique_ptr<StagedFile> file) {
  if (!file->status().ok()) {
    Failure f = file->failure();
    file->Discard();
    return f;
  }
  staged_.push_back(std::move(file));
  return std::nullopt;
}

bool StagedAsCopy(const RestoreItem& item) { return !item.link && item.same_as.empty() && item.copy; }

Outcome RestoreCommit::MakePlan(const RestoreWork& work, Plan* plan) {
  *plan = Plan{};
  plan->journal = RestoreJournal{work.backup_dir, {}, work.removals};
  for (const RestoreItem& item : work.puts) {
    std::string staged = item.removed ? RemovedStagingNameFor(item.target) : StagingNameFor(item.target);
    FileInfo kept;
    plan->staged.push_back(staged);
    plan->kept_bytes.push_back(
        env_->Lstat(item.kept, &kept) == 0 ? static_cast<std::uint64_t>(kept.size) : 0);
    plan->journal.renames.push_back({staged, item.target, item.link});
  }
  // The run log's copy with the restore's record: the log says the restore was made
  // exactly when its renames are.
  if (!work.log.empty()) plan->journal.renames.push_back({kRunLogStagingName, kRunLogName, false});
  // The backup's mark goes in with the files it describes: it is the journal's last
  // rename, into the backup directory.
  if (Outcome f = MarkedBackupManifest(*env_, work.backup_dir, &plan->marked)) return f;
  if (!plan->marked.empty())
    plan->journal.renames.push_back({BackupManifestStagingPath(work.backup_dir),
                                     BackupManifestPath(work.backup_dir), false});
  return std::nullopt;
}

Outcome RestoreCommit::List(const RestoreWork& work, std::vector<ListedEntry>* entries) {
  using Kind = ListedEntry::Kind;
  entries->clear();
  Plan plan;
  if (Outcome f = MakePlan(work, &plan)) return f;
  EntryLanding land(*env_);
  for (std::size_t i = 0; i < work.puts.size(); ++i) {
    const RestoreItem& item = work.puts[i];
    ListedEntry e{plan.staged[i], plan.kept_bytes[i], Kind::kFile, true, false, false, item.target};
    if (item.link) e.kind = Kind::kSymlink;
    else if (!StagedAsCopy(item)) {
      // A hard link to the kept file, or to the staged file of the earlier name of it.
      e.kind = Kind::kHardLink;
      e.bytes = 0;
      e.link_to = item.same_as.empty() ? item.kept : StagingNameFor(item.same_as);
    }
    entries->push_back(land(std::move(e)));
  }
  if (!work.log.empty())
    entries->push_back(land({kRunLogStagingName, work.log.size(), Kind::kFile, true, false, false, kRunLogName}));
  if (!plan.marked.empty())
    entries->push_back(land({BackupManifestStagingPath(work.backup_dir), plan.marked.size(), Kind::kFile,
                             true, true, false, BackupManifestPath(work.backup_dir)}));
  entries->push_back(land({journal_, EncodedRestoreJournalSize(plan.journal), Kind::kFile, false}));
  return std::nullopt;
}

Outcome RestoreCommit::StagePut(const RestoreItem& item, const std::string& staged) {
  Env& env = *env_;
  if (staged.empty())
    return Failure{"UNABLE TO RESTORE " + item.target, 0,
                   "the tool never replaces a file of that name"};
  if (Outcome f = CheckReplaceable(env, item.target)) return f;
  auto file = std::make_unique<StagedFile>(env, staged, item.target);
  // Another name of the file staged for `same_as`: one file again, as before the
  // upgrade. On another filesystem it is staged from its own kept file.
  std::string first = item.same_as.empty() ? "" : StagingNameFor(item.same_as);
  bool linked = false;
  if (std::any_of(staged_.begin(), staged_.end(),
                  [&](const auto& s) { return !first.empty() && s->staged_path() == first; })) {
    linked = file->CreateHardLink(first).ok() || !LinkUnsupported(-file->status().error);
    if (!linked) file = std::make_unique<StagedFile>(env, staged, item.target);
  }
  if (!linked && item.link) {
    std::string contents;
    if (int r = env.ReadLink(item.kept, &contents); r < 0)
      return SystemFailure("UNABLE TO READ " + item.kept, -r);
    file->CreateSymlink(contents);
  } else if (!linked && (item.copy || (!file->CreateHardLink(item.kept).ok() &&
                                       LinkUnsupported(-file->status().error)))) {
    // Another mount, or a kept file that lost its owner, mode or time: a copy, with
    // what the records say of the file, flushed as it is finished.
    file = std::make_unique<StagedFile>(env, staged, item.target);
    if (file->CreateCopyOf(item.kept, item.has_metadata ? &item.metadata : nullptr).ok() &&
        file->Finish(StagedFile::Flush::kFile).ok())
      ++copies_;
  }
  return Keep(std::move(file));
}

Outcome RestoreCommit::Stage(const RestoreWork& work) {
  Env& env = *env_;
  Plan plan;
  if (Outcome f = MakePlan(work, &plan)) return f;
  journal_entries_ = JournalContent{true, plan.journal};
  std::set<std::string> dirs;
  for (std::size_t i = 0; i < work.puts.size(); ++i) {
    if (Interrupted()) return Failure{"INTERRUPTED", EINTR, {}};
    if (Outcome f = StagePut(work.puts[i], plan.staged[i])) return f;
    dirs.insert(DirectoryOf(plan.staged[i]));
  }
  if (!work.log.empty()) {
    if (Interrupted()) return Failure{"INTERRUPTED", EINTR, {}};
    if (Outcome f = CheckReplaceable(env, kRunLogName)) return f;
    auto file = std::make_unique<StagedFile>(env, kRunLogStagingName, kRunLogName);
    if (file->Create().ok()) {
      file->Append(ConstBytes(reinterpret_cast<const std::uint8_t*>(work.log.data()), work.log.size()));
      file->Finish(StagedFile::Flush::kFile);
    }
    dirs.insert(DirectoryOf(file->staged_path()));
    if (Outcome f = Keep(std::move(file))) return f;
  }
  if (!plan.marked.empty()) {
    auto file = std::make_unique<StagedFile>(env, BackupManifestStagingPath(work.backup_dir),
                                             BackupManifestPath(work.backup_dir));
    if (file->Create(StagedFile::Owner::kOwn).ok()) {
      file->Append(ConstBytes(reinterpret_cast<const std::uint8_t*>(plan.marked.data()),
                              plan.marked.size()));
      file->Finish(StagedFile::Flush::kFile);
    }
    dirs.insert(DirectoryOf(file->staged_path()));
    if (Outcome f = Keep(std::move(file))) return f;
  }
  // Copies and the manifest are flushed as they are written; every entry is flushed here.
  // DIR is named as the sysop gave it; every other directory as the installation names it.
  std::string backup = DirectoryOf(BackupManifestPath(work.backup_dir));
  for (const std::string& d : dirs)
    if (int r = env.SyncDirectory(d); r < 0)
      return SystemFailure("UNABLE TO FLUSH DIRECTORY " + (d == backup ? work.backup_dir : DirectoryText(d)), -r);
  return std::nullopt;
}

Outcome RestoreCommit::Commit() {
  Env& env = *env_;
  JournalContent pending;
  std::string obstacle;
  if (Outcome f = PendingJournalWork(env, journal_entries_, &pending, &obstacle)) return f;
  if (Interrupted()) return Failure{"INTERRUPTED", EINTR, {}};
  bool may_be_whole = false;
  if (Outcome f = WriteJournalFile(env, journal_, journal_entries_, &may_be_whole)) {
    // Once a journal may be whole, a later run may act on it: its entries stay.
    done_ = journaled_ = may_be_whole;
    return f;
  }
  done_ = journaled_ = true;
  if (reservation_ != nullptr) reservation_->BeforeRenames(0);
  return ApplyJournal(env, journal_, journal_entries_, journal_entries_);
}

}  // namespace virelo
