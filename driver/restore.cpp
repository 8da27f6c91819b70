// The restore as phases: the lock, a pending journal, the header, the plan of what to put
// back and remove with every refusal, then the restore itself or its preview.
#include "driver/restore.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/sizes.h"
#include "base/text.h"
#include "commit/backup_dir.h"
#include "commit/backup_record.h"
#include "commit/file_names.h"
#include "commit/journal.h"
#include "commit/replaceable.h"
#include "commit/kept_proof.h"
#include "commit/restore.h"
#include "driver/preview.h"
#include "commit/reserve.h"
#include "driver/checks.h"
#include "driver/config_header.h"
#include "driver/advice.h"
#include "driver/held_entries.h"
#include "driver/outcome_lines.h"
#include "driver/holders.h"
#include "driver/plan.h"
#include "driver/reserve_plan.h"
#include "driver/room.h"
#include "driver/run_lock.h"
#include "env/interrupt.h"
#include "env/mem_env.h"
#include "env/open_file.h"
#include "env/run_context.h"
#include "steps/base_lists.h"
#include "steps/chain.h"

namespace virelo {
namespace {

constexpr const char* kNothingRestored = "Nothing was restored; the installation is as it was.";

std::string Shown(const std::string& dir) { return dir.empty() ? "." : dir; }

bool Short(const SpaceReport& r) {
  return r.error == 0 && (r.bytes > r.free.bytes || (r.free.inodes_limited && r.inodes > r.free.inodes));
}

struct RestorePlan {
  enum class Verdict { kReady, kNothing, kRefused } verdict = Verdict::kRefused;
  std::vector<std::string> lines;  // kNothing: its line; kRefused: the problems
  BackupManifest manifest;
  RestoreWork work;
  std::vector<bool> copies;          // per put: staged as a copy, not a link
  std::vector<std::string> changed;  // files written since the upgrade wrote them
  std::vector<std::string> left;     // files the upgrade created that are not removed
  std::vector<SpaceReport> space;
  std::vector<ReserveSite> reserve;  // what the restore reserves, filesystem by filesystem
  Outcome left_reserves;             // nothing to restore: a killed run's reserve files that stayed
  std::vector<StaleFile> stale;      // left at staging names: removed before the staging
  std::vector<std::string> notes;    // what could not be checked, said before going on
  std::vector<std::string> restamped;  // what the records gave back that the kept files lost
};

// What the records say of one target: the first change decides what the restore does,
// the last one what the file must still be.
struct Touched {
  RecordedFile first;
  RecordedFile last;
  int form = kStepRecordFormProof;  // of the record that lists it first
  std::string same_as;  // the path of the first name of its file before the upgrade, if another
};

bool SameFile(const FileInfo& now, const RecordedFile& f) {
  return now.device == f.device && now.inode == f.inode && now.size == f.size &&
         now.mtime_ns == f.mtime_ns;
}

// Reads DIR's records from the backup's start version to `present`; a damaged one is a
// problem line that names its step, and so is the first missing one.
std::vector<StepRecord> ReadRecords(Env& env, const std::string& dir, const BackupManifest& m,
                                    int present, std::vector<std::string>* problems) {
  std::vector<StepRecord> records;
  for (const ChainStep& row : ChainFrom(m.version)) {
    if (ChainPosition(row.to) > present) break;
    StepRecord record;
    int r = ReadStepRecord(env, dir, row.to, &record);
    if (r == -ENOENT) {
      // The first step without a record is the one the sysop must account for: every
      // step after it is past a gap the backup cannot bridge.
      problems->push_back("CANNOT RESTORE FROM " + dir + ": it holds no record of the step to v" +
                          row.to + ", which was committed without this backup (by a run without "
                          "--backup " + dir + ", or one that completed that step's journal)");
      break;
    }
    else if (r == -EINVAL)
      problems->push_back("CANNOT RESTORE FROM " + dir + ": its record of the step to v" + row.to +
                          " is damaged");
    else if (std::optional<std::string> refused =
                 r < 0 ? KindRefusal(env, JoinPath(dir, StepRecordName(row.to)), NameOf::kTool)
                       : std::nullopt)
      problems->push_back(*refused);  // never opened
    else if (r < 0)
      problems->push_back("UNABLE TO READ " + JoinPath(dir, StepRecordName(row.to)) + ": " +
                          std::strerror(-r));
    else
      records.push_back(std::move(record));
  }
  return records;
}

// The room the restore needs (room.h): a staged copy wherever the kept file lies on
// another filesystem than its target, a link's inode, its journal, and the marked
// manifest it stages in DIR. Refusal lines for want of room or for a name too long go
// to `lines`.
std::vector<SpaceReport> SpaceNeeded(Env& env, const RestorePlan& p,
                                     std::vector<std::string>* lines) {
  RoomModel room(env, p.work.backup_dir);
  for (const StaleFile& f : p.stale) room.Removed(f.path, static_cast<std::uint64_t>(f.size));
  room.BeginPhase(nullptr);
  RestoreJournal journal{p.work.backup_dir, {}, p.work.removals};
  for (std::size_t i = 0; i < p.work.puts.size(); ++i) {
    const RestoreItem& item = p.work.puts[i];
    std::string staged = item.removed ? RemovedStagingNameFor(item.target) : StagingNameFor(item.target);
    journal.renames.push_back({staged, item.target, item.link});
    FileInfo kept;
    std::uint64_t size = env.Lstat(item.kept, &kept) == 0 ? static_cast<std::uint64_t>(kept.size) : 0;
    if (item.link) room.Make({staged, size, Made::Kind::kSymlink});
    else if (p.copies[i]) room.Make({staged, size});
    else room.Make({staged, 0, Made::Kind::kHardLink});
  }
  std::string manifest = JoinPath(p.work.backup_dir, kBackupManifestName);
  std::string marked = JoinPath(p.work.backup_dir, kBackupManifestStagingName);
  journal.renames.push_back({marked, manifest, false});
  FileInfo info;
  std::uint64_t manifest_size =
      env.Lstat(manifest, &info) == 0 ? static_cast<std::uint64_t>(info.size) : 0;
  room.Make({marked, manifest_size + std::string_view("restored: yes\n").size(), Made::Kind::kFile,
             true, true});
  room.Make({kJournalName, EncodedRestoreJournalSize(journal), Made::Kind::kFile, false});
  room.EndPhase();
  if (std::optional<std::string> name = room.NameTooLong()) lines->push_back(*name);
  else for (std::string& line : room.Refusals()) lines->push_back(std::move(line));
  return room.Reports();
}

// Everything the restore will do, and every reason it would refuse; changes nothing.
RestorePlan PlanRestore(RunContext& run, const ConfigHeader& header, const std::string& dir,
                        bool force) {
  Env& env = run.env;
  const std::string present(header.DataVersion());
  RestorePlan p;
  auto refuse = [&](std::string line) {
    p.verdict = RestorePlan::Verdict::kRefused;
    p.lines.push_back(std::move(line));
    return p;
  };
  if (Outcome f = ReadBackupManifest(env, dir, &p.manifest)) return refuse(f->Text());
  const BackupManifest& m = p.manifest;
  FileInfo root;
  if (int r = env.Stat(".", &root); r < 0)
    return refuse(Failure{"UNABLE TO READ THE INSTALLATION'S ROOT DIRECTORY", -r, {}}.Text());
  if (!m.has_identity)
    return refuse("CANNOT RESTORE FROM " + dir + ": its manifest does not name the installation's "
                  "root by device and inode");
  if (m.device != root.device || m.inode != root.inode) {
    // The same path with another directory behind it: the tree was copied back to where
    // it was. Only the sysop can say that the copy is the installation.
    if (m.root.empty() || m.root != RootDirectory())
      return refuse("CANNOT RESTORE FROM " + dir + ": it holds the backup of " + m.root +
                    ", not of this installation");
    if (!force)
      return refuse("CANNOT RESTORE FROM " + dir + ": it holds the backup of " + m.root +
                    ", and the directory there now is another copy; run the restore with "
                    "--force to put this backup into it");
  }
  if (m.restored) {
    p.verdict = RestorePlan::Verdict::kNothing;
    p.lines.push_back("Nothing to restore: the backup in " + dir +
                      " was restored already; the installation is at v" + present + ".");
    return p;
  }
  // At the version the backup began at, no step was committed; but the upgrade may have
  // kept and removed files at staging names (listed in its first step's record, written
  // before it removed them), and left its own staged files there.
  const bool at_start = present == m.version;
  const std::string nothing_yet =
      "Nothing to restore: the installation is at v" + present + ", where the backup began.";
  StepRecord first_record;
  if (at_start) {
    std::span<const ChainStep> chain = ChainFrom(m.version);
    int r = chain.empty() ? -ENOENT : ReadStepRecord(env, dir, chain.front().to, &first_record);
    if (r == -ENOENT) {
      // The upgrade stopped before it removed anything: what is at staging names now was
      // there before it, and stays.
      p.verdict = RestorePlan::Verdict::kNothing;
      p.lines.push_back(nothing_yet);
      return p;
    }
    if (r == -EINVAL)
      return refuse("CANNOT RESTORE FROM " + dir + ": its record of the step to v" +
                    chain.front().to + " is damaged");
    if (r < 0)
      return refuse("UNABLE TO READ " + JoinPath(dir, StepRecordName(chain.front().to)) + ": " +
                    std::strerror(-r));
  }
  // The restore marks DIR's manifest restored in its own commit: a DIR it may not write
  // (a read-only mount) would stop it after its renames.
  if (int r = env.CanWriteDirectory(dir); r < 0)
    return refuse(Failure{"CANNOT RESTORE FROM " + dir, -r, {}}.Text());
  int start = ChainPosition(m.version), now = ChainPosition(present);
  if (start < 0 || now < start)
    return refuse("CANNOT RESTORE FROM " + dir + ": the installation is at v" + present +
                  ", a version its upgrade from v" + m.version + " never reached");

  std::vector<std::string> problems;
  std::vector<StepRecord> records = at_start ? std::vector<StepRecord>{first_record}
                                             : ReadRecords(env, dir, m, now, &problems);
  // A record that names anything this installation does not hold is not this
  // installation's record, whatever its manifest says.
  HeldNames held = HeldEntries(run, header);
  for (const StepRecord& record : records)
    for (const RecordedFile& f : record.files)
      if (!held.Holds(env, f.path))
        return refuse("CANNOT RESTORE FROM " + dir + ": its record of the step to v" + record.to +
                      " names " + f.path + ", which this installation does not hold");
  std::map<std::string, Touched> touched;
  std::vector<std::string> order;
  bool sizes_only = false;
  for (const StepRecord& record : records) {
    sizes_only = sizes_only || record.form == kStepRecordFormSizes;
    for (const RecordedFile& f : record.files) {
      // Of a step not committed, only what the run removed before it happened.
      if (at_start && f.change != RecordedFile::Change::kRemoved) continue;
      std::string key = BackupNameFor(f.path);
      if (key.empty()) key = f.path;
      std::string same_as = f.same_file_as >= 0 && static_cast<std::size_t>(f.same_file_as) < record.files.size()
                                ? record.files[static_cast<std::size_t>(f.same_file_as)].path
                                : "";
      auto [it, fresh] = touched.try_emplace(key, Touched{f, f, record.form, same_as});
      if (fresh) order.push_back(key);
      it->second.last = f;
    }
  }
  if (sizes_only)
    p.notes.push_back("The backup in " + dir + " was made by an earlier version of this tool: its "
                      "files are checked by size only.");

  // Whether the kept file at `kept` is the one the records say it kept; a problem line
  // when it is not.
  auto KeptFileHolds = [&](const std::string& kept, const std::string& path, const Touched& t,
                           FileInfo* info) {
    std::string why = KeptFileMismatch(env, kept, t.first, t.form, info);
    if (!why.empty())
      problems.push_back("CANNOT RESTORE FROM " + dir + ": " + kept + ", the kept " + path + ", " + why);
    return why.empty();
  };
  // A kept file of a record of form 3 goes back with the owner, group, mode and time the
  // record gives it. One that lost any of them (a DIR copied with `cp -r`, or by tar
  // without times) is staged as a copy that takes them, never as a hard link, which
  // would change the backup's own file; the restore names what it set.
  auto Restamp = [&](const Touched& t, const FileInfo& kept, RestoreItem* item) {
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
    p.restamped.push_back(f.path + ": its " + what + " set from the backup's records, which " +
                          item->kept + " no longer had");
  };
  std::optional<RestoreItem> config;
  std::vector<RestoreItem> removed_puts;
  for (const std::string& key : order) {
    const Touched& t = touched.at(key);
    const std::string& path = t.first.path;
    FileInfo now_info;
    int r = env.Lstat(path, &now_info);
    switch (t.first.change) {
      case RecordedFile::Change::kReplaced: {
        std::string kept = JoinPath(dir, key);
        FileInfo info;
        if (!KeptFileHolds(kept, path, t, &info)) continue;
        RestoreItem item{path, kept, info.is_link, t.same_as, false};
        Restamp(t, info, &item);
        if (path == kConfigFileName) config = item;
        else p.work.puts.push_back(item);
        if (r < 0 || !SameFile(now_info, t.last)) p.changed.push_back(path);
        break;
      }
      case RecordedFile::Change::kRemoved: {
        // A file at a staging name that the upgrade kept and removed: put back once the
        // renames have freed its name.
        std::string kept = JoinPath(dir, key);
        FileInfo info;
        if (!KeptFileHolds(kept, path, t, &info)) continue;
        RestoreItem item{path, kept, info.is_link, {}, true};
        Restamp(t, info, &item);
        removed_puts.push_back(item);
        break;
      }
      case RecordedFile::Change::kCreated:
        if (RemovableName(path)) {
          if (r == 0) {
            p.work.removals.push_back(path);
            if (!SameFile(now_info, t.last)) p.changed.push_back(path);
          }
        } else if (r == 0) {
          p.left.push_back(path);
        }
        break;
      case RecordedFile::Change::kReplacedNew:
        problems.push_back("CANNOT RESTORE FROM " + dir + ": it does not tell what " + path +
                           " was before the upgrade");
        break;
    }
  }
  if (config) p.work.puts.push_back(*config);  // the version goes back last
  else if (problems.empty() && !at_start)
    problems.push_back("CANNOT RESTORE FROM " + dir + ": it does not keep " + kConfigFileName);
  // Then the files at staging names, whose names the renames before them free.
  p.work.puts.insert(p.work.puts.end(), removed_puts.begin(), removed_puts.end());
  if (!problems.empty()) {
    p.verdict = RestorePlan::Verdict::kRefused;
    p.lines = problems;
    return p;
  }
  p.work.backup_dir = dir;
  for (RestoreItem& item : p.work.puts) {
    // A second name of one file is a hard link to the first's staged file, where one can
    // be made (room.h).
    if (!item.same_as.empty() &&
        !HardLinkPossible(env, Shown(DirectoryOf(item.same_as)), DirectoryOf(item.target)))
      item.same_as.clear();
    item.copy = item.copy || !HardLinkPossible(env, item.kept, DirectoryOf(item.target));
    p.copies.push_back(!item.link && item.same_as.empty() && item.copy);
  }
  p.stale = FindStaleFiles(run, header, BaseLists{}, Plan{}, {});
  // What a restore stopped before its journal left where it stages removed files.
  for (const RestoreItem& item : p.work.puts) {
    FileInfo left;
    std::string at = RemovedStagingNameFor(item.target);
    if (item.removed && env.Lstat(at, &left) == 0 && !left.is_directory)
      p.stale.push_back(StaleFile{at, left.is_link ? 0 : left.size, left.is_link});
  }
  FileInfo marked;
  std::string marked_path = JoinPath(dir, kBackupManifestStagingName);
  if (env.Lstat(marked_path, &marked) == 0 && !marked.is_directory)
    p.stale.push_back(StaleFile{marked_path, marked.is_link ? 0 : marked.size, marked.is_link});
  if (at_start && p.work.puts.empty() && p.stale.empty()) {
    p.verdict = RestorePlan::Verdict::kNothing;
    p.lines.push_back(nothing_yet);
    return p;
  }
  p.space = SpaceNeeded(env, p, &p.lines);
  // The files at staging names go before the restore reserves its room.
  p.reserve = ReserveSites(p.space);
  for (ReserveSite& site : p.reserve) site.freed_first = 0;
  // A BBS still running would write into the files the restore puts back or removes,
  // and its writes would be lost with them.
  std::vector<std::string> paths;
  for (const RestoreItem& item : p.work.puts) paths.push_back(item.target);
  paths.insert(paths.end(), p.work.removals.begin(), p.work.removals.end());
  std::string unchecked;
  for (std::string& line : HeldFiles(env, paths, &unchecked, "restore"))
    p.lines.push_back(std::move(line));
  if (!unchecked.empty()) p.notes.push_back(unchecked);
  p.verdict = p.lines.empty() ? RestorePlan::Verdict::kReady : RestorePlan::Verdict::kRefused;
  return p;
}

int Refused(std::FILE* out, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) WriteLine(out, line);
  WriteLine(out, "");
  WriteLine(out, kNothingRestored);
  return kExitNotUpgraded;
}

// Phase: the lock on a directory the restore writes in ("" is the root, locked first).
// -1 when it is held, else the exit code, the lines that say why written.
int LockForRestore(RunStart& start, const std::string& dir, const std::string& whose,
                   const char* what, std::FILE* out) {
  if (dir.empty()) return -1;
  int error = 0;
  RunLock::Result r = start.lock.AcquireDataDirectory(*start.disk, dir, &error);
  if (r == RunLock::Result::kFailed) {
    std::vector<std::string> lines = {"Unable to lock " + dir + ": " + std::strerror(error)};
    if (error == EACCES) {
      FileInfo info;
      bool known = start.disk->Stat(dir, &info) == 0;
      lines.push_back(DirectoryOwnerAdvice(dir, known ? &info : nullptr, "restore"));
    }
    return Refused(out, lines);
  }
  return Locked(r, error, whose, what, out) ? -1 : kExitNotUpgraded;
}

// Phase: what the restore does once it knows its plan: refuse, or put the files back.
int Restore(Env& env, const RestorePlan& p, const RunOptions& options, std::FILE* out) {
  for (const std::string& note : p.notes) WriteLine(out, note);
  if (p.verdict == RestorePlan::Verdict::kNothing) {
    for (const std::string& line : p.lines) WriteLine(out, line);
    if (p.left_reserves) {
      WriteLine(out, p.left_reserves->Text());
      return kExitNotUpgraded;
    }
    return kExitUpToDate;
  }
  if (p.verdict == RestorePlan::Verdict::kRefused) return Refused(out, p.lines);
  if (!p.changed.empty()) {
    if (!options.force) {
      std::vector<std::string> lines;
      for (const std::string& path : p.changed)
        lines.push_back(path + " was changed since the upgrade wrote it");
      lines.push_back("The BBS has run since the upgrade: the restore would lose what it wrote. "
                      "Run it with --force to put the old files back all the same.");
      return Refused(out, lines);
    }
    WriteLine(out, "--force: putting back the old files over what was written since the upgrade:");
    for (const std::string& path : p.changed) WriteLine(out, "  " + path);
  }
  std::string label = "Putting back " + Count(p.work.puts.size(), "file", "files") + " from " +
                      p.work.backup_dir + ", removing " + Grouped(p.work.removals.size()) +
                      " the upgrade created : ";
  if (Outcome f = RemoveStaleFiles(env, p.stale)) return Refused(out, {f->Text()});
  std::vector<std::string> removed;
  for (const StaleFile& s : p.stale) removed.push_back(s.path);
  for (const std::string& line : RemovedFilesLines(removed, false)) WriteLine(out, line);
  // The room is proved and held before the staging, and its margin given back right
  // before the renames, as a step's.
  Reservation reserve(env, p.reserve);
  if (Outcome f = reserve.Hold(0)) return Refused(out, {f->Text()});
  if (Outcome f = reserve.BeforeStaging(0)) return Refused(out, {f->Text()});
  RestoreCommit commit(env);
  commit.set_reservation(&reserve);
  Outcome f = commit.Stage(p.work);
  if (!f) f = commit.Commit();
  Outcome released = reserve.after_commit();
  if (Outcome r = reserve.Release(); r && !released) released = r;
  if (f) {
    if (!commit.journaled() && Interrupted()) {
      commit.Abandon();
      WriteLine(out, label + "INTERRUPTED");
      WriteLine(out, "");
      WriteLine(out, "The restore was interrupted; nothing was changed.");
      return kExitSignalBase + InterruptSignal();
    }
    WriteLine(out, label + f->Text());
    if (commit.journaled() && (f->error == ENOSPC || f->error == EDQUOT))
      for (const std::string& line : reserve.RerunNeeds(0)) WriteLine(out, line);
    if (released) WriteLine(out, released->Text());
    WriteLine(out, "");
    WriteLine(out, commit.journaled()
                       ? "The restore stopped while it put the files back; run it again to "
                         "complete it."
                       : "The restore stopped; nothing was changed.");
    return kExitNotUpgraded;
  }
  WriteLine(out, label + "DONE");
  for (const std::string& line : p.restamped) WriteLine(out, line);
  for (const std::string& path : p.left)
    WriteLine(out, path + ": created by the upgrade, and left in place (not a file the restore removes)");
  if (released) {
    // Put back all the same; the reserve file that stays is the next run's to remove.
    WriteLine(out, released->Text());
    WriteLine(out, "");
    WriteLine(out, "The installation is at v" + p.manifest.version +
                       " as it was before the upgrade; the reserve file named above may be removed.");
    return kExitNotUpgraded;
  }
  WriteLine(out, "");
  WriteLine(out, "Restored: the installation is at v" + p.manifest.version +
                     ", as it was before the upgrade.");
  return kExitUpToDate;
}

// The preview: what would be put back and removed, the room it needs, then, indented,
// what the restore would print.
int PreviewRestore(std::FILE* out, const RestorePlan& p,
                   const std::function<int(std::FILE*)>& rest) {
  if (p.verdict == RestorePlan::Verdict::kReady) {
    std::size_t copies = 0;
    for (bool c : p.copies) copies += c ? 1 : 0;
    WriteLine(out, "The restore from " + p.work.backup_dir + " would put back " +
                       Count(p.work.puts.size(), "file", "files") + " (" + Grouped(copies) +
                       " of them as copies):");
    for (std::size_t i = 0; i < p.work.puts.size(); ++i)
      WriteLine(out, "  " + p.work.puts[i].target + (p.work.puts[i].link ? " (a link)" : "") +
                         (p.copies[i] ? " (copied)" : ""));
    WriteLine(out, "and remove " + Count(p.work.removals.size(), "file", "files") +
                       " the upgrade created:");
    for (const std::string& path : p.work.removals) WriteLine(out, "  " + path);
    if (!p.stale.empty()) {
      WriteLine(out, "Files at staging names, which the restore removes first:");
      for (const StaleFile& f : p.stale)
        WriteLine(out, "  " + f.path + (f.is_link ? ": a link" : ": " + SizeText(static_cast<std::uint64_t>(f.size))) +
                           " left by an earlier run");
    }
    if (!p.space.empty()) {
      WriteLine(out, "Free space for the staged copies:");
      for (const SpaceReport& n : p.space) {
        std::string text = "  the filesystem of " + n.dirs + ": needs " +
                           SizeText(n.bytes) + " and " + Count(n.inodes, "inode", "inodes");
        if (n.error != 0)
          text += "; the free space cannot be asked: " + std::string(std::strerror(n.error));
        else
          text += ", " + SizeText(n.free.bytes) + " free" +
                  (n.free.inodes_limited ? ", " + Count(n.free.inodes, "inode", "inodes") + " free" : "") +
                  (Short(n) ? ": NOT ENOUGH" : "");
        WriteLine(out, text);
      }
    }
    if (!p.reserve.empty()) {
      WriteLine(out, "Room the restore reserves before it stages, and gives back as it needs it:");
      for (const ReserveSite& site : p.reserve)
        WriteLine(out, "  the filesystem of " + site.shown + ": " + SizeText(site.Need()) + " in " +
                           site.Path() + ", a margin of " + SizeText(site.Margin()) + " included" +
                           ReservedInodesText(site));
    }
    WriteLine(out, "");
  }
  int code = PrintIndented(out, "The restore would print:", rest);
  WriteLine(out, "");
  if (code == kExitUpToDate)
    WriteLine(out, p.verdict == RestorePlan::Verdict::kReady ? "The restore can run."
                                                              : "Nothing to restore.");
  else
    WriteLine(out, "The restore would not complete (exit code " + std::to_string(code) +
                       "); see above.");
  return code;
}

}  // namespace

