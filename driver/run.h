// What every run of the tool shares, an upgrade's or a restore's, its preview's too:
// the options of the command line, the exit codes, the console writer, and the first
// two phases: the locks (the root's, then those of the directories a run writes in) and
// the completion of a journal an interrupted commit left, a step's or a restore's.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/config_header.h"
#include "driver/report.h"
#include "driver/run_lock.h"
#include "env/env.h"
#include "env/mem_env.h"
#include "env/retry.h"
#include "env/run_context.h"
#include "steps/base_lists.h"
#include "steps/chain.h"

namespace virelo {

// Exit codes.
inline constexpr int kExitUpToDate = 0;        // at the latest version (or --to's), now or already
inline constexpr int kExitNoConfiguration = 1; // "virelo.dat" missing, unreadable or short
inline constexpr int kExitNotUpgraded = 2;     // this run committed no step: refused, failed, busy
inline constexpr int kExitStoppedPartway = 3;  // stopped after this run committed a step

// Exit code of a run stopped by a signal: 128 + the signal's number (130 for SIGINT).
inline constexpr int kExitSignalBase = 128;

// What the command line asks for.
struct RunOptions {
  bool check = false;       // --check: a preview that changes nothing
  std::string to;           // --to VERSION: the version of the chain to stop at ("": the latest)
  std::string backup_dir;   // --backup DIR: keep every replaced file under DIR
  std::string restore_dir;  // --restore DIR: put back the installation DIR was made of
  bool force = false;       // --force: restore over files the BBS changed since
  bool verbose = false;     // --verbose: one line per converted file, on `err`
  bool json = false;        // --json: standard output is one JSON document, not the lines
  std::FILE* err = stderr;  // progress display and verbose lines
  // Before a conversion's count first appears on the terminal.
  std::chrono::milliseconds progress_delay{1000};
  RetryPolicy retry{};      // denied opens: how often, and the pause between
  // What the run log's record names: the tool's own version, and the command line.
  std::string tool_version;
  std::vector<std::string> command_line;
};

// Writes one line of the run's output and flushes it, so the sysop sees it at once.
void WriteLine(std::FILE* out, const std::string& text);

// Writes the lines of `problem` (its advice after it), and adds it to `report`'s
// problems (none when null).
void TellProblem(std::FILE* out, Report* report, const Finding& problem);

// The end of a run's report: its exit code, and for a preview (`preview`) the steps
// that would run and its verdict from the code; a run that set no verdict of its own was
// refused, or had nothing to do (code 0), or was interrupted.
void EndReport(Report& report, bool preview, int code);

// Reports a lock that was not taken, in `report` too; true when it was held. `whose` and
// `what` name the directory in the two texts.
bool Locked(RunLock::Result result, int error, const std::string& whose, const char* what,
            std::FILE* out, Report* report = nullptr);

// The start every run makes: the lock on the root, taken through `env` itself, and for a
// preview (--check) the in-memory overlay of `env` that the rest of the run works on.
// The overlay is declared first so that it outlives the lock, which may hold locks
// taken through it. Every lock is taken on the disk, the preview's too: a directory the
// run could not lock stops the preview as it would stop the run.
struct RunStart {
  std::unique_ptr<MemEnv> memory;
  RunLock lock;
  Env* disk = nullptr;  // the Env the run was given, which the locks are taken through
  Report* report = nullptr;  // where the phases below add the problems that stop the run
  Env& Working(Env& env) { return memory ? *memory : env; }
};
// Phase: the root's lock. False when it was not taken; the line that says why is written.
bool StartRun(Env& env, bool preview, std::FILE* out, RunStart* start);

// Phase: the locks on every directory the run converts files in, as the header and the
// base lists name them (each gets a stamp: two installations that share one, however
// they name it, never pass the checks at once), taken on the disk, where another run
// would take them; the directories are found through `env`, the run's own. False when
// the run stops; the lines that say why are written.
bool LockConvertedDirectories(Env& env, RunStart& start, const ConfigHeader& header,
                              const BaseLists& bases, std::FILE* out);

// The base lists the steps from the header's version on need, or none.
BaseLists BaseListsFor(RunContext& run, const ConfigHeader& header);
// The base lists the chain's rows `rows` need, or none.
BaseLists BaseListsFor(RunContext& run, const ConfigHeader& header, std::span<const ChainStep> rows);

// What completing a pending journal left the run to do.
struct PendingJournal {
  int exit = -1;                   // >= 0: the run ends here with this code
  bool completed_restore = false;  // a restore's journal was completed
};
// Phase: completes the journal an interrupted commit left, a step's or a restore's,
// after locking the directories its renames reach into (from the header and the base
// lists as they stand before those renames; the run reads both again after them, since
// the renames replace them). A plain run (not `restoring`) that completes a restore
// stops once it has told the sysop at which version the installation is: `exit` is set
// then, and the caller, which reads the header, says so.
PendingJournal CompletePendingJournal(RunContext& run, RunStart& start, std::FILE* out,
                                      bool preview, bool restoring);

}  // namespace virelo
