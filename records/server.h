// records/server.h - "servers.dat" records: the old 128-byte layout and the new 384-byte
// one, which adds each server's web root path.
#pragma once

#include "base/bytes.h"

namespace layout::server_old {
using virelo::Field;
// The first 66 bytes, up to the end of kField62, have the same offsets and widths in both layouts;
// the two part at kString66.
inline constexpr Field kByte0{0, 1};
inline constexpr Field kString1{1, 20};    // lstring 19
inline constexpr Field kString21{21, 40};  // lstring 39
inline constexpr Field kByte61{61, 1};
inline constexpr Field kField62{62, 4};
inline constexpr Field kString66{66, 7};   // lstring 6
inline constexpr Field kField73{73, 2};
inline constexpr Field kField75{75, 2};
inline constexpr Field kByte77{77, 1};
inline constexpr Field kByte78{78, 1};
inline constexpr Field kField79{79, 2};
inline constexpr Field kByte81{81, 1};
inline constexpr Field kByte82{82, 1};
inline constexpr Field kByte83{83, 1};
// From here the order of one-byte and two-byte fields matters: this layout has two-byte fields at
// 84 and 87, while the new one has them at 83 and 90.
inline constexpr Field kField84{84, 2};
inline constexpr Field kByte86{86, 1};
inline constexpr Field kField87{87, 2};
inline constexpr Field kByte89{89, 1};
inline constexpr Field kByte90{90, 1};
inline constexpr Field kByte91{91, 1};
inline constexpr Field kByte92{92, 1};
inline constexpr Field kByte93{93, 1};
inline constexpr Field kUnused94{94, 34};
inline constexpr std::size_t kSize = 128;
static_assert(virelo::Tiles(kSize, {kByte0, kString1, kString21, kByte61, kField62, kString66,
                                    kField73, kField75, kByte77, kByte78, kField79, kByte81,
                                    kByte82, kByte83, kField84, kByte86, kField87, kByte89,
                                    kByte90, kByte91, kByte92, kByte93, kUnused94}));
}  // namespace layout::server_old

namespace layout::server {
using virelo::Field;
inline constexpr Field kByte0{0, 1};
inline constexpr Field kString1{1, 20};
inline constexpr Field kString21{21, 40};
inline constexpr Field kByte61{61, 1};
inline constexpr Field kField62{62, 4};
// Two characters longer than the old string at the same offset, so the fields after it start two
// bytes later: old 73 becomes 75, old 79 becomes 81.
inline constexpr Field kString66{66, 9};   // lstring 8
// The same name in the old layout is its second two-byte field after the string, while this is the
// first; equal names across the two namespaces do not mean equal content.
inline constexpr Field kField75{75, 2};
inline constexpr Field kField77{77, 2};
inline constexpr Field kByte79{79, 1};
inline constexpr Field kByte80{80, 1};
inline constexpr Field kField81{81, 2};
// The shift of two ends here. Bytes 83 to 95 and old bytes 81 to 93 are both 13 bytes long, with
// nine single bytes and two pairs, but in another order, so copying them as one block would split
// the pairs.
inline constexpr Field kField83{83, 2};
inline constexpr Field kByte85{85, 1};
inline constexpr Field kByte86{86, 1};
inline constexpr Field kByte87{87, 1};
inline constexpr Field kByte88{88, 1};
inline constexpr Field kByte89{89, 1};
inline constexpr Field kField90{90, 2};
inline constexpr Field kByte92{92, 1};
inline constexpr Field kByte93{93, 1};
inline constexpr Field kByte94{94, 1};
inline constexpr Field kByte95{95, 1};
// Starts past offset 94, where the old layout has only unused bytes, so an old record holds no
// value for it.
inline constexpr Field kWebRootPath{96, 81};  // lstring 80
inline constexpr Field kZero177{177, 207};
inline constexpr std::size_t kSize = 384;
static_assert(virelo::Tiles(kSize, {kByte0, kString1, kString21, kByte61, kField62, kString66,
                                    kField75, kField77, kByte79, kByte80, kField81, kField83,
                                    kByte85, kByte86, kByte87, kByte88, kByte89, kField90,
                                    kByte92, kByte93, kByte94, kByte95, kWebRootPath,
                                    kZero177}));
}  // namespace layout::server
