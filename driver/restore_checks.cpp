// The restore's checks, as a list: each takes the plan and adds its problem lines; a row
// that returns false stops the ones after it.
#include "driver/restore_checks.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "base/text.h"
#include "commit/file_names.h"
#include "commit/restore.h"
#include "commit/kept_proof.h"
#include "commit/replaceable.h"
#include "driver/held_entries.h"
#include "driver/holders.h"
#include "driver/plan.h"
#include "driver/report_text.h"
#include "driver/reserve_plan.h"
#include "driver/room.h"
#include "env/open_file.h"
#include "steps/base_lists.h"

namespace virelo {
namespace {

struct RestoreChecking {
  RunContext& run;
  const ConfigHeader& header;
  const RestorePlan& plan;
  CheckReport report;
  void Add(FindingKind kind, std::string line, std::vector<std::string> paths = {}) {
    report.problems.push_back(MakeFinding(kind, std::move(line), std::move(paths)));
  }
  // A refusal of DIR for what it holds, naming `paths`.
  void Refuse(const std::string& why, std::vector<std::string> paths = {}) {
    Add(FindingKind::kRestore, "CANNOT RESTORE FROM " + plan.dir + ": " + why, std::move(paths));
  }
};

// A record that names anything this installation does not hold is not this
// installation's record, whatever its manifest says: that line alone is told.
bool CheckRecordsNameHeldFiles(RestoreChecking& c) {
  HeldNames held = HeldEntries(c.run, c.header);
  for (const StepRecord& record : c.plan.records)
    for (const RecordedFile& f : record.files)
      if (!held.Holds(c.run.env, f.path)) {
        c.Refuse("its record of the step to v" + record.to + " names " + f.path +
                     ", which this installation does not hold",
                 {JoinPath(c.plan.dir, StepRecordName(record.to)), f.path});
        return false;
      }
  return true;
}

// The first step without a record is the one the sysop must account for.
bool CheckRecords(RestoreChecking& c) {
  const std::string& dir = c.plan.dir;
  for (const RecordGap& gap : c.plan.gaps) {
    std::string record = JoinPath(dir, StepRecordName(gap.to));
    if (gap.error == ENOENT)
      c.Refuse("it holds no record of the step to v" + gap.to +
                   ", which was committed without this backup (by a run without --backup " + dir +
                   ", or one that completed that step's journal)",
               {record});
    else if (gap.error == EINVAL)
      c.Refuse("its record of the step to v" + gap.to + " is damaged", {record});
    else if (std::optional<std::string> refused = KindRefusal(c.run.env, record, NameOf::kTool))
      c.Add(FindingKind::kNotAFile, *refused, {record});  // never opened
    else
      c.Add(FindingKind::kUnreadableFile, "UNABLE TO READ " + record + ": " + std::strerror(gap.error),
            {record});
  }
  if (c.plan.sizes_only)
    c.report.warnings.push_back(MakeFinding(FindingKind::kUnchecked,
                                            "The backup in " + dir + " was made by an earlier version of this "
                                            "tool: its files are checked by size only.",
                                            {dir}));
  return true;
}

// Each kept file is the one its record says the backup kept, and every file the upgrade
// replaced is one whose old bytes the backup tells.
bool CheckKeptFiles(RestoreChecking& c) {
  for (const RecordedTarget& t : c.plan.targets) {
    const std::string& path = t.first.path;
    switch (t.first.change) {
      case RecordedFile::Change::kReplaced:
      case RecordedFile::Change::kRemoved: {
        FileInfo info;
        std::string why = KeptFileMismatch(c.run.env, t.kept, t.first, t.form, &info);
        if (!why.empty()) c.Refuse(t.kept + ", the kept " + path + ", " + why, {t.kept, path});
        break;
      }
      case RecordedFile::Change::kReplacedNew:
        c.Refuse("it does not tell what " + path + " was before the upgrade", {path});
        break;
      case RecordedFile::Change::kCreated: break;
    }
  }
  return true;
}

// The version goes back with virelo.dat: without it there is nothing to restore to (but
// at the backup's start version, where only what the upgrade removed goes back). The
// checks after this one count what a restore with no problem so far would make.
bool CheckKeptConfig(RestoreChecking& c) {
  if (!c.report.problems.empty()) return false;
  if (!c.plan.keeps_config && !c.plan.at_start)
    c.Refuse(std::string("it does not keep ") + kConfigFileName, {kConfigFileName});
  return c.report.problems.empty();
}

// The room the restore needs (room.h): what its commit lists before it makes anything (a
// staged copy wherever the kept file lies on another filesystem than its target, a
// link's inode, the marked manifest it stages in DIR, its journal), with the files at
// staging names it removes first counted as free; and every name it makes.
bool CheckSpace(RestoreChecking& c) {
  Env& env = c.run.env;
  std::vector<ListedEntry> entries;
  if (Outcome f = RestoreCommit(env).List(c.plan.work, &entries)) {
    c.Add(FindingKind::kRoom, f->Text());
    return true;
  }
  RoomModel room(env, c.plan.work.backup_dir);
  for (const StaleFile& f : c.report.stale) room.Removed(f.path, static_cast<std::uint64_t>(f.size));
  room.BeginPhase(nullptr);
  for (const ListedEntry& e : entries) room.Make(e);
  room.EndPhase();
  c.report.space = room.Reports();
  // The files at staging names go before the restore reserves its room.
  c.report.reserve = ReserveSites(c.report.space);
  for (ReserveSite& site : c.report.reserve) site.freed_first = 0;
  if (std::optional<std::string> name = room.NameTooLong()) c.Add(FindingKind::kRoom, *name);
  else for (std::string& line : room.Refusals()) c.Add(FindingKind::kRoom, std::move(line));
  return true;
}

// A BBS still running would write into the files the restore puts back or removes, and
// its writes would be lost with them.
bool CheckHolders(RestoreChecking& c) {
  std::vector<std::string> paths;
  for (const RestoreItem& item : c.plan.work.puts) paths.push_back(item.target);
  paths.insert(paths.end(), c.plan.work.removals.begin(), c.plan.work.removals.end());
  std::string unchecked;
  for (Finding& f : HeldFiles(c.run.env, paths, &unchecked, "restore"))
    c.report.problems.push_back(std::move(f));
  if (!unchecked.empty()) c.report.warnings.push_back(MakeFinding(FindingKind::kUnchecked, unchecked));
  return true;
}

struct RestoreCheck {
  const char* name;
  bool (*run)(RestoreChecking&);
};
constexpr RestoreCheck kRestoreChecks[] = {
    {"files the records name", CheckRecordsNameHeldFiles},
    {"a record of every step", CheckRecords},
    {"the kept files", CheckKeptFiles},
    {"the kept virelo.dat", CheckKeptConfig},
    {"room on every filesystem", CheckSpace},
    {"processes that hold the files open", CheckHolders},
};

}  // namespace

CheckReport CheckBeforeRestore(RunContext& run, const ConfigHeader& header,
                               const RestorePlan& plan) {
  RestoreChecking c{run, header, plan, {}};
  c.report.stale = plan.stale;  // the plan found them; the restore removes them first
  for (const RestoreCheck& check : kRestoreChecks)
    if (!check.run(c)) break;
  return c.report;
}

}  // namespace virelo
