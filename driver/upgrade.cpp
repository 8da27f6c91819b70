// The upgrade driver: the run as a list of phases, each a function below. --check is a
// branch of the same flow: from the lock on, it runs over an Env that keeps every change
// in memory, and prints the plan and what the run would print instead of running.
#include "driver/upgrade.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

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
#include "driver/room.h"
#include "driver/run_lock.h"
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
    return IoFailure(open_failed ? "CANNOT OPEN VIRELO.DAT" : "UNABLE TO READ VIRELO.DAT", s);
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
};

// kOpenedTooLate: the step is done, but another process opened one of its inputs after
// its journal was durable, and holds the replaced file.
enum class StepResult { kDone, kOpenedTooLate, kStoppedAfterCommit, kFailed, kCommitPending, kInterrupted };

// Runs one step's conversions and commits their files with the step's new version.
// Until the journal is written, a failure or an interruption removes every staged
// file (the commit's destructor) and leaves the step undone.
StepResult RunStep(RunState& run, const ChainStep& row, std::size_t phase, std::FILE* out) {
  // Every step ends by replacing "virelo.dat": a root that cannot take it stops the
  // step before its first conversion.
  Env& env = run.context.env;
  if (Outcome f = CheckReplaceable(env, kConfigFileName)) {
    WriteLine(out, f->Text());
    return StepResult::kFailed;
  }
  // The room this step needs is the reservation's to give: grown back for it, then what
  // it writes given back before it stages.
  if (phase > 0) {
    if (Outcome f = run.reserve->Hold(phase)) {
      WriteLine(out, f->Text());
      return StepResult::kFailed;
    }
    if (Outcome f = run.reserve->BeforeStaging(phase)) {
      WriteLine(out, f->Text());
      return StepResult::kFailed;
    }
  }
  StepCommit commit(env);
  commit.inputs().HoldLeases(run.context.leases);
  commit.set_backup(run.backup, row.to);
  commit.set_reservation(run.reserve, phase);
  Step step{run.context, run.header.DataPath(), run.header.RootPath(), commit, out, std::nullopt,
            Progress(run.options.err, run.options.verbose, out, run.options.progress_delay)};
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

  // What the commit writes of its own, as the plan lists it: a stamp in every directory
  // where the step converts files, then the new version: "virelo.dat" is staged last,
  // so it is renamed last. The plan holds every step the chain runs; one it lacked
  // would write "virelo.dat" alone.
  const PlannedStep none{&row, {}, {}};
  const PlannedStep* planned = PlannedStepFor(run.plan, row);
  auto field = run.header.VersionFieldFor(row.to);
  for (const StepOwnTarget& own : StepOwnTargets(planned != nullptr ? *planned : none, RootDirectory())) {
    std::vector<std::uint8_t> bytes;
    if (own.stamp) {
      bytes.assign(own.stamp->begin(), own.stamp->end());
    } else if (step.config) {
      bytes = std::move(*step.config);
    } else if (Outcome f = ReadConfigFile(env, &bytes, &commit.inputs())) {
      WriteLine(out, f->Text());
      return StepResult::kFailed;
    }
    if (!own.stamp) std::memcpy(bytes.data(), field.data(), field.size());
    if (Outcome f = StageWhole(commit, own.path, bytes)) {
      if (Interrupted()) return StepResult::kInterrupted;
      WriteLine(out, f->Text());
      return StepResult::kFailed;
    }
  }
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
int StopOnInterrupt(std::FILE* out, const RunState& run, const char* discarded) {
  const ConfigHeader& header = run.header;
  WriteLine(out, "");
  TellStoppedSteps(out, run, discarded);
  AdviseSameBackup(out, run);
  WriteLine(out, "The upgrade was interrupted; the data files remain at version v" +
                std::string(header.DataVersion()) + ".");
  return kExitSignalBase + InterruptSignal();
}

// The exit code of a run that stopped on a failure: whether it committed a step first.
int Stopped(const RunState& run) { return !run.committed.empty() ? kExitStoppedPartway : kExitNotUpgraded; }

// The closing lines of a run that reached its target.
int Completed(const RunState& run, std::FILE* out) {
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
  return kExitUpToDate;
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
    StepResult result = RunStep(run, row, phase, out);
    if (result != StepResult::kDone) release();
    switch (result) {
      case StepResult::kDone: run.committed.push_back(row.to); break;
      case StepResult::kInterrupted: return StopOnInterrupt(out, run, row.to);
      case StepResult::kOpenedTooLate:
      case StepResult::kStoppedAfterCommit:
        // Committed, and then stopped: no step's work was discarded.
        run.committed.push_back(row.to);
        WriteLine(out, "");
        TellStoppedSteps(out, run, nullptr);
        AdviseSameBackup(out, run);
        WriteLine(out, "The upgrade stopped; the data files remain at version v" +
                      std::string(run.header.DataVersion()) + ".");
        return Stopped(run);
      case StepResult::kFailed:
        WriteLine(out, "");
        TellStoppedSteps(out, run, row.to);
        AdviseSameBackup(out, run);
        WriteLine(out, "The upgrade stopped; the data files remain at version v" +
                      std::string(run.header.DataVersion()) + ".");
        return Stopped(run);
      case StepResult::kCommitPending:
        WriteLine(out, "");
        TellStoppedSteps(out, run, nullptr);
        AdviseSameBackup(out, run);
        WriteLine(out, std::string("The upgrade stopped while it replaced the files of the step to v") +
                      row.to + "; run it again to complete that step.");
        return Stopped(run);
    }
  }
  if (!release()) {
    WriteLine(out, "");
    WriteLine(out, "The data files are at version v" + std::string(run.header.DataVersion()) +
                       "; run the upgrade again to remove the reserve file.");
    return Stopped(run);
  }
  return Completed(run, out);
}

