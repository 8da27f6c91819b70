// records/theme.h - "theme.dat" records: the 768-byte layout before 1.12 A19 and the
// 576-byte one after it. The step gives no field a meaning: it moves bytes.
#pragma once

#include "base/bytes.h"

namespace layout::theme_old {
using virelo::Field;
inline constexpr Field kField0{0, 4};
// An lstring field is one byte larger than its limit: here the length byte is at 4 and up to 20
// characters at 5 to 24, so the next field starts at 25.
inline constexpr Field kString4{4, 21};      // lstring 20
inline constexpr Field kString25{25, 41};    // lstring 40
inline constexpr Field kString66{66, 81};    // lstring 80
inline constexpr Field kString147{147, 81};
inline constexpr Field kString228{228, 81};
inline constexpr Field kString309{309, 81};
// The last field with the same offset in both layouts. From 397 on the two part, so an offset
// taken from the wrong namespace still compiles but reads other bytes.
inline constexpr Field kBytes390{390, 7};
inline constexpr Field kUnused397{397, 1};
inline constexpr Field kBytes398{398, 5};
inline constexpr Field kBlock403{403, 13};
inline constexpr Field kBlock416{416, 13};
inline constexpr Field kBlock429{429, 13};
inline constexpr Field kBlock442{442, 13};
// Keeps kBlock468 apart from the four blocks that end at 454. The new layout has five 13-byte
// blocks end to end, 407 to 471, so one 65-byte copy cannot carry these over.
inline constexpr Field kUnused455{455, 13};
inline constexpr Field kBlock468{468, 13};
inline constexpr Field kUnused481{481, 78};
inline constexpr Field kBytes559{559, 10};
inline constexpr Field kByte569{569, 1};
inline constexpr Field kBytes570{570, 10};   // source of the four 16-byte blocks
inline constexpr Field kUnused580{580, 188};
inline constexpr std::size_t kSize = 768;
// The offsets run without a gap, from 0 + 4 = 4 up to 580 + 188 = 768. Resizing a field means
// moving those after it and taking the difference from a neighbour.
static_assert(virelo::Tiles(kSize, {kField0, kString4, kString25, kString66, kString147,
                                    kString228, kString309, kBytes390, kUnused397, kBytes398,
                                    kBlock403, kBlock416, kBlock429, kBlock442, kUnused455,
                                    kBlock468, kUnused481, kBytes559, kByte569, kBytes570,
                                    kUnused580}));
}  // namespace layout::theme_old

namespace layout::theme {
using virelo::Field;
inline constexpr Field kField0{0, 4};
inline constexpr Field kString4{4, 21};
inline constexpr Field kString25{25, 41};
inline constexpr Field kString66{66, 81};
inline constexpr Field kString147{147, 81};
inline constexpr Field kString228{228, 81};
inline constexpr Field kString309{309, 81};
inline constexpr Field kBytes390{390, 7};
// Five bytes stand where the old layout has one, so the 5-byte field after them starts at 402
// instead of 398.
inline constexpr Field kDefaults397{397, 5};  // 0, 93, 9, 91, 9
inline constexpr Field kBytes402{402, 5};
inline constexpr Field kBlock407{407, 13};
inline constexpr Field kBlock420{420, 13};
inline constexpr Field kBlock433{433, 13};
inline constexpr Field kBlock446{446, 13};
inline constexpr Field kBlock459{459, 13};
inline constexpr Field kBytes472{472, 10};
inline constexpr Field kByte482{482, 1};
// The four blocks take 4 x 16 = 64 bytes, 483 to 546. Their source has only 10, so no plain copy
// can fill them.
inline constexpr Field kBlock1{483, 16};
inline constexpr Field kBlock2{499, 16};
inline constexpr Field kBlock3{515, 16};
inline constexpr Field kBlock4{531, 16};
inline constexpr Field kZero547{547, 29};
inline constexpr std::size_t kSize = 576;
static_assert(virelo::Tiles(kSize, {kField0, kString4, kString25, kString66, kString147,
                                    kString228, kString309, kBytes390, kDefaults397, kBytes402,
                                    kBlock407, kBlock420, kBlock433, kBlock446, kBlock459,
                                    kBytes472, kByte482, kBlock1, kBlock2, kBlock3, kBlock4,
                                    kZero547}));
}  // namespace layout::theme
