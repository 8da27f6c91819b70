// records/user.h - "users.dat" records: the old layout (before 1.12 A39) and the new.
// Both are 1536 bytes; a user's record number never changes.
#pragma once

#include "base/bytes.h"

namespace layout::user_old {
using virelo::Field;
inline constexpr Field kUserId{0, 4};  // int32
inline constexpr Field kField4{4, 4};
inline constexpr Field kString8{8, 31};       // lstring 30
inline constexpr Field kString39{39, 31};     // lstring 30
// Holds at most 15 characters after its length byte, so a full string takes up 15 of the 100 bytes
// of kChars9 in the new layout.
inline constexpr Field kString70{70, 16};     // lstring 15
// From here through kField921 the field sizes recur in the new layout 85 bytes further on: 86
// becomes 171, and 921 becomes 1006.
inline constexpr Field kString86{86, 31};     // lstring 30
inline constexpr Field kString117{117, 26};   // lstring 25
inline constexpr Field kString143{143, 10};   // lstring 9
inline constexpr Field kString153{153, 16};   // lstring 15
inline constexpr Field kString169{169, 16};   // lstring 15
inline constexpr Field kField185{185, 4};
inline constexpr Field kByte189{189, 1};
inline constexpr Field kString190{190, 61};   // lstring 60
// Ten strings of 61 bytes each, a length byte and 60 characters. Entry i, counting from 0, starts
// at 251 + 61 * i, so the last one starts at 800 and ends before 861.
inline constexpr Field kStrings251{251, 610}; // lstring 60 x 10
inline constexpr Field kString861{861, 31};   // lstring 30
inline constexpr Field kString892{892, 21};   // lstring 20
inline constexpr Field kField913{913, 4};
inline constexpr Field kField917{917, 4};
inline constexpr Field kField921{921, 2};
// A length byte and eight characters. The new layout keeps a 4-byte day number instead, 5 bytes
// less for each of the two dates, so the distance between old and new offsets falls from 85 to 80
// and then to 75.
inline constexpr Field kDate923{923, 9};      // date text MM/DD/YY
inline constexpr Field kByte932{932, 1};
inline constexpr Field kDate933{933, 9};      // date text MM/DD/YY
inline constexpr Field kString942{942, 21};   // lstring 20
inline constexpr Field kString963{963, 5};    // lstring 4
inline constexpr Field kBytes968{968, 4};
inline constexpr Field kString972{972, 21};   // lstring 20
inline constexpr Field kString993{993, 51};   // lstring 50
// The new layout's time fields are also 4 bytes wide but count seconds since 1970, so a plain copy
// would fit and still give a wrong time.
inline constexpr Field kDos1044{1044, 4};     // dosdate32
inline constexpr Field kDos1048{1048, 4};     // dosdate32
inline constexpr Field kField1052{1052, 4};
inline constexpr Field kFields1056{1056, 6};  // 2 bytes x 3
inline constexpr Field kFields1062{1062, 24}; // 4 bytes x 6
inline constexpr Field kField1086{1086, 2};
// Separates two 2-byte fields that are neighbours in the new layout, at 1277 and 1279, so they
// need a copy each.
inline constexpr Field kUnused1088{1088, 2};
inline constexpr Field kField1090{1090, 2};
inline constexpr Field kUnused1092{1092, 8};
inline constexpr Field kFields1100{1100, 8};  // 2 bytes x 4
inline constexpr Field kBytes1108{1108, 20};
inline constexpr Field kBytes1128{1128, 3};
// An odd offset: a 4-byte value here is not aligned, so it has to be loaded from bytes and not
// through an integer pointer.
inline constexpr Field kField1131{1131, 4};
inline constexpr Field kBytes1135{1135, 7};
inline constexpr Field kUnused1142{1142, 4};
inline constexpr Field kByte1146{1146, 1};
inline constexpr Field kUnused1147{1147, 1};
inline constexpr Field kByte1148{1148, 1};
inline constexpr Field kField1149{1149, 4};
inline constexpr Field kUnused1153{1153, 383};
// The same size as the new record, so the length of the file cannot tell which layout it holds.
// That has to come from the installation's version.
inline constexpr std::size_t kSize = 1536;
static_assert(virelo::Tiles(
    kSize, {kUserId, kField4, kString8, kString39, kString70, kString86, kString117,
            kString143, kString153, kString169, kField185, kByte189, kString190, kStrings251,
            kString861, kString892, kField913, kField917, kField921, kDate923, kByte932,
            kDate933, kString942, kString963, kBytes968, kString972, kString993, kDos1044,
            kDos1048, kField1052, kFields1056, kFields1062, kField1086, kUnused1088,
            kField1090, kUnused1092, kFields1100, kBytes1108, kBytes1128, kField1131,
            kBytes1135, kUnused1142, kByte1146, kUnused1147, kByte1148, kField1149,
            kUnused1153}));
}  // namespace layout::user_old

