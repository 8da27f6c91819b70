// The lines of a report's findings, as the text run prints them.
#include "driver/report_text.h"

#include <set>

namespace virelo {

std::vector<std::string> FindingLines(const std::vector<Finding>& findings) {
  std::vector<std::string> lines;
  std::set<std::string> told;
  auto tell = [&](const std::string& text) {
    // The set remembers lines and advice alike, and the vector keeps the order of first telling.
    if (told.insert(text).second) lines.push_back(text);
  };
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    tell(f.line);
    if (f.advice.empty()) continue;
    // Looks one finding ahead: three neighbours of one kind with the same advice print three
    // lines, then the advice once. If another kind stands between them, the advice follows the
    // first line and `told` drops the later repeat.
    bool shared = i + 1 < findings.size() && findings[i + 1].kind == f.kind &&
                  findings[i + 1].advice == f.advice;
    if (!shared) tell(f.advice);
  }
  return lines;
}

std::vector<Finding> FindingsOf(const std::vector<Finding>& findings, FindingKind kind) {
  std::vector<Finding> of;
  for (const Finding& f : findings)
    if (f.kind == kind) of.push_back(f);
  return of;
}

Finding MakeFinding(FindingKind kind, std::string line, std::vector<std::string> paths,
                    std::string advice) {
  // The fields not passed in keep their defaults, so a caller sets count, owner or pid afterwards.
  Finding f;
  f.kind = kind;
  f.line = std::move(line);
  f.paths = std::move(paths);
  f.advice = std::move(advice);
  return f;
}

}  // namespace virelo
