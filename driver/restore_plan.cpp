// The restore's plan: what DIR holds, and what goes back where.
#include "driver/restore_plan.h"

#include <cerrno>
#include <cstring>
#include <span>
#include <map>
#include <set>

#include "base/text.h"
#include "commit/file_names.h"
#include "driver/plan.h"
#include "driver/room.h"
#include "steps/base_lists.h"
#include "steps/chain.h"

namespace virelo {
namespace {

std::string Shown(const std::string& dir) { return dir.empty() ? "." : dir; }

// The restore's only line when it refuses: a problem of `kind` naming `paths`.
RestoreAnswer Refuse(std::string line, std::vector<std::string> paths,
                     FindingKind kind = FindingKind::kRestore) {
  Finding f;
  f.kind = kind;
  f.line = line;
  f.paths = std::move(paths);
  return {RestoreAnswer::Kind::kRefused, std::move(line), std::move(f)};
}

// At the backup's start version, with nothing the upgrade removed to put back.
RestoreAnswer NothingYet(const std::string& present) {
  return {RestoreAnswer::Kind::kNothing,
          "Nothing to restore: the installation is at v" + present + ", where the backup began.", {}};
}

bool SameFile(const FileInfo& now, const RecordedFile& f) {
  return now.device == f.device && now.inode == f.inode && now.size == f.size &&
         now.mtime_ns == f.mtime_ns;
}

// Whether the manifest is of this installation: the root it names, by its identity, or
// with --force by its path alone.
RestoreAnswer CheckManifestRoot(Env& env, const std::string& dir, const BackupManifest& m,
                                bool force) {
  auto refuse = [&dir](std::string line) { return Refuse(std::move(line), {dir}); };
  FileInfo root;
  if (int r = env.Stat(".", &root); r < 0)
    return Refuse(Failure{"UNABLE TO READ THE INSTALLATION'S ROOT DIRECTORY", -r, {}}.Text(), {"."},
                  FindingKind::kOther);
  if (!m.has_identity)
    return refuse("CANNOT RESTORE FROM " + dir + ": its manifest does not name the installation's "
                  "root by device and inode");
  if (m.device == root.device && m.inode == root.inode) return {};
  // The same path with another directory behind it: the tree was copied back to where
  // it was. Only the sysop can say that the copy is the installation.
  if (m.root.empty() || m.root != RootDirectory(env))
    return refuse("CANNOT RESTORE FROM " + dir + ": it holds the backup of " + m.root +
                  ", not of this installation");
  if (!force)
    return refuse("CANNOT RESTORE FROM " + dir + ": it holds the backup of " + m.root +
                  ", and the directory there now is another copy; run the restore with "
                  "--force to put this backup into it");
  return {};
}

// Reads DIR's records from the backup's start version to `present`; the first missing
// one ends them: every step after it is past a gap the backup cannot bridge.
void ReadRecords(Env& env, RestorePlan* p) {
  int present = ChainPosition(p->present);
  if (p->at_start) return;
  for (const ChainStep& row : ChainFrom(p->manifest.version)) {
    if (ChainPosition(row.to) > present) break;
    StepRecord record;
    int r = ReadStepRecord(env, p->dir, row.to, &record);
    if (r < 0) p->gaps.push_back(RecordGap{row.to, -r});
    if (r == -ENOENT) break;
    if (r == 0) p->records.push_back(std::move(record));
  }
}

// Every file the records name, once, in the order they first name it.
void CollectTargets(RestorePlan* p) {
  std::map<std::string, std::size_t> at;  // backup name -> index in p->targets
  for (const StepRecord& record : p->records) {
    p->sizes_only = p->sizes_only || record.form == kStepRecordFormSizes;
    for (const RecordedFile& f : record.files) {
      // Of a step not committed, only what the run removed before it happened.
      if (p->at_start && f.change != RecordedFile::Change::kRemoved) continue;
      std::string key = BackupNameFor(f.path);
      if (key.empty()) key = f.path;
      std::string same_as =
          f.same_file_as >= 0 && static_cast<std::size_t>(f.same_file_as) < record.files.size()
              ? record.files[static_cast<std::size_t>(f.same_file_as)].path
              : "";
      auto [it, fresh] = at.try_emplace(key, p->targets.size());
      if (fresh)
        p->targets.push_back(RecordedTarget{f, f, record.form, JoinPath(p->dir, key), same_as});
      p->targets[it->second].last = f;
    }
  }
}

// A kept file of a record of form 3 goes back with the owner, group, mode and time the
// record gives it. One that lost any of them (a DIR copied with `cp -r`, or by tar
// without times) is staged as a copy that takes them, never as a hard link, which would
// change the backup's own file; the restore names what it set.
void Restamp(const RecordedTarget& t, const FileInfo& kept, RestoreItem* item,
             std::vector<std::string>* restamped) {
  if (t.form < kStepRecordFormMetadata || kept.is_link) return;
  const RecordedFile& f = t.first;
  item->has_metadata = true;
  item->metadata = kept;
  item->metadata.uid = f.kept_uid;
  item->metadata.gid = f.kept_gid;
  item->metadata.mode = f.kept_mode;
  item->metadata.mtime_ns = f.kept_mtime_ns;
  std::vector<std::string> lost;
  if (kept.uid != f.kept_uid || kept.gid != f.kept_gid) lost.push_back("owner");
  if ((kept.mode & 07777) != f.kept_mode) lost.push_back("mode");
  if (kept.mtime_ns != f.kept_mtime_ns) lost.push_back("modification time");
  if (lost.empty()) return;
  item->copy = true;
  std::string what;
  for (std::size_t i = 0; i < lost.size(); ++i)
    what += (i == 0 ? "" : i + 1 == lost.size() ? " and " : ", ") + lost[i];
  restamped->push_back(f.path + ": its " + what + " set from the backup's records, which " +
                       item->kept + " no longer had");
}

// What the restore does with each file: puts back what the backup keeps ("virelo.dat"
// last of those, then the files at staging names, whose names the renames before them
// free), removes what the upgrade created where the tool may remove it.
void PlanWork(Env& env, RestorePlan* p) {
  std::vector<RestoreItem> config, removed;
  for (const RecordedTarget& t : p->targets) {
    const std::string& path = t.first.path;
    FileInfo now, kept;
    int r = env.Lstat(path, &now);
    bool found = env.Lstat(t.kept, &kept) == 0;  // else the checks refuse it
    bool link = found && kept.is_link;
    switch (t.first.change) {
      case RecordedFile::Change::kReplaced: {
        RestoreItem item{path, t.kept, link, t.same_as, false};
        if (found) Restamp(t, kept, &item, &p->restamped);
        (path == kConfigFileName ? config : p->work.puts).push_back(item);
        if (r < 0 || !SameFile(now, t.last)) p->changed.push_back(path);
        break;
      }
      case RecordedFile::Change::kRemoved: {
        RestoreItem item{path, t.kept, link, {}, true};
        if (found) Restamp(t, kept, &item, &p->restamped);
        removed.push_back(item);
        break;
      }
      case RecordedFile::Change::kCreated:
        if (r != 0) break;
        if (!RemovableName(path)) {
          p->left.push_back(path);
          break;
        }
        p->work.removals.push_back(path);
        if (!SameFile(now, t.last)) p->changed.push_back(path);
        break;
      case RecordedFile::Change::kReplacedNew: break;  // the checks refuse it
    }
  }
  p->keeps_config = !config.empty();
  p->work.puts.insert(p->work.puts.end(), config.begin(), config.end());
  p->work.puts.insert(p->work.puts.end(), removed.begin(), removed.end());
}

// Which puts are staged as copies: a kept file that no hard link can reach its target's
// directory from (room.h). A second name of one file is a hard link to the first's
// staged file, where one can be made.
std::vector<bool> PlaceCopies(Env& env, std::vector<RestoreItem>* puts) {
  std::vector<bool> copies;
  for (RestoreItem& item : *puts) {
    if (!item.same_as.empty() &&
        !HardLinkPossible(env, Shown(DirectoryOf(item.same_as)), DirectoryOf(item.target)))
      item.same_as.clear();
    item.copy = item.copy || !HardLinkPossible(env, item.kept, DirectoryOf(item.target));
    copies.push_back(StagedAsCopy(item));
  }
  return copies;
}

// What earlier runs left at the names the restore stages under.
std::vector<StaleFile> FindRestoreStale(RunContext& run, const ConfigHeader& header,
                                        const RestorePlan& p) {
  std::vector<StaleFile> stale = FindStaleFiles(run, header, BaseLists{}, Plan{}, {});
  auto found = [&](const std::string& at) {
    FileInfo left;
    if (run.env.Lstat(at, &left) == 0 && !left.is_directory)
      stale.push_back(StaleFile{at, left.is_link ? 0 : left.size, left.is_link});
  };
  for (const RestoreItem& item : p.work.puts)
    if (item.removed) found(RemovedStagingNameFor(item.target));
  found(BackupManifestStagingPath(p.dir));
  return stale;
}

// At the version the backup began at: nothing to restore unless the upgrade wrote the
// record of its first step, which lists what it kept from staging names.
RestoreAnswer ReadFirstRecord(Env& env, const std::string& dir, const std::string& present,
                              RestoreSource* source) {
  source->at_start = true;
  std::span<const ChainStep> chain = ChainFrom(source->manifest.version);
  int r = chain.empty() ? -ENOENT : ReadStepRecord(env, dir, chain.front().to, &source->first_record);
  if (r == -ENOENT)
    // The upgrade stopped before it removed anything: what is at staging names now was
    // there before it, and stays.
    return NothingYet(present);
  if (r == -EINVAL)
    return Refuse("CANNOT RESTORE FROM " + dir + ": its record of the step to v" + chain.front().to +
                      " is damaged",
                  {JoinPath(dir, StepRecordName(chain.front().to))});
  if (r < 0)
    return Refuse("UNABLE TO READ " + JoinPath(dir, StepRecordName(chain.front().to)) + ": " +
                      std::strerror(-r),
                  {JoinPath(dir, StepRecordName(chain.front().to))}, FindingKind::kUnreadableFile);
  return {};
}

}  // namespace

RestoreAnswer ReadBackupFor(Env& env, const ConfigHeader& header, const std::string& dir,
                            bool force, RestoreSource* source) {
  BackupManifest* manifest = &source->manifest;
  auto refuse = [&dir](std::string line) { return Refuse(std::move(line), {dir}); };
  auto nothing = [](std::string line) { return RestoreAnswer{RestoreAnswer::Kind::kNothing, line, {}}; };
  const std::string present(header.DataVersion());
  if (Outcome f = ReadBackupManifest(env, dir, manifest)) return refuse(f->Text());
  const BackupManifest& m = *manifest;
  if (RestoreAnswer a = CheckManifestRoot(env, dir, m, force); a.kind != RestoreAnswer::Kind::kGoOn)
    return a;
  if (m.restored)
    return nothing("Nothing to restore: the backup in " + dir +
                   " was restored already; the installation is at v" + present + ".");
  if (present == m.version)
    if (RestoreAnswer a = ReadFirstRecord(env, dir, present, source); a.kind != RestoreAnswer::Kind::kGoOn)
      return a;
  // The restore marks DIR's manifest restored in its own commit: a DIR it may not write
  // (a read-only mount) would stop it after its renames.
  if (int r = env.CanWriteDirectory(dir); r < 0)
    return refuse(Failure{"CANNOT RESTORE FROM " + dir, -r, {}}.Text());
  int start = ChainPosition(m.version), now = ChainPosition(present);
  if (start < 0 || now < start)
    return refuse("CANNOT RESTORE FROM " + dir + ": the installation is at v" + present +
                  ", a version its upgrade from v" + m.version + " never reached");
  return {};
}

RestorePlan PlanRestore(RunContext& run, const ConfigHeader& header, const std::string& dir,
                        const RestoreSource& source) {
  Env& env = run.env;
  RestorePlan p;
  p.dir = dir;
  p.manifest = source.manifest;
  p.at_start = source.at_start;
  if (source.at_start) p.records.push_back(source.first_record);
  p.present = std::string(header.DataVersion());
  p.work.backup_dir = dir;
  ReadRecords(env, &p);
  CollectTargets(&p);
  PlanWork(env, &p);
  p.copies = PlaceCopies(env, &p.work.puts);
  p.stale = FindRestoreStale(run, header, p);
  return p;
}

RestoreAnswer AnswerFromPlan(const RestorePlan& plan) {
  if (plan.at_start && plan.work.puts.empty() && plan.stale.empty()) return NothingYet(plan.present);
  return {};
}

std::vector<std::string> RestoreDirectories(const RestorePlan& plan) {
  std::set<std::string> dirs;
  for (const RestoreItem& item : plan.work.puts) dirs.insert(DirectoryOf(item.target));
  for (const std::string& path : plan.work.removals) dirs.insert(DirectoryOf(path));
  return {dirs.begin(), dirs.end()};
}

}  // namespace virelo
