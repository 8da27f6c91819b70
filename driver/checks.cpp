// The checks made before the first step, as a list: each takes what the plan found and
// adds its problem lines; the first stops the others when it finds a directory missing.
#include "driver/checks.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/sizes.h"
#include "base/text.h"
#include "commit/backup_dir.h"
#include "commit/file_names.h"
#include "commit/journal.h"
#include "commit/replaceable.h"
#include "commit/run_log.h"
#include "commit/step_commit.h"
#include "driver/advice.h"
#include "driver/holders.h"
#include "driver/report_text.h"
#include "driver/reserve_plan.h"
#include "driver/room.h"
#include "steps/base_lists.h"
#include "steps/chain.h"
#include "env/open_file.h"
#include "env/record_reader.h"
#include "env/run_context.h"
#include "env/retry.h"

namespace virelo {
namespace {


std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool HoldsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
std::string Shown(const std::string& dir) { return dir.empty() ? "." : dir; }

// A directory that does not exist or cannot be reached is missing; one that names
// something else is a setting to correct.
FindingKind MissingDirectoryKind(const std::string& why) {
  return why == "is not a directory" ? FindingKind::kSettingPath : FindingKind::kMissingDirectory;
}

// A problem, and how it may be told with others that one directory causes.
struct Problem {
  Finding finding;
  std::string verb;  // "READ" or "REPLACE" when a directory causes it, else ""
  std::string dir;   // that directory, as named (with its '/')
  std::string reason;
};

struct Checking {
  RunContext& run;
  const ConfigHeader& header;
  const BaseLists& bases;
  const Plan& plan;
  const std::string& backup_dir;
  std::vector<Problem> problems;
  CheckReport report;
  std::map<std::string, TestedFile> tested;  // the inputs tested for holders as they were opened
  std::set<std::string> looked;               // the staging names looked at, found in report.stale or free
  void Add(Finding f) { problems.push_back(Problem{std::move(f), {}, {}, {}}); }
  void Add(FindingKind kind, std::string text, std::vector<std::string> paths = {},
           std::string advice = {}) {
    Add(MakeFinding(kind, std::move(text), std::move(paths), std::move(advice)));
  }
  std::size_t Count() const { return problems.size(); }
  Env& env() const { return run.env; }
};

// Why `dir` is no existing directory, or nothing when it is one. Many bases share a
// directory, so each is asked about once.
class DirectoryCheck {
 public:
  explicit DirectoryCheck(Env& env) : env_(&env) {}
  std::optional<std::string> Problem(const std::string& dir) {
    if (dir.empty()) return std::nullopt;  // the root, where the run stands
    auto [it, fresh] = seen_.try_emplace(dir);
    if (fresh) {
      FileInfo info;
      int r = env_->Stat(dir, &info);
      if (r == -ENOENT) it->second = "does not exist";
      else if (r == -ENOTDIR || (r >= 0 && !info.is_directory)) it->second = "is not a directory";
      else if (r < 0) it->second = std::string("cannot be reached: ") + std::strerror(-r);
    }
    return it->second;
  }

