// steps/update_themes.cpp - "theme.dat" from 768-byte to 576-byte records.
#include <cerrno>
#include <cstring>
#include <string>

#include "records/theme.h"
#include "steps/record_conversion.h"

namespace virelo {
namespace {

constexpr Move kThemeMoves[] = {
    Copy(0, 0, 4),
    String(4, 4, 20),
    String(25, 25, 40),
    String(66, 66, 80),
    String(147, 147, 80),
    String(228, 228, 80),
    String(309, 309, 80),
    Copy(390, 390, 7),
    Byte(397, 0),
    Byte(398, 93),
    Byte(399, 9),
    Byte(400, 91),
    Byte(401, 9),
    Copy(402, 398, 5),
    Copy(407, 403, 13),
    Copy(420, 416, 13),
    Copy(433, 429, 13),
    Copy(446, 442, 13),
    Copy(459, 468, 13),  // the old block at 455 has no place
    Copy(472, 559, 10),
    Copy(482, 569, 1),
    // Block 1 (483-498), from old 570-579 and constants.
    Copy(483, 570, 1),  // position 0
    Byte(484, 0),       // position 1
    Copy(485, 571, 7),  // positions 2-8
    Byte(492, 0),       // position 9
    Copy(493, 578, 2),  // positions 10-11
    Byte(495, 113),
    Byte(496, 127),
    Byte(497, 30),
    Byte(498, 31),
    // Blocks 2, 3 and 4 start as copies of block 1.
    CopyWithin(499, 483, 16),
    CopyWithin(515, 483, 16),
    CopyWithin(531, 483, 16),
    // Block 2 keeps only positions 1, 6, 7 and 10 of block 1.
    Byte(499 + 0, 1),
    Byte(499 + 2, 9),
    Byte(499 + 3, 1),
    Byte(499 + 4, 9),
    Byte(499 + 5, 9),
    Byte(499 + 8, 11),
    Byte(499 + 9, 0),
    Byte(499 + 11, 7),
    Byte(499 + 12, 7),
    Byte(499 + 13, 15),
    Byte(499 + 14, 31),
    Byte(499 + 15, 27),
    // 547-575 stay 0
};
static_assert(MovesFit(kThemeMoves, layout::theme_old::kSize, layout::theme::kSize));

const RecordConversion kConversion{
    "theme.dat", layout::theme_old::kSize, layout::theme::kSize,
    kThemeMoves, "UNABLE TO OPEN THEME.DAT", "UNABLE TO CREATE THEME.NEW"};
constexpr const char* kLabel = "Updating Theme definitions: 1.10 -> 1.12 : ";
// The step cannot be done without the file.
constexpr const char* kMissing = "Unable to open theme.dat";

}  // namespace

bool UpdateThemes(Step& step) {
  Say(step, kLabel);
  switch (ConvertRecordFile(step, kConversion)) {
    case ConversionResult::kNotFound:
      // Only a missing file is "not found"; the reason is said all the same.
      EndLine(step, Failure{kMissing, ENOENT, {}}.Text());
      return false;
    case ConversionResult::kConverted: EndLine(step, "DONE"); return true;
    case ConversionResult::kFailed: return false;
  }
  return false;
}

void DeclareThemes(const Installation& inst, Declarer& d) {
  DeclareRecordFile(inst, d, kConversion, std::string(kLabel) + kMissing);
}

}  // namespace virelo
