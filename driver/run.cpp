// The phases every run shares: the console writer, the locks and the completion of a
// pending journal.
#include "driver/run.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "commit/file_names.h"
#include "commit/roll_forward.h"
#include "driver/advice.h"
#include "driver/held_entries.h"
#include "driver/plan.h"
#include "driver/report_text.h"
#include "env/open_file.h"
#include "steps/chain.h"

namespace virelo {

void WriteLine(std::FILE* out, const std::string& text) {
  std::string shown = Printable(text);
  std::fputs(shown.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void TellProblem(std::FILE* out, Report* report, const Finding& problem) {
  for (const std::string& line : FindingLines({problem})) WriteLine(out, line);
  if (report != nullptr) report->problems.push_back(problem);
}

// Why a lock was not taken; nothing when it was held. With `advise`, a lock refused for
// want of permission is followed by whose the directory `dir` is, and as whom to run.
static std::optional<Finding> NotLocked(RunLock::Result result, int error, const std::string& whose,
                                        const std::string& what, Env* advise, const std::string& dir) {
  switch (result) {
    case RunLock::Result::kHeld: return std::nullopt;
    case RunLock::Result::kBusy:
      return MakeFinding(FindingKind::kBusy, "Another upgrade is running on " + whose + "; nothing was changed.",
                         {dir});
    case RunLock::Result::kFailed: {
      Finding f = MakeFinding(FindingKind::kNotReplaceable, "Unable to lock " + what + ": " + std::strerror(error),
                              {dir});
      if (advise != nullptr && error == EACCES) AdviseOwner(*advise, dir, "upgrade", &f);
      return f;
    }
  }
  return std::nullopt;
}

void EndReport(Report& report, bool preview, int code) {
  report.exit_code = code;
  if (preview) {
    // The preview's steps ran in memory: those that committed there would run.
    for (StepReport& step : report.steps)
      if (step.outcome == "committed") step.outcome = "would run";
    report.version_after = report.version_before;
    report.verdict = code != kExitUpToDate ? "cannot run" : report.steps.empty() ? "nothing to do" : "can run";
    return;
  }
  if (report.verdict.empty())
    report.verdict = code == kExitUpToDate ? "nothing to do" : code >= kExitSignalBase ? "interrupted" : "refused";
}

bool Locked(RunLock::Result result, int error, const std::string& whose, const char* what,
            std::FILE* out, Report* report) {
  std::optional<Finding> f = NotLocked(result, error, whose, what, nullptr, "");
  if (f) TellProblem(out, report, *f);
  return !f;
}

bool StartRun(Env& env, bool preview, std::FILE* out, RunStart* start) {
  int error = 0;
  RunLock::Result r = start->lock.Acquire(env, &error);
  if (std::optional<Finding> f =
          NotLocked(r, error, "this installation", "the installation directory", &env, ".")) {
    TellProblem(out, start->report, *f);
    return false;
  }
  start->disk = &env;
  if (preview) start->memory = std::make_unique<MemEnv>(&env);
  return true;
}

// The data directory, and a directory that can be shared, stop the run when they cannot
// be locked; another directory in the root that the run cannot open is left to the
// checks, which refuse the files in it by their own lines.
bool LockConvertedDirectories(Env& env, RunStart& start, const ConfigHeader& header,
                              const BaseLists& bases, std::FILE* out) {
  std::vector<std::string> dirs = ConvertedDirectories(env, header, bases);
  std::string data = DataDirectory(header.DataPath());
  std::vector<std::string> shared;
  for (const SharedDirectory& d : SharedDirectories(env, dirs)) shared.push_back(d.path);
  std::vector<std::string> locked = {data};
  for (const std::string& dir : dirs)
    if (dir != data) locked.push_back(dir);
  for (const std::string& dir : locked) {
    int error = 0;
    RunLock::Result r = start.lock.AcquireDataDirectory(*start.disk, dir, &error);
    bool is_data = dir == data;
    bool strict = is_data || std::find(shared.begin(), shared.end(), dir) != shared.end();
    if (r == RunLock::Result::kFailed && !strict) continue;
    std::string shown = dir.empty() ? std::string(".") : dir;
    if (r == RunLock::Result::kFailed) {
      TellProblem(out, start.report, *NotLocked(r, error, "", DirectoryText(dir), start.disk, shown));
      WriteLine(out, "");
      WriteLine(out, "The upgrade was not started; nothing was changed.");
      return false;
    }
    if (std::optional<Finding> f =
            NotLocked(r, error, is_data ? "this installation's data directory" : "the directory " + DirectoryText(dir),
                      is_data ? "the data directory" : "a directory of the bases", nullptr, shown)) {
      TellProblem(out, start.report, *f);
      return false;
    }
  }
  return true;
}

BaseLists BaseListsFor(RunContext& run, const ConfigHeader& header) {
  return BaseListsFor(run, header, ChainFrom(header.DataVersion()));
}

BaseLists BaseListsFor(RunContext& run, const ConfigHeader& header, std::span<const ChainStep> rows) {
  return NeedsBaseLists(rows) ? ReadBaseLists(run, header.DataPath()) : BaseLists{};
}

// A journal left by an interrupted commit. Its renames reach into the data directory and
// the bases' directories: they are locked first, as far as the header and the base
// lists tell them.
PendingJournal CompletePendingJournal(RunContext& run, RunStart& start, std::FILE* out,
                                      bool preview, bool restoring) {
  PendingJournal pending;
  auto stop = [&pending](int code) {
    pending.exit = code;
    return pending;
  };
  Env& env = run.env;
  FileInfo info;
  if (env.Lstat(kJournalName, &info) != 0) return pending;
  auto refuse = [&](std::string line, std::string advice = {}) {
    TellProblem(out, start.report, MakeFinding(FindingKind::kJournal, std::move(line), {kJournalName},
                                               std::move(advice)));
  };
  if (info.is_directory) {
    refuse(std::string(kJournalName) +
           " is a directory, not a journal of this tool; nothing was changed. Move it "
           "out of the root directory and run the upgrade again.");
    return stop(kExitNotUpgraded);
  }
  // A FIFO, socket or device is never opened (a FIFO would wait for a writer for good);
  // a link is never followed, and goes like a torn journal.
  if (!info.is_regular && !info.is_link) {
    TellProblem(out, start.report,
                MakeFinding(FindingKind::kNotAFile, KindRefusalLine(kJournalName, info.kind, NameOf::kTool),
                            {kJournalName}));
    return stop(kExitNotUpgraded);
  }
  ConfigHeader header;
  IoStatus status;
  std::int64_t length = 0;
  // The lengths this read cuts are not the run's: it reads the lists again after.
  RunContext lists{env, run.retry};
  if (ReadConfigHeader(env, &header, &status, &length) == HeaderResult::kRead &&
      !LockConvertedDirectories(env, start, header, BaseListsFor(lists, header), out))
    return stop(kExitNotUpgraded);

  // A journal reaches only what this installation holds, as its header (read above, or
  // none) and its base lists name it, whichever commit wrote it.
  RollForwardResult rolled =
      RollForward(env, kJournalName, [&] { return HeldEntries(run, header); });
  if (rolled.outside) {
    refuse(std::string("The journal ") + kJournalName + " names " + *rolled.outside +
           ", which this installation does not hold; nothing was changed.");
    return stop(kExitNotUpgraded);
  }
  if (rolled.failure) {
    if (rolled.foreign) {
      refuse(std::string("The journal ") + kJournalName + " was not written by this tool; nothing was changed.");
      refuse(rolled.failure->Text());
      return stop(kExitNotUpgraded);
    }
    refuse(preview ? std::string("The journal ") + kJournalName + " of an interrupted step cannot be completed:"
                   : std::string("An interrupted upgrade step could not be completed:"));
    refuse(rolled.failure->Text(),
           rolled.obstacle.empty() ? "" : "Remove or rename " + rolled.obstacle +
                                             ", then run the upgrade again to complete that step; "
                                             "nothing else was changed.");
    return stop(kExitNotUpgraded);
  }
  if (rolled.found && rolled.restore) {
    if (restoring)
      WriteLine(out, preview ? "A restore was interrupted: the run completes it first."
                             : "Completed the restore that an earlier run left unfinished.");
    else
      pending.completed_restore = true;
    return pending;
  }
  if (rolled.found)
    WriteLine(out, preview ? "An upgrade step was interrupted: the run completes it first. What "
                             "follows is the installation as it will be then."
                           : "Completed the upgrade step that an earlier run left unfinished.");
  return pending;
}

}  // namespace virelo
