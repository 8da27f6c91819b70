// The upgrade driver: the run as a list of phases, each a function below. --check is a
// branch of the same flow: from the lock on, it runs over an Env that keeps every change
// in memory, and prints the plan and what the run would print instead of running.
#include "driver/upgrade.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "commit/backup_dir.h"
#include "driver/check.h"
#include "driver/checks.h"
#include "driver/config_header.h"
#include "driver/plan.h"
#include "driver/restore.h"
#include "driver/run_lock.h"
#include "env/interrupt.h"
#include "env/mem_env.h"
#include "env/record_reader.h"
#include "steps/base_lists.h"
#include "steps/chain.h"
#include "steps/step.h"
#include "steps/user_ids.h"

namespace virelo {

void WriteLine(std::FILE* out, const std::string& text) {
  std::string shown = Printable(text);
  std::fputs(shown.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

bool Locked(RunLock::Result result, int error, const std::string& whose, const char* what,
            std::FILE* out) {
  switch (result) {
    case RunLock::Result::kHeld: return true;
    case RunLock::Result::kBusy:
      WriteLine(out, "Another upgrade is running on " + whose + "; nothing was changed.");
      return false;
    case RunLock::Result::kFailed:
      WriteLine(out, std::string("Unable to lock ") + what + ": " + std::strerror(error));
      return false;
  }
  return false;
}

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
  Backup* backup = nullptr;
  UserIdCache user_ids{};  // read by the first step that needs it, kept for the next
  // The --backup directory as the sysop named it, the preview's too ("" without one).
  std::string backup_named{};
};

enum class StepResult { kDone, kFailed, kCommitPending, kInterrupted };

// Runs one step's conversions and commits their files with the step's new version.
// Until the journal is written, a failure or an interruption removes every staged
// file (the commit's destructor) and leaves the step undone.
StepResult RunStep(RunState& run, const ChainStep& row, std::FILE* out) {
  // Every step ends by replacing "virelo.dat": a root that cannot take it stops the
  // step before its first conversion.
  Env& env = run.context.env;
  if (Outcome f = CheckReplaceable(env, kConfigFileName)) {
    WriteLine(out, f->Text());
    return StepResult::kFailed;
  }
  StepCommit commit(env);
  commit.set_backup(run.backup, row.to);
  Step step{run.context, run.header.DataPath(), run.header.RootPath(), commit, out, std::nullopt,
            Progress(run.options.err, run.options.verbose, out, run.options.progress_delay)};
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

  // A stamp in every shared directory where the step converted files, then the new
  // version: "virelo.dat" is staged last, so it is renamed last.
  std::string root = RootDirectory();
  for (const SharedDirectory& dir : run.plan.shared) {
    if (!commit.StagesIn(dir.device, dir.inode)) continue;
    std::string text = StampText(row.to, root);
    if (Outcome f = StageWhole(commit, dir.path + kStampName,
                               ConstBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
      if (Interrupted()) return StepResult::kInterrupted;
      WriteLine(out, f->Text());
      return StepResult::kFailed;
    }
  }
  std::vector<std::uint8_t> config;
  if (step.config) {
    config = std::move(*step.config);
  } else if (Outcome f = ReadConfigFile(env, &config, &commit.inputs())) {
    WriteLine(out, f->Text());
    return StepResult::kFailed;
  }
  auto field = run.header.VersionFieldFor(row.to);
  std::memcpy(config.data(), field.data(), field.size());
  if (Outcome f = StageWhole(commit, kConfigFileName, config)) {
    if (Interrupted()) return StepResult::kInterrupted;
    WriteLine(out, f->Text());
    return StepResult::kFailed;
  }
  if (Outcome f = commit.Commit()) {
    // A signal that came before the journal abandons the step; once the journal is
    // written the commit runs to its end, signal or not.
    if (!commit.journaled() && Interrupted()) return StepResult::kInterrupted;
    WriteLine(out, f->Text());
    return commit.journaled() && !commit.journal_stranded() ? StepResult::kCommitPending
                                                            : StepResult::kFailed;
  }
  run.header.SetVersionField(field);
  return StepResult::kDone;
}

// Before the last line of a run with --backup that stopped: the steps still to run
// replace files that only a run with the same directory keeps beside the others.
void AdviseSameBackup(std::FILE* out, const RunState& run) {
  if (run.backup_named.empty()) return;
  WriteLine(out, "Run the upgrade again with --backup " + run.backup_named +
                     " (the same directory) to keep the backup complete.");
}

// The closing lines of a run that a signal stopped; the exit code tells the signal.
int StopOnInterrupt(std::FILE* out, const RunState& run) {
  const ConfigHeader& header = run.header;
  WriteLine(out, "");
  AdviseSameBackup(out, run);
  WriteLine(out, "The upgrade was interrupted; the data files remain at version v" +
                std::string(header.DataVersion()) + ".");
  return kExitSignalBase + InterruptSignal();
}

// Phase: every step from the header's version on, each committed with its version.
int RunChain(RunState& run, std::FILE* out) {
  for (const ChainStep& row : ChainFrom(run.header.DataVersion())) {
    if (Interrupted()) return StopOnInterrupt(out, run);
    switch (RunStep(run, row, out)) {
      case StepResult::kDone: break;
      case StepResult::kInterrupted: return StopOnInterrupt(out, run);
      case StepResult::kFailed:
        WriteLine(out, "");
        AdviseSameBackup(out, run);
        WriteLine(out, "The upgrade stopped; the data files remain at version v" +
                      std::string(run.header.DataVersion()) + ".");
        return kExitNotUpgraded;
      case StepResult::kCommitPending:
        WriteLine(out, "");
        AdviseSameBackup(out, run);
        WriteLine(out, std::string("The upgrade stopped while it replaced the files of the step to v") +
                      row.to + "; run it again to complete that step.");
        return kExitNotUpgraded;
    }
  }
  WriteLine(out, "");
  WriteLine(out, "Complete!");
  WriteLine(out, "");
  WriteLine(out, "NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform");
  WriteLine(out, "      additional steps depending on the version you are upgrading from.");
  return kExitUpToDate;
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
  std::unique_ptr<BackupDir> backup;
  if (!run.options.backup_dir.empty()) {
    if (Outcome f = OpenBackupDir(run.context.env, run.options.backup_dir,
                                  ConvertedStems(run.header, run.bases),
                                  run.header.DataVersion(), &backup))
      return not_started({f->Text()});
    run.backup = backup.get();
    std::vector<std::string> removed;
    for (const StaleFile& f : checks.stale) removed.push_back(f.path);
    auto first = ChainFrom(run.header.DataVersion());
    if (!first.empty())
      if (Outcome f = backup->KeepRemoved(removed, first.front().to))
        return Interrupted() ? StopOnInterrupt(out, run) : not_started({f->Text()});
  }
  if (Outcome f = RemoveStaleFiles(run.context.env, checks.stale)) return not_started({f->Text()});
  return RunChain(run, out);
}

// Phase: the locks on the directories that the header and the base lists name and that
// another installation may share, taken on the disk (`start.disk`), where another run
// would take them. The directories are found through `env`, the run's own.
bool LockSharedDirectories(Env& env, RunStart& start, const ConfigHeader& header,
                           const BaseLists& bases, std::FILE* out) {
  std::vector<std::string> dirs = ConvertedDirectories(env, header, bases);
  // The data directory is locked whenever it is not the root (a link may lead anywhere);
  // the others when they can be shared.
  std::vector<std::string> locked = {DataDirectory(header.DataPath())};
  for (const SharedDirectory& d : SharedDirectories(env, dirs)) locked.push_back(d.path);
  for (const std::string& dir : locked) {
    int error = 0;
    RunLock::Result r = start.lock.AcquireDataDirectory(*start.disk, dir, &error);
    if (r == RunLock::Result::kFailed) {
      WriteLine(out, "Unable to lock " + (dir.empty() ? std::string(".") : dir) + ": " +
                         std::strerror(error));
      WriteLine(out, "");
      WriteLine(out, "The upgrade was not started; nothing was changed.");
      return false;
    }
    bool data = dir == locked.front();
    if (!Locked(r, error, data ? "this installation's data directory" : "the directory " + dir,
                data ? "the data directory" : "a directory of the bases", out))
      return false;
  }
  return true;
}

BaseLists BaseListsFor(RunContext& run, const ConfigHeader& header) {
  return NeedsBaseLists(ChainFrom(header.DataVersion())) ? ReadBaseLists(run, header.DataPath())
                                                         : BaseLists{};
}

}  // namespace

// A journal left by an interrupted step. Its renames reach into the data directory and
// the bases' directories: those that another installation may share are locked first,
// as far as the header and the base lists tell them.
int FinishInterruptedStep(RunContext& run, RunStart& start, std::FILE* out, bool preview,
                          bool restoring) {
  Env& env = run.env;
  FileInfo info;
  if (env.Lstat(kJournalName, &info) != 0) return -1;
  if (info.is_directory) {
    WriteLine(out, std::string(kJournalName) +
                       " is a directory, not a journal of this tool; nothing was changed. Move it "
                       "out of the root directory and run the upgrade again.");
    return kExitNotUpgraded;
  }
  ConfigHeader header;
  IoStatus status;
  std::int64_t length = 0;
  // The lengths this read cuts are not the run's: it reads the lists again after.
  RunContext lists{env, run.retry};
  if (ReadConfigHeader(env, &header, &status, &length) == HeaderResult::kRead &&
      !LockSharedDirectories(env, start, header, BaseListsFor(lists, header), out))
    return kExitNotUpgraded;

  RollForwardResult rolled = RollForward(env, kJournalName);
  if (rolled.failure) {
    if (rolled.foreign) {
      WriteLine(out, std::string("The journal ") + kJournalName +
                    " was not written by this tool; nothing was changed.");
      WriteLine(out, rolled.failure->Text());
      return kExitNotUpgraded;
    }
    WriteLine(out, preview ? std::string("The journal ") + kJournalName +
                                 " of an interrupted step cannot be completed:"
                           : std::string("An interrupted upgrade step could not be completed:"));
    WriteLine(out, rolled.failure->Text());
    if (!rolled.obstacle.empty())
      WriteLine(out, "Remove or rename " + rolled.obstacle +
                    ", then run the upgrade again to complete that step; nothing else was changed.");
    return kExitNotUpgraded;
  }
  if (rolled.found && rolled.restore) {
    if (restoring) {
      WriteLine(out, preview ? "A restore was interrupted: the run completes it first."
                             : "Completed the restore that an earlier run left unfinished.");
      return -1;
    }
    if (HeaderResult read = ReadConfigHeader(env, &header, &status, &length);
        read != HeaderResult::kRead) {
      WriteLine(out, HeaderFailureText(read, status, length));
      return kExitNotUpgraded;
    }
    WriteLine(out, "An interrupted restore was completed; the installation is at v" +
                       std::string(header.DataVersion()) + ".");
    return kExitNotUpgraded;
  }
  if (rolled.found)
    WriteLine(out, preview ? "An upgrade step was interrupted: the run completes it first. What "
                             "follows is the installation as it will be then."
                           : "Completed the upgrade step that an earlier run left unfinished.");
  return -1;
}

bool StartRun(Env& env, bool preview, std::FILE* out, RunStart* start) {
  int error = 0;
  if (!Locked(start->lock.Acquire(env, &error), error, "this installation",
              "the installation directory", out))
    return false;
  start->disk = &env;
  if (preview) start->memory = std::make_unique<MemEnv>(&env);
  return true;
}

int RunUpgrade(Env& env, std::FILE* out, const RunOptions& options) {
  if (!options.restore_dir.empty()) return RunRestore(env, out, options);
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
  RunContext run{start.Working(env), options.retry};

  if (int code = FinishInterruptedStep(run, start, out, options.check); code >= 0) return code;

  ConfigHeader header;
  IoStatus status;
  std::int64_t length = 0;
  HeaderResult read = ReadConfigHeader(run.env, &header, &status, &length);
  if (read != HeaderResult::kRead) {
    WriteLine(out, HeaderFailureText(read, status, length));
    return kExitNoConfiguration;
  }
  WriteLine(out, "Current data file version.....: v" + std::string(header.DataVersion()));
  WriteLine(out, std::string("Latest data file revision is..: v") + LatestVersion);
  WriteLine(out, "");

  BaseLists bases = BaseListsFor(run, header);
  // At the latest version, or one the tool does not convert, nothing is converted: the
  // root's lock is all the run needs.
  bool converts = header.DataVersion() != LatestVersion && ChainPosition(header.DataVersion()) >= 0;
  if (converts && !LockSharedDirectories(run.env, start, header, bases, out)) return kExitNotUpgraded;
  Plan plan = MakePlan(run.env, header, bases);
  CheckReport checks = CheckBeforeAnyChange(run, header, bases, plan, options.backup_dir);
  // The preview's chain keeps nothing: what the backup would keep is in its plan.
  RunOptions chain_options = options;
  if (options.check) chain_options.backup_dir.clear();
  RunState state{run, header, bases, plan, chain_options};
  state.backup_named = options.backup_dir;

  // What the run does after its version lines: the up-to-date line, the refusal of an
  // unknown version, or the upgrade itself.
  auto rest = [&](std::FILE* to) {
    if (header.DataVersion() == LatestVersion) {
      if (!checks.stale.empty()) {
        if (Outcome f = RemoveStaleFiles(run.env, checks.stale)) {
          WriteLine(to, f->Text());
          return kExitNotUpgraded;
        }
        WriteLine(to, "Removed " + std::to_string(checks.stale.size()) +
                          " files that an interrupted run left at staging names.");
      }
      WriteLine(to, "No actions to take, your data files are up to date");
      return kExitUpToDate;
    }
    if (ChainPosition(header.DataVersion()) < 0) {
      WriteLine(to, "Data file version v" + std::string(header.DataVersion()) +
                        " is not one this tool converts; nothing was changed.");
      return kExitNotUpgraded;
    }
    return Upgrade(state, checks, to);
  };
  if (options.check) return Preview(out, options, header, plan, checks, run, rest);
  return rest(out);
}

}  // namespace virelo
