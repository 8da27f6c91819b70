// steps/update_users.cpp - "users.dat" records to the 1.12 A39 layout, into "users.new".
#include "records/user.h"
#include "steps/record_conversion.h"
#include "steps/user_ids.h"

namespace virelo {
namespace {

constexpr Move kUserMoves[] = {
    Copy(0, 0, 4),  // UserId
    Copy(4, 4, 4),
    // byte 8 stays 0
    Chars(9, 70, 15),
    String(109, 8, 30),
    String(140, 39, 30),
    String(171, 86, 30),
    String(202, 117, 25),
    String(228, 143, 9),
    String(238, 153, 15),
    String(254, 169, 15),
    Copy(270, 185, 4),
    Copy(274, 189, 1),
    String(275, 190, 60),
    String(336, 251, 60),
    String(397, 312, 60),
    String(458, 373, 60),
    String(519, 434, 60),
    String(580, 495, 60),
    String(641, 556, 60),
    String(702, 617, 60),
    String(763, 678, 60),
    String(824, 739, 60),
    String(885, 800, 60),
    String(946, 861, 30),
    String(977, 892, 20),
    Copy(998, 913, 4),
    Copy(1002, 917, 4),
    Copy(1006, 921, 2),
    DateText(1008, 923),
    Copy(1012, 932, 1),
    DateText(1013, 933),
    String(1017, 942, 20),
    String(1038, 963, 4),
    Copy(1043, 968, 4),
    String(1047, 972, 45),  // widened: a damaged length reads on into the old record
    String(1093, 993, 80),
    DosToUnix(1235, 1044),
    DosToUnix(1239, 1048),
    Copy(1243, 1052, 4),
    Copy(1247, 1056, 6),
    Copy(1253, 1062, 24),
    Copy(1277, 1086, 2),
    Copy(1279, 1090, 2),
    Copy(1281, 1100, 8),
    Copy(1289, 1108, 20),
    Copy(1388, 1128, 3),
    Copy(1391, 1131, 4),
    Copy(1395, 1135, 7),
    Copy(1402, 1146, 1),
    Copy(1403, 1148, 1),
    Copy(1404, 1149, 4),
    // 1408-1411 stay 0
    String(1412, 70, 15),
};
static_assert(MovesFit(kUserMoves, layout::user_old::kSize, layout::user::kSize));

const RecordConversion kConversion{
    "users.dat", layout::user_old::kSize, layout::user::kSize,
    kUserMoves, "UNABLE TO OPEN USERS.DAT", "UNABLE TO CREATE USERS.NEW"};

}  // namespace

bool UpdateUsers(Step& step) {
  // "users.dat" is replaced by this step: ids taken from the old file are of no use after.
  if (step.user_ids != nullptr) step.user_ids->Forget();
  return RunRecordConversion(step, "Updating User records to 1.12 : ", kConversion,
                             "No database found");
}

void DeclareUsers(const Installation& inst, Declarer& d) {
  DeclareRecordFile(inst, d, kConversion);
}

}  // namespace virelo
