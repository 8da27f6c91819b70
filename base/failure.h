// Results that carry the reason: what could not be done, to which file, and the system's
// error behind it, so the caller can print it in the system's own words.
#pragma once

#include <optional>
#include <string>

#include "base/io_status.h"

namespace virelo {

struct Failure {
  std::string what;    // in capitals, naming the file: "UNABLE TO WRITE USERS.NEW"
  int error = 0;       // errno, 0 when the reason is not a system error
  std::string detail;  // the reason when error is 0
  std::string Text() const;
};

using Outcome = std::optional<Failure>;  // empty = it worked

// A failure from a taken I/O status; a read past the end has no errno of its own.
Failure IoFailure(std::string what, const IoStatus& status);

}  // namespace virelo
