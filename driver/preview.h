// The preview (`--check`): a branch of the run's own flow. It prints the plan (every
// input, target and the room each filesystem needs), then, indented under "The upgrade
// would print:", the run's refusal or its whole chain run over an Env that keeps every
// change in memory, then the warnings and the verdict. It exits as the run would.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "driver/checks.h"
#include "driver/config_header.h"
#include "driver/plan.h"
#include "driver/run.h"
#include "env/run_context.h"

namespace virelo {

// `rest` runs what the run does after its version lines, writing to the stream given;
// it returns the run's exit code.
// Runs `rest` into memory, then writes under `heading` every line it printed, indented
// by two blanks: what the run would print. Returns `rest`'s exit code.
int PrintIndented(std::FILE* out, const char* heading, const std::function<int(std::FILE*)>& rest);

// The preview's lines that carry counts, each built in one place.
// "The backup in DIR keeps 15 files: 15 as hard links, 0 copied, which need 0 bytes".
std::string BackupKeepsText(const std::string& dir, const BackupReport& backup);
// The warning of string lengths the conversions cut, by file: the first few files
// (`verbose`: every one), then how many more; empty when nothing was cut.
std::string CutLengthsText(const std::map<std::string, std::uint64_t>& cuts, bool verbose);

// `run` is the preview's own context: its counters tell the warnings.
int Preview(std::FILE* out, const RunOptions& options, const ConfigHeader& header,
            const Plan& plan, const CheckReport& checks, const RunContext& run,
            const std::function<int(std::FILE*)>& rest);

}  // namespace virelo
