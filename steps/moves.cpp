// The byte-move engine.
#include "steps/moves.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "support/dates.h"
#include "support/text.h"

namespace virelo {
namespace {

void PutLString(Bytes out, std::size_t at, std::string_view s, std::size_t max) {
  std::size_t n = std::min(s.size(), max);
  out[at] = static_cast<std::uint8_t>(n);
  std::memcpy(out.data() + at + 1, s.data(), n);
}

}  // namespace

void ApplyMoves(std::span<const Move> moves, ConstBytes old, Bytes out,
                const MoveContext& ctx) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  for (const Move& m : moves) {
    switch (m.kind) {
      case MoveKind::kCopy:
        std::memcpy(out.data() + m.to, old.data() + m.from, m.size);
        break;
      case MoveKind::kString:
        PutLString(out, m.to, LoadLString(old, m.from, m.size), m.size);
        break;
      case MoveKind::kChars: {
        std::string_view s = LoadLString(old, m.from, m.size);
        std::memcpy(out.data() + m.to, s.data(), s.size());
        break;
      }
      case MoveKind::kDateText: {
        std::string_view text = LoadLString(old, m.from, 8);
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
