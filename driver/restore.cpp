// The restore as phases: the lock, a pending journal, the header, what DIR holds, the
// plan of what to put back and remove, the checks, then the restore itself or its
// preview.
#include "driver/restore.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/sizes.h"
#include "base/text.h"
#include "commit/restore.h"
#include "commit/reserve.h"
#include "driver/checks.h"
#include "driver/config_header.h"
#include "driver/advice.h"
#include "driver/outcome_lines.h"
#include "driver/preview.h"
#include "driver/report_text.h"
#include "driver/restore_checks.h"
#include "driver/reserve_plan.h"
#include "driver/restore_plan.h"
#include "driver/run_lock.h"
#include "driver/run_record.h"
#include "env/interrupt.h"
#include "env/run_context.h"

namespace virelo {
namespace {

constexpr const char* kNothingRestored = "Nothing was restored; the installation is as it was.";

int Refused(std::FILE* out, Report& report, const std::vector<Finding>& problems) {
  report.problems.insert(report.problems.end(), problems.begin(), problems.end());
  return PrintRefusal(out, problems, kNothingRestored);
}
int Refused(std::FILE* out, Report& report, FindingKind kind, const Failure& f) {
  return Refused(out, report, {MakeFinding(kind, f.Text())});
}

// Phase: the lock on a directory the restore writes in ("" is the root, locked first).
// -1 when it is held, else the exit code, the lines that say why written.
int LockForRestore(RunStart& start, const std::string& dir, const std::string& whose,
                   const char* what, Report& report, std::FILE* out) {
  if (dir.empty()) return -1;
  int error = 0;
  RunLock::Result r = start.lock.AcquireDataDirectory(*start.disk, dir, &error);
  if (r == RunLock::Result::kFailed) {
    Finding f = MakeFinding(FindingKind::kNotReplaceable, "Unable to lock " + DirectoryText(dir) + ": " + std::strerror(error),
                            {dir});
    if (error == EACCES) AdviseOwner(*start.disk, dir, "restore", &f);
    return Refused(out, report, {f});
  }
  return Locked(r, error, whose, what, out, &report) ? -1 : kExitNotUpgraded;
}

// Phase: a restore over files the BBS wrote since the upgrade goes on only with --force,
// which names them. -1 when it goes on, else the exit code.
int ConfirmChanged(const RestorePlan& p, const RunOptions& options, Report& report, std::FILE* out) {
  if (p.changed.empty()) return -1;
  if (!options.force) {
    std::vector<Finding> problems;
    for (const std::string& path : p.changed)
      problems.push_back(MakeFinding(FindingKind::kRestore, path + " was changed since the upgrade wrote it",
                                     {path},
                                     "The BBS has run since the upgrade: the restore would lose what it "
                                     "wrote. Run it with --force to put the old files back all the same."));
    return Refused(out, report, problems);
  }
  WriteLine(out, "--force: putting back the old files over what was written since the upgrade:");
  for (const std::string& path : p.changed) WriteLine(out, "  " + path);
  return -1;
}

// The run log as the restore leaves it: what it held, and the restore's record, which
// names the files put back and removed. A failure when the log cannot be read, or
// something else than a regular file stands at its name.
Outcome RecordRestore(Env& env, const RestorePlan& p, const RunOptions& options,
                      std::string_view present, std::string* log) {
  RunRecord record(env, options, "restore", std::string(present));
  if (Outcome f = record.Open()) return f;
  record.SetBackup(p.work.backup_dir);
  for (const StaleFile& f : p.stale) record.NoteRemovedStale(f.path, f.size);
  std::vector<RunRecord::StagedEntry> files;
  for (const RestoreItem& item : p.work.puts) {
    FileInfo info;
    RunRecord::StagedEntry e{item.target, true, 0, 0, RunRecord::StagedEntry::Restored::kPutBack, false};
    if (env.Lstat(item.kept, &info) == 0) e.size = info.size;
    files.push_back(std::move(e));
  }
  for (const std::string& path : p.work.removals)
    files.push_back(RunRecord::StagedEntry{path, false, 0, 0, RunRecord::StagedEntry::Restored::kRemoved, false});
  record.BeginStep("restore from " + p.work.backup_dir + ", v" + std::string(present) + " to v" + p.manifest.version,
                   std::move(files), {});
  record.EndStep("committed");
  record.SetAfter(p.manifest.version);
  record.End("restored (exit code 0)");
  *log = record.LogText();
  return std::nullopt;
}

// The lines of a restore whose commit failed (`f`), and its exit code. `released`: the
// reserve file that could not be removed.
int RestoreStopped(const RestoreCommit& commit, const Failure& f, const std::string& label,
                   const Reservation& reserve, const Outcome& released, StepReport& step, std::FILE* out) {
  WriteLine(out, label + f.Text());
  if (commit.journaled() && (f.error == ENOSPC || f.error == EDQUOT))
    for (const std::string& line : reserve.RerunNeeds(0)) WriteLine(out, line);
  if (released) WriteLine(out, released->Text());
  WriteLine(out, "");
  WriteLine(out, commit.journaled()
                     ? "The restore stopped while it put the files back; run it again to "
                       "complete it."
                     : "The restore stopped; nothing was changed.");
  step.outcome = commit.journaled() ? "pending" : "failed";
  step.failure = label + f.Text();
  return kExitNotUpgraded;
}

// Phase: the files at staging names removed, then the restore's commit, and its lines.
int CommitRestore(Env& env, const RestorePlan& p, const CheckReport& checks, Report& report,
                  std::FILE* out) {
  const std::vector<StaleFile>& stale = checks.stale;
  std::string label = "Putting back " + Count(p.work.puts.size(), "file", "files") + " from " +
                      p.work.backup_dir + ", removing " + Grouped(p.work.removals.size()) +
                      " the upgrade created : ";
  if (Outcome f = RemoveStaleFiles(env, stale)) return Refused(out, report, FindingKind::kNotReplaceable, *f);
  std::vector<std::string> removed;
  for (const StaleFile& s : stale) removed.push_back(s.path);
  report.removed = removed;
  for (const std::string& line : RemovedFilesLines(removed, false)) WriteLine(out, line);
  // The room is proved and held before the staging, and its margin given back right
  // before the renames, as a step's.
  Reservation reserve(env, checks.reserve);
  if (Outcome f = reserve.Hold(0)) return Refused(out, report, FindingKind::kRoom, *f);
  if (Outcome f = reserve.BeforeStaging(0)) return Refused(out, report, FindingKind::kRoom, *f);
  RestoreCommit commit(env);
  commit.set_reservation(&reserve);
  Outcome f = commit.Stage(p.work);
  if (!f) f = commit.Commit();
  Outcome released = reserve.after_commit();
  if (Outcome r = reserve.Release(); r && !released) released = r;
  StepReport& step = report.steps.front();
  report.verdict = "stopped";
  if (f) {
    if (!commit.journaled() && Interrupted()) {
      commit.Abandon();
      WriteLine(out, label + "INTERRUPTED");
      WriteLine(out, "");
      WriteLine(out, "The restore was interrupted; nothing was changed.");
      step.outcome = report.verdict = "interrupted";
      return kExitSignalBase + InterruptSignal();
    }
    return RestoreStopped(commit, *f, label, reserve, released, step, out);
  }
  WriteLine(out, label + "DONE");
  step.outcome = "committed";
  report.version_after = p.manifest.version;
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
  report.verdict = "completed";
  return kExitUpToDate;
}

// Phase: what the restore does once it is checked: refuse, or put the files back.
// `log_failure`: the run log could not take the restore's record.
int Restore(Env& env, const RestorePlan& p, const CheckReport& checks, const RunOptions& options,
            const Outcome& log_failure, Report& report, std::FILE* out) {
  PrintFindings(out, FindingsOf(checks.warnings, FindingKind::kUnchecked));
  if (!checks.problems.empty()) return Refused(out, report, checks.problems);
  if (log_failure) return Refused(out, report, FindingKind::kRunLog, *log_failure);
  if (int code = ConfirmChanged(p, options, report, out); code >= 0) return code;
  return CommitRestore(env, p, checks, report, out);
}

// The restore's only line, when what DIR holds answers it; with nothing to restore, a
// failure to remove the reserve files a restore killed after its journal left
// (`left_reserves`) follows it.
int Answer(const RestoreAnswer& answer, const Outcome& left_reserves, Report& report, std::FILE* out) {
  if (answer.kind == RestoreAnswer::Kind::kRefused) return Refused(out, report, {answer.refusal});
  WriteLine(out, answer.line);
  if (left_reserves) {
    WriteLine(out, left_reserves->Text());
    return kExitNotUpgraded;
  }
  return kExitUpToDate;
}

// The restore answered by what DIR holds or by its plan, or its preview of that.
int Answered(RunContext& run, const ConfigHeader& header, const RestoreAnswer& answer,
             const RunOptions& options, Report& report, std::FILE* out) {
  Outcome left_reserves;
  if (!options.check && answer.kind != RestoreAnswer::Kind::kRefused)
    left_reserves = RemoveLeftReserves(run, header);
  auto rest = [&](std::FILE* to) { return Answer(answer, left_reserves, report, to); };
  return options.check ? PreviewRestore(out, nullptr, {}, rest) : rest(out);
}

// Phase: the plan of what goes back where: the locks on the directories it writes in,
// the restore's record, the checks, then the restore or its preview.
int RestorePlanned(Env& env, RunStart& start, RunContext& run, const ConfigHeader& header,
                   const RestoreSource& source, const RunOptions& options, Report& report, std::FILE* out) {
  RestorePlan plan = PlanRestore(run, header, options.restore_dir, source);
  if (RestoreAnswer answer = AnswerFromPlan(plan); answer.kind != RestoreAnswer::Kind::kGoOn)
    return Answered(run, header, answer, options, report, out);
  // Every other directory the restore puts files back in or removes them from is locked
  // as the upgrade locks the directories it converts files in.
  for (const std::string& d : RestoreDirectories(plan))
    if (int code = LockForRestore(start, d, "the directory " + DirectoryText(d), "a directory of the bases", report, out);
        code >= 0)
      return code;
  // The restore's record goes into the run log with the files, through its journal: the
  // room it counts holds the log's copy.
  Outcome log_failure = RecordRestore(run.env, plan, options, header.DataVersion(), &plan.work.log);
  CheckReport checks = CheckBeforeRestore(run, header, plan);
  // The preview proves the room on the real filesystems, as the restore will.
  if (options.check && checks.problems.empty())
    if (Outcome f = TryReservation(env, checks.reserve))
      checks.problems.push_back(MakeFinding(FindingKind::kRoom, f->Text()));
  StepReport step{plan.present, plan.manifest.version, "not run", {}, {}, plan.work.removals, {}};
  for (const RestoreItem& item : plan.work.puts) step.written.push_back(item.target);
  report.steps = {step};
  report.room = checks.space;
  report.reserve = checks.reserve;
  report.warnings = checks.warnings;
  auto rest = [&](std::FILE* to) { return Restore(run.env, plan, checks, options, log_failure, report, to); };
  return options.check ? PreviewRestore(out, &plan, checks, rest) : rest(out);
}

// The restore, its report filled as it goes.
int RestoreInto(Env& env, std::FILE* out, const RunOptions& options, Report& report) {
  const std::string& dir = options.restore_dir;
  PrintBanner(out, options.check ? "Preview (--check --restore): this run reads the installation "
                                   "and the backup and changes no file."
                                 : "Restore: the installation goes back to what the backup in " +
                                       dir + " keeps.");
  RunStart start;
  start.report = &report;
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
    return Refused(out, report,
                   {MakeFinding(FindingKind::kConfiguration, HeaderFailureText(read, status, length),
                                {kConfigFileName})});
  report.version_before = report.version_after = std::string(header.DataVersion());
  PrintVersionLines(out, header.DataVersion(), false);
  if (int code = LockForRestore(start, DataDirectory(header.DataPath()),
                                "this installation's data directory", "the data directory", report, out);
      code >= 0)
    return code;
  RestoreSource source;
  if (RestoreAnswer answer = ReadBackupFor(run.env, header, dir, options.force, &source);
      answer.kind != RestoreAnswer::Kind::kGoOn)
    return Answered(run, header, answer, options, report, out);
  report.target = source.manifest.version;
  return RestorePlanned(env, start, run, header, source, options, report, out);
}

}  // namespace

int RunRestore(Env& env, std::FILE* out, const RunOptions& options, Report* report) {
  return RunReported(report, out, options, options.check ? "check-restore" : "restore",
                     [&](std::FILE* to, Report& r) {
                       r.backup_dir = options.restore_dir;
                       return RestoreInto(env, to, options, r);
                     });
}

}  // namespace virelo
