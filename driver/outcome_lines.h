// The lines with which a run tells what it did beyond its steps' own lines: the files
// it removed (and kept) before its first step, what its backup kept, and after a step
// that did not commit, that the step's lines describe discarded work and which steps
// did commit. Built from their counts here, so that a test sees each at any count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace virelo {

// The files at staging names a run removes before its first step (or before "No actions
// to take"): "Removed 1 file that an interrupted run left at a staging name:" or
// "Removed N files that an interrupted run left at staging names:" ("Kept and removed"
// when the backup keeps them first), then each path indented by two blanks, in byte
// order, the first kListedRemoved and then "  and M more". Nothing for no file.
inline constexpr std::size_t kListedRemoved = 20;
std::vector<std::string> RemovedFilesLines(std::vector<std::string> paths, bool kept);

// The last line of a run with --backup DIR that completed: "Kept 12 files (5,282 bytes
// (5.3 kB)) in DIR; "virelo-upgrade --restore DIR" puts the installation back as it was."
std::string BackupKeptLine(const std::string& dir, std::size_t files, std::uint64_t bytes);

// Before the last line of a run that stopped: that the step to `discarded` (none when
// null) was not committed, so that the lines it printed describe work that was thrown
// away, then which steps this run committed (`committed`: the versions they reached).
std::vector<std::string> StoppedStepLines(const char* discarded, const std::vector<std::string>& committed);

}  // namespace virelo
