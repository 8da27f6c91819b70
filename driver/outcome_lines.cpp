// What a run tells of the files it removed and kept, and of the steps it committed.
#include "driver/outcome_lines.h"

#include <algorithm>

#include "base/sizes.h"

namespace virelo {

std::vector<std::string> RemovedFilesLines(std::vector<std::string> paths, bool kept) {
  std::vector<std::string> lines;
  if (paths.empty()) return lines;
  // The list was passed by value, so sorting it here leaves the caller's order alone.
  std::sort(paths.begin(), paths.end());
  lines.push_back(std::string(kept ? "Kept and removed " : "Removed ") +
                  Count(paths.size(), "file", "files") +
                  std::string(ForCount(paths.size(), " that an interrupted run left at a staging name:",
                                       " that an interrupted run left at staging names:")));
  std::size_t listed = std::min(paths.size(), kListedRemoved);
  for (std::size_t i = 0; i < listed; ++i) lines.push_back("  " + paths[i]);
  // With 23 paths, 20 are listed and this adds "and 3 more"; with exactly 20 it adds nothing.
  if (paths.size() > listed) lines.push_back("  and " + Grouped(paths.size() - listed) + " more");
  return lines;
}

std::string BackupKeptLine(const std::string& dir, std::size_t files, std::uint64_t bytes) {
  return "Kept " + Count(files, "file", "files") + " (" + SizeText(bytes) + ") in " + dir +
         "; \"virelo-upgrade --restore " + dir + "\" puts the installation back as it was.";
}

std::vector<std::string> StoppedStepLines(const char* discarded, const std::vector<std::string>& committed) {
  std::vector<std::string> lines;
  // Null drops only this line: which steps were committed is told either way.
  if (discarded != nullptr)
    lines.push_back(std::string("The step to v") + discarded +
                    " was not committed: its lines above describe work that was discarded, and "
                    "its files are as they were.");
  // Returns early because the sentence built below needs at least one version to name.
  if (committed.empty()) {
    lines.push_back("This run committed no step.");
    return lines;
  }
  std::string steps;
  for (std::size_t i = 0; i < committed.size(); ++i) {
    // The separator goes before each version but the first, and the last one gets " and ": three
    // versions read "v1.12 A3, v1.12 A19 and v1.12 A37", two have no comma, and one stands alone.
    if (i > 0) steps += i + 1 == committed.size() ? " and " : ", ";
    steps += "v" + committed[i];
  }
  lines.push_back("This run committed " +
                  std::string(ForCount(committed.size(), "the step to ", "the steps to ")) + steps + ".");
  return lines;
}

}  // namespace virelo
