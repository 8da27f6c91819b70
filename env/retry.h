// Opening a file while the system denies access: another program may hold it for a
// moment, so a denied open is tried again after a pause, as the policy says.
#pragma once

#include <cstdint>
#include <string_view>

#include "env/file_io.h"

namespace virelo {

// How often a denied open is tried, and the pause after each denied attempt.
struct RetryPolicy {
  std::uint16_t attempts = 20;
  std::uint16_t delay_ms = 100;
};

// True for a failure that a retry may get past.
inline bool Denied(const IoStatus& s) { return s.code == kIoAccessDenied; }

// Opens the existing file at `path` for reading, trying again while access is denied
// (pausing after each denied attempt, the last one too); the status of the last attempt.
IoStatus OpenWithRetry(RecordFile& file, std::string_view path, std::uint32_t record_size,
                       const RetryPolicy& policy);

}  // namespace virelo
