// --json: standard output becomes one JSON document instead of the lines. The run writes
// its lines as ever, into memory, and keeps them in its report; once it ends, the report
// goes out as the document. Progress on standard error is the run's as without --json.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "driver/report.h"
#include "driver/run.h"

namespace virelo {

// What the document calls the run `options` ask for: "upgrade", "check", "restore" or
// "check-restore".
const char* CommandName(const RunOptions& options);

// Runs `run` with its output held in memory, and writes the report it fills to `out` as
// the document. Returns the run's exit code.
int RunWithJson(std::FILE* out,
                const std::function<int(std::FILE* out, Report* report)>& run);

// Writes the document of a command line refused before anything was opened: `line` is
// the refusal as standard error has it, without the tool's name.
void WriteUsageRefusal(const RunOptions& options, const std::string& line, std::FILE* out);

}  // namespace virelo
