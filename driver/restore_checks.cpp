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
  void Add(std::string line) { report.problems.push_back(std::move(line)); }
  std::string Refusal(const std::string& why) const {
    return "CANNOT RESTORE FROM " + plan.dir + ": " + why;
  }
};

// A record that names anything this installation does not hold is not this
// installation's record, whatever its manifest says: that line alone is told.
bool CheckRecordsNameHeldFiles(RestoreChecking& c) {
  HeldNames held = HeldEntries(c.run, c.header);
  for (const StepRecord& record : c.plan.records)
    for (const RecordedFile& f : record.files)
      if (!held.Holds(c.run.env, f.path)) {
        c.Add(c.Refusal("its record of the step to v" + record.to + " names " + f.path +
                        ", which this installation does not hold"));
        return false;
      }
  return true;
}

// The first step without a record is the one the sysop must account for.
bool CheckRecords(RestoreChecking& c) {
  const std::string& dir = c.plan.dir;
  for (const RecordGap& gap : c.plan.gaps) {
    if (gap.error == ENOENT)
      c.Add(c.Refusal("it holds no record of the step to v" + gap.to +
                      ", which was committed without this backup (by a run without --backup " +
                      dir + ", or one that completed that step's journal)"));
    else if (gap.error == EINVAL)
      c.Add(c.Refusal("its record of the step to v" + gap.to + " is damaged"));
    else if (std::optional<std::string> refused =
                 KindRefusal(c.run.env, JoinPath(dir, StepRecordName(gap.to)), NameOf::kTool))
      c.Add(*refused);  // never opened
    else
      c.Add("UNABLE TO READ " + JoinPath(dir, StepRecordName(gap.to)) + ": " +
            std::strerror(gap.error));
  }
  if (c.plan.sizes_only)
    c.report.notes.push_back("The backup in " + dir + " was made by an earlier version of this "
                             "tool: its files are checked by size only.");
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
        if (!why.empty()) c.Add(c.Refusal(t.kept + ", the kept " + path + ", " + why));
        break;
      }
      case RecordedFile::Change::kReplacedNew:
        c.Add(c.Refusal("it does not tell what " + path + " was before the upgrade"));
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
  if (!c.plan.keeps_config && !c.plan.at_start) c.Add(c.Refusal(std::string("it does not keep ") + kConfigFileName));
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
    c.Add(f->Text());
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
  if (std::optional<std::string> name = room.NameTooLong()) c.Add(*name);
  else for (std::string& line : room.Refusals()) c.Add(std::move(line));
  return true;
}

// A BBS still running would write into the files the restore puts back or removes, and
// its writes would be lost with them.
bool CheckHolders(RestoreChecking& c) {
  std::vector<std::string> paths;
  for (const RestoreItem& item : c.plan.work.puts) paths.push_back(item.target);
  paths.insert(paths.end(), c.plan.work.removals.begin(), c.plan.work.removals.end());
  std::string unchecked;
  for (std::string& line : HeldFiles(c.run.env, paths, &unchecked, "restore")) c.Add(std::move(line));
  if (!unchecked.empty()) c.report.notes.push_back(unchecked);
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
