// The restore's plan: what DIR holds, and what goes back where.
#include "driver/restore_plan.h"

#include <cerrno>
#include <map>
#include <set>

#include "base/text.h"
#include "commit/file_names.h"
#include "driver/plan.h"
#include "steps/chain.h"

namespace virelo {
namespace {

std::string Shown(const std::string& dir) { return dir.empty() ? "." : dir; }

bool SameFile(const FileInfo& now, const RecordedFile& f) {
  return now.device == f.device && now.inode == f.inode && now.size == f.size &&
         now.mtime_ns == f.mtime_ns;
}

// Whether the manifest is of this installation: the root it names, by its identity, or
// with --force by its path alone.
RestoreAnswer CheckManifestRoot(Env& env, const std::string& dir, const BackupManifest& m,
                                bool force) {
  auto refuse = [](std::string line) { return RestoreAnswer{RestoreAnswer::Kind::kRefused, line}; };
  FileInfo root;
  if (int r = env.Stat(".", &root); r < 0)
    return refuse(Failure{"UNABLE TO READ THE INSTALLATION'S ROOT DIRECTORY", -r, {}}.Text());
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

// What the restore does with each file: puts back what the backup keeps ("virelo.dat"
// last of those, then the files at staging names, whose names the renames before them
// free), removes what the upgrade created where the tool may remove it.
void PlanWork(Env& env, RestorePlan* p) {
  std::vector<RestoreItem> config, removed;
  for (const RecordedTarget& t : p->targets) {
    const std::string& path = t.first.path;
    FileInfo now, kept;
    int r = env.Lstat(path, &now);
    bool link = env.Lstat(t.kept, &kept) == 0 && kept.is_link;
    switch (t.first.change) {
      case RecordedFile::Change::kReplaced:
        (path == kConfigFileName ? config : p->work.puts)
            .push_back(RestoreItem{path, t.kept, link, t.same_as, false});
        if (r < 0 || !SameFile(now, t.last)) p->changed.push_back(path);
        break;
      case RecordedFile::Change::kRemoved:
        removed.push_back(RestoreItem{path, t.kept, link, {}, true});
        break;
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

// Which puts are staged as copies: a kept file on another filesystem than its target's
// directory. A second name of one file is a hard link to the first's staged file, on its
// own filesystem only.
std::vector<bool> PlaceCopies(Env& env, std::vector<RestoreItem>* puts) {
  std::vector<bool> copies;
  for (RestoreItem& item : *puts) {
    FileInfo target_dir, first_dir;
    if (!item.same_as.empty() &&
        (env.Stat(Shown(DirectoryOf(item.target)), &target_dir) != 0 ||
         env.Stat(Shown(DirectoryOf(item.same_as)), &first_dir) != 0 ||
         target_dir.device != first_dir.device))
      item.same_as.clear();
    copies.push_back(StagedAsCopy(env, item));
  }
  return copies;
}

}  // namespace

RestoreAnswer ReadBackupFor(Env& env, const ConfigHeader& header, const std::string& dir,
                            bool force, BackupManifest* manifest) {
  auto refuse = [](std::string line) { return RestoreAnswer{RestoreAnswer::Kind::kRefused, line}; };
  auto nothing = [](std::string line) { return RestoreAnswer{RestoreAnswer::Kind::kNothing, line}; };
  const std::string present(header.DataVersion());
  if (Outcome f = ReadBackupManifest(env, dir, manifest)) return refuse(f->Text());
  const BackupManifest& m = *manifest;
  if (RestoreAnswer a = CheckManifestRoot(env, dir, m, force); a.kind != RestoreAnswer::Kind::kGoOn)
    return a;
  if (m.restored)
    return nothing("Nothing to restore: the backup in " + dir +
                   " was restored already; the installation is at v" + present + ".");
  if (present == m.version)
    return nothing("Nothing to restore: the installation is at v" + present +
                   ", where the backup began.");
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

RestorePlan PlanRestore(Env& env, const ConfigHeader& header, const std::string& dir,
                        const BackupManifest& manifest) {
  RestorePlan p;
  p.dir = dir;
  p.manifest = manifest;
  p.present = std::string(header.DataVersion());
  p.work.backup_dir = dir;
  ReadRecords(env, &p);
  CollectTargets(&p);
  PlanWork(env, &p);
  p.copies = PlaceCopies(env, &p.work.puts);
  return p;
}

std::vector<std::string> RestoreDirectories(const RestorePlan& plan) {
  std::set<std::string> dirs;
  for (const RestoreItem& item : plan.work.puts) dirs.insert(DirectoryOf(item.target));
  for (const std::string& path : plan.work.removals) dirs.insert(DirectoryOf(path));
  return {dirs.begin(), dirs.end()};
}

}  // namespace virelo
