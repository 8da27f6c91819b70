// The preview (`--check`): what the upgrade would read, replace and need, and what it
// would print, with no file changed. It runs the whole chain over an Env that keeps
// every change in memory, so it judges the installation exactly as the run would, and
// exits as the run would.
#pragma once

#include <cstdio>

#include "driver/upgrade.h"

namespace virelo {

int RunCheck(std::FILE* out, const RunOptions& options);

}  // namespace virelo
