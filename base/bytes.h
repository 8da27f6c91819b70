// Little-endian loads and stores over byte spans, and the field table type that record
// layouts are written in. Records are never cast onto packed structs: offsets are data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace virelo {

using Bytes = std::span<std::uint8_t>;
using ConstBytes = std::span<const std::uint8_t>;

// One row of a layout table: where a field starts and how many bytes it takes.
struct Field {
  std::size_t offset;
  std::size_t size;
  constexpr std::size_t end() const { return offset + size; }
};

// True when the fields, given in offset order, start at 0, touch end to end and end at
// the record size: every byte of the record has exactly one row.
constexpr bool Tiles(std::size_t record_size, std::initializer_list<Field> fields) {
  std::size_t next = 0;
  for (const Field& f : fields) {
    if (f.offset != next || f.size == 0) return false;
    next = f.end();
  }
  return next == record_size;
}

inline std::uint16_t LoadLE16(ConstBytes b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t LoadLE32(ConstBytes b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint64_t LoadLE64(ConstBytes b, std::size_t at) {
  return static_cast<std::uint64_t>(LoadLE32(b, at)) |
         (static_cast<std::uint64_t>(LoadLE32(b, at + 4)) << 32);
}
inline void StoreLE16(Bytes b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void StoreLE32(Bytes b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void StoreLE64(Bytes b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace virelo