// Phase: what the run does once it knows its plan: refuse, or begin the backup, clear
// what an earlier run (or the sysop) left at the staging names, kept in the backup
// first, and walk the chain.
int Upgrade(RunState& run, const CheckReport& checks, std::FILE* out) {
  for (const std::string& note : checks.notes) WriteLine(out, note);
  auto not_started = [&](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) WriteLine(out, line);
    WriteLine(out, "");
    WriteLine(out, "The upgrade was not started; nothing was changed.");
    return kExitNotUpgraded;
  };
  if (!checks.problems.empty()) return not_started(checks.problems);
  // A killed run's reserve files go first: their room is the new reservation's. The
  // filesystems then prove the room before anything else changes, and hold it; the first
  // step's writes begin with the backup's.
  std::vector<StaleFile> left_reserves, stale;
  for (const StaleFile& f : checks.stale) (f.reserve ? left_reserves : stale).push_back(f);
  if (Outcome f = RemoveStaleFiles(run.context.env, left_reserves)) return not_started({f->Text()});
  Reservation reserve(run.context.env, checks.reserve);
  if (Outcome f = reserve.Hold(0)) return not_started({f->Text()});
  if (Outcome f = reserve.BeforeStaging(0)) return not_started({f->Text()});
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
      return not_started({f->Text()});
    Env& env = run.context.env;
    backup->set_link_rule([&env](const std::string& file, const std::string& dir) {
      return HardLinkPossible(env, file, dir);
    });
    run.backup = backup.get();
    if (!run.rows.empty())
      if (Outcome f = backup->KeepRemoved(removed, run.rows.front().to))
        return Interrupted() ? StopOnInterrupt(out, run, nullptr) : not_started({f->Text()});
  }
  if (Outcome f = RemoveStaleFiles(run.context.env, stale)) return not_started({f->Text()});
  for (const std::string& line : RemovedFilesLines(removed, keeps_removed)) WriteLine(out, line);
  return RunChain(run, out);
}

}  // namespace

