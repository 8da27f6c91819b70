// Results that carry the reason: what could not be done, to which file, and the system's
// error behind it, so the caller can print it in the system's own words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/io_status.h"

namespace virelo {

struct Failure {
  std::string what;    // in capitals, naming the file: "UNABLE TO WRITE USERS.NEW"
  int error = 0;       // errno, 0 when the reason is not a system error
  std::string detail;  // the reason when error is 0
  // The file's path as the installation names it, where `what` names the file only by
  // the name it has in capitals ("USERS.DAT" for "data/users.dat"); "" otherwise.
  std::string path = {};
  std::string Text() const;
  // The line that follows Text() and gives the file's path, "" when there is no path or
  // Text() holds it already: "That file is data/users.dat."
  std::string PathLine() const;
};
// Whether `line` is a PathLine: what a record of the failure leaves out.
bool IsPathLine(std::string_view line);

using Outcome = std::optional<Failure>;  // empty = it worked

// A failure from a taken I/O status; a read past the end has no errno of its own. `path`
// as above.
Failure IoFailure(std::string what, const IoStatus& status, std::string path = {});

}  // namespace virelo
