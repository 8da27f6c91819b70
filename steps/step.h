// What a conversion works with: the run (its Env, retry policy and counters), the
// installation's paths from the configuration header, the step's commit (every file it
// replaces is staged there), and the console with its open progress line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "commit/step_commit.h"
#include "env/progress.h"
#include "env/run_context.h"
#include "steps/declaration.h"

namespace virelo {

struct BaseLists;
struct UserIdCache;

struct Step {
  RunContext& run;
  std::string data_path;  // DataPath, cut to its field
  std::string root_path;  // RootPath, cut to its field
  StepCommit& commit;
  std::FILE* out;
  // The configuration record as the step leaves it, when a conversion rewrote it;
  // otherwise the driver carries the file's bytes over with the new version.
  std::optional<std::vector<std::uint8_t>> config;
  // The count on the terminal and the --verbose notes; silent unless the driver set it.
  Progress progress{};
  // The UserIds of "users.dat", read once per run and shared by the steps that need
  // them; none when the driver keeps no cache.
  UserIdCache* user_ids = nullptr;
  // The base lists as the driver read them, for the conversions that work on each
  // base's files.
  const BaseLists* bases = nullptr;
  // A progress line has its label but no result yet.
  bool line_open = false;

  Env& env() const { return run.env; }
};

// Writes a progress label (no line end) and flushes it, so the sysop sees which
// conversion is at work.
void Say(Step& step, const char* label);
// Ends the progress line with a result text.
void EndLine(Step& step, const std::string& text);
// Ends the progress line with the failure's text and writes the line with its path
// (Failure::PathLine), or ends it with "INTERRUPTED" when the sysop asked the run to
// stop; returns false for the caller.
bool Fail(Step& step, const Failure& failure);
// Ends a progress line that a conversion left open, if any.
void EndOpenLine(Step& step, const std::string& text);

// Stages the replacement of `target` (StepCommit::Stage). When that fails, ends the
// progress line with the obstacle, or with `create_error` and the reason, and returns
// nullptr.
StagedFile* StageOrFail(Step& step, const std::string& target, const std::string& create_error);

// The conversions, in the order of the version chain. Each returns false when it failed
// and the step must not be committed. Beside each, what it declares it reads and writes
// (declaration.h); the chain's rows (chain.h) pair them.
bool UpdateLastRead(Step& step);
bool UpdateGroups(Step& step);
bool CreateFileListIndexes(Step& step);
bool UpdateThemes(Step& step);
bool UpdateScanSettings(Step& step);
bool UpdateBaseConfiguration(Step& step);
bool UpdateUsers(Step& step);
bool UpdateFileBases(Step& step);
bool UpdateMsgBases(Step& step);
bool UpdateServers(Step& step);
bool UpdateEvents(Step& step);

void DeclareLastRead(const Installation& inst, Declarer& d);
void DeclareGroups(const Installation& inst, Declarer& d);
void DeclareFileListIndexes(const Installation& inst, Declarer& d);
void DeclareThemes(const Installation& inst, Declarer& d);
void DeclareScanSettings(const Installation& inst, Declarer& d);
void DeclareBaseConfiguration(const Installation& inst, Declarer& d);
void DeclareUsers(const Installation& inst, Declarer& d);
void DeclareFileBases(const Installation& inst, Declarer& d);
void DeclareMsgBases(const Installation& inst, Declarer& d);
void DeclareServers(const Installation& inst, Declarer& d);
void DeclareEvents(const Installation& inst, Declarer& d);

}  // namespace virelo
