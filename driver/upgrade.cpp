// The upgrade driver: the run as a list of phases, each a function below. --check is a
// branch of the same flow: from the lock on, it runs over an Env that keeps every change
// in memory, and prints the plan and what the run would print instead of running.
#include "driver/upgrade.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/crc64.h"
#include "base/text.h"
#include "commit/backup_dir.h"
#include "commit/reserve.h"
#include "driver/checks.h"
#include "driver/advice.h"
#include "driver/config_header.h"
#include "driver/holders.h"
#include "driver/outcome_lines.h"
#include "driver/plan.h"
#include "driver/preview.h"
#include "driver/report_text.h"
#include "driver/room.h"
#include "driver/run_history.h"
#include "driver/run_lock.h"
#include "driver/run_record.h"
#include "env/interrupt.h"
#include "env/mem_env.h"
#include "env/read_meter.h"
#include "env/record_reader.h"
#include "steps/base_lists.h"
#include "steps/chain.h"
#include "steps/step.h"
#include "steps/user_ids.h"

namespace virelo {

namespace {

// The bytes of "virelo.dat" as they stand, for a step that leaves the record unchanged.
Outcome ReadConfigFile(Env& env, std::vector<std::uint8_t>* bytes, InputWatch* watch) {
  bool open_failed = false;
  IoStatus s = ReadWholeFile(env, kConfigFileName, bytes, &open_failed, watch);
  if (!s.ok())
    return IoFailure(open_failed ? "CANNOT OPEN VIRELO.DAT" : "UNABLE TO READ VIRELO.DAT", s, kConfigFileName);
  return std::nullopt;
}

// Stages a small file the step's commit writes whole.
Outcome StageWhole(StepCommit& commit, const std::string& target, ConstBytes bytes) {
  IoStatus s;
  Outcome obstacle;
  StagedFile* file = commit.Stage(target, &s, &obstacle);
  if (file == nullptr) {
    if (obstacle) return obstacle;
    return IoFailure("UNABLE TO CREATE " + StagingNameFor(target), s);
  }
  file->Append(bytes);
  s = file->Finish();
  if (!s.ok()) return IoFailure("UNABLE TO WRITE " + file->staged_path(), s);
  return std::nullopt;
}

// What a run carries from step to step.
struct RunState {
  RunContext& context;
  ConfigHeader& header;
  const BaseLists& bases;
  const Plan& plan;
  const RunOptions& options;
  // The rows the run walks: from the header's version up to the target, the version
  // --to names or the latest.
  std::span<const ChainStep> rows;
  const char* target = LatestVersion;
  // The run's place and the bytes it read, which each step's display shows.
  RunProgress* progress = nullptr;
  Backup* backup = nullptr;
  Reservation* reserve = nullptr;
  UserIdCache user_ids{};  // read by the first step that needs it, kept for the next
  // The --backup directory as the sysop named it, the preview's too ("" without one).
  std::string backup_named{};
  // What the plan has the backup keep: told when the run completes.
  BackupReport backup_kept{};
  // The versions the steps this run committed reached, in order, each whole: a run
  // that stops after one stops part way, not before it began.
  std::vector<std::string> committed{};
  // The run's record in the run log, which each step's commit writes.
  RunRecord* record = nullptr;
  // Every file this run kept in its backup or created, for the record.
  std::set<std::string> kept_or_created{};
  // What the run found and did, as data: one StepReport for each of `rows`.
  Report* report = nullptr;
  // The run's output where the report keeps its lines (`teed`), and the stream that
  // writes through to, which the steps' displays stand beside.
  std::FILE* teed = nullptr;
  std::FILE* terminal = nullptr;
};

// The report of the step to `row`.
StepReport& StepReportOf(RunState& run, const ChainStep& row) {
  return run.report->steps[static_cast<std::size_t>(&row - run.rows.data())];
}

// The heading of a step in the run's record: "step 2 of 4, v1.12 A3 to v1.12 A19".
std::string StepHeading(const RunState& run, const ChainStep& row) {
  return "step " + std::to_string(&row - run.rows.data() + 1) + " of " + std::to_string(run.rows.size()) +
         ", v" + row.from + " to v" + row.to;
}

// A write of the run log on its own that failed: the run goes on as it would, and says
// what its record lacks.
void SayUnrecorded(std::FILE* out, const Outcome& f) {
  if (f) WriteLine(out, f->Text() + std::string("; ") + kRunLogName + " lacks the end of this run's record");
}

// The run log's copy for the step's commit: the record with this step committed, which
// the step's journal renames over the log with the step's files. `config` is
// "virelo.dat" as it is staged next.
Outcome StageRunLog(RunState& run, const ChainStep& row, StepCommit& commit,
                    const std::vector<std::uint8_t>& config) {
  Env& env = run.context.env;
  // The log lies beside virelo.dat, staged next: what stands in the way of both is told
  // as virelo.dat's, the step's own file.
  if (Outcome f = CheckReplaceable(env, kConfigFileName)) return f;
  std::vector<RunRecord::StagedEntry> files = RunRecord::StagedBy(env, commit);
  files.push_back(RunRecord::StagedEntry{
      kConfigFileName, true, static_cast<std::int64_t>(config.size()),
      Crc64Update(0xFFFFFFFFFFFFFFFFULL, config.data(), static_cast<std::uint32_t>(config.size()))});
  std::vector<std::string> kept;
  for (const RunRecord::StagedEntry& f : files) {
    if (run.kept_or_created.insert(f.target).second && f.replaces && run.backup != nullptr)
      kept.push_back(f.target);
  }
  StepReport& step = StepReportOf(run, row);
  step.written.clear();
  for (const RunRecord::StagedEntry& f : files) step.written.push_back(f.target);
  step.kept = kept;
  run.record->BeginStep(StepHeading(run, row), std::move(files), std::move(kept));
  std::string text = run.record->LogTextCommitting();
  return StageWhole(commit, kRunLogName,
                    ConstBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Writes the record's end on its own, once the run is over. A failure to write it
// changes nothing of the run's outcome; it is said last.
void EndRecord(RunState& run, std::FILE* out, std::string how) {
  if (run.record == nullptr) return;
  if (std::string line = CutLengthsText(run.context.cut_lengths, false); !line.empty())
    run.record->AddWarning(line);
  run.record->SetAfter(std::string(run.header.DataVersion()));
  run.record->End(std::move(how));
  SayUnrecorded(out, run.record->Write());
}

// kOpenedTooLate: the step is done, but another process opened one of its inputs after
// its journal was durable, and holds the replaced file.
enum class StepResult { kDone, kOpenedTooLate, kStoppedAfterCommit, kFailed, kCommitPending, kInterrupted };

// What the commit of the step to `row` writes of its own, staged after its conversions'
// files, as the plan lists it: a stamp in every directory where the step converts files,
// the run log with the step's record, then the new version (`field`): "virelo.dat" is
// staged last, so it is renamed last.
// The plan holds every step the chain runs; one it lacked would write "virelo.dat" alone.
StepResult StageOwnFiles(RunState& run, const ChainStep& row, ConstBytes field,
                         StepCommit& commit, Step& step, std::FILE* out) {
  Env& env = run.context.env;
  const PlannedStep none{&row, {}, {}};
  const PlannedStep* planned = PlannedStepFor(run.plan, row);
  std::vector<std::uint8_t> config;
  if (step.config) {
    config = std::move(*step.config);
  } else if (Outcome f = ReadConfigFile(env, &config, &commit.inputs())) {
    WriteLine(out, f->Text());
    if (std::string line = f->PathLine(); !line.empty()) WriteLine(out, line);
    return StepResult::kFailed;
  }
  std::memcpy(config.data(), field.data(), field.size());
  for (const StepOwnTarget& own : StepOwnTargets(planned != nullptr ? *planned : none, RootDirectory(env))) {
    Outcome staged;
    if (own.log) {
      if (run.record == nullptr) continue;
      staged = StageRunLog(run, row, commit, config);
    } else if (own.stamp) {
      staged = StageWhole(commit, own.path,
                          ConstBytes(reinterpret_cast<const std::uint8_t*>(own.stamp->data()), own.stamp->size()));
    } else {
      staged = StageWhole(commit, own.path, config);
    }
    if (Outcome f = staged) {
      if (Interrupted()) return StepResult::kInterrupted;
      WriteLine(out, f->Text());
      return StepResult::kFailed;
    }
  }
  return StepResult::kDone;
}

// The room the step at `phase` needs is the reservation's to give: grown back for it,
// then what it writes given back before it stages. The run held the first step's room
// before it began.
Outcome RoomForStep(Reservation& reserve, std::size_t phase) {
  if (phase == 0) return std::nullopt;
  if (Outcome f = reserve.Hold(phase)) return f;
  return reserve.BeforeStaging(phase);
}

// Runs one step's conversions and commits their files with the step's new version.
// Until the journal is written, a failure or an interruption removes every staged
// file (the commit's destructor) and leaves the step undone.
// Its lines go to `out`; its display stands beside `shown`, the run's own output.
StepResult RunStepLines(RunState& run, const ChainStep& row, std::size_t phase, std::FILE* out,
                        std::FILE* shown) {
  // Every step ends by replacing "virelo.dat": a root that cannot take it stops the
  // step before its first conversion, and so does a reserve that cannot give its room.
  Env& env = run.context.env;
  Outcome ready = CheckReplaceable(env, kConfigFileName);
  if (!ready) ready = RoomForStep(*run.reserve, phase);
  if (ready) {
    WriteLine(out, ready->Text());
    return StepResult::kFailed;
  }
  StepCommit commit(env);
  commit.inputs().HoldLeases(run.context.leases);
  commit.set_backup(run.backup, row.to);
  commit.set_reservation(run.reserve, phase);
  Step step{run.context, run.header.DataPath(), run.header.RootPath(), commit, out, std::nullopt,
            Progress(run.options.err, run.options.verbose, shown, run.options.progress_delay)};
  // The display at work for the run's long reads and the commit's flush; not beyond the
  // step, which owns it.
  struct Showing {
    RunProgress* run;
    ~Showing() {
      if (run != nullptr) run->set_display(nullptr);
    }
  } showing{run.progress};
  if (run.progress != nullptr) {
    step.progress.set_run(run.progress);
    run.progress->set_display(&step.progress);
  }
  commit.set_progress(&step.progress);
  step.user_ids = &run.user_ids;
  step.bases = &run.bases;
  bool converted = true;
  for (const Conversion& c : row.conversions)
    if (!(converted = c.run(step))) break;
  if (Interrupted()) {
    step.progress.Erase();
    EndOpenLine(step, "INTERRUPTED");
    return StepResult::kInterrupted;
  }
  if (!converted) {
    for (const char* line : row.failure_note) WriteLine(out, line);
    return StepResult::kFailed;
  }

  auto field = run.header.VersionFieldFor(row.to);
  if (StepResult r = StageOwnFiles(run, row, field, commit, step, out); r != StepResult::kDone)
    return r;
  if (Outcome f = commit.Commit()) {
    // A signal that came before the journal abandons the step; once the journal is
    // written the commit runs to its end, signal or not.
    if (!commit.journaled() && Interrupted()) return StepResult::kInterrupted;
    WriteLine(out, f->Text());
    for (const std::string& line : OpenedInputLines(env, commit.inputs().Opened(), false))
      WriteLine(out, line);
    bool pending = commit.journaled() && !commit.journal_stranded();
    if (pending && (f->error == ENOSPC || f->error == EDQUOT))
      for (const std::string& line : run.reserve->RerunNeeds(phase)) WriteLine(out, line);
    return pending ? StepResult::kCommitPending : StepResult::kFailed;
  }
  run.header.SetVersionField(field);
  run.report->version_after = row.to;
  if (run.record != nullptr) run.record->EndStep("committed");
  if (std::size_t past = commit.inputs().past_limit(); past > 0 && run.options.verbose)
    std::fprintf(run.options.err, "%zu inputs of the step to v%s were watched by their names only: "
                 "the limit of open files left no room to lease them.\n", past, row.to);
  // A reserve that could not be given back before the renames stops the run now, the
  // step committed.
  Outcome unreserved = run.reserve->after_commit();
  if (unreserved) WriteLine(out, unreserved->Text());
  // The renames are done: an open from now on finds the new files.
  std::vector<OpenedInput> late = commit.inputs().Opened();
  if (late.empty()) return unreserved ? StepResult::kStoppedAfterCommit : StepResult::kDone;
  for (const std::string& line : OpenedInputLines(env, late, true)) WriteLine(out, line);
  return StepResult::kOpenedTooLate;
}

// Runs one step, its last line kept in *last_line for the record of a step that failed.
StepResult RunStep(RunState& run, const ChainStep& row, std::size_t phase, std::FILE* out,
                   std::string* last_line) {
  LastLineTee tee(out);
  StepResult result = RunStepLines(run, row, phase, tee.file(), out == run.teed ? run.terminal : out);
  std::fflush(tee.file());
  *last_line = tee.last_line();
  return result;
}

// The record of a step that did not commit: begun already when its commit was tried.
void RecordStepNotCommitted(RunState& run, const ChainStep& row, std::string outcome) {
  if (run.record == nullptr) return;
  if (run.record->steps_begun() <= run.committed.size())
    run.record->BeginStep(StepHeading(run, row), {}, {});
  run.record->EndStep(std::move(outcome));
}

// Before the last line of a run with --backup that stopped: the steps still to run
// replace files that only a run with the same directory keeps beside the others.
void AdviseSameBackup(std::FILE* out, const RunState& run) {
  if (run.backup_named.empty()) return;
  WriteLine(out, "Run the upgrade again with --backup " + run.backup_named +
                     " (the same directory) to keep the backup complete.");
}

// After the empty line that closes a run that stopped: what the step in progress (to
// `discarded`, if any) left undone, and the steps that committed.
void TellStoppedSteps(std::FILE* out, const RunState& run, const char* discarded) {
  for (const std::string& line : StoppedStepLines(discarded, run.committed)) WriteLine(out, line);
}

// The closing lines of a run that a signal stopped; the exit code tells the signal.
int StopOnInterrupt(std::FILE* out, RunState& run, const char* discarded) {
  const ConfigHeader& header = run.header;
  WriteLine(out, "");
  TellStoppedSteps(out, run, discarded);
  AdviseSameBackup(out, run);
  WriteLine(out, "The upgrade was interrupted; the data files remain at version v" +
                std::string(header.DataVersion()) + ".");
  int code = kExitSignalBase + InterruptSignal();
  run.report->verdict = "interrupted";
  EndRecord(run, out, "interrupted by signal " + std::to_string(InterruptSignal()) +
                                            " (exit code " + std::to_string(code) + ")");
  return code;
}

// The exit code of a run that stopped on a failure: whether it committed a step first.
int Stopped(RunState& run) {
  run.report->verdict = "stopped";
  return !run.committed.empty() ? kExitStoppedPartway : kExitNotUpgraded;
}

// The closing lines of a run that reached its target.
int Completed(RunState& run, std::FILE* out) {
  WriteLine(out, "");
  if (std::string_view(run.target) == LatestVersion) {
    WriteLine(out, "Complete!");
  } else {
    WriteLine(out, "The data files are at v" + std::string(run.target) + ", as --to asked.");
    WriteLine(out, std::string("A later run without --to continues from there to v") + LatestVersion + ".");
  }
  WriteLine(out, "");
  WriteLine(out, "NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform");
  WriteLine(out, "      additional steps depending on the version you are upgrading from.");
  if (!run.backup_named.empty()) {
    WriteLine(out, "");
    WriteLine(out, BackupKeptLine(run.backup_named, run.backup_kept.kept, run.backup_kept.kept_bytes));
  }
  EndRecord(run, out, std::string_view(run.target) == LatestVersion
                          ? "complete (exit code 0)"
                          : "at v" + std::string(run.target) + ", as --to asked (exit code 0)");
  run.report->verdict = "completed";
  return kExitUpToDate;
}

// The closing lines of a run whose step to `row` did not end as done, and its exit code.
int StopAfterStep(RunState& run, const ChainStep& row, StepResult result, const std::string& last_line,
                  std::FILE* out) {
  switch (result) {
    case StepResult::kDone: break;
    case StepResult::kInterrupted:
      RecordStepNotCommitted(run, row, "interrupted");
      return StopOnInterrupt(out, run, row.to);
    case StepResult::kOpenedTooLate:
    case StepResult::kStoppedAfterCommit: {
      // Committed, and then stopped: no step's work was discarded.
      run.committed.push_back(row.to);
      WriteLine(out, "");
      TellStoppedSteps(out, run, nullptr);
      AdviseSameBackup(out, run);
      WriteLine(out, "The upgrade stopped; the data files remain at version v" +
                    std::string(run.header.DataVersion()) + ".");
      int code = Stopped(run);
      const char* why = result == StepResult::kOpenedTooLate ? "another process opened one of its files"
                                                             : "its reserve could not be given back";
      EndRecord(run, out, "stopped after the step: " + std::string(why) + " (exit code " +
                              std::to_string(code) + ")");
      return code;
    }
    case StepResult::kFailed: {
      RecordStepNotCommitted(run, row, "failed: " + last_line);
      WriteLine(out, "");
      TellStoppedSteps(out, run, row.to);
      AdviseSameBackup(out, run);
      WriteLine(out, "The upgrade stopped; the data files remain at version v" +
                    std::string(run.header.DataVersion()) + ".");
      int code = Stopped(run);
      EndRecord(run, out, "stopped after a failure (exit code " + std::to_string(code) + ")");
      return code;
    }
    case StepResult::kCommitPending:
      // The step's journal holds the log's copy with the step committed, which the
      // next run's roll-forward puts in place with the step's files: the record is not
      // written here.
      WriteLine(out, "");
      TellStoppedSteps(out, run, nullptr);
      AdviseSameBackup(out, run);
      WriteLine(out, std::string("The upgrade stopped while it replaced the files of the step to v") +
                    row.to + "; run it again to complete that step.");
      return Stopped(run);
  }
  return Stopped(run);
}

// How the step ended, in its report: a step that did not commit wrote nothing in place.
void ReportStep(StepReport& step, StepResult result, const std::string& last_line) {
  switch (result) {
    case StepResult::kDone:
    case StepResult::kOpenedTooLate:
    case StepResult::kStoppedAfterCommit: step.outcome = "committed"; return;
    case StepResult::kCommitPending: step.outcome = "pending"; return;
    case StepResult::kFailed: step.outcome = "failed"; break;
    case StepResult::kInterrupted: step.outcome = "interrupted"; break;
  }
  step.failure = result == StepResult::kFailed ? last_line : "";
  step.written.clear();
  step.kept.clear();
}

// Phase: every step from the header's version up to the target, each committed with
// its version.
int RunChain(RunState& run, std::FILE* out) {
  if (run.progress != nullptr) {
    std::uint64_t planned = 0;
    for (const PlannedStep& s : run.plan.steps)
      for (const PlannedInput& in : s.inputs)
        if (in.probe.error == 0 && in.probe.size > 0) planned += static_cast<std::uint64_t>(in.probe.size);
    run.progress->Begin(run.rows.size(), planned);
  }
  // However the chain ends, the reserve files go; one that stays is said, and the next
  // run's sweep removes it.
  auto release = [&] {
    Outcome f = run.reserve->Release();
    if (f) WriteLine(out, f->Text());
    return !f;
  };
  for (const ChainStep& row : run.rows) {
    std::size_t phase = static_cast<std::size_t>(&row - run.rows.data());
    if (run.progress != nullptr) run.progress->BeginStep(phase + 1);
    if (Interrupted()) {
      release();
      return StopOnInterrupt(out, run, nullptr);
    }
    std::string last_line;
    StepResult result = RunStep(run, row, phase, out, &last_line);
    ReportStep(StepReportOf(run, row), result, last_line);
    if (result == StepResult::kDone) {
      run.committed.push_back(row.to);
      continue;
    }
    release();
    return StopAfterStep(run, row, result, last_line, out);
  }
  if (!release()) {
    WriteLine(out, "");
    WriteLine(out, "The data files are at version v" + std::string(run.header.DataVersion()) +
                       "; run the upgrade again to remove the reserve file.");
    int code = Stopped(run);
    EndRecord(run, out, "stopped after the last step: a reserve file could not be removed (exit code " +
                            std::to_string(code) + ")");
    return code;
  }
  return Completed(run, out);
}

// Phase: what the run does once it knows its plan: refuse, or begin the backup, clear
// what an earlier run (or the sysop) left at the staging names, kept in the backup
// first, and walk the chain.
int Upgrade(RunState& run, const CheckReport& checks, std::FILE* out) {
  std::vector<Finding> notes = FindingsOf(checks.warnings, FindingKind::kUnchecked);
  auto refuse = [&](const std::vector<Finding>& problems) {
    run.report->problems.insert(run.report->problems.end(), problems.begin(), problems.end());
    return PrintRefusal(out, problems, "The upgrade was not started; nothing was changed.");
  };
  auto not_started = [&](FindingKind kind, const Outcome& f) {
    return refuse({MakeFinding(kind, f->Text())});
  };
  // A refusal tells what its problems kept from being checked after them.
  if (!checks.problems.empty()) {
    std::vector<Finding> told = checks.problems;
    told.insert(told.end(), notes.begin(), notes.end());
    return refuse(told);
  }
  PrintFindings(out, notes);
  if (Outcome f = run.record->Open()) return not_started(FindingKind::kRunLog, f);
  for (const Finding& note : notes) run.record->AddWarning(note.line);
  run.record->SetBackup(run.options.backup_dir);
  // A killed run's reserve files go first: their room is the new reservation's. The
  // filesystems then prove the room before anything else changes, and hold it; the first
  // step's writes begin with the backup's.
  std::vector<StaleFile> left_reserves, stale;
  for (const StaleFile& f : checks.stale) (f.reserve ? left_reserves : stale).push_back(f);
  if (Outcome f = RemoveStaleFiles(run.context.env, left_reserves))
    return not_started(FindingKind::kNotReplaceable, f);
  Reservation reserve(run.context.env, checks.reserve);
  if (Outcome f = reserve.Hold(0)) return not_started(FindingKind::kRoom, f);
  if (Outcome f = reserve.BeforeStaging(0)) return not_started(FindingKind::kRoom, f);
  run.reserve = &reserve;
  std::vector<std::string> removed;
  for (const StaleFile& f : stale) removed.push_back(f.path);
  // A backup keeps them first unless a run of it got as far as a step (then its steps
  // left them); the preview, which opens no backup, tells it alike.
  bool keeps_removed = !run.backup_named.empty() && !HoldsStepRecords(run.context.env, run.backup_named);
  run.backup_kept = checks.backup;
  std::unique_ptr<BackupDir> backup;
  if (!run.options.backup_dir.empty()) {
    if (Outcome f = OpenBackupDir(run.context.env, run.options.backup_dir,
                                  ConvertedStems(run.header, run.bases),
                                  run.header.DataVersion(), &backup))
      return not_started(FindingKind::kBackupDirectory, f);
    Env& env = run.context.env;
    backup->set_link_rule([&env](const std::string& file, const std::string& dir) {
      return HardLinkPossible(env, file, dir);
    });
    run.backup = backup.get();
    if (!run.rows.empty())
      if (Outcome f = backup->KeepRemoved(removed, run.rows.front().to))
        return Interrupted() ? StopOnInterrupt(out, run, nullptr)
                             : not_started(FindingKind::kBackupDirectory, f);
  }
  if (Outcome f = RemoveStaleFiles(run.context.env, stale)) return not_started(FindingKind::kNotReplaceable, f);
  run.report->removed = removed;
  for (const std::string& line : RemovedFilesLines(removed, keeps_removed)) WriteLine(out, line);
  if (!stale.empty()) {
    for (const StaleFile& f : stale) run.record->NoteRemovedStale(f.path, f.size);
    SayUnrecorded(out, run.record->Write());
  }
  return RunChain(run, out);
}

// The answer to data files at a version the tool does not convert.
int UnknownVersion(const ConfigHeader& header, Report& report, std::FILE* out) {
  TellProblem(out, &report,
              MakeFinding(FindingKind::kVersion, "Data file version v" + std::string(header.DataVersion()) +
                                                     " is not one this tool converts; nothing was changed.",
                          {kConfigFileName}));
  return kExitNotUpgraded;
}

// The answer to data files at the target version (the latest, or the one --to names):
// only what an interrupted run left at staging names is removed.
// The sweep is then the run's one change: its record says what went.
int AtTarget(Env& env, const std::vector<StaleFile>& stale, const char* target, RunRecord& record,
             Report& report, std::FILE* out) {
  if (!stale.empty()) {
    if (Outcome f = RemoveStaleFiles(env, stale)) {
      TellProblem(out, &report, MakeFinding(FindingKind::kNotReplaceable, f->Text()));
      return kExitNotUpgraded;
    }
    std::vector<std::string> removed;
    for (const StaleFile& f : stale) removed.push_back(f.path);
    report.removed = removed;
    for (const std::string& line : RemovedFilesLines(removed, false)) WriteLine(out, line);
    if (!record.Open())
      for (const StaleFile& f : stale) record.NoteRemovedStale(f.path, f.size);
    record.End("removed the files left at staging names; nothing else to do (exit code 0)");
    SayUnrecorded(out, record.Write());
  }
  WriteLine(out, std::string_view(target) == LatestVersion
                     ? std::string("No actions to take, your data files are up to date")
                     : "The data files are at v" + std::string(target) + " already; nothing to do.");
  return kExitUpToDate;
}

// The answer to data files past the version --to names.
int PastTarget(const ConfigHeader& header, const char* target, Report& report, std::FILE* out) {
  TellProblem(out, &report,
              MakeFinding(FindingKind::kVersion,
                          "The data files are at v" + std::string(header.DataVersion()) + ", past v" + target +
                              ": this tool converts forward only; \"virelo-upgrade --restore DIR\" puts "
                              "back what an upgrade with --backup DIR replaced.",
                          {kConfigFileName}));
  return kExitNotUpgraded;
}

// The answer of a plain run that completed an interrupted restore: it does not upgrade
// what the sysop just put back, and removes the reserve files the restore left.
int AfterCompletedRestore(RunContext& run, const ConfigHeader& header, Report& report, std::FILE* out) {
  if (Outcome f = RemoveLeftReserves(run, header)) WriteLine(out, f->Text());
  WriteLine(out, "An interrupted restore was completed; the installation is at v" +
                     std::string(header.DataVersion()) + ".");
  report.verdict = "stopped";
  return kExitNotUpgraded;
}

// An answer given before any plan of steps: written, or previewed with no step to run
// and the files at staging names the answer removes.
int AnswerBeforePlan(RunContext& run, const RunOptions& options, const ConfigHeader& header,
                     std::vector<StaleFile> stale, const std::function<int(std::FILE*)>& answer,
                     Report& report, std::FILE* out, bool at_target = false) {
  if (!options.check) return answer(out);
  PrintRunHistory(run.env, out, header.DataVersion(), at_target);
  // The preview warns of a shared data directory at any version.
  Plan none{{}, SharedDirectories(run.env, ConvertedDirectories(run.env, header, BaseLists{}))};
  CheckReport checks;
  checks.stale = std::move(stale);
  checks.warnings = SharedDirectoryWarnings(none.shared);
  return PreviewUpgrade(out, options, header, none, checks, run, answer, report);
}

// What a run has once it holds the root's lock and has read the header.
struct Started {
  Env& env;  // the Env the run was given
  RunStart& start;
  RunContext& run;
  RunProgress& progress;
  RunRecord& record;
  const RunOptions& options;
  Report& report;
  std::FILE* teed;      // the run's output, through the report's tee
  std::FILE* terminal;  // the stream it writes through to
};

// Phase: the steps `rows` to `target`: the locks on the directories they convert files
// in, their plan and checks, then the run or its preview.
int RunPlanned(Started& s, ConfigHeader& header, const BaseLists& bases, std::span<const ChainStep> rows,
               const char* target, std::FILE* out) {
  RunContext& run = s.run;
  const RunOptions& options = s.options;
  if (!LockConvertedDirectories(run.env, s.start, header, bases, out)) return kExitNotUpgraded;
  Plan plan = MakePlan(run.env, header, bases, rows);
  CheckReport checks = CheckBeforeAnyChange(run, header, bases, plan, options.backup_dir,
                                            options.verbose ? options.err : nullptr);
  for (const ChainStep& row : rows) s.report.steps.push_back(StepReport{row.from, row.to, "not run", {}, {}, {}, {}});
  // The preview's chain keeps nothing: what the backup would keep is in its plan.
  RunOptions chain_options = options;
  if (options.check) chain_options.backup_dir.clear();
  RunState state{run, header, bases, plan, chain_options, rows, target, &s.progress};
  state.backup_named = options.backup_dir;
  state.record = &s.record;
  state.report = &s.report;
  state.teed = s.teed;
  state.terminal = s.terminal;
  auto rest = [&](std::FILE* to) { return Upgrade(state, checks, to); };
  // The preview proves the room on the real filesystems, as the run will: a reservation
  // the filesystem refuses refuses the preview too.
  if (options.check && checks.problems.empty())
    if (Outcome f = TryReservation(s.env, checks.reserve))
      checks.problems.push_back(MakeFinding(FindingKind::kRoom, f->Text()));
  s.report.room = checks.space;
  s.report.reserve = checks.reserve;
  s.report.backup_dir = options.backup_dir;
  s.report.backup = checks.backup;
  if (options.check) {
    PrintRunHistory(run.env, out, header.DataVersion(), false);
    return PreviewUpgrade(out, options, header, plan, checks, run, rest, s.report);
  }
  int code = rest(out);
  s.report.warnings = CollectWarnings(plan, checks, run, options.verbose);
  return code;
}

// Phase: the version the run goes to, and the answers given before any plan of steps:
// --to naming no version, a version the tool does not convert, the data files at the
// target or past it.
int RunFromHeader(Started& s, ConfigHeader& header, std::FILE* out) {
  RunContext& run = s.run;
  const RunOptions& options = s.options;
  // The steps from the header's version up to the target, the version --to names or the
  // latest. The data directory is locked before the base lists in it are read: an open
  // of them would take the leases of another run that converts them back.
  const char* target = options.to.empty() ? LatestVersion : ChainVersionNamed(options.to);
  if (target == nullptr) {
    TellProblem(out, &s.report,
                MakeFinding(FindingKind::kVersion,
                            "--to " + options.to + " names no version of the chain; nothing was changed."));
    return kExitNotUpgraded;
  }
  s.report.target = target;
  if (ChainPosition(header.DataVersion()) < 0)
    return AnswerBeforePlan(run, options, header, {},
                            [&](std::FILE* to) { return UnknownVersion(header, s.report, to); }, s.report, out);
  std::span<const ChainStep> rows = ChainBetween(header.DataVersion(), target);
  if (!rows.empty() && !LockConvertedDirectories(run.env, s.start, header, BaseLists{}, out))
    return kExitNotUpgraded;
  BaseLists bases = BaseListsFor(run, header, rows);
  if (!rows.empty()) return RunPlanned(s, header, bases, rows, target, out);
  // At the target, or past it, nothing is converted: the root's lock is all the run needs.
  std::vector<StaleFile> stale = FindStaleFiles(run, header, bases, Plan{}, {});
  if (ChainPosition(header.DataVersion()) == ChainPosition(target))
    return AnswerBeforePlan(
        run, options, header, stale,
        [&](std::FILE* to) { return AtTarget(run.env, stale, target, s.record, s.report, to); }, s.report, out,
        true);
  return AnswerBeforePlan(run, options, header, stale,
                          [&](std::FILE* to) { return PastTarget(header, target, s.report, to); }, s.report, out);
}

// The run, its report filled as it goes. `out` writes through to `terminal`.
int UpgradeInto(Env& env, std::FILE* out, std::FILE* terminal, const RunOptions& options, Report& report) {
  PrintBanner(out, options.check
                       ? "Preview (--check): this run reads the installation and changes no file."
                       : "Back up your installation before you upgrade it.");
  // The preview keeps every change in memory from here on: it may hold the root's lock
  // for a moment, no more.
  RunStart start;
  start.report = &report;
  if (!StartRun(env, options.check, out, &start)) return kExitNotUpgraded;
  // Every read of the run is counted, for the estimate of the time it has left. Each
  // step holds leases on its inputs, and reads them through them; the preview's steps
  // change nothing, and hold none.
  RunProgress progress;
  ReadMeter meter(&start.Working(env), &progress);
  InputLeases leases(&meter);
  RunContext run{options.check ? static_cast<Env&>(meter) : leases, options.retry};
  if (!options.check) run.leases = &leases;

  PendingJournal pending = CompletePendingJournal(run, start, out, options.check, false);
  if (pending.exit >= 0) return pending.exit;

  ConfigHeader header;
  IoStatus status;
  std::int64_t length = 0;
  HeaderResult read = ReadConfigHeader(run.env, &header, &status, &length);
  if (read != HeaderResult::kRead) {
    TellProblem(out, &report,
                MakeFinding(FindingKind::kConfiguration, HeaderFailureText(read, status, length), {kConfigFileName},
                            read == HeaderResult::kTooShort ? DamagedConfigurationAdvice() : ""));
    return pending.completed_restore ? kExitNotUpgraded : kExitNoConfiguration;
  }
  report.version_before = report.version_after = std::string(header.DataVersion());
  // A plain run that completed a restore does not upgrade what the sysop just put back.
  if (pending.completed_restore) return AfterCompletedRestore(run, header, report, out);
  PrintVersionLines(out, header.DataVersion(), true);
  RunRecord record(run.env, options, "upgrade", std::string(header.DataVersion()));
  Started started{env, start, run, progress, record, options, report, out, terminal};
  return RunFromHeader(started, header, out);
}

}  // namespace

int RunUpgrade(Env& env, std::FILE* out, const RunOptions& options, Report* report) {
  return RunReported(report, out, options, options.check ? "check" : "upgrade",
                     [&](std::FILE* to, Report& r) { return UpgradeInto(env, to, out, options, r); });
}

}  // namespace virelo
