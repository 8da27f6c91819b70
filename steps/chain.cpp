// The rows of the version chain.
#include "steps/chain.h"

#include "steps/step.h"

namespace virelo {
namespace {

// Keeps the upgrade path as constant rows and finds the rows that a run has to walk. ChainFrom and
// ChainPosition match a version exactly against the start of each row, and ChainBetween subtracts
// two positions to size its span. The spans view the static table, so they stay valid for the
// whole process. ChainVersionNamed turns a sysop's spelling into the exact constant that the other
// lookups compare with.
constexpr Conversion kStep1[] = {
    {UpdateLastRead, DeclareLastRead, true},
    {UpdateGroups, DeclareGroups},
    {CreateFileListIndexes, DeclareFileListIndexes, true},
};
constexpr Conversion kStep2[] = {{UpdateThemes, DeclareThemes}};
constexpr Conversion kStep3[] = {{UpdateScanSettings, DeclareScanSettings, true}};
constexpr Conversion kStep4[] = {
    {UpdateBaseConfiguration, DeclareBaseConfiguration},
    {UpdateUsers, DeclareUsers},
    {UpdateFileBases, DeclareFileBases},
    {UpdateMsgBases, DeclareMsgBases},
    {UpdateServers, DeclareServers},
    {UpdateEvents, DeclareEvents},
};

// The scan step commits nothing when it fails: every scan file is as it was, and
// deleting them would lose every user's settings.
constexpr const char* kScanFailureNote[] = {
    "An error occured during conversion.",
    "No scan file was changed; mend the cause above and run the upgrade again.",
};

// Each row's `to` must be the next row's `from`: the lookups compare only `from` and take a row's
// index as the version's position.
constexpr ChainStep kChain[] = {
    {kVersion110A11, kVersion112A3, kStep1, {}},
    {kVersion112A3, kVersion112A19, kStep2, {}},
    {kVersion112A19, kVersion112A37, kStep3, kScanFailureNote},
    {kVersion112A37, LatestVersion, kStep4, {}},
};

}  // namespace

std::span<const ChainStep> Chain() { return kChain; }

std::span<const ChainStep> ChainFrom(std::string_view version) {
  for (std::size_t i = 0; i < std::size(kChain); ++i)
    if (version == kChain[i].from) return std::span<const ChainStep>(kChain).subspan(i);
  return {};
}

std::span<const ChainStep> ChainBetween(std::string_view version, std::string_view target) {
  int from = ChainPosition(version), to = ChainPosition(target);
  // An unknown target is -1, so the second test catches it as well. From 1.12 A3 (1) to 1.12 A37
  // (3) gives two rows, those of kStep2 and kStep3.
  if (from < 0 || to <= from) return {};
  return std::span<const ChainStep>(kChain).subspan(static_cast<std::size_t>(from),
                                                    static_cast<std::size_t>(to - from));
}

int ChainPosition(std::string_view version) {
  for (std::size_t i = 0; i < std::size(kChain); ++i)
    if (version == kChain[i].from) return static_cast<int>(i);
  // The latest version starts no row; its place one past the last row lets ChainBetween use it as
  // an end.
  return version == LatestVersion ? static_cast<int>(std::size(kChain)) : -1;
}

const char* ChainVersionNamed(std::string_view written) {
  if (!written.empty() && written.front() == 'v') written.remove_prefix(1);
  // The number and the build ("1.12" and "A37") with the one separator between them.
  auto same = [written](std::string_view version) {
    std::size_t blank = version.find(' ');
    std::string_view number = version.substr(0, blank), build = version.substr(blank + 1);
    // The length test comes first, so number and build cannot overlap and the subtraction below
    // cannot wrap. "1.12_A37" has 8 characters, 4 + 3 of them matched, which leaves "_" between.
    if (written.size() < number.size() + build.size() || !written.starts_with(number) ||
        !written.ends_with(build))
      return false;
    std::string_view between = written.substr(number.size(), written.size() - number.size() - build.size());
    return between.empty() || between == " " || between == "_";
  };
  for (const ChainStep& row : kChain)
    if (same(row.from)) return row.from;
  return same(LatestVersion) ? LatestVersion : nullptr;
}

std::string ChainVersionList() {
  std::string list;
  for (const ChainStep& row : kChain) list += std::string(row.from) + ", ";
  // Drops the final ", ", which relies on the table having at least one row.
  list.resize(list.size() - 2);
  return list + " or " + LatestVersion;
}

bool NeedsBaseLists(std::span<const ChainStep> steps) {
  for (const ChainStep& s : steps)
    for (const Conversion& c : s.conversions)
      if (c.per_base) return true;
  return false;
}

}  // namespace virelo
