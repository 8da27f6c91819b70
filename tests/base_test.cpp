// The pure helpers of base/: text (numbers, paths, length-prefixed strings), dates and
// their encodings, and the CRC-64.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>
#include <gtest/gtest.h>

#include "base/crc64.h"
#include "base/dates.h"
#include "base/sizes.h"
#include "base/text.h"

namespace virelo {
namespace {

// Checks each helper against fixed tables of input and expected result, or against a slower second
// computation written here. The date tests rebuild the expected Julian day from StrToInt and the
// calendar formula. The CRC tests compare block updates with byte-at-a-time calls and with
// BitwiseCrc64, which uses no table, over repeatable bytes from Noise. The tests call for no order
// among themselves, but the one that sets TZ changes it for the whole process and does not put it
// back.
TEST(Text, StrToIntAndStrip) {
  struct Case { const char* text; std::int64_t value; };
  // Spaces are dropped at the ends only, so "4 2" gives 0, as does other text that is not a whole
  // number. A value out of range also gives 0 and is not clamped: 9223372036854775808 is one past
  // INT64_MAX. A caller therefore cannot tell a bad text from a real zero.
  constexpr Case kCases[] = {{" 42 ", 42}, {"-7", -7}, {"+7", 7}, {"4 2", 0}, {"", 0},
                             {"12x", 0}, {"-", 0}, {"9223372036854775807", INT64_MAX},
                             {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 0}};
  for (const Case& c : kCases) EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
  EXPECT_EQ(StripBoth("  ab  ", ' '), "ab");
  EXPECT_EQ(StripLeft("aaa", 'a'), "");
  EXPECT_EQ(StripRight("abc", 'x'), "abc");
  // Only a to z change; the bytes above 0x7F must come through untouched, or text in other
  // encodings would be damaged.
  EXPECT_EQ(UpperCase("az AZ 09 \xE4\x80"), "AZ AZ 09 \xE4\x80");
}

TEST(Text, PathsAndStrings) {
  EXPECT_EQ(BuildPath({"/bbs/msgs/", "general", ".jlr"}), "/bbs/msgs/general.jlr");
  // 250 + 8 characters would make 258; the joined path is cut at 255 without an error.
  EXPECT_EQ(BuildPath({std::string(250, 'a'), "bbbbbbbb"}).size(), 255u);
  std::uint8_t rec[6] = {200, 'a', 'b', 'c', 'd', 'e'};
  // The first byte claims 200 characters, but the result is the smallest of that claim, the limit
  // passed in and the bytes left in the record: here 3, below 5.
  EXPECT_EQ(LoadLString(rec, 0, 3), "abc");
  EXPECT_EQ(LoadLString(rec, 0, 80), "abcde");  // never past the record
}

TEST(Text, ADirectoryPrintsOneWayWhicheverSpellingItComesIn) {
  // The printed form ends in exactly one slash. The empty name and "." both mean the working
  // directory, and the root must not become "//".
  const std::pair<const char*, const char*> kCases[] = {
      {"", "./"}, {".", "./"}, {"data", "data/"}, {"data/", "data/"}, {"msgs/sub", "msgs/sub/"},
      {"/", "/"}, {"/bbs/msgs", "/bbs/msgs/"}, {"../other/", "../other/"}};
  for (const auto& [dir, shown] : kCases) EXPECT_EQ(DirectoryText(dir), shown) << dir;
  // The directory part of a path and the directory of it print alike.
  for (const char* path : {"users.dat", "data/users.dat", "/bbs/msgs/a.jlr"})
    EXPECT_EQ(DirectoryText(DirectoryPart(path)), DirectoryText(DirectoryOf(path))) << path;
}

TEST(Dates, Julian) {
  EXPECT_EQ(DateToJulian(2000, 1, 1), 2451545);
  EXPECT_EQ(DateToJulian(1970, 1, 1), 2440588);
  struct Case { const char* text; std::int32_t julian; };
  // The two-digit year turns at 20: "19" is 2019 and "20" is 1920. Days are not checked against
  // the month, so 02/31/99 runs on to March 3, 1999, and day 00 of January 2000 is the last day of
  // 1999.
  constexpr Case kCases[] = {{"01/01/00", 2451545}, {"12/31/99", 2451544},
                             {"01/01/20", 2422325}, {"12/31/19", 2458849},
                             {"02/29/20", 2422384}, {"01/01/70", 2440588},
                             {"00/00/00", 0},       {"", 0},
                             {"1/2/03", 0},         {"01/00/00", 2451544},
                             {"02/31/99", 2451241}};
  for (const Case& c : kCases) EXPECT_EQ(DateStrToJulian(c.text), c.julian) << c.text;
}

TEST(Dates, Valid) {
  struct Case { const char* text; bool valid; };
  // Validity is a range check alone, month 1 to 12 and day 1 to 31, so February 31 passes. The
  // year is not checked: "ab" reads as 0 and becomes 2000.
  constexpr Case kCases[] = {{"12/31/99", true}, {"02/31/99", true}, {"13/01/00", false},
                             {"00/05/00", false}, {"12/32/99", false}, {"", false},
                             {"12/31/ab", true}};
  for (const Case& c : kCases) EXPECT_EQ(ValidDateStr(c.text), c.valid) << c.text;
  EXPECT_EQ(DateStrToJulian("12/31/ab"), DateToJulian(2000, 12, 31));
}

// The date pieces are parsed by a parser of their own, which must read every two
// characters as StrToInt does: spaces on either side, signs, digits, other bytes, short
// texts.
TEST(Dates, PiecesReadAsStrToInt) {
  const std::string kChars = " +-079x";
  std::vector<std::string> pieces = {"", "5"};
  // Seven characters in two places give 49 pairs, with the empty and the one-character piece added
  // to them.
  for (char a : kChars)
    for (char b : kChars) pieces.push_back(std::string{a, b});
  for (const std::string& p : pieces) {
    std::int64_t v = StrToInt(p);
    // The piece as month, as day and as year, the other fields fixed.
    std::string as_month = p.size() == 2 ? p + "/15/99" : p;
    // A piece shorter than two characters stands here as the whole text, so "5" has no day after
    // it and must be invalid although it reads as 5.
    EXPECT_EQ(ValidDateStr(as_month), p.size() == 2 && v >= 1 && v <= 12) << '"' << p << '"';
    std::string as_day = "06/" + p + (p.size() == 2 ? "/99" : "");
    // A short day ends the text, and what is there still counts: "06/5" is valid with day 5.
    EXPECT_EQ(ValidDateStr(as_day), v >= 1 && v <= 31) << '"' << p << '"';
    std::string as_year = "06/15/" + p;
    // Signs carry through: "-7" is below 20 and so gives 1993.
    std::int64_t y = v + (v < 20 ? 2000 : 1900);
    // Division truncates toward zero, so a is 0 for June. For 1999 the formula gives 15 - 32075 +
    // 2483334 + 122 - 51 = 2451345.
    std::int64_t a = (6 - 14) / 12;
    std::int64_t j = 15 - 32075 + (1461 * (y + 4800 + a)) / 4 + (367 * (6 - 2 - 12 * a)) / 12 -
                     (3 * ((y + 4900 + a) / 100)) / 4;
    EXPECT_EQ(DateStrToJulian(as_year), static_cast<std::int32_t>(j)) << '"' << p << '"';
    // The moves' one-pass form: the Julian day of a valid text, else 0.
    for (const std::string& text : {as_month, as_day, as_year})
      EXPECT_EQ(ValidDateStrToJulian(text), ValidDateStr(text) ? DateStrToJulian(text) : 0)
          << '"' << text << '"';
  }
}

TEST(Dates, DosToUnix) {
  auto pack = [](std::uint32_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h,
                 std::uint32_t mi, std::uint32_t s) {
    // Seconds are stored halved, so only even seconds survive packing; the times used below are
    // all even.
    return ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | (s / 2);
  };
  // Zero holds month 0 and day 0 of 1980, which count back to November 30, 1979, 32 days before
  // the first of January.
  EXPECT_EQ(DosDateTimeToUnix(0), 312768000);
  EXPECT_EQ(DosDateTimeToUnix(pack(2018, 6, 15, 13, 45, 30)), 1529070330);
  // This is 2^31 seconds, one more than a signed 32-bit time holds, and the result is expected to
  // wrap to the minimum.
  EXPECT_EQ(DosDateTimeToUnix(pack(2038, 1, 19, 3, 14, 8)), INT32_MIN);
}

TEST(Dates, DosDateTimeAtPacksTheLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The packing uses local time and the unpacking applies no zone, so the round trip holds only
  // because TZ was set to UTC above.
  EXPECT_EQ(DosDateTimeToUnix(DosDateTimeAt(1529070330)), 1529070330);  // 2018-06-15 13:45:30
}

TEST(Crc64, KnownValues) {
  EXPECT_EQ(Crc64TableEntry(0), 0u);
  EXPECT_EQ(Crc64TableEntry(1), 0x7AD870C830358979ULL);
  // Entry 128 is the polynomial itself: its one set bit takes seven plain shifts to reach the
  // bottom, and the eighth step XORs the polynomial in.
  EXPECT_EQ(Crc64TableEntry(128), 0x95AC9329AC4BC9B5ULL);
  EXPECT_EQ(Crc64TableEntry(255), 0x29B7D047EFEC8728ULL);
  // The register starts as all ones and is not inverted at the end, so an empty string returns the
  // start value.
  EXPECT_EQ(StringCrc64(""), 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(StringCrc64("abc"), 0xF10896EFC03E0514ULL);
  EXPECT_EQ(StringCrc64("ABC"), 0x157F557E7933D0D4ULL);
  EXPECT_EQ(StringCrc64("123456789"), 0xCAA717168609F281ULL);
  EXPECT_EQ(Crc64Update(0, "123456789", 9), 0xE9C6D914C4B8D9CAULL);
  // Null data resets the register to all ones, whatever was passed in, while a length of 0 with
  // real data keeps it.
  EXPECT_EQ(Crc64Update(0, nullptr, 5), 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(Crc64Update(0xFFFFFFFFFFFFFFFFULL, "c", 0), 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(Crc64Update(Crc64Update(0xFFFFFFFFFFFFFFFFULL, "ab", 2), "c", 1), StringCrc64("abc"));
}

TEST(Crc64, EightBytePassesJoinTheTail) {
  const char* text = "The quick brown fox jumps";
  for (std::uint32_t len : {7u, 8u, 9u, 15u, 16u, 17u}) {
    std::uint64_t bytewise = 0xFFFFFFFFFFFFFFFFULL;
    for (std::uint32_t i = 0; i < len; ++i) bytewise = Crc64Update(bytewise, text + i, 1);
    EXPECT_EQ(Crc64Update(0xFFFFFFFFFFFFFFFFULL, text, len), bytewise) << len;
  }
  // Every byte value in every lane of an eight-byte pass, from every start.
  std::vector<std::uint8_t> all(600);
  // 131 is odd, so the first 256 bytes hold each value once; the eight starts then shift them
  // through the lanes.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 131 + i / 256);
  for (std::uint32_t start = 0; start < 8; ++start) {
    std::uint64_t bytewise = 0xFFFFFFFFFFFFFFFFULL;
    for (std::uint32_t i = start; i < all.size(); ++i) bytewise = Crc64Update(bytewise, &all[i], 1);
    EXPECT_EQ(Crc64Update(0xFFFFFFFFFFFFFFFFULL, all.data() + start,
                          static_cast<std::uint32_t>(all.size() - start)), bytewise) << start;
  }
}

// The register one bit at a time, as the polynomial's definition reads: what both the
// tables and the folding must agree with.
std::uint64_t BitwiseCrc64(std::uint64_t crc, std::uint8_t byte) {
  crc ^= byte;
  // The register shifts right, lowest bit first, so the polynomial is in its bit-reversed form.
  for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x95AC9329AC4BC9B5ULL : crc >> 1;
  return crc;
}

std::vector<std::uint8_t> Noise(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // A fixed seed gives the same bytes on each run. It must not be zero, since the shifts and XORs
  // would then yield zeros forever.
  std::uint64_t s = 0x9E3779B97F4A7C15ULL;
  for (auto& b : v) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return v;
}

TEST(Crc64, EveryLengthFromEveryStartAgreesWithTheBitwiseForm) {
  // Lengths past the shortest run that is folded, several rounds of 128 bytes and every
  // tail of 16-byte blocks and single bytes after them; every alignment of the start.
  if (!Crc64Folds()) std::printf("this processor has no carry-less multiplication: the tables alone\n");
  if (Crc64Folds() && !Crc64FoldsWide()) std::printf("this processor folds one lane at a time only\n");
  // The 16 spare bytes cover the last start, 15, and the read of data[start + len] at length 1200,
  // which is index 1215.
  const std::vector<std::uint8_t> data = Noise(1200 + 16);
  for (std::uint64_t init : {0xFFFFFFFFFFFFFFFFULL, 0ULL, 0x0123456789ABCDEFULL}) {
    for (std::size_t start = 0; start < 16; ++start) {
      std::uint64_t bitwise = init;
      for (std::size_t len = 0; len <= 1200; ++len) {
        const auto n = static_cast<std::uint32_t>(len);
        ASSERT_EQ(Crc64Update(init, data.data() + start, n), bitwise) << "start " << start << " length " << len;
        ASSERT_EQ(Crc64UpdateByTable(init, data.data() + start, n), bitwise) << "start " << start << " length " << len;
        ASSERT_EQ(Crc64UpdateBy128BitFolds(init, data.data() + start, n), bitwise) << "start " << start << " length " << len;
        // Extending the reference by one byte after the checks keeps it equal to the CRC of the
        // next length without starting over.
        bitwise = BitwiseCrc64(bitwise, data[start + len]);
      }
    }
  }
}

TEST(Crc64, LongRunsInPiecesAgreeWithTheWhole) {
  // A file's CRC taken as it is written, in pieces of any size, some folded and some not.
  const std::vector<std::uint8_t> data = Noise((1 << 20) + 77);
  std::uint64_t bitwise = 0xFFFFFFFFFFFFFFFFULL;
  for (std::uint8_t b : data) bitwise = BitwiseCrc64(bitwise, b);
  const auto all = static_cast<std::uint32_t>(data.size());
  EXPECT_EQ(Crc64Update(0xFFFFFFFFFFFFFFFFULL, data.data(), all), bitwise);
  EXPECT_EQ(Crc64UpdateByTable(0xFFFFFFFFFFFFFFFFULL, data.data(), all), bitwise);
  EXPECT_EQ(Crc64UpdateBy128BitFolds(0xFFFFFFFFFFFFFFFFULL, data.data(), all), bitwise);
  for (std::uint32_t piece : {1u, 15u, 255u, 256u, 1000u, 65536u + 3u}) {
    std::uint64_t crc = 0xFFFFFFFFFFFFFFFFULL;
    // The last piece is usually short: pieces of 65539 leave 29 bytes after sixteen rounds, and
    // min keeps the read inside the data.
    for (std::uint32_t at = 0; at < all; at += piece) crc = Crc64Update(crc, data.data() + at, std::min(piece, all - at));
    EXPECT_EQ(crc, bitwise) << piece;
  }
  // Runs of one byte value; and zeros, which leave a register of zero as it was.
  for (std::uint8_t fill : {0x00, 0xFF, 0x80, 0x01}) {
    std::vector<std::uint8_t> same(4096 + 9, fill);
    std::uint64_t expected = 0xFFFFFFFFFFFFFFFFULL;
    for (std::uint8_t b : same) expected = BitwiseCrc64(expected, b);
    EXPECT_EQ(Crc64Update(0xFFFFFFFFFFFFFFFFULL, same.data(), static_cast<std::uint32_t>(same.size())), expected)
        << int{fill};
  }
  std::vector<std::uint8_t> zeros(512, 0);
  EXPECT_EQ(Crc64Update(0, zeros.data(), 512), 0u);
}

TEST(Sizes, OneWayToShowThem) {
  struct Case { std::uint64_t bytes; const char* text; };
  // Units step by 1000, and the unit is chosen after rounding: 999,950 would show as 1000.0 kB, so
  // it moves up to 1.0 MB.
  constexpr Case kCases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1,000 bytes (1.0 kB)"},
      {4096, "4,096 bytes (4.1 kB)"},
      {999949, "999,949 bytes (999.9 kB)"},
      {999950, "999,950 bytes (1.0 MB)"},
      {3653632, "3,653,632 bytes (3.7 MB)"},
      {83226365952, "83,226,365,952 bytes (83.2 GB)"},
      {18446744073709551615u, "18,446,744,073,709,551,615 bytes (18.4 EB)"},
  };
  for (const Case& c : kCases) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(Grouped(1234567), "1,234,567");
  EXPECT_EQ(Grouped(12), "12");
}

}  // namespace
}  // namespace virelo
