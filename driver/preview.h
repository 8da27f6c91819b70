// The previews (`--check`, `--check --restore DIR`), each a branch of its run's own
// flow, and the lines that both runs and both previews print, written once here: the
// banner, the version lines, a refusal, the files at staging names and the room each
// filesystem needs. A preview runs what the run would do over an Env that keeps every
// change in memory, first, for its exit code; then it prints its head (preview_head.h:
// the verdict, the steps, the problems and warnings by kind, the room and the backup),
// the details (for an upgrade every input, counted by directory, what it stages and
// reserves; for a restore what goes back, what is removed and what it reserves), and
// last, indented under "The upgrade would print:" or "The restore would print:", what
// the run printed. It exits as the run would.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/checks.h"
#include "driver/config_header.h"
#include "driver/plan.h"
#include "driver/restore_plan.h"
#include "driver/room.h"
#include "driver/run.h"
#include "env/run_context.h"

namespace virelo {

// The first lines of every run: the tool's name, then `what` this run does.
void PrintBanner(std::FILE* out, const std::string& what);
// The installation's version and, with `latest`, the version the tool writes.
void PrintVersionLines(std::FILE* out, std::string_view version, bool latest);
// The lines of `findings` (report_text.h: FindingLines), each problem's advice after it.
void PrintFindings(std::FILE* out, const std::vector<Finding>& findings);
// A run that changes nothing: its problems, then an empty line and `closing`.
// kExitNotUpgraded.
int PrintRefusal(std::FILE* out, const std::vector<Finding>& problems, const char* closing);

// `rest` runs what the run does after its version lines (an upgrade) or its plan (a
// restore), writing to the stream given; it returns the run's exit code.
// Runs `rest` into memory: what it printed, its exit code in *code.
std::string CaptureRun(const std::function<int(std::FILE*)>& rest, int* code);
// Writes under `heading` every line of `text`, indented by two blanks: what the run
// would print.
void PrintIndented(std::FILE* out, const char* heading, const std::string& text);

// The preview's lines that carry counts, each built in one place.
// "The backup in DIR keeps 15 files, 5,120 bytes (5.1 kB): 15 as hard links, which take no
// room, 0 copied, which need 0 bytes".
std::string BackupKeepsText(const std::string& dir, const BackupReport& backup);
// The warning of string lengths the conversions cut, by file: the first few files
// (`verbose`: every one), then how many more; empty when nothing was cut.
std::string CutLengthsText(const std::map<std::string, std::uint64_t>& cuts, bool verbose);
// The same as a warning, with the files and the bytes cut; none when nothing was cut.
std::optional<Finding> CutLengthsWarning(const std::map<std::string, std::uint64_t>& cuts, bool verbose);

// The warnings of an upgrade's preview, in the order it tells them: bytes after the last
// whole record that the new files leave out, string lengths the conversions cut (`run`'s
// counters), what could not be checked, and directories shared beyond the root.
std::vector<Finding> CollectWarnings(const Plan& plan, const CheckReport& checks, const RunContext& run,
                                     bool verbose);


// The preview of an upgrade. `run` is the preview's own context: its counters tell the
// warnings. An upgrade answered before its plan (the data files up to date, or at a
// version the tool does not convert) has an empty plan and the checks' stale files
// alone.
// Its warnings go into `report`.
int PreviewUpgrade(std::FILE* out, const RunOptions& options, const ConfigHeader& header,
                   const Plan& plan, const CheckReport& checks, const RunContext& run,
                   const std::function<int(std::FILE*)>& rest, Report& report);

// The preview of a restore: with `plan` and checks that found no problem, what would be
// put back and removed and the room it needs; null when the restore was answered
// before its plan or refused.
int PreviewRestore(std::FILE* out, const RestorePlan* plan, const CheckReport& checks,
                   const std::function<int(std::FILE*)>& rest);

}  // namespace virelo
