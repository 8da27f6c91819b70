// What one run of the tool carries to every part that touches files: the Env that every
// file access goes through, the retry policy of denied opens, and the counters the run
// keeps. The driver makes one per run, and the preview its own over the in-memory Env;
// nothing of it is process-wide, so a test runs an upgrade by making one.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "env/env.h"
#include "env/input_leases.h"
#include "env/retry.h"

namespace virelo {

struct RunContext {
  Env& env;
  RetryPolicy retry{};
  // String lengths cut to their fields or records, by the file that holds them: damage
  // the preview reports. A file read without a cut may have an entry of 0.
  std::map<std::string, std::uint64_t> cut_lengths{};
  // The leases the steps hold on their inputs, when `env` is (or leads to) them; none in
  // the preview, whose steps change nothing.
  InputLeases* leases = nullptr;
};

}  // namespace virelo
