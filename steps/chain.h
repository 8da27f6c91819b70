// The version chain as one table: each row is a step, from one data-file version to the
// next, with its conversions in the order they run and the note printed after it
// fails. The run, the plan and the preview all walk these rows.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "steps/declaration.h"

namespace virelo {

struct Step;

// The versions of the upgrade chain, oldest first.
inline constexpr const char* kVersion110A11 = "1.10 A11";
inline constexpr const char* kVersion112A3 = "1.12 A3";
inline constexpr const char* kVersion112A19 = "1.12 A19";
inline constexpr const char* kVersion112A37 = "1.12 A37";
inline constexpr const char* LatestVersion = "1.12 A39";

// One conversion: what it does, and what it declares it reads and writes.
struct Conversion {
  bool (*run)(Step&);
  void (*declare)(const Installation&, Declarer&);
  // It works on each base's own files (lastread, scan and index files), so it needs
  // the base lists.
  bool per_base = false;
};

struct ChainStep {
  const char* from;
  const char* to;
  // Run in order; the first that fails ends the step, and nothing of it is committed.
  std::span<const Conversion> conversions;
  // Printed after the step's conversion lines when it fails.
  std::span<const char* const> failure_note;
};

// Every row, oldest first.
std::span<const ChainStep> Chain();
// The rows that a run from `version` walks: from the one that starts there to the end;
// none for the latest version or one the chain does not know.
std::span<const ChainStep> ChainFrom(std::string_view version);
// The rows that a run from `version` up to `target` walks: from the one that starts at
// `version` to the one that ends at `target`; none when `target` is not past `version`
// or either is not a version of the chain.
std::span<const ChainStep> ChainBetween(std::string_view version, std::string_view target);
// The place of `version` in the chain (0 for 1.10 A11, 4 for the latest), or -1.
int ChainPosition(std::string_view version);
// The version of the chain that `written` names, as the tool prints it ("1.12 A37"),
// or null. A sysop may write it with the tool's "v" before it ("v1.12 A37"), and with
// the blank left out or written as '_' ("1.12A37", "1.12_A37").
const char* ChainVersionNamed(std::string_view written);
// Every version of the chain, oldest first, as a sysop reads them in a list:
// "1.10 A11, 1.12 A3, 1.12 A19, 1.12 A37 or 1.12 A39".
std::string ChainVersionList();
// True when a row of `steps` works on each base's own files.
bool NeedsBaseLists(std::span<const ChainStep> steps);

}  // namespace virelo