 private:
  Env* env_;
  std::map<std::string, std::optional<std::string>> seen_;
};

// Every directory the steps read and write in must be there before any step looks for
// files: the data directory at every version, and each base's while the steps on the
// bases' own files are still to run (the base lists are read only then).
bool CheckDirectories(Checking& c) {
  std::string data_path = c.header.DataPath();
  if (HoldsNul(data_path)) {
    c.Add(FindingKind::kSettingPath,
          "The data directory " + Quoted(data_path) +
              " (DataPath in VIRELO.DAT) holds a NUL byte and names no directory.",
          {data_path}, SettingAdvice(PathSetting::kDataPath, false));
    return false;
  }
  DirectoryCheck check(c.env());
  if (std::optional<std::string> why = check.Problem(DataDirectory(data_path))) {
    c.Add(MissingDirectoryKind(*why),
          "The data directory " + Quoted(DataDirectory(data_path)) + " (DataPath in VIRELO.DAT) " +
              *why + ".",
          {DataDirectory(data_path)}, SettingAdvice(PathSetting::kDataPath, *why == "does not exist"));
    return false;  // the base lists lie in it: there is nothing more to check
  }
  // Each base whose directory is missing has its line; the advice follows those of its
  // kind once.
  auto bases = [&](const char* kind, auto& list, PathSetting setting) {
    std::string advice = SettingAdvice(
        setting, true,
        BuildPath({data_path, setting == PathSetting::kMessageBase ? "mbases.dat" : "fbases.dat"}));
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string& stem = list[i].stem;
      if (HoldsNul(stem)) continue;  // names no file, so no directory to ask about
      std::string dir = DirectoryPart(stem);
      if (std::optional<std::string> why = check.Problem(dir))
        c.Add(FindingKind::kMissingDirectory,
              std::string(kind) + " " + Grouped(i + 1) + " (" + Quoted(stem) + "): its directory " +
                  Quoted(dir) + " " + *why + ".",
              {dir}, advice);
    }
  };
  bases("Message base", c.bases.msg.bases, PathSetting::kMessageBase);
  bases("File base", c.bases.file.bases, PathSetting::kFileBase);
  return c.problems.empty();
}

// Whether each input that is there can be opened for reading. A denied open may be
// another program holding the file for a moment: the denied ones are tried again
// together, one pause per round for the whole set, as many rounds as a retrying open
// makes attempts. Each file opened is tested for holders on that descriptor (the check
// of holders asks only about the rest, in `tested`), as is one whose open waits for
// another process's lease.
std::map<std::string, int> OpenErrors(Env* env, const RetryPolicy& retry, const Plan& plan,
                                      std::map<std::string, TestedFile>* tested) {
  std::map<std::string, int> errors;
  auto attempt = [&](const std::string& path) {
    FileInfo seen;
    int fd = OpenToRead(*env, path, NameOf::kInstallation, &seen);
    tested->erase(path);
    if (fd == -EWOULDBLOCK) (*tested)[path] = TestedFile{{seen.device, seen.inode}, LeaseTest::kHeld};
    if (fd < 0) return -fd;
    (*tested)[path] = TestedFile{{seen.device, seen.inode}, TestOpenFile(*env, fd)};
    env->Close(fd);
    return 0;
  };
  std::vector<std::string> denied;
  for (const PlannedStep& s : plan.steps)
    for (const PlannedInput& in : s.inputs) {
      if (in.probe.error != 0 || errors.count(in.path()) > 0) continue;
      int e = attempt(in.path());
      errors[in.path()] = e;
      if (IoCodeForErrno(e) == kIoAccessDenied) denied.push_back(in.path());
    }
  for (std::uint16_t round = 1; round < retry.attempts && !denied.empty(); ++round) {
    env->SleepMs(retry.delay_ms);
    std::vector<std::string> still;
    for (const std::string& path : denied) {
      int e = attempt(path);
      errors[path] = e;
      if (IoCodeForErrno(e) == kIoAccessDenied) still.push_back(path);
    }
    denied.swap(still);
  }
  if (!denied.empty()) env->SleepMs(retry.delay_ms);  // the pause after the last attempt
  return errors;
}

// What each staging name held when it was looked at (nothing: no file, or no answer).
using StagingLooks = std::map<std::string, std::optional<FileInfo>>;

// What an earlier run left at the staging name of `t`: a file or a link, to be removed,
// or a directory, which stops the run. Steps that replace one file stage it under one
// name: it is looked at once.
void CheckStagingName(Checking& c, const PlannedTarget& t, StagingLooks* looks) {
  if (t.staged.empty()) return;
  auto [look, fresh] = looks->try_emplace(t.staged);
  if (fresh) {
    c.looked.insert(t.staged);
    FileInfo info;
    if (c.env().Lstat(t.staged, &info) == 0) look->second = info;
    if (look->second && !info.is_directory)
      c.report.stale.push_back(StaleFile{t.staged, info.is_regular ? info.size : 0, info.is_link, info.kind});
  }
  if (look->second && look->second->is_directory && !t.may_be_skipped)
    c.Add(FindingKind::kNotReplaceable, Failure{"UNABLE TO CREATE " + t.staged, EISDIR, {}}.Text(), {t.staged});
}

// What each step would meet in its files, in chain order, each step's in the order its
// conversions run: a missing input it cannot do without (the step's own progress line),
// an input too short, an input that cannot be read, a target that cannot be replaced,
// and a directory at a staging name. A file or a link at a staging name is left by an
// earlier run: it is removed before the first step.
bool CheckStepFiles(Checking& c) {
  std::map<std::string, int> open_errors = OpenErrors(&c.env(), c.run.retry, c.plan, &c.tested);
  StagingLooks staged_looks;
  std::map<std::string, int> unopenable;  // directory -> why it cannot be opened, or 0
  DirectoryAnswers replaceable;           // each directory asked once, now
  for (const PlannedStep& step : c.plan.steps) {
    for (std::size_t conv = 0; conv <= step.row->conversions.size(); ++conv) {
      bool stopped = false;  // a conversion stops at its first missing input
      for (const PlannedInput& in : step.inputs) {
        if (in.conversion != conv) continue;
        int error = in.probe.error;
        bool lookup = error != 0 && error != EISDIR;  // the file's directory denied it
        if (error == 0) error = open_errors[in.path()];
        if (error == ENOENT) {
          if (!in.declared.missing_text.empty() && !stopped)
            c.Add(FindingKind::kMissingFile, Failure{in.declared.missing_text, ENOENT, {}}.Text(),
                  {in.path()}, MissingFileAdvice(in.path()));
          stopped = stopped || !in.declared.missing_text.empty();
        } else if (in.probe.error == ENXIO) {
          c.Add(FindingKind::kNotAFile,
                KindRefusalLine(in.path(), in.probe.kind, NameOf::kInstallation, in.probe.through_link),
                {in.path()});
        } else if (error != 0) {
          Problem p{MakeFinding(FindingKind::kUnreadableFile,
                                "UNABLE TO READ " + in.path() + ": " + std::strerror(error), {in.path()}),
                    {}, {}, {}};
          if (lookup) p = Problem{p.finding, "READ", DirectoryPart(in.path()), std::strerror(error)};
          c.problems.push_back(std::move(p));
        } else if (in.probe.size < in.declared.min_size && in.declared.too_short != nullptr) {
          c.Add(FindingKind::kConfiguration, in.declared.too_short(in.probe.size), {in.path()},
                DamagedConfigurationAdvice());
        }
      }
      for (const PlannedTarget& t : step.targets) {
        if (t.conversion != conv) continue;
        // A target its step may pass over (a new scan file) stops nothing: only what an
        // earlier run left at its staging name is cleared.
        std::string reason;
        Outcome blocked =
            t.may_be_skipped ? Outcome{} : CheckReplaceable(c.env(), t.path, &reason, &replaceable);
        // The run log lies beside virelo.dat: what its directory denies is told of that.
        if (t.path == kRunLogName && blocked && !reason.empty()) continue;
        if (!blocked && !t.may_be_skipped) {
          // The commit opens the directory to flush its new entries.
          std::string dir = DirectoryOf(t.path);
          auto [it, fresh] = unopenable.try_emplace(dir, 0);
          if (fresh) {
            int fd = c.env().Open(Shown(dir), O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
            if (fd < 0) it->second = -fd;
            else c.env().Close(fd);
          }
          if (it->second != 0) {
            reason = std::strerror(it->second);
            blocked = Failure{"UNABLE TO REPLACE " + t.path, 0, reason + " (its directory " + DirectoryText(dir) + ")"};
          }
        }
        if (blocked) {
          Problem p{MakeFinding(FindingKind::kNotReplaceable, blocked->Text(), {t.path}), {}, {}, {}};
          if (!reason.empty()) p = Problem{p.finding, "REPLACE", DirectoryPart(t.path), reason};
          c.problems.push_back(std::move(p));
          continue;
        }
        CheckStagingName(c, t, &staged_looks);
      }
    }
  }
  return true;
}

bool CheckStaleFiles(Checking& c) {
  std::vector<StaleFile> more = FindStaleFiles(c.run, c.header, c.bases, c.plan, c.report.stale, c.looked);
  c.report.stale.insert(c.report.stale.end(), more.begin(), more.end());
  // An earlier run leaves files and links at staging names; a FIFO, socket or device
  // there is none of its, and the backup would have to open it to keep it.
  for (const StaleFile& f : c.report.stale)
    if (f.kind != FileKind::kRegular && f.kind != FileKind::kLink)
      c.Add(FindingKind::kNotAFile, KindRefusalLine(f.path, f.kind, NameOf::kTool), {f.path});
  // The reserve files of a killed run with a backup: in the backup directory or above it.
  if (!c.backup_dir.empty()) {
    std::string dir = BackupDirPath(c.backup_dir);
    for (const LeftReserve& r : FindLeftReserves(c.env(), {dir, DirectoryOf(dir)}))
      c.report.stale.push_back(StaleFile{r.path, r.size, false, FileKind::kRegular, true});
  }
  return true;
}

// A directory this run converts files in may hold the stamp of another installation
// that converted them already: converting them again would damage them. The run looks
// in every directory that its steps stamp, and nowhere else.
bool CheckStamps(Checking& c) {
  int own = ChainPosition(c.header.DataVersion());
  std::set<std::string> seen;  // the stamps, as directory entries
  for (const PlannedStep& step : c.plan.steps)
    for (const std::string& dir : StampDirectories(step)) {
      std::string stamp = dir + kStampName;
      if (!seen.insert(EntryKey(c.env(), stamp)).second) continue;
      std::vector<std::uint8_t> bytes;
      bool open_failed = false;
      FileInfo info;
      if (c.env().Lstat(stamp, &info) != 0) continue;
      // A link there is replaced by the stamp, never followed; a FIFO, socket or device
      // is never opened.
      if (!info.is_regular && !info.is_directory && !info.is_link)
        c.Add(FindingKind::kNotAFile, KindRefusalLine(stamp, info.kind, NameOf::kTool), {stamp});
      if (!info.is_regular) continue;
      if (!ReadWholeFile(c.env(), stamp, &bytes, &open_failed, nullptr, NameOf::kTool).ok()) {
        c.Add(FindingKind::kUnreadableFile, "UNABLE TO READ " + stamp + ": it cannot be read", {stamp});
        continue;
      }
      std::optional<Stamp> found = ParseStamp(std::string_view(
          reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!found) {
        c.Add(FindingKind::kForeignStamp,
              DirectoryText(dir) + " holds " + kStampName +
                  ", which this tool did not write; remove it if no other installation shares "
                  "this directory, and run the upgrade again.",
              {stamp});
        continue;
      }
      if (ChainPosition(found->version) <= own) continue;  // at this version or behind it
      c.Add(FindingKind::kForeignStamp,
            DirectoryText(dir) + " holds " + kStampName + ": its files were upgraded to v" +
                found->version + " by the installation in " + found->root + "; this one is at v" +
                std::string(c.header.DataVersion()) +
                ". If these files were restored from a backup made before that upgrade, remove "
                "the stamp and run the upgrade again.",
            {stamp});
    }
  return true;
}

// The run log is read whole and replaced by each step's commit: a regular file there is
// the log, anything else stands in its way as it would at any of the tool's names (a
// directory there is the step files' check's to tell).
bool CheckRunLog(Checking& c) {
  if (c.plan.steps.empty()) return true;
  FileInfo info;
  if (c.env().Lstat(kRunLogName, &info) == 0 && info.is_directory) return true;
  std::string text;
  if (Outcome f = ReadRunLog(c.env(), &text)) c.Add(FindingKind::kRunLog, f->Text(), {kRunLogName});
  return true;
}

// What the run has done to a directory entry so far: whether a file is there, and the
// bytes it takes.
struct EntryState {
  bool exists;
  std::int64_t size;
};

// The files whose old bytes a hard link in the backup keeps: a rename over one, or its
// removal, frees nothing.
std::set<std::string> KeptByHardLinks(const std::vector<ListedEntry>& entries) {
  std::set<std::string> kept;
  for (const ListedEntry& e : entries)
    if (e.kept && e.kind == ListedEntry::Kind::kHardLink) kept.insert(e.link_to);
  return kept;
}

// Counts `entries` in the phase, and what the backup keeps among them in `report`.
void MakeAll(RoomModel& room, const std::vector<ListedEntry>& entries, BackupReport* report) {
  for (const ListedEntry& e : entries) {
    room.Make(e);
    if (!e.kept) continue;
    ++report->kept;
    report->kept_bytes += e.bytes;
    if (e.kind == ListedEntry::Kind::kFile) {
      ++report->copies;
      report->copy_bytes += e.bytes;
    }
  }
}

// What the backup cannot keep of the file at `path`: a kept name that holds neither a
// file nor a link (told with its kind), or a name that cannot be read.
Finding KeepRefusal(const Failure& f, const std::string& path) {
  return MakeFinding(f.error == 0 ? FindingKind::kNotAFile : FindingKind::kUnreadableFile, f.Text(),
                     path.empty() ? std::vector<std::string>{} : std::vector<std::string>{path});
}

// The backup of --backup DIR, as it lists what it will make (commit/backup.h) on a
// BackupDir of its own, with the run's one answer to link or copy (room.h).
struct BackupList {
  std::unique_ptr<BackupDir> dir;  // null without one
  // What the first step makes before its own files: DIR itself, its manifest, and the
  // files at staging names kept before they are removed, with their record.
  std::vector<ListedEntry> first;
};

// The backup's start, as the upgrade makes it before the first step, and the files at
// staging names that the run removes first: their room free, but for one a hard link in
// the backup keeps.
BackupList ListBackupStart(Checking& c, RoomModel& room) {
  BackupList b;
  Env& env = c.env();
  if (!c.backup_dir.empty() && !c.plan.steps.empty()) {
    b.dir = std::make_unique<BackupDir>(env, c.backup_dir);
    b.dir->set_link_rule([&env](const std::string& file, const std::string& dir) {
      return HardLinkPossible(env, file, dir);
    });
    // A DIR that cannot be opened lists nothing of its start: the backup's check says why.
    static_cast<void>(b.dir->ListOpen(c.header.DataVersion(), &b.first));
    // A killed run's reserve file is never kept: its room is free before the run reserves.
    std::vector<std::string> removed;
    for (const StaleFile& f : c.report.stale)
      if (!f.reserve) removed.push_back(f.path);
    if (Outcome f = b.dir->ListKeepRemoved(removed, c.plan.steps.front().row->to, &b.first))
      c.Add(KeepRefusal(*f, {}));
  }
  std::set<std::string> linked = KeptByHardLinks(b.first);
  for (const StaleFile& f : c.report.stale)
    if (linked.count(f.path) == 0) room.Removed(f.path, static_cast<std::uint64_t>(f.size), f.reserve);
  return b;
}

// One step: what its commit lists (what it stages, what its backup keeps and records,
// its journal), and what its renames give back: each file it replaced, but for one
// whose old file a hard link in the backup keeps.
void CountStep(Checking& c, RoomModel& room, BackupDir* backup, const PlannedStep& step,
               std::map<std::string, EntryState>* states) {
  std::vector<StepCommit::Staging> staged;
  for (const PlannedTarget& t : step.targets) {
    staged.push_back({t.path, t.staged_bytes});
    states->try_emplace(t.entry, EntryState{t.exists, t.is_link ? t.link_size : t.old_size});
  }
  StepCommit commit(c.env());
  commit.set_backup(backup, step.row->to);
  std::vector<std::pair<std::string, Failure>> refused;
  std::vector<ListedEntry> entries = commit.List(staged, &refused);
  for (const auto& [target, f] : refused)
    c.Add(KeepRefusal(f, f.error == 0 ? JoinPath(c.backup_dir, BackupNameFor(target)) : target));
  MakeAll(room, entries, &c.report.backup);
  std::set<std::string> linked = KeptByHardLinks(entries);
  for (const PlannedTarget& t : step.targets) {
    EntryState& s = states->at(t.entry);
    if (s.exists && linked.count(t.path) == 0) room.Replace(t.path, static_cast<std::uint64_t>(s.size));
    s = EntryState{true, static_cast<std::int64_t>(t.staged_bytes)};
  }
}

// Room on every filesystem at every step, and every name the run makes (room.h): what
// each step's commit lists, on top of what earlier steps leave beyond what they
// replaced (files they created, growth of those they replaced), and with --backup DIR
// what the backup lists before the first step (DIR, its manifest, the files at staging
// names it keeps), with the old file that each hard link in it keeps.
bool CheckSpace(Checking& c) {
  RoomModel room(c.env(), c.backup_dir);
  BackupList backup = ListBackupStart(c, room);
  std::map<std::string, EntryState> states;
  for (const PlannedStep& step : c.plan.steps) {
    room.BeginPhase(step.row->to);
    if (&step == &c.plan.steps.front()) MakeAll(room, backup.first, &c.report.backup);
    CountStep(c, room, backup.dir.get(), step, &states);
    room.EndPhase();
  }
  c.report.space = room.Reports();
  c.report.reserve = ReserveSites(c.report.space);
  if (std::optional<std::string> name = room.NameTooLong()) {
    c.Add(FindingKind::kRoom, *name);
    return true;
  }
  for (std::string& line : room.Refusals()) c.Add(FindingKind::kRoom, std::move(line));
  return true;
}

// A base list that could not be read whole hides the bases it names (or those after the
// failure) from every check of their files: their directories, their files and the
// names the run stages them under. The sysop is told so, to expect more once the list
// can be read.
bool CheckBaseLists(Checking& c) {
  if (!c.bases.read) return true;
  auto told = [&](const auto& list, const char* whose) {
    bool unread = (!list.opened.ok() && list.opened.code != kIoFileNotFound) || !list.read.ok();
    if (!unread) return;
    c.report.warnings.push_back(MakeFinding(
        FindingKind::kUnchecked,
        UncheckedBasesText(whose, list.path, list.opened.ok() && !list.bases.empty()), {list.path}));
  };
  told(c.bases.msg, "message bases");
  told(c.bases.file, "file bases");
  return true;
}

// A BBS still running would write into the files the run replaces, and its writes would
// be lost with the old files.
bool CheckHolders(Checking& c) {
  std::string unchecked;
  for (Finding& f : HeldFiles(c.env(), PlannedFiles(c.plan), &unchecked, "upgrade", c.tested)) c.Add(std::move(f));
  if (!unchecked.empty()) c.report.warnings.push_back(MakeFinding(FindingKind::kUnchecked, unchecked));
  return true;
}

bool CheckBackup(Checking& c) {
  if (c.backup_dir.empty()) return true;
  if (Outcome f = CheckBackupDir(c.env(), c.backup_dir, ConvertedStems(c.header, c.bases)))
    c.Add(FindingKind::kBackupDirectory, f->Text(), {c.backup_dir});
  return true;
}

// The problems, with those one directory causes for many files told once (its files
// among the paths), each directory that denies the run's user advised of whose it is and
// as whom to run.
std::vector<Finding> Coalesce(Env& env, const std::vector<Problem>& problems) {
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, std::vector<std::string>> files;
  for (const Problem& p : problems)
    if (!p.verb.empty()) files[{p.verb, p.dir, p.reason}].push_back(p.finding.paths.front());
  std::vector<Finding> findings;
  std::set<std::string> seen;
  std::map<std::string, Finding> owners;  // a directory's owner advice, by directory
  for (const Problem& p : problems) {
    Finding f = p.finding;
    if (!p.verb.empty()) {
      const std::vector<std::string>& all = files[{p.verb, p.dir, p.reason}];
      if (all.size() > 1) {
        f.line = UnreachedFilesText(p.verb, all.size(), DirectoryText(p.dir), p.reason);
        f.paths = all;
        f.count = all.size();
      }
      if (p.reason == std::strerror(EACCES)) {
        auto [it, fresh] = owners.try_emplace(p.dir);
        if (fresh) AdviseOwner(env, Shown(p.dir), "upgrade", &it->second);
        f.advice = it->second.advice;
        f.owner = it->second.owner;
        f.mode = it->second.mode;
      }
    }
    if (seen.insert(f.line).second) findings.push_back(std::move(f));
  }
  return findings;
}

// Every check made before anything changes, in the order their problems are told. A
// check that returns false stops the ones after it: missing directories would have
// every file in them named.
struct Check {
  const char* name;
  bool (*run)(Checking&);
};
constexpr Check kChecks[] = {
    {"directories", CheckDirectories},
    {"each step's files, in chain order", CheckStepFiles},
    {"the base lists", CheckBaseLists},
    {"files left at staging names", CheckStaleFiles},
    {"stamps of other installations", CheckStamps},
    {"the run log", CheckRunLog},
    {"room on every filesystem at every step", CheckSpace},
    {"the backup directory", CheckBackup},
    {"processes that hold the files open", CheckHolders},
};

}  // namespace

std::vector<Finding> SharedDirectoryWarnings(const std::vector<SharedDirectory>& shared) {
  std::vector<Finding> warnings;
  for (const SharedDirectory& d : shared)
    warnings.push_back(MakeFinding(FindingKind::kSharedDirectory,
                                   DirectoryText(d.path) + ": shared beyond this installation's root; the run "
                                            "converts the files there wherever else they are used",
                                   {d.path}));
  return warnings;
}

std::vector<std::string> ConvertedStems(const ConfigHeader& header, const BaseLists& bases) {
  std::vector<std::string> stems = {BuildPath({header.DataPath(), "x"})};
  for (const MsgBase& b : bases.msg.bases) stems.push_back(b.stem);
  for (const FileBase& b : bases.file.bases) stems.push_back(b.stem);
  return stems;
}

CheckReport CheckBeforeAnyChange(RunContext& run, const ConfigHeader& header,
                                 const BaseLists& bases, const Plan& plan,
                                 const std::string& backup_dir, std::FILE* verbose) {
  Checking c{run, header, bases, plan, backup_dir, {}, {}, {}, {}};
  c.report.warnings = SharedDirectoryWarnings(plan.shared);
  for (const Check& check : kChecks) {
    std::size_t before = c.Count();
    bool go_on = check.run(c);
    // --verbose tells which check found what: the lines themselves say only why.
    if (verbose != nullptr && c.Count() > before)
      std::fprintf(verbose, "The check of %s found %s.\n", check.name,
                   virelo::Count(c.Count() - before, "problem", "problems").c_str());
    if (!go_on) break;
  }
  c.report.problems = Coalesce(c.env(), c.problems);
  return c.report;
}

std::vector<StaleFile> FindStaleFiles(RunContext& run, const ConfigHeader& header,
                                      const BaseLists& bases, const Plan& planned,
                                      const std::vector<StaleFile>& known,
                                      const std::set<std::string>& looked) {
  std::vector<StaleFile> stale;
  std::string_view version = header.DataVersion();
  if (ChainPosition(version) < 0) return stale;  // nothing is known of its files
  BaseLists read_now;
  const BaseLists* lists = &bases;
  if (!bases.read) {
    // The lengths this read cuts are not the run's: its conversions never read them.
    RunContext scratch{run.env, run.retry};
    read_now = ReadBaseLists(scratch, header.DataPath(),
                             version == LatestVersion ? ListLayout::kNew : ListLayout::kOld);
    lists = &read_now;
  }
  // The rows before the first one `planned` holds: the steps that ran already; and
  // those after its last, which a run that stops short of the latest version leaves.
  std::span<const ChainStep> chain = Chain();
  std::size_t first = planned.steps.empty()
                          ? chain.size()
                          : static_cast<std::size_t>(planned.steps.front().row - chain.data());
  std::size_t end = planned.steps.empty()
                        ? chain.size()
                        : static_cast<std::size_t>(planned.steps.back().row - chain.data()) + 1;
  // Only the plans' steps are looked at here, and a plan of no rows has none.
  auto plan_of = [&](std::span<const ChainStep> rows) {
    return rows.empty() ? Plan{} : MakePlan(run.env, header, *lists, rows);
  };
  Plan earlier = plan_of(chain.first(first));
  Plan later = plan_of(chain.subspan(end));
  std::set<std::string> seen = looked;
  for (const StaleFile& f : known) seen.insert(f.path);
  auto found = [&](const std::string& path) {
    FileInfo info;
    if (path.empty() || !seen.insert(path).second || run.env.Lstat(path, &info) != 0 ||
        info.is_directory)
      return;
    stale.push_back(StaleFile{path, info.is_regular ? info.size : 0, info.is_link, info.kind});
  };
  const Plan* plans[] = {&earlier, &planned, &later};
  // A killed run's reserve files lie in the root or a directory the chain converts files in.
  std::set<std::string> dirs = {"", DataDirectory(header.DataPath())};
  for (const Plan* plan : plans)
    for (const PlannedStep& step : plan->steps)
      for (const PlannedTarget& t : step.targets) {
        found(t.staged);
        // Where a restore stages a file the backup kept from that staging name.
        if (!t.staged.empty()) found(RemovedStagingNameFor(t.staged));
        dirs.insert(DirectoryOf(t.staged));
      }
  for (const LeftReserve& r : FindLeftReserves(run.env, {dirs.begin(), dirs.end()}))
    if (seen.insert(r.path).second) stale.push_back(StaleFile{r.path, r.size, false, FileKind::kRegular, true});
  return stale;
}

Outcome RemoveLeftReserves(RunContext& run, const ConfigHeader& header) {
  std::vector<StaleFile> reserves;
  for (const StaleFile& f : FindStaleFiles(run, header, BaseLists{}, Plan{}, {}))
    if (f.reserve) reserves.push_back(f);
  return RemoveStaleFiles(run.env, reserves);
}

Outcome RemoveStaleFiles(Env& env, const std::vector<StaleFile>& stale) {
  for (const StaleFile& f : stale)
    if (int r = RemoveStaleEntry(env, f.path); r < 0)
      return Failure{"UNABLE TO REMOVE " + f.path, -r, {}};
  return std::nullopt;
}

std::string UncheckedBasesText(const std::string& whose, const std::string& list, bool some_read) {
  return std::string(some_read ? "The files of the " + whose + " after the last one read"
                               : "The files of the " + whose) +
         " are checked once " + list + " can be read.";
}

std::string UnreachedFilesText(const std::string& verb, std::size_t files, const std::string& dir,
                               const std::string& reason) {
  return "UNABLE TO " + verb + " " + Count(files, "file", "files") + " in " + dir + ": " + reason;
}

}  // namespace virelo
