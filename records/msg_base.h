// records/msg_base.h - "mbases.dat" records: the old 640-byte layout (read by every step
// before 1.12 A39) and the new 768-byte one.
#pragma once

#include "base/bytes.h"

namespace layout::msg_base_old {
using virelo::Field;
// Unlike the new record, this one opens directly with a string, so its length byte is the record's
// first byte.
inline constexpr Field kString0{0, 41};      // lstring 40
inline constexpr Field kString41{41, 14};    // lstring 13
inline constexpr Field kString55{55, 61};    // lstring 60
inline constexpr Field kFileName{116, 41};   // lstring 40
// The separator is part of the stored path, so a file name can be appended to it directly; adding
// another would double it.
inline constexpr Field kPath{157, 81};       // lstring 80, with its trailing separator
inline constexpr Field kUnused238{238, 1};
inline constexpr Field kBytes239{239, 3};
inline constexpr Field kString242{242, 31};  // lstring 30
inline constexpr Field kString273{273, 31};
inline constexpr Field kString304{304, 31};
inline constexpr Field kString335{335, 31};
inline constexpr Field kString366{366, 31};
inline constexpr Field kUnused397{397, 31};
inline constexpr Field kBytes428{428, 6};
inline constexpr Field kString434{434, 51};  // lstring 50
inline constexpr Field kScan1Default{485, 1};
inline constexpr Field kScan2Default{486, 1};
// Unsigned, so values from 32768 to 65535 must not turn negative when they are widened.
inline constexpr Field kWord487{487, 2};     // uint16
inline constexpr Field kField489{489, 2};
inline constexpr Field kString491{491, 21};  // lstring 20
inline constexpr Field kString512{512, 21};
inline constexpr Field kString533{533, 21};
inline constexpr Field kField554{554, 2};
inline constexpr Field kField556{556, 4};
inline constexpr Field kDos560{560, 4};      // dosdate32
inline constexpr Field kString564{564, 41};  // lstring 40
inline constexpr Field kField605{605, 4};
inline constexpr Field kField609{609, 2};
inline constexpr Field kUnused611{611, 29};
inline constexpr std::size_t kSize = 640;
static_assert(virelo::Tiles(
    kSize, {kString0, kString41, kString55, kFileName, kPath, kUnused238, kBytes239,
            kString242, kString273, kString304, kString335, kString366, kUnused397, kBytes428,
            kString434, kScan1Default, kScan2Default, kWord487, kField489, kString491,
            kString512, kString533, kField554, kField556, kDos560, kString564, kField605,
            kField609, kUnused611}));
}  // namespace layout::msg_base_old

namespace layout::msg_base {
using virelo::Field;
// These two bytes, with the 20 added to the string after them, put kString63 to kPath 22 bytes
// beyond their old places: 41 becomes 63, 157 becomes 179.
inline constexpr Field kField0{0, 2};
inline constexpr Field kString2{2, 61};
inline constexpr Field kString63{63, 14};
inline constexpr Field kString77{77, 61};
inline constexpr Field kFileName{138, 41};
inline constexpr Field kPath{179, 81};
// The old layout has a single unused byte before its three-byte field and this one has none, so
// the shift drops from 22 to 21: old 239 becomes 260. It stays at 21 up to kDword508.
inline constexpr Field kBytes260{260, 3};
inline constexpr Field kString263{263, 31};
inline constexpr Field kString294{294, 31};
inline constexpr Field kString325{325, 31};
inline constexpr Field kString356{356, 31};
inline constexpr Field kString387{387, 31};
inline constexpr Field kZero418{418, 31};
inline constexpr Field kBytes449{449, 6};
inline constexpr Field kString455{455, 51};
inline constexpr Field kScan1Default{506, 1};
inline constexpr Field kScan2Default{507, 1};
// Twice the width of the old kWord487: copying two bytes would leave the other two unset, so the
// value has to be zero-extended. The shift is 23 from here on, as old 489 becomes 512.
inline constexpr Field kDword508{508, 4};
inline constexpr Field kField512{512, 2};
inline constexpr Field kString514{514, 21};
inline constexpr Field kString535{535, 21};
inline constexpr Field kString556{556, 21};
// The old layout has a two-byte field at 554, between its last 21-byte string and its four-byte
// field; here the four-byte field follows the string at once, which brings the shift back to 21:
// old 556 becomes 577.
inline constexpr Field kField577{577, 4};
// Holds the date in another form than the old kDos560, though both are four bytes wide.
inline constexpr Field kUnix581{581, 4};
inline constexpr Field kString585{585, 41};
inline constexpr Field kField626{626, 4};
inline constexpr Field kField630{630, 2};
// The fields before this end at 632, and 632 + 136 = 768; a field added here must take its bytes
// from this one to keep the record size.
inline constexpr Field kZero632{632, 136};
inline constexpr std::size_t kSize = 768;
static_assert(virelo::Tiles(
    kSize, {kField0, kString2, kString63, kString77, kFileName, kPath, kBytes260, kString263,
            kString294, kString325, kString356, kString387, kZero418, kBytes449, kString455,
            kScan1Default, kScan2Default, kDword508, kField512, kString514, kString535,
            kString556, kField577, kUnix581, kString585, kField626, kField630, kZero632}));
}  // namespace layout::msg_base
