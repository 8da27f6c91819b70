// The run of --restore DIR: puts back the installation as it was before the upgrade that
// DIR was made for, from DIR's kept files and its record of each step, or refuses with
// nothing changed. --check --restore DIR previews it: a branch of the same flow, over
// the in-memory overlay.
#pragma once

#include <cstdio>

#include "driver/report.h"
#include "driver/run.h"
#include "env/env.h"

namespace virelo {

// Restores the installation in the working directory from options.restore_dir over
// `env`, writing every line to `out`. 0 when it is restored (now or already), 2 when
// refused or stopped, 128+N when a signal stopped it.
// What it found and did goes into `report` too, when one is given.
int RunRestore(Env& env, std::FILE* out, const RunOptions& options, Report* report = nullptr);

}  // namespace virelo
