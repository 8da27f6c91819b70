// records/group.h - "groups_g.dat" and "groups_f.dat" records: the 63-byte layout of
// 1.10 A11 and the 67-byte one that puts a record number in front.
#pragma once

#include "base/bytes.h"

namespace layout::group_old {
using virelo::Field;
inline constexpr Field kString0{0, 31};   // lstring 30
inline constexpr Field kString31{31, 31}; // lstring 30
inline constexpr Field kByte62{62, 1};
inline constexpr std::size_t kSize = 63;
static_assert(virelo::Tiles(kSize, {kString0, kString31, kByte62}));
}  // namespace layout::group_old

namespace layout::group {
using virelo::Field;
inline constexpr Field kIndex{0, 4};      // record position, counting from 1
inline constexpr Field kString4{4, 31};
inline constexpr Field kString35{35, 31};
inline constexpr Field kByte66{66, 1};
inline constexpr std::size_t kSize = 67;
static_assert(virelo::Tiles(kSize, {kIndex, kString4, kString35, kByte66}));
}  // namespace layout::group
