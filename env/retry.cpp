// The retrying open.
#include "env/retry.h"

#include "env/env.h"

namespace virelo {

IoStatus OpenWithRetry(RecordFile& file, std::string_view path, std::uint32_t record_size,
                       const RetryPolicy& policy) {
  // Starting as denied lets the loop in; with a policy of zero attempts this status is returned
  // and the file is never tried.
  IoStatus s{kIoAccessDenied, 0};
  for (std::uint16_t attempt = 0; attempt < policy.attempts && Denied(s); ++attempt) {
    s = file.OpenExisting(path, record_size);
    if (Denied(s)) file.env().SleepMs(policy.delay_ms);
  }
  return s;
}

}  // namespace virelo
