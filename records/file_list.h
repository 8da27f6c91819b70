// records/file_list.h - a file base's file list ("<FileName>.dir", 121-byte entries) and
// its name index ("<FileName>.dfx", one 8-byte CRC-64 of the upper-cased name per entry).
#pragma once

#include "base/bytes.h"

namespace layout::file_list {
using virelo::Field;
inline constexpr Field kFileName{0, 1};  // length byte; the name follows it
inline constexpr Field kRest{1, 120};    // the name's characters and the rest, not read
inline constexpr std::size_t kSize = 121;
inline constexpr std::size_t kMaxName = kSize - 1;
static_assert(virelo::Tiles(kSize, {kFileName, kRest}));
}  // namespace layout::file_list

namespace layout::file_index {
using virelo::Field;
inline constexpr Field kNameCrc{0, 8};  // uint64, little-endian
inline constexpr std::size_t kSize = 8;
static_assert(virelo::Tiles(kSize, {kNameCrc}));
}  // namespace layout::file_index
