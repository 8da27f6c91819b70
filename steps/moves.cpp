// The byte-move engine.
#include "steps/moves.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/dates.h"
#include "base/text.h"

namespace virelo {
namespace {

// The length is stored in one byte, so `max` must not exceed 255. Bytes after the string are left
// as they were.
void PutLString(Bytes out, std::size_t at, std::string_view s, std::size_t max) {
  std::size_t n = std::min(s.size(), max);
  out[at] = static_cast<std::uint8_t>(n);
  std::memcpy(out.data() + at + 1, s.data(), n);
}

// The string at `from` in the old record, its length cut to `max` and to the record.
// A string that needs no cut is taken here; one that does goes through LoadLString,
// which counts the cut in *cuts.
std::string_view OldString(ConstBytes old, std::size_t from, std::size_t max, std::uint64_t* cuts) {
  // Checked first, as it guards both the read of the length byte and the subtraction below, which
  // would wrap.
  if (from < old.size()) {
    std::size_t n = old[from];
    // The length byte takes one place itself, hence the strict comparison: with 4 bytes left in
    // the record, a length of 3 fits and 4 does not. The view points into the old record and
    // copies nothing.
    if (n <= max && n < old.size() - from)
      return {reinterpret_cast<const char*>(old.data() + from + 1), n};
  }
  return LoadLString(old, from, max, cuts);
}

}  // namespace

// Only compares a move with the one before it, so order is kept and any other kind ends a run.
// Copies of 4 bytes at 0 and 21 at 4 become one of 25 at 0.
std::vector<Move> JoinCopies(std::span<const Move> moves) {
  std::vector<Move> joined;
  for (const Move& m : moves) {
    if (!joined.empty()) {
      Move& last = joined.back();
      // The size is 16 bits wide; a longer run starts a new move instead of wrapping.
      if (m.kind == MoveKind::kCopy && last.kind == MoveKind::kCopy &&
          last.to + last.size == m.to && last.from + last.size == m.from &&
          last.size + m.size <= 0xFFFF) {
        last.size = static_cast<std::uint16_t>(last.size + m.size);
        continue;
      }
    }
    joined.push_back(m);
  }
  return joined;
}

// Checks no bounds itself: a table has to pass MovesFit for these record sizes first. Later moves
// may overwrite earlier ones.
void ApplyMoves(std::span<const Move> moves, ConstBytes old, Bytes out,
                const MoveContext& ctx) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  for (const Move& m : moves) {
    switch (m.kind) {
      case MoveKind::kCopy:
        std::memcpy(out.data() + m.to, old.data() + m.from, m.size);
        break;
      case MoveKind::kString:
        PutLString(out, m.to, OldString(old, m.from, m.size, ctx.cuts), m.size);
        break;
      case MoveKind::kChars: {
        std::string_view s = OldString(old, m.from, m.size, ctx.cuts);
        std::memcpy(out.data() + m.to, s.data(), s.size());
        break;
      }
      case MoveKind::kDateText: {
        // The limit is the 8 characters of the text; m.size is 4 here, the width of the result.
        std::string_view text = OldString(old, m.from, 8, ctx.cuts);
        StoreLE32(out, m.to,
                  static_cast<std::uint32_t>(ValidDateStr(text) ? DateStrToJulian(text) : 0));
        break;
      }
      case MoveKind::kDosToUnix:
        StoreLE32(out, m.to, static_cast<std::uint32_t>(DosDateTimeToUnix(LoadLE32(old, m.from))));
        break;
      case MoveKind::kZeroExtend16:
        StoreLE32(out, m.to, LoadLE16(old, m.from));
        break;
      case MoveKind::kByte:
        out[m.to] = static_cast<std::uint8_t>(m.size);
        break;
      case MoveKind::kZero:
        std::memset(out.data() + m.to, 0, m.size);
        break;
      case MoveKind::kCopyWithin:
        // Source and target are both in the new record and may overlap, hence memmove. The source
        // must have been filled by an earlier move, or zeros are copied.
        std::memmove(out.data() + m.to, out.data() + m.from, m.size);
        break;
      case MoveKind::kRecordNumber:
        StoreLE32(out, m.to, ctx.record_number);
        break;
      case MoveKind::kWebRoot:
        PutLString(out, m.to, BuildPath({ctx.root_path, "webroot", "/"}), m.size);
        break;
    }
  }
}

}  // namespace virelo
