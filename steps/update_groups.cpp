// steps/update_groups.cpp - "groups_g.dat" and "groups_f.dat" from 63-byte to 67-byte
// records, each record numbered from 1 in its file.
#include "base/text.h"
#include "records/group.h"
#include "steps/record_conversion.h"

namespace virelo {
namespace {

constexpr Move kGroupMoves[] = {
    RecordNumber(0),  // Index
    String(4, 0, 30),
    String(35, 31, 30),
    Copy(66, 62, 1),
};
static_assert(MovesFit(kGroupMoves, layout::group_old::kSize, layout::group::kSize));

// Both files are staged at once until the step commits, each under a temporary name of
// its own.
const RecordConversion kConversions[] = {
    {"groups_g.dat", layout::group_old::kSize, layout::group::kSize, kGroupMoves,
     "UNABLE TO OPEN GROUPS_G.DAT", "UNABLE TO CREATE newgroups.temp"},
    {"groups_f.dat", layout::group_old::kSize, layout::group::kSize, kGroupMoves,
     "UNABLE TO OPEN GROUPS_F.DAT", "UNABLE TO CREATE newgroups2.temp"},
};

}  // namespace

bool UpdateGroups(Step& step) {
  Say(step, "Updating group data       : 1.10 -> 1.12 : ");
  for (const RecordConversion& conversion : kConversions)
    if (ConvertRecordFile(step, conversion) == ConversionResult::kFailed) return false;
  EndLine(step, "DONE");
  return true;
}

void DeclareGroups(const Installation& inst, Declarer& d) {
  for (const RecordConversion& conversion : kConversions) DeclareRecordFile(inst, d, conversion);
}

}  // namespace virelo
