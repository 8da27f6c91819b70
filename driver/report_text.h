// The text printer of a report's findings: each problem or warning as the line the run
// prints, and after it the advice that says what to do. Findings of one kind that share
// their advice (the bases of one list whose directories are missing, the files one
// directory denies) are told first, their advice once after the last of them; a line or
// an advice told already is not told again.
#pragma once

#include <string>
#include <vector>

#include "driver/report.h"

namespace virelo {

// The lines of `findings`, in their order.
std::vector<std::string> FindingLines(const std::vector<Finding>& findings);

// The findings of `kind` among `findings`, in their order.
std::vector<Finding> FindingsOf(const std::vector<Finding>& findings, FindingKind kind);

// A finding that names one path, or none, with its line and advice.
Finding MakeFinding(FindingKind kind, std::string line, std::vector<std::string> paths = {},
                    std::string advice = {});

}  // namespace virelo
