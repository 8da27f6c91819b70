// The whole run of the upgrade: banner, version check, the chain of steps (each one
// committed with its new version as one unit), and the closing lines.
#pragma once

#include <cstdio>

namespace virelo {

// Exit codes.
inline constexpr int kExitUpToDate = 0;        // at the latest version, now or already
inline constexpr int kExitNoConfiguration = 1; // "virelo.dat" missing, unopenable or short
inline constexpr int kExitNotUpgraded = 2;     // a step failed, unknown version, or busy

// Runs the upgrade in the working directory, writing every line to `out`.
int RunUpgrade(std::FILE* out);

}  // namespace virelo
