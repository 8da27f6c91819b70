// records/event.h - "event.dat" records: the old 412-byte layout and the new 640-byte one.
#pragma once

#include "base/bytes.h"

namespace layout::event_old {
using virelo::Field;
// Each pair is an offset and a width, and a number in a name repeats the offset, so moving a field
// means renaming it too.
inline constexpr Field kByte0{0, 1};
// An lstring takes one byte for its length before its characters: 1 + 40 gives 41, and the next
// field starts at 42.
inline constexpr Field kString1{1, 41};      // lstring 40
inline constexpr Field kByte42{42, 1};
inline constexpr Field kField43{43, 2};
inline constexpr Field kBytes45{45, 7};
inline constexpr Field kString52{52, 161};   // lstring 160
inline constexpr Field kString213{213, 161}; // lstring 160
inline constexpr Field kUnused374{374, 1};
inline constexpr Field kByte375{375, 1};
inline constexpr Field kField376{376, 4};
inline constexpr Field kByte380{380, 1};
inline constexpr Field kUnused381{381, 31};
inline constexpr std::size_t kSize = 412;
static_assert(virelo::Tiles(kSize, {kByte0, kString1, kByte42, kField43, kBytes45, kString52,
                                    kString213, kUnused374, kByte375, kField376, kByte380,
                                    kUnused381}));
}  // namespace layout::event_old

namespace layout::event {
using virelo::Field;
inline constexpr Field kIndex{0, 4};         // record position, counting from 1
inline constexpr Field kByte4{4, 1};
inline constexpr Field kZero5{5, 1};
// From here to kString218 the widths repeat those of kString1 to kString213 in the old layout,
// five bytes further on: 1 becomes 6, 213 becomes 218.
inline constexpr Field kString6{6, 41};
inline constexpr Field kByte47{47, 1};
inline constexpr Field kField48{48, 2};
inline constexpr Field kBytes50{50, 7};
inline constexpr Field kString57{57, 161};
inline constexpr Field kString218{218, 161};
// The old layout has only two 161-byte strings, so this third one has no source field of its width
// there.
inline constexpr Field kString379{379, 161};
inline constexpr Field kByte540{540, 1};
inline constexpr Field kZero541{541, 6};
// Old offsets 376 and 380 lie 171 bytes before this field and kByte551, so the shift of five no
// longer holds here.
inline constexpr Field kField547{547, 4};
inline constexpr Field kByte551{551, 1};
inline constexpr Field kZero552{552, 88};
inline constexpr std::size_t kSize = 640;
static_assert(virelo::Tiles(kSize, {kIndex, kByte4, kZero5, kString6, kByte47, kField48,
                                    kBytes50, kString57, kString218, kString379, kByte540,
                                    kZero541, kField547, kByte551, kZero552}));
}  // namespace layout::event
