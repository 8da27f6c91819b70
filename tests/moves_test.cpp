// The byte-move engine: a table made ready for its record sizes (copies joined, copies
// and strings taken in blocks) writes the same bytes and counts the same cuts as the
// table applied move by move, on records full of every length a damaged file can hold.
#include <cstdint>
#include <random>
#include <span>
#include <vector>
#include <gtest/gtest.h>

#include "steps/moves.h"

namespace virelo {
namespace {

struct Table {
  const char* name;
  std::span<const Move> moves;
  std::size_t old_size, new_size;
};

// Fields end to end (the blocks of one reach into the next), strings that read on past
// their old field, a string whose last block ends at the record's end and one whose
// blocks would pass it, overlapping writes, copies that join, a copy within the new
// record after the blocks that zeroed its source, and the other moves between them.
constexpr Move kEndToEnd[] = {
    Copy(0, 0, 4), Copy(4, 4, 4), Chars(9, 70, 15), String(25, 8, 30), String(56, 39, 30),
    String(87, 86, 9), Copy(97, 100, 5), String(102, 105, 60), DateText(163, 20),
    DosToUnix(167, 30), ZeroExtend16(171, 40), Byte(175, 7), RecordNumber(176),
    String(180, 200, 45), Copy(226, 12, 3), CopyWithin(229, 30, 10), String(239, 234, 15),
    Chars(255, 240, 0), String(0x100, 0x10, 0),
};
constexpr Move kOverlapping[] = {
    String(10, 0, 30), String(20, 40, 10), Copy(12, 80, 2), Chars(30, 90, 20),
    String(40, 100, 8), Zero(44, 3), String(50, 110, 40), Copy(60, 120, 1), Copy(61, 121, 7),
};
constexpr Move kAtTheEnds[] = {
    String(0, 48, 15), String(16, 0, 15), Chars(32, 33, 16), String(48, 63, 15),
    Copy(56, 60, 3),
};
static_assert(MovesFit(kEndToEnd, 256, 300));
static_assert(MovesFit(kOverlapping, 128, 110));
static_assert(MovesFit(kAtTheEnds, 64, 64));

constexpr Table kTables[] = {
    {"end to end", kEndToEnd, 256, 300},
    {"overlapping", kOverlapping, 128, 110},
    {"at the ends", kAtTheEnds, 64, 64},
};

// A table's prepared moves are made once per process, for each pair of record sizes: a
// second file gets the same moves without preparing them again, and other sizes get their own.
TEST(Moves, PreparedOncePerTableAndSizes) {
  std::span<const Move> first = PreparedMoves(kEndToEnd, 256, 300);
  std::span<const Move> again = PreparedMoves(kEndToEnd, 256, 300);
  EXPECT_EQ(first.data(), again.data());
  std::vector<Move> made = PrepareMoves(kEndToEnd, 256, 300);
  ASSERT_EQ(first.size(), made.size());
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(first[i].kind, made[i].kind) << i;
  // Another table: its own prepared moves.
  std::span<const Move> tight = PreparedMoves(kAtTheEnds, 64, 64);
  std::vector<Move> tight_made = PrepareMoves(kAtTheEnds, 64, 64);
  ASSERT_EQ(tight.size(), tight_made.size());
  for (std::size_t i = 0; i < tight.size(); ++i) EXPECT_EQ(tight[i].kind, tight_made[i].kind) << i;
  EXPECT_NE(PreparedMoves(kEndToEnd, 300, 300).data(), first.data());
}

TEST(Moves, PreparedMovesWriteWhatThePlainMovesWrite) {
  std::mt19937 random(29);
  for (const Table& t : kTables) {
    std::vector<Move> prepared = PrepareMoves(t.moves, t.old_size, t.new_size);
    bool any_blocks = false;
    for (const Move& m : prepared)
      any_blocks = any_blocks || m.kind == MoveKind::kCopyBlocks ||
                   m.kind == MoveKind::kStringBlocks || m.kind == MoveKind::kCharsBlocks;
    EXPECT_TRUE(any_blocks) << t.name;
    std::vector<std::uint8_t> old(t.old_size), plain(t.new_size), fast(t.new_size);
    for (int round = 0; round < 2000; ++round) {
      // Random bytes, then lengths small, at a field's maximum, and far past it.
      for (auto& b : old) b = static_cast<std::uint8_t>(random());
      for (const Move& m : t.moves)
        if (m.from < t.old_size && round % 3 != 0)
          old[m.from] = static_cast<std::uint8_t>(random() % (round % 3 == 1 ? m.size + 2u : 256u));
      std::uint64_t plain_cuts = 0, fast_cuts = 0;
      // Leftovers of an earlier record in the room: both clear it first.
      std::fill(plain.begin(), plain.end(), std::uint8_t{0xA5});
      std::fill(fast.begin(), fast.end(), std::uint8_t{0x5A});
      ApplyMoves(t.moves, old, plain, MoveContext{7, "/bbs/", &plain_cuts});
      ApplyMoves(prepared, old, fast, MoveContext{7, "/bbs/", &fast_cuts});
      ASSERT_EQ(plain, fast) << t.name << ", round " << round;
      ASSERT_EQ(plain_cuts, fast_cuts) << t.name << ", round " << round;
    }
  }
}

// A block move may not reach past either record nor store over what an earlier move
// wrote: those stay plain moves.
TEST(Moves, MovesThatCannotBeBlocksStayAsTheyAre) {
  constexpr Move kMoves[] = {
      String(0, 40, 20),  // its blocks would read past the old record's end (48)
      Copy(30, 0, 10),
      String(24, 8, 4),   // its blocks would store over the copy at 30
      String(40, 0, 9),   // its blocks would pass the new record's end (50)
  };
  static_assert(MovesFit(kMoves, 48, 50));
  std::vector<Move> prepared = PrepareMoves(kMoves, 48, 50);
  ASSERT_EQ(prepared.size(), 4u);
  EXPECT_EQ(prepared[0].kind, MoveKind::kString);
  EXPECT_EQ(prepared[1].kind, MoveKind::kCopyBlocks);
  EXPECT_EQ(prepared[2].kind, MoveKind::kString);
  EXPECT_EQ(prepared[3].kind, MoveKind::kString);
}

}  // namespace
}  // namespace virelo
