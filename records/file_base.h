// records/file_base.h - "fbases.dat" records: the old 495-byte layout (read by every step
// before 1.12 A39) and the new 640-byte one.
#pragma once

#include "base/bytes.h"

namespace layout::file_base_old {
using virelo::Field;
// Fields sit back to back with no alignment padding, so multi-byte values can start at odd
// offsets, as kField455 does; access goes by offset and width, not through a struct laid over the
// record.
inline constexpr Field kField0{0, 2};
inline constexpr Field kString2{2, 41};      // lstring 40
inline constexpr Field kString43{43, 61};    // lstring 60
inline constexpr Field kFileName{104, 41};   // lstring 40: the base's files, in DataPath
inline constexpr Field kString145{145, 21};  // lstring 20
inline constexpr Field kString166{166, 21};
inline constexpr Field kString187{187, 31};  // lstring 30
inline constexpr Field kString218{218, 31};
inline constexpr Field kString249{249, 31};
inline constexpr Field kString280{280, 31};
inline constexpr Field kString311{311, 31};
inline constexpr Field kString342{342, 31};
inline constexpr Field kString373{373, 81};  // lstring 80
inline constexpr Field kScanDefault{454, 1};
inline constexpr Field kField455{455, 4};
// A DOS date packs calendar parts into bit fields, so its four bytes are not a count of seconds.
inline constexpr Field kDos459{459, 4};      // dosdate32
inline constexpr Field kByte463{463, 1};
// With 30 characters the string ends at 464 + 1 + 30 = 495, the record's end; a larger length byte
// would point past the record, so the length has to be held to 30.
inline constexpr Field kString464{464, 31};  // lstring 30, the record's last field
inline constexpr std::size_t kSize = 495;
static_assert(virelo::Tiles(kSize, {kField0, kString2, kString43, kFileName, kString145,
                                    kString166, kString187, kString218, kString249, kString280,
                                    kString311, kString342, kString373, kScanDefault, kField455,
                                    kDos459, kByte463, kString464}));
}  // namespace layout::file_base_old

namespace layout::file_base {
using virelo::Field;
inline constexpr Field kField0{0, 2};
// Twenty bytes wider than the old kString2, which moves what follows by 20: old 43 becomes 63, old
// 342 becomes 362.
inline constexpr Field kString2{2, 61};      // lstring 60
inline constexpr Field kString63{63, 61};
inline constexpr Field kFileName{124, 41};
inline constexpr Field kString165{165, 21};
inline constexpr Field kString186{186, 21};
inline constexpr Field kString207{207, 31};
inline constexpr Field kString238{238, 31};
inline constexpr Field kString269{269, 31};
inline constexpr Field kString300{300, 31};
inline constexpr Field kString331{331, 31};
inline constexpr Field kString362{362, 31};
// These 31 bytes have no old counterpart and raise the shift from 20 to 51: old 373 becomes 424,
// old 463 becomes 514.
inline constexpr Field kZero393{393, 31};
inline constexpr Field kString424{424, 81};
inline constexpr Field kScanDefault{505, 1};
inline constexpr Field kField506{506, 4};
// As wide as the old kDos459 but in another date form, so the value needs converting and not a
// plain copy.
inline constexpr Field kUnix510{510, 4};
inline constexpr Field kByte514{514, 1};
// Ten characters longer than the old kString464, so any valid old string fits whole.
inline constexpr Field kString515{515, 41};  // lstring 40
inline constexpr Field kZero556{556, 84};
inline constexpr std::size_t kSize = 640;
static_assert(virelo::Tiles(kSize, {kField0, kString2, kString63, kFileName, kString165,
                                    kString186, kString207, kString238, kString269, kString300,
                                    kString331, kString362, kZero393, kString424, kScanDefault,
                                    kField506, kUnix510, kByte514, kString515, kZero556}));
}  // namespace layout::file_base