int RunRestore(Env& env, std::FILE* out, const RunOptions& options) {
  WriteLine(out, "");
  WriteLine(out, "Virelo BBS Data File Updater v1.12 A39");
  WriteLine(out, options.check ? "Preview (--check --restore): this run reads the installation "
                                 "and the backup and changes no file."
                               : "Restore: the installation goes back to what the backup in " +
                                     options.restore_dir + " keeps.");
  WriteLine(out, "");

  RunStart start;
  if (!StartRun(env, options.check, out, &start)) return kExitNotUpgraded;
  RunContext run{start.Working(env), options.retry};

  if (PendingJournal pending = CompletePendingJournal(run, start, out, options.check, true);
      pending.exit >= 0)
    return pending.exit;

  ConfigHeader header;
  IoStatus status;
  std::int64_t length = 0;
  if (HeaderResult read = ReadConfigHeader(run.env, &header, &status, &length);
      read != HeaderResult::kRead)
    return Refused(out, {HeaderFailureText(read, status, length)});
  WriteLine(out, "Current data file version.....: v" + std::string(header.DataVersion()));
  WriteLine(out, "");
  std::string data_dir = DataDirectory(header.DataPath());
  if (int code = LockForRestore(start, data_dir, "this installation's data directory",
                                "the data directory", out);
      code >= 0)
    return code;

  RestorePlan plan = PlanRestore(run, header, options.restore_dir, options.force);
  // Every other directory the restore puts files back in or removes them from is locked
  // as the upgrade locks the directories it converts files in.
  std::set<std::string> dirs;
  for (const RestoreItem& item : plan.work.puts) dirs.insert(DirectoryOf(item.target));
  for (const std::string& path : plan.work.removals) dirs.insert(DirectoryOf(path));
  for (const std::string& dir : dirs)
    if (int code = LockForRestore(start, dir, "the directory " + dir, "a directory of the bases", out);
        code >= 0)
      return code;
  // With nothing to restore, a restore killed after its journal may have left its reserve
  // files.
  if (!options.check && plan.verdict == RestorePlan::Verdict::kNothing)
    plan.left_reserves = RemoveLeftReserves(run, header);
  // The preview proves the room on the real filesystems, as the restore will.
  if (options.check && plan.verdict == RestorePlan::Verdict::kReady)
    if (Outcome f = TryReservation(env, plan.reserve)) {
      plan.verdict = RestorePlan::Verdict::kRefused;
      plan.lines = {f->Text()};
    }
  auto rest = [&](std::FILE* to) { return Restore(run.env, plan, options, to); };
  if (options.check) return PreviewRestore(out, plan, rest);
  return rest(out);
}

}  // namespace virelo
