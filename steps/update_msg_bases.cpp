// steps/update_msg_bases.cpp - "mbases.dat" records to the 1.12 A39 layout, into
// "mbases.new".
#include "records/msg_base.h"
#include "steps/record_conversion.h"

namespace virelo {
namespace {

// Rearranges the message base records by one move table, shared by the update and the declaration.
// Old bytes 554 and 555 go to the front, and the first string grows by 20, so the next moves from
// old 41 to new 63. The two bytes at old 487 become four at 508, which puts old 489 at 512.
constexpr Move kMsgBaseMoves[] = {
    Copy(0, 554, 2),
    String(2, 0, 60),  // widened from 40
    String(63, 41, 13),
    String(77, 55, 60),
    String(138, 116, 40),  // FileName
    String(179, 157, 80),  // Path
    Copy(260, 239, 3),
    String(263, 242, 30),
    String(294, 273, 30),
    String(325, 304, 30),
    String(356, 366, 30),  // the strings at 335 and 366 change places
    String(387, 335, 30),
    Copy(449, 428, 6),
    String(455, 434, 50),
    Copy(506, 485, 1),  // Scan1Default
    Copy(507, 486, 1),  // Scan2Default
    ZeroExtend16(508, 487),
    Copy(512, 489, 2),
    String(514, 491, 20),
    String(535, 512, 20),
    String(556, 533, 20),
    Copy(577, 556, 4),
    DosToUnix(581, 560),
    String(585, 564, 40),
    Copy(626, 605, 4),
    Copy(630, 609, 2),
};
static_assert(MovesFit(kMsgBaseMoves, layout::msg_base_old::kSize, layout::msg_base::kSize));

const RecordConversion kConversion{
    "mbases.dat", layout::msg_base_old::kSize, layout::msg_base::kSize,
    kMsgBaseMoves, "UNABLE TO OPEN MBASES.DAT", "UNABLE TO CREATE MBASES.NEW"};

}  // namespace

bool UpdateMsgBases(Step& step) {
  return RunRecordConversion(step, "Updating Message Base records to 1.12 : ", kConversion,
                             "No database found");
}

void DeclareMsgBases(const Installation& inst, Declarer& d) {
  // No missing text is passed, in line with UpdateMsgBases, which returns true when there is no
  // file.
  DeclareRecordFile(inst, d, kConversion);
}

}  // namespace virelo
