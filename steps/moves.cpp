// The byte-move engine.
#include "steps/moves.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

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

// 16 bytes kept, then 16 cleared: the mask that keeps the first k bytes of a block
// (0 <= k <= 16) starts at 16 - k.
constexpr std::uint8_t kKeepMask[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

constexpr std::size_t kBlock = 16;

constexpr std::size_t BlocksFor(std::size_t bytes) { return (bytes + kBlock - 1) / kBlock; }

// Copies `count` bytes from `from` to `to` in whole blocks, the bytes of the last block
// past `count` stored as zero: loads and stores of one width, and no call, whatever the
// count. The blocks past the last that holds data would store only zeros on bytes that
// are zero already (kCopyBlocks, moves.h), and are left out.
inline void CopyBlocks(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
  for (std::size_t at = 0; at < count; at += kBlock) {
    std::size_t left = count - at;
    std::uint8_t block[kBlock];
    std::memcpy(block, from + at, kBlock);
    const std::uint8_t* keep = kKeepMask + kBlock - (left < kBlock ? left : kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) block[i] &= keep[i];
    std::memcpy(to + at, block, kBlock);
  }
}

// The bytes of the new record a plain move writes: [to, to + result).
std::size_t WrittenBytes(const Move& m) {
  switch (m.kind) {
    case MoveKind::kString: case MoveKind::kWebRoot: return m.size + 1u;
    case MoveKind::kByte: return 1;
    case MoveKind::kDateText: case MoveKind::kDosToUnix: case MoveKind::kZeroExtend16:
    case MoveKind::kRecordNumber: return 4;
    default: return m.size;
  }
}

// A string's length at `from`, cut to `max`; the old record holds all `max` characters
// after it. A cut counts in *cuts, as LoadLString counts it.
inline std::size_t StringLength(const std::uint8_t* old, std::size_t from, std::size_t max,
                                std::uint64_t* cuts) {
  std::size_t n = old[from];
  if (n > max) {
    n = max;
    if (cuts != nullptr) ++*cuts;
  }
  return n;
}

}  // namespace

std::vector<Move> PrepareMoves(std::span<const Move> moves, std::size_t old_size,
                               std::size_t new_size) {
  std::vector<Move> prepared = JoinCopies(moves);
  std::vector<bool> written(new_size, false);
  for (Move& m : prepared) {
    // The move as blocks: its kind, the first byte it reads and how many it may use.
    MoveKind blocks = m.kind;
    std::size_t source = m.from, used = m.size;
    switch (m.kind) {
      case MoveKind::kCopy: blocks = MoveKind::kCopyBlocks; break;
      case MoveKind::kString: blocks = MoveKind::kStringBlocks; used = m.size + 1u; break;
      case MoveKind::kChars: blocks = MoveKind::kCharsBlocks; source = m.from + 1u; break;
      default: break;
    }
    std::size_t span = kBlock * BlocksFor(used);
    bool fits = blocks != m.kind && used > 0 && source + span <= old_size &&
                m.to + span <= new_size;
    for (std::size_t i = m.to; fits && i < m.to + span; ++i) fits = !written[i];
    // What a block move stores past the bytes the plain move may write is zero on bytes
    // that no move wrote before it: they stay free for the moves after it.
    std::size_t end = std::min(new_size, m.to + WrittenBytes(m));
    for (std::size_t i = m.to; i < end; ++i) written[i] = true;
    if (fits) m.kind = blocks;
  }
  return prepared;
}

std::span<const Move> PreparedMoves(std::span<const Move> moves, std::size_t old_size,
                                    std::size_t new_size) {
  using Key = std::tuple<const Move*, std::size_t, std::size_t, std::size_t>;
  static std::map<Key, std::vector<Move>> prepared;
  Key key{moves.data(), moves.size(), old_size, new_size};
  auto it = prepared.find(key);
  if (it == prepared.end()) it = prepared.emplace(key, PrepareMoves(moves, old_size, new_size)).first;
  return it->second;
}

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
        std::string_view text = OldString(old, m.from, 8, ctx.cuts);
        StoreLE32(out, m.to, static_cast<std::uint32_t>(ValidDateStrToJulian(text)));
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
      case MoveKind::kCopyBlocks:
        CopyBlocks(out.data() + m.to, old.data() + m.from, m.size);
        break;
      case MoveKind::kStringBlocks: {
        std::size_t n = StringLength(old.data(), m.from, m.size, ctx.cuts);
        CopyBlocks(out.data() + m.to, old.data() + m.from, n + 1);
        out[m.to] = static_cast<std::uint8_t>(n);
        break;
      }
      case MoveKind::kCharsBlocks: {
        std::size_t n = StringLength(old.data(), m.from, m.size, ctx.cuts);
        CopyBlocks(out.data() + m.to, old.data() + m.from + 1, n);
        break;
      }
    }
  }
}

}  // namespace virelo
