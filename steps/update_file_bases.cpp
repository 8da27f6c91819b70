// steps/update_file_bases.cpp - "fbases.dat" records to the 1.12 A39 layout, into
// "fbases.new".
#include "records/file_base.h"
#include "steps/record_conversion.h"

namespace virelo {
namespace {

// Lengthens the file base records by one move table, which the update and the declaration share
// through kConversion. The first string's 20 extra characters push the next from old 43 to new 63.
// From old 373 on the shift is 51, because no move fills new bytes 393 to 423.
constexpr Move kFileBaseMoves[] = {
    Copy(0, 0, 2),
    String(2, 2, 60),  // widened from 40
    String(63, 43, 60),
    String(124, 104, 40),  // FileName
    String(165, 145, 20),
    String(186, 166, 20),
    String(207, 187, 30),
    String(238, 218, 30),
    String(269, 249, 30),
    String(300, 280, 30),
    String(331, 311, 30),
    String(362, 342, 30),
    String(424, 373, 80),
    Copy(505, 454, 1),  // ScanDefault
    Copy(506, 455, 4),
    DosToUnix(510, 459),
    Copy(514, 463, 1),
    String(515, 464, 40),  // widened from 30; the old record ends after 30 characters
};
static_assert(MovesFit(kFileBaseMoves, layout::file_base_old::kSize, layout::file_base::kSize));

// Holds only a span of the table, which is static and so outlives it.
const RecordConversion kConversion{
    "fbases.dat", layout::file_base_old::kSize, layout::file_base::kSize,
    kFileBaseMoves, "UNABLE TO OPEN FBASES.DAT", "UNABLE TO CREATE FBASES.NEW"};

}  // namespace

bool UpdateFileBases(Step& step) {
  // This text ends the line when the file is missing, and the result is still true.
  return RunRecordConversion(step, "Updating File Base records to 1.12 : ", kConversion,
                             "No database found");
}

void DeclareFileBases(const Installation& inst, Declarer& d) {
  DeclareRecordFile(inst, d, kConversion);
}

}  // namespace virelo
