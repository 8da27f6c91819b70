// The byte-move engine: a conversion's mapping from an old record to a new one is a
// constexpr table of moves, applied in order to a new record cleared to zero.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace virelo {

enum class MoveKind : std::uint8_t {
  kCopy,          // size bytes from old to new
  kString,        // length-prefixed string, its length cut to `size`
  kChars,         // a string's characters without its length byte, at most `size`
  kDateText,      // MM/DD/YY text (lstring 8) to a Julian day number, 0 when not valid
  kDosToUnix,     // dosdate32 to seconds since 1970
  kZeroExtend16,  // uint16 to uint32
  kByte,          // the constant `size` as one byte
  kZero,          // size zero bytes (on a record copied from the old one)
  kCopyWithin,    // size bytes from the new record at `from`
  kRecordNumber,  // uint32: the record's position counting from 1
  kWebRoot,       // RootPath + "webroot/" as an lstring cut to `size`
  // Made only by PrepareMoves: a copy, a string or a string's characters taken in whole
  // blocks of 16 bytes, the last block's bytes past the data stored as zero. The blocks
  // that the field may take stay inside both records and cover no byte that an earlier
  // move wrote, so those zeros fall on the cleared record: the same bytes as the plain
  // move, without a call or a branch on each length.
  kCopyBlocks,
  kStringBlocks,
  kCharsBlocks,
};

struct Move {
  MoveKind kind;
  std::uint16_t to;
  std::uint16_t from;
  std::uint16_t size;
};

constexpr Move Copy(std::uint16_t to, std::uint16_t from, std::uint16_t size) {
  return {MoveKind::kCopy, to, from, size};
}
constexpr Move String(std::uint16_t to, std::uint16_t from, std::uint16_t max) {
  return {MoveKind::kString, to, from, max};
}
constexpr Move Chars(std::uint16_t to, std::uint16_t from, std::uint16_t max) {
  return {MoveKind::kChars, to, from, max};
}
constexpr Move DateText(std::uint16_t to, std::uint16_t from) {
  return {MoveKind::kDateText, to, from, 4};
}
constexpr Move DosToUnix(std::uint16_t to, std::uint16_t from) {
  return {MoveKind::kDosToUnix, to, from, 4};
}
constexpr Move ZeroExtend16(std::uint16_t to, std::uint16_t from) {
  return {MoveKind::kZeroExtend16, to, from, 4};
}
constexpr Move Byte(std::uint16_t to, std::uint8_t value) {
  return {MoveKind::kByte, to, 0, value};
}
constexpr Move Zero(std::uint16_t to, std::uint16_t size) {
  return {MoveKind::kZero, to, 0, size};
}
constexpr Move CopyWithin(std::uint16_t to, std::uint16_t from, std::uint16_t size) {
  return {MoveKind::kCopyWithin, to, from, size};
}
constexpr Move RecordNumber(std::uint16_t to) { return {MoveKind::kRecordNumber, to, 0, 4}; }
constexpr Move WebRoot(std::uint16_t to, std::uint16_t max) {
  return {MoveKind::kWebRoot, to, 0, max};
}

// True when every move writes inside the new record and reads (at least the first byte
// of) its source inside the old one. Strings are cut at the old record's end at run time.
constexpr bool MovesFit(std::span<const Move> moves, std::size_t old_size,
                        std::size_t new_size) {
  for (const Move& m : moves) {
    std::size_t written = m.size;
    switch (m.kind) {
      case MoveKind::kString: case MoveKind::kWebRoot: written = m.size + 1u; break;
      case MoveKind::kByte: written = 1; break;
      default: break;
    }
    if (m.to + written > new_size) return false;
    switch (m.kind) {
      case MoveKind::kCopy: if (m.from + m.size > old_size) return false; break;
      case MoveKind::kString: case MoveKind::kChars: case MoveKind::kDateText:
        if (m.from >= old_size) return false;
        break;
      case MoveKind::kDosToUnix: if (m.from + 4u > old_size) return false; break;
      case MoveKind::kZeroExtend16: if (m.from + 2u > old_size) return false; break;
      case MoveKind::kCopyWithin: if (m.from + m.size > new_size) return false; break;
      default: break;
    }
  }
  return true;
}

struct MoveContext {
  std::uint32_t record_number = 1;
  std::string_view root_path;
  std::uint64_t* cuts = nullptr;  // counts the string lengths cut to their fields
};

// The same moves with every run of copies that lie end to end in both records joined
// into one: the same bytes land in the same places, with fewer moves per record.
std::vector<Move> JoinCopies(std::span<const Move> moves);

// The moves made ready for records of `old_size` and `new_size` bytes, once per file:
// copies joined, and every copy and string that may be taken in blocks (see
// kCopyBlocks) marked so. Applied to records of those sizes, the same bytes as `moves`.
std::vector<Move> PrepareMoves(std::span<const Move> moves, std::size_t old_size,
                               std::size_t new_size);

// PrepareMoves of a table that lives as long as the process (a conversion's constexpr
// table), made once per process and kept: every file of that conversion, in every run,
// gets the same prepared moves.
std::span<const Move> PreparedMoves(std::span<const Move> moves, std::size_t old_size,
                                    std::size_t new_size);

// Clears `out` and applies the moves (block moves only to the sizes they were prepared
// for).
void ApplyMoves(std::span<const Move> moves, ConstBytes old, Bytes out, const MoveContext& ctx);

}  // namespace virelo
