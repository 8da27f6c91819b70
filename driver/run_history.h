// What --check tells from the run log (driver/run_record.h): on an installation at the
// version the run would reach, when it got there, by which version of the tool and with
// which backup; before a run, the last runs the log holds.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace virelo {

class Env;

// What a record of the run log says, from its lines.
struct LoggedRun {
  std::string kind;  // "upgrade", "restore"
  std::string when;
  std::string tool;
  std::string before;
  std::string after;
  std::string backup;
  std::string ended;
  int committed = 0;  // steps that committed
};

// The records of a log's text, oldest first. Lines outside a record are passed over.
std::vector<LoggedRun> ParseRunLog(std::string_view text);

// The line that says how the installation reached `version`: from the last record
// whose run left it there and changed it; "" when the log holds none.
std::string ReachedLine(const std::vector<LoggedRun>& runs, std::string_view version);

// The lines that name the last `most` runs, newest last, under a heading; none when the
// log holds no record.
std::vector<std::string> LastRunsLines(const std::vector<LoggedRun>& runs, std::size_t most);

// The preview's lines from the log, before its plan: `reached` when the installation is
// at the version the run would reach (the ReachedLine), else the last five runs. A blank
// line follows them; nothing is written when the log holds no record or none fits.
void PrintRunHistory(Env& env, std::FILE* out, std::string_view version, bool reached);

}  // namespace virelo
