// The upgrade driver and the version chain.
#include "driver/upgrade.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/check.h"
#include "driver/config_header.h"
#include "driver/holders.h"
#include "driver/plan.h"
#include "driver/preflight.h"
#include "driver/run_lock.h"
#include "steps/step.h"
#include "support/backup_dir.h"
#include "steps/user_ids.h"
#include "support/interrupt.h"
#include "support/record_reader.h"
#include "support/retry.h"

namespace virelo {

void WriteLine(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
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

bool RunStep1(Step& s) { return UpdateLastRead(s) && UpdateGroups(s) && CreateFileListIndexes(s); }
bool RunStep2(Step& s) { return UpdateThemes(s); }
bool RunStep3(Step& s) {
  if (UpdateScanSettings(s)) return true;
  if (Interrupted()) return false;
  WriteLine(s.out, "An error occured during conversion.");
  WriteLine(s.out, "You may need to delete *.scn in the DATA directory");
  WriteLine(s.out, "and MSGS directory");
  return false;
}
bool RunStep4(Step& s) {
  return UpdateBaseConfiguration(s) && UpdateUsers(s) && UpdateFileBases(s) &&
         UpdateMsgBases(s) && UpdateServers(s) && UpdateEvents(s);
}

struct VersionStep {
  const char* from;
  const char* to;
  bool (*run)(Step&);
};

constexpr VersionStep kChain[] = {
    {kVersion110A11, kVersion112A3, RunStep1},
    {kVersion112A3, kVersion112A19, RunStep2},
    {kVersion112A19, kVersion112A37, RunStep3},
    {kVersion112A37, LatestVersion, RunStep4},
};

// The bytes of "virelo.dat" as they stand, for a step that leaves the record unchanged.
Outcome ReadConfigFile(std::vector<std::uint8_t>* bytes, InputWatch* watch) {
  bool open_failed = false;
  IoStatus s = ReadWholeFile(kConfigFileName, bytes, &open_failed, watch);
  if (!s.ok())
    return IoFailure(open_failed ? "CANNOT OPEN VIRELO.DAT" : "UNABLE TO READ VIRELO.DAT", s);
  return std::nullopt;
}

enum class StepResult { kDone, kFailed, kCommitPending, kInterrupted };

// Runs one step's conversions and commits their files with the step's new version.
// Until the journal is written, a failure or an interruption removes every staged
// file (the commit's destructor) and leaves the step undone.
StepResult RunStep(const VersionStep& def, ConfigHeader& header, std::FILE* out,
                   const RunOptions& options, Backup* backup, UserIdCache* user_ids) {
  // Every step ends by replacing "virelo.dat": a root that cannot take it stops the
  // step before its first conversion.
  if (Outcome f = CheckReplaceable(kConfigFileName)) {
    WriteLine(out, f->Text());
    return StepResult::kFailed;
  }
  StepCommit commit;
  commit.set_backup(backup);
  Step step{header.DataPath(), header.RootPath(), commit, out, std::nullopt,
            Progress(options.err, options.verbose)};
  step.user_ids = user_ids;
  bool converted = def.run(step);
  if (Interrupted()) {
    step.progress.Erase();
    EndOpenLine(out, "INTERRUPTED");
    return StepResult::kInterrupted;
  }
  if (!converted) return StepResult::kFailed;

  std::vector<std::uint8_t> config;
  if (step.config) {
    config = std::move(*step.config);
  } else if (Outcome f = ReadConfigFile(&config, &commit.inputs())) {
    WriteLine(out, f->Text());
    return StepResult::kFailed;
  }
  auto field = header.VersionFieldFor(def.to);
  std::memcpy(config.data(), field.data(), field.size());
  IoStatus s;
  Outcome obstacle;
  StagedFile* file = commit.Stage(kConfigFileName, &s, &obstacle);
  if (file == nullptr) {
    if (Interrupted()) return StepResult::kInterrupted;
    WriteLine(out, obstacle ? obstacle->Text()
                       : IoFailure("UNABLE TO CREATE " + StagingNameFor(kConfigFileName), s).Text());
    return StepResult::kFailed;
  }
  file->Append(config);
  s = file->Finish();
  if (Interrupted()) return StepResult::kInterrupted;
  if (!s.ok()) {
    WriteLine(out, IoFailure("UNABLE TO WRITE " + file->staged_path(), s).Text());
    return StepResult::kFailed;
  }
  if (Outcome f = commit.Commit()) {
    // A signal that came before the journal abandons the step; once the journal is
    // written the commit runs to its end, signal or not.
    if (!commit.journaled() && Interrupted()) return StepResult::kInterrupted;
    WriteLine(out, f->Text());
    return commit.journaled() ? StepResult::kCommitPending : StepResult::kFailed;
  }
  header.SetVersionField(field);
  return StepResult::kDone;
}

// The reasons the planned run would fail that stop it before its first step: targets it
// cannot replace, inputs that exist but cannot be read, and too little free space for
// the largest step. A missing input is left to its step, which reports it in its own
// words.
std::vector<std::string> PlanProblems(const Plan& plan) {
  std::vector<std::string> problems;
  for (const PlanProblem& p : CheckPlan(plan))
    if (p.kind != PlanProblem::Kind::kMissing) problems.push_back(p.text);
  for (const SpaceNeed& n : SpaceNeeds(plan))
    if (n.error == 0 && n.needed > n.free)
      problems.push_back("NOT ENOUGH FREE SPACE on the filesystem of " + n.dir +
                         ": the largest step stages " +
                         std::to_string(n.needed) + " bytes there, and " + std::to_string(n.free) +
                         " are free");
  return problems;
}

// The closing lines of a run that a signal stopped; the exit code tells the signal.
int StopOnInterrupt(std::FILE* out, const ConfigHeader& header) {
  WriteLine(out, "");
  WriteLine(out, "The upgrade was interrupted; the data files remain at version v" +
                std::string(header.DataVersion()) + ".");
  return kExitSignalBase + InterruptSignal();
}

bool LockedDataDirectory(RunLock& lock, const ConfigHeader& header, std::FILE* out) {
  int error = 0;
  RunLock::Result r = lock.AcquireDataDirectory(DataDirectory(header.DataPath()), &error);
  return Locked(r, error, "this installation's data directory", "the data directory", out);
}

}  // namespace

int RunUpgrade(std::FILE* out, const RunOptions& options) {
  if (options.check) return RunCheck(out, options);
  WriteLine(out, "");
  WriteLine(out, "Virelo BBS Data File Updater v1.12 A39");
  WriteLine(out, "Back up your installation before you upgrade it.");
  WriteLine(out, "");

  RunLock lock;
  int error = 0;
  if (!Locked(lock.Acquire(&error), error, "this installation", "the installation directory", out))
    return kExitNotUpgraded;

  // An interrupted step's renames reach into the data directory: when that lies outside
  // the root, it is locked before they are completed, as far as the header tells it.
  ConfigHeader header;
  IoStatus status;
  std::int64_t length = 0;
  if (FileExists(kJournalName) &&
      ReadConfigHeader(&header, &status, &length) == HeaderResult::kRead &&
      !LockedDataDirectory(lock, header, out))
    return kExitNotUpgraded;

  RollForwardResult rolled = RollForward(kJournalName);
  if (rolled.failure) {
    if (rolled.foreign) {
      WriteLine(out, std::string("The journal ") + kJournalName +
                    " was not written by this tool; nothing was changed.");
      WriteLine(out, rolled.failure->Text());
      return kExitNotUpgraded;
    }
    WriteLine(out, "An interrupted upgrade step could not be completed:");
    WriteLine(out, rolled.failure->Text());
    if (!rolled.obstacle.empty())
      WriteLine(out, "Remove or rename " + rolled.obstacle +
                    ", then run the upgrade again to complete that step; nothing else was changed.");
    return kExitNotUpgraded;
  }
  if (rolled.found) WriteLine(out, "Completed the upgrade step that an earlier run left unfinished.");

  header = ConfigHeader();
  HeaderResult read = ReadConfigHeader(&header, &status, &length);
  if (read != HeaderResult::kRead) {
    WriteLine(out, HeaderFailureText(read, status, length));
    return kExitNoConfiguration;
  }
  if (!LockedDataDirectory(lock, header, out)) return kExitNotUpgraded;

  std::string version = Printable(header.DataVersion());
  WriteLine(out, "Current data file version.....: v" + version);
  WriteLine(out, std::string("Latest data file revision is..: v") + LatestVersion);
  WriteLine(out, "");
  if (header.DataVersion() == LatestVersion) {
    WriteLine(out, "No actions to take, your data files are up to date");
    return kExitUpToDate;
  }
  bool known = false;
  for (const VersionStep& s : kChain) known = known || header.DataVersion() == s.from;
  if (!known) {
    WriteLine(out, "Data file version v" + version +
                  " is not one this tool converts; nothing was changed.");
    return kExitNotUpgraded;
  }

  // The directories the files lie in must be there before any step looks for files.
  BaseStems stems = ReadBaseStems(header);
  std::vector<std::string> problems = PreflightProblems(header, stems);
  if (!problems.empty()) {
    for (const std::string& p : problems) WriteLine(out, p);
    WriteLine(out, "");
    WriteLine(out, "The installation was not upgraded; nothing was changed. Mend the paths above"
              " and run the upgrade again.");
    return kExitNotUpgraded;
  }
  // Whatever would stop a later step is found now, before the first one commits.
  Plan plan = MakePlan(header, stems);
  problems = PlanProblems(plan);
  if (!problems.empty()) {
    for (const std::string& p : problems) WriteLine(out, p);
    WriteLine(out, "");
    WriteLine(out, "The upgrade was not started; nothing was changed.");
    return kExitNotUpgraded;
  }
  // A BBS still running would write into the files the run replaces.
  std::string unchecked;
  problems = HeldFiles(PlannedFiles(plan), &unchecked);
  if (!unchecked.empty()) WriteLine(out, unchecked);
  if (!problems.empty()) {
    for (const std::string& p : problems) WriteLine(out, p);
    WriteLine(out, "");
    WriteLine(out, "The upgrade was not started; nothing was changed.");
    return kExitNotUpgraded;
  }
  // The backup begins before the first step, so a directory it cannot use stops the run
  // before any data file is touched.
  std::unique_ptr<BackupDir> backup;
  if (!options.backup_dir.empty()) {
    if (Outcome f = OpenBackupDir(options.backup_dir, header.DataPath(),
                                  header.DataVersion(), &backup)) {
      WriteLine(out, f->Text());
      WriteLine(out, "The upgrade did not start; no data file was changed.");
      return kExitNotUpgraded;
    }
  }

  UserIdCache user_ids;  // read by the first step that needs it, kept for the next
  for (const VersionStep& s : kChain) {
    if (header.DataVersion() != s.from) continue;
    if (Interrupted()) return StopOnInterrupt(out, header);
    switch (RunStep(s, header, out, options, backup.get(), &user_ids)) {
      case StepResult::kDone: break;
      case StepResult::kInterrupted: return StopOnInterrupt(out, header);
      case StepResult::kFailed:
        WriteLine(out, "");
        WriteLine(out, "The upgrade stopped; the data files remain at version v" +
                      std::string(header.DataVersion()) + ".");
        return kExitNotUpgraded;
      case StepResult::kCommitPending:
        WriteLine(out, "");
        WriteLine(out, std::string("The upgrade stopped while it replaced the files of the step to v") +
                      s.to + "; run it again to complete that step.");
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

}  // namespace virelo
