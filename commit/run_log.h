// The run log on the disk (file_names.h: kRunLogName): read whole at a run's start, and
// replaced whole, never written in place, so that a reader always finds the log of a
// moment between two of the run's writes. A step's commit replaces it through the
// step's journal (the log's copy is one of the step's staged files); the writes of a
// run outside a step (its end, a sweep of stale files) replace it on their own: the
// copy is written and flushed under the log's staging name, then renamed over the log
// and the rename flushed. A kill before that rename leaves the log as it was and the
// copy at a staging name, which the next run's stale-file sweep removes.
#pragma once

#include <string>
#include <string_view>

#include "base/failure.h"

namespace virelo {

class Env;

// What stands at the log's name. Only a regular file is the log; anything else there
// (a directory, a link, a FIFO, a device) is refused as it would be at any of the
// tool's names.
enum class RunLogFound { kNone, kLog, kOther };
RunLogFound LookAtRunLog(Env& env);

// The log's text ("" when there is none). A failure names the log and the reason; what
// is not a regular file at its name is one.
Outcome ReadRunLog(Env& env, std::string* text);

// Replaces the log with `text`, on its own (see above).
Outcome ReplaceRunLog(Env& env, std::string_view text);

}  // namespace virelo
