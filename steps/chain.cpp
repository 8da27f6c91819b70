// The rows of the version chain.
#include "steps/chain.h"

#include "steps/step.h"

namespace virelo {
namespace {

// An entry without a third value leaves per_base false.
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

// Each row starts at the version where the row before it ends. ChainFrom relies on this: it finds
// one row and takes all that follow.
constexpr ChainStep kChain[] = {
    {kVersion110A11, kVersion112A3, kStep1, {}},
    {kVersion112A3, kVersion112A19, kStep2, {}},
    {kVersion112A19, kVersion112A37, kStep3, kScanFailureNote},
    {kVersion112A37, LatestVersion, kStep4, {}},
};

}  // namespace

std::span<const ChainStep> Chain() { return kChain; }

// Compares the text of the versions, not pointers. "1.12 A19" matches row 2 and yields rows 2 and
// 3. The span refers to the static table, so it stays valid.
std::span<const ChainStep> ChainFrom(std::string_view version) {
  for (std::size_t i = 0; i < std::size(kChain); ++i)
    if (version == kChain[i].from) return std::span<const ChainStep>(kChain).subspan(i);
  return {};
}

// No row starts at the latest version, so it is matched apart and gets the number of rows, 4, one
// past the last index.
int ChainPosition(std::string_view version) {
  for (std::size_t i = 0; i < std::size(kChain); ++i)
    if (version == kChain[i].from) return static_cast<int>(i);
  return version == LatestVersion ? static_cast<int>(std::size(kChain)) : -1;
}

// True for a run from 1.12 A3 because of the scan step, false from 1.12 A37 and for an empty span.
bool NeedsBaseLists(std::span<const ChainStep> steps) {
  for (const ChainStep& s : steps)
    for (const Conversion& c : s.conversions)
      if (c.per_base) return true;
  return false;
}

}  // namespace virelo
