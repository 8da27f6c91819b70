// The whole run of the upgrade: banner, version check, the chain of steps (each one
// committed with its new version as one unit), and the closing lines.
#pragma once

#include <cstdio>

#include "driver/report.h"
#include "driver/run.h"
#include "env/env.h"

namespace virelo {

// Runs the upgrade in the working directory over `env`, writing every line to `out`;
// what it found and did goes into `report` too, when one is given.
int RunUpgrade(Env& env, std::FILE* out, const RunOptions& options = {}, Report* report = nullptr);

}  // namespace virelo