namespace layout::user {
using virelo::Field;
inline constexpr Field kUserId{0, 4};
inline constexpr Field kField4{4, 4};
inline constexpr Field kZero8{8, 1};
// Has no length byte, unlike the lstrings around it. A kChars move writes the characters alone,
// and what follows a shorter string stays zero from the clearing of the record.
inline constexpr Field kChars9{9, 100};        // characters of the old string at 70
inline constexpr Field kString109{109, 31};    // lstring 30
inline constexpr Field kString140{140, 31};
inline constexpr Field kString171{171, 31};
inline constexpr Field kString202{202, 26};    // lstring 25
inline constexpr Field kString228{228, 10};    // lstring 9
inline constexpr Field kString238{238, 16};    // lstring 15
inline constexpr Field kString254{254, 16};
inline constexpr Field kField270{270, 4};
inline constexpr Field kByte274{274, 1};
inline constexpr Field kString275{275, 61};    // lstring 60
// The entries keep their 61-byte stride, so the whole array can move as one 610-byte block. Entry
// i starts at 336 + 61 * i.
inline constexpr Field kStrings336{336, 610};  // lstring 60 x 10
inline constexpr Field kString946{946, 31};
inline constexpr Field kString977{977, 21};
inline constexpr Field kField998{998, 4};
inline constexpr Field kField1002{1002, 4};
inline constexpr Field kField1006{1006, 2};
// A date text that is not valid becomes 0 here when a kDateText move fills it, so 0 has to be read
// as no date and not as a day.
inline constexpr Field kJulian1008{1008, 4};
inline constexpr Field kByte1012{1012, 1};
inline constexpr Field kJulian1013{1013, 4};
inline constexpr Field kString1017{1017, 21};
inline constexpr Field kString1038{1038, 5};
inline constexpr Field kBytes1043{1043, 4};
// Wider than any 21-byte string of the old layout. A string that grows needs a string move with
// its own limit, since a copy of 46 bytes would also take in the old field's neighbours.
inline constexpr Field kString1047{1047, 46};  // lstring 45
inline constexpr Field kString1093{1093, 81};  // lstring 80
inline constexpr Field kZero1174{1174, 61};
inline constexpr Field kUnix1235{1235, 4};
inline constexpr Field kUnix1239{1239, 4};
inline constexpr Field kField1243{1243, 4};
inline constexpr Field kFields1247{1247, 6};
inline constexpr Field kFields1253{1253, 24};
inline constexpr Field kField1277{1277, 2};
inline constexpr Field kField1279{1279, 2};
inline constexpr Field kFields1281{1281, 8};
inline constexpr Field kBytes1289{1289, 20};
inline constexpr Field kZero1309{1309, 79};
inline constexpr Field kBytes1388{1388, 3};
inline constexpr Field kField1391{1391, 4};
inline constexpr Field kBytes1395{1395, 7};
inline constexpr Field kByte1402{1402, 1};
inline constexpr Field kByte1403{1403, 1};
inline constexpr Field kField1404{1404, 4};
inline constexpr Field kZero1408{1408, 4};
inline constexpr Field kString1412{1412, 16};  // lstring 15
// Fills the record up to 1428 + 108 = 1536. A new field can be cut from this space without moving
// the others, as long as the sizes still add up.
inline constexpr Field kZero1428{1428, 108};
inline constexpr std::size_t kSize = 1536;
static_assert(virelo::Tiles(
    kSize, {kUserId, kField4, kZero8, kChars9, kString109, kString140, kString171,
            kString202, kString228, kString238, kString254, kField270, kByte274, kString275,
            kStrings336, kString946, kString977, kField998, kField1002, kField1006,
            kJulian1008, kByte1012, kJulian1013, kString1017, kString1038, kBytes1043,
            kString1047, kString1093, kZero1174, kUnix1235, kUnix1239, kField1243,
            kFields1247, kFields1253, kField1277, kField1279, kFields1281, kBytes1289,
            kZero1309, kBytes1388, kField1391, kBytes1395, kByte1402, kByte1403, kField1404,
            kZero1408, kString1412, kZero1428}));
}  // namespace layout::user