int RunUpgrade(Env& env, std::FILE* out, const RunOptions& options) {
  WriteLine(out, "");
  WriteLine(out, "Virelo BBS Data File Updater v1.12 A39");
  WriteLine(out, options.check
                     ? "Preview (--check): this run reads the installation and changes no file."
                     : "Back up your installation before you upgrade it.");
  WriteLine(out, "");

  // The preview keeps every change in memory from here on: it may hold the root's lock
  // for a moment, no more.
  RunStart start;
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
    WriteLine(out, HeaderFailureText(read, status, length));
    if (read == HeaderResult::kTooShort) WriteLine(out, DamagedConfigurationAdvice());
    return pending.completed_restore ? kExitNotUpgraded : kExitNoConfiguration;
  }
  // A plain run that completed a restore does not upgrade what the sysop just put back.
  if (pending.completed_restore) {
    if (Outcome f = RemoveLeftReserves(run, header)) WriteLine(out, f->Text());
    WriteLine(out, "An interrupted restore was completed; the installation is at v" +
                       std::string(header.DataVersion()) + ".");
    return kExitNotUpgraded;
  }
  WriteLine(out, "Current data file version.....: v" + std::string(header.DataVersion()));
  WriteLine(out, std::string("Latest data file revision is..: v") + LatestVersion);
  WriteLine(out, "");

  // The steps from the header's version up to the target; none at the target, past it,
  // or at a version the tool does not convert, and then the root's lock is all the run
  // needs. The data directory is locked before the base lists in it are read: an open
  // of them would take the leases of another run that converts them back.
  const char* target = options.to.empty() ? LatestVersion : ChainVersionNamed(options.to);
  if (target == nullptr) {
    WriteLine(out, "--to " + options.to + " names no version of the chain; nothing was changed.");
    return kExitNotUpgraded;
  }
  std::span<const ChainStep> rows = ChainBetween(header.DataVersion(), target);
  if (!rows.empty() && !LockConvertedDirectories(run.env, start, header, BaseLists{}, out))
    return kExitNotUpgraded;
  BaseLists bases = BaseListsFor(run, header, rows);
  if (!rows.empty() && !LockConvertedDirectories(run.env, start, header, bases, out))
    return kExitNotUpgraded;
  Plan plan = MakePlan(run.env, header, bases, rows);
  CheckReport checks = CheckBeforeAnyChange(run, header, bases, plan, options.backup_dir,
                                            options.verbose ? options.err : nullptr);
  // The preview's chain keeps nothing: what the backup would keep is in its plan.
  RunOptions chain_options = options;
  if (options.check) chain_options.backup_dir.clear();
  RunState state{run, header, bases, plan, chain_options, rows, target, &progress};
  state.backup_named = options.backup_dir;

  // What the run does after its version lines: the up-to-date line, the refusal of an
  // unknown version or of one past the target, or the upgrade itself.
  auto rest = [&](std::FILE* to) {
    int position = ChainPosition(header.DataVersion());
    if (position >= 0 && position == ChainPosition(target)) {
      if (!checks.stale.empty()) {
        if (Outcome f = RemoveStaleFiles(run.env, checks.stale)) {
          WriteLine(to, f->Text());
          return kExitNotUpgraded;
        }
        std::vector<std::string> removed;
        for (const StaleFile& f : checks.stale) removed.push_back(f.path);
        for (const std::string& line : RemovedFilesLines(removed, false)) WriteLine(to, line);
      }
      WriteLine(to, std::string_view(target) == LatestVersion ? std::string("No actions to take, your data files are up to date")
                                            : "The data files are at v" + std::string(target) +
                                                  " already; nothing to do.");
      return kExitUpToDate;
    }
    if (position < 0) {
      WriteLine(to, "Data file version v" + std::string(header.DataVersion()) +
                        " is not one this tool converts; nothing was changed.");
      return kExitNotUpgraded;
    }
    if (position > ChainPosition(target)) {
      WriteLine(to, "The data files are at v" + std::string(header.DataVersion()) + ", past v" +
                        target +
                        ": this tool converts forward only; \"virelo-upgrade --restore DIR\" puts "
                        "back what an upgrade with --backup DIR replaced.");
      return kExitNotUpgraded;
    }
    return Upgrade(state, checks, to);
  };
  // The preview proves the room on the real filesystems, as the run will: a reservation
  // the filesystem refuses refuses the preview too.
  if (options.check && !rows.empty() && checks.problems.empty())
    if (Outcome f = TryReservation(env, checks.reserve)) checks.problems.push_back(f->Text());
  if (options.check) return Preview(out, options, header, plan, checks, run, rest);
  return rest(out);
}

}  // namespace virelo
