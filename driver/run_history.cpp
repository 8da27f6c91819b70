// Reading the run log's records back for --check.
#include "driver/run_history.h"

#include "base/text.h"
#include "commit/file_names.h"
#include "commit/run_log.h"
#include "driver/run.h"
#include "driver/run_record.h"

namespace virelo {
namespace {

// Writes to `value` only on a match, so the chain of calls in ParseRunLog stops at the first key
// that fits and leaves the other fields as they were.
bool Take(std::string_view line, std::string_view key, std::string* value) {
  if (!line.starts_with(key)) return false;
  *value = std::string(line.substr(key.size()));
  return true;
}

// Render writes a "v" before the version of its "after: " line, while ReachedLine is asked for a
// version without one; a single leading "v" is dropped so that "v1.12 A39" equals "1.12 A39".
std::string_view Unversioned(std::string_view v) { return v.starts_with("v") ? v.substr(1) : v; }

}  // namespace

// A record runs from its start line to the next one or the end of the text. A key that appears
// twice in a record keeps its last value, and a key that is absent leaves its field empty.
std::vector<LoggedRun> ParseRunLog(std::string_view text) {
  std::vector<LoggedRun> runs;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // A last line cut off before its newline is still parsed; `at` then becomes size + 1, which
    // ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with(kRecordStart)) {
      LoggedRun run;
      std::string_view rest = line.substr(std::string_view(kRecordStart).size());
      // "=== upgrade, 2027-01-01 03:40:12 +0000" gives the kind "upgrade" and the rest as `when`.
      // Without a comma the whole rest is the kind and `when` stays empty.
      std::size_t comma = rest.find(", ");
      run.kind = std::string(rest.substr(0, comma));
      if (comma != std::string_view::npos) run.when = std::string(rest.substr(comma + 2));
      runs.push_back(std::move(run));
      continue;
    }
    if (runs.empty()) continue;
    LoggedRun& run = runs.back();
    std::string tool;
    if (Take(line, "tool: ", &tool)) {
      // "virelo-upgrade 1.4.0 (data files up to v1.12 A39)" becomes "virelo-upgrade 1.4.0"; a line
      // without that part is kept whole.
      run.tool = tool.substr(0, tool.find(" (data files"));
    } else if (Take(line, "before: ", &run.before) || Take(line, "after: ", &run.after) ||
               Take(line, "backup: ", &run.backup) || Take(line, "ended: ", &run.ended)) {
    } else if (line.starts_with("step ") && line.ends_with(": committed")) {
      ++run.committed;
    } else if (line.starts_with("put back: ")) {
      ++run.committed;
    }
  }
  return runs;
}

std::string ReachedLine(const std::vector<LoggedRun>& runs, std::string_view version) {
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    // Searching from the newest record, this passes over runs that committed nothing: their
    // "after: " may name this version merely because they found the installation there.
    if (it->committed == 0 || Unversioned(it->after) != version) continue;
    std::string line = (it->kind == "restore" ? "Restored to v" : "Upgraded to v") + std::string(version) +
                       " on " + it->when + " by " + it->tool;
    if (it->kind == "restore")
      line += ", from the backup in " + it->backup;
    else
      line += it->backup.empty() ? ", without a backup" : ", with the backup in " + it->backup;
    return line + " (" + kRunLogName + ").";
  }
  return "";
}

std::vector<std::string> LastRunsLines(const std::vector<LoggedRun>& runs, std::size_t most) {
  std::vector<std::string> lines;
  if (runs.empty()) return lines;
  // With 7 runs and `most` 5 the list starts at index 2; with 3 runs it starts at 0 and the
  // heading says "the last 3". The test keeps the unsigned subtraction from wrapping.
  std::size_t first = runs.size() > most ? runs.size() - most : 0;
  lines.push_back(std::string("Earlier runs (") + kRunLogName + ", the last " +
                  std::to_string(runs.size() - first) + "):");
  for (std::size_t i = first; i < runs.size(); ++i) {
    const LoggedRun& r = runs[i];
    std::string line = "  " + r.when + "  " + r.kind + " " + r.before + " -> " + r.after;
    if (!r.ended.empty()) line += ": " + r.ended;
    lines.push_back(line);
  }
  return lines;
}

void PrintRunHistory(Env& env, std::FILE* out, std::string_view version, bool reached) {
  // What is not a regular file at the log's name holds no record; the checks tell of it.
  if (LookAtRunLog(env) != RunLogFound::kLog) return;
  std::string text;
  // A log that cannot be read ends the history without a line of its own.
  if (ReadRunLog(env, &text)) return;
  std::vector<LoggedRun> runs = ParseRunLog(text);
  std::vector<std::string> lines;
  if (reached) {
    if (std::string line = ReachedLine(runs, version); !line.empty()) lines.push_back(line);
  } else {
    lines = LastRunsLines(runs, 5);
  }
  // Returning here also leaves out the blank line, which only separates lines that were written.
  if (lines.empty()) return;
  for (const std::string& line : lines) WriteLine(out, Printable(line));
  WriteLine(out, "");
}

}  // namespace virelo
