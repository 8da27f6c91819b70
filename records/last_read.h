// records/last_read.h - a message base's lastread file ("<Path><FileName>.jlr"): one
// 16-byte record per reader. Up to 1.10 A11 the reader is named by its record number in
// "users.dat", from 1.12 A3 on by its UserId.
#pragma once

#include "base/bytes.h"

namespace layout::last_read {
using virelo::Field;
inline constexpr Field kNameCrc{0, 4};   // not touched
inline constexpr Field kUserId{4, 4};    // int32
inline constexpr Field kLastRead{8, 4};  // not touched
inline constexpr Field kHighRead{12, 4}; // not touched
inline constexpr std::size_t kSize = 16;
static_assert(virelo::Tiles(kSize, {kNameCrc, kUserId, kLastRead, kHighRead}));
}  // namespace layout::last_read
