// The pure helpers and the file layer below the steps: the record file and its codes,
// the retrying open, the chunked record reader, text and date helpers, and the CRC-64.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crc64.h"
#include "base/dates.h"
#include "base/text.h"
#include "env/file_io.h"
#include "env/record_reader.h"
#include "env/retry.h"
#include "tests/fault_env.h"
#include "tests/test_util.h"

namespace virelo {
namespace {

using test::Bytes;
using test::FaultEnv;
using test::TempDir;

// A fault Env and a directory for one test.
class WithEnv : public ::testing::Test {
 protected:
  // Writing again under a name already used replaces the file, which the record test relies on
  // when it writes "list" once per case. test::WriteFile uses stdio directly, so a fault set in
  // env_ does not reach it.
  std::string File(const std::string& name, const Bytes& bytes) {
    std::string p = dir_ / name;
    test::WriteFile(p, bytes);
    return p;
  }
  // A path_fault gets the operation and the path and returns the errno to inject, or 0 to let the
  // call through. It stays in force until replaced, so a test that goes on with healthy calls sets
  // it back to nullptr first.
  FaultEnv env_;
  TempDir dir_;
};

using FileLayer = WithEnv;

TEST_F(FileLayer, TransfersAndTheirCodes) {
  RecordFile f(env_);
  EXPECT_EQ(f.OpenExisting(dir_ / "missing", 1).code, kIoFileNotFound);
  // Seven bytes opened with a record size of 2 make three whole records and one byte over. Asking
  // for 4 records therefore succeeds with 3, and Position and Size count records, not bytes.
  ASSERT_TRUE(f.OpenExisting(File("data", Bytes{1, 2, 3, 4, 5, 6, 7}), 2).ok());
  std::uint8_t buf[8] = {};
  std::uint32_t done = 0;
  EXPECT_TRUE(f.ReadCounted(buf, 4, &done).ok());
  EXPECT_EQ(done, 3u);  // whole records only
  EXPECT_EQ(f.Position(), 3);
  std::int64_t records = 0;
  EXPECT_TRUE(f.Size(&records).ok());
  EXPECT_EQ(records, 3);
  // An existing file is opened for reading only: the tool never writes into one.
  EXPECT_EQ(f.WriteExact(buf, 1).code, kIoNotOpenForOutput);
  EXPECT_TRUE(f.Close().ok());
  // A second Close is reported as kIoNotOpen, and so is a read after it.
  EXPECT_EQ(f.Close().code, kIoNotOpen);
  EXPECT_EQ(f.ReadCounted(buf, 1, &done).code, kIoNotOpen);
  EXPECT_EQ(test::ReadFile(f.path()), (Bytes{1, 2, 3, 4, 5, 6, 7}));
  // A directory is refused by the open, as an open for writing refuses it.
  IoStatus dir = f.OpenExisting(dir_.path(), 1);
  EXPECT_EQ(dir.code, kIoAccessDenied);
  EXPECT_EQ(dir.error, EISDIR);
  EXPECT_FALSE(f.is_open());
  // A file made anew is written whole, or the write is a failure with its reason.
  RecordFile n(env_);
  ASSERT_TRUE(n.CreateExclusive(dir_ / "new", 0600).ok());
  // The refused create leaves n usable: the same object goes on to create "other" without a Close
  // in between.
  EXPECT_EQ(n.CreateExclusive(dir_ / "new", 0600).error, EEXIST);
  ASSERT_TRUE(n.CreateExclusive(dir_ / "other", 0600).ok());
  // The fault hits "write" alone. Once it is lifted the same open file takes all 8 bytes, and the
  // final size of 8 shows that the failed attempt left nothing behind.
  env_.path_fault = [](const std::string& op, const std::string&) { return op == "write" ? ENOSPC : 0; };
  IoStatus full = n.WriteExact(buf, 8);
  env_.path_fault = nullptr;
  EXPECT_EQ(full.error, ENOSPC);
  EXPECT_TRUE(n.WriteExact(buf, 8).ok());
  EXPECT_TRUE(n.Close().ok());
  EXPECT_EQ(test::ReadFile(dir_ / "other").size(), 8u);
}

TEST_F(FileLayer, PathWithNulNamesNoFile) {
  File("a", Bytes(3));
  RecordFile f(env_);
  // The NUL is added as a one-character string because a literal would end there. As a C string
  // this path would read as ".../a", which exists, so a cut path would open the wrong file instead
  // of failing.
  std::string cut = std::string(dir_ / "a") + std::string(1, '\0') + "b";
  EXPECT_EQ(f.OpenExisting(cut, 1).code, kIoFileNotFound);
  EXPECT_FALSE(f.CreateExclusive(cut, 0666).ok());
  EXPECT_EQ(test::ReadFile(dir_ / "a").size(), 3u);  // never cut short at the NUL
}

// Whole records are handed over however the chunks fall; the bytes after the last whole
// record are not.
TEST_F(FileLayer, RecordsAreReadWholeAcrossChunks) {
  struct Case { std::size_t record, records, trailing; };
  // The cases cover a tail shorter than a record (300 records of 121 bytes, then 50), an exact
  // multiple, a file smaller than one record, where the callback never runs and the status is
  // still ok, and a second record one byte short (640 + 639).
  const Case kCases[] = {{121, 300, 50}, {1536, 1200, 0}, {7, 0, 3}, {640, 1, 639}};
  for (const Case& c : kCases) {
    Bytes bytes(c.record * c.records + c.trailing);
    // As 7 is odd, the pattern repeats only after 256 bytes, so a chunk joined a few bytes off
    // shows up in the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    RecordFile f(env_);
    ASSERT_TRUE(f.OpenExisting(File("list", bytes), static_cast<std::uint32_t>(c.record)).ok());
    Bytes seen;
    IoStatus s = ReadRecords(f, static_cast<std::uint32_t>(c.record), [&](ConstBytes r) {
      EXPECT_EQ(r.size(), c.record);
      seen.insert(seen.end(), r.begin(), r.end());
    });
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(seen, Bytes(bytes.begin(), bytes.begin() + static_cast<long>(c.record * c.records)))
        << c.record << " x " << c.records;
  }
  // A read that fails ends the reading with its reason.
  RecordFile f(env_);
  ASSERT_TRUE(f.OpenExisting(File("bad", Bytes(4096)), 16).ok());
  // The fault is set after the open, so only the read fails. The file holds 256 records of 16
  // bytes, yet none may reach the callback.
  env_.path_fault = [](const std::string& op, const std::string&) { return op == "read" ? EIO : 0; };
  int records = 0;
  EXPECT_EQ(ReadRecords(f, 16, [&](ConstBytes) { ++records; }).error, EIO);
  env_.path_fault = nullptr;
  EXPECT_EQ(records, 0);
}

TEST(IoCodes, FromErrno) {
  struct Case { int error; std::uint16_t code; };
  // Several errors share one code: EACCES, EEXIST and EISDIR all give 5. Where the reason matters,
  // look at IoStatus::error, as the file layer tests do. EXDEV comes back as its own number.
  constexpr Case kCases[] = {
      {ENOENT, 2}, {ENAMETOOLONG, 3}, {EMFILE, 4}, {EACCES, 5}, {EEXIST, 5}, {EROFS, 5},
      {ENOTEMPTY, 5}, {EBUSY, 5}, {ENOTDIR, 5}, {EISDIR, 5}, {EBADF, 6}, {EINTR, 101},
      {EIO, 101}, {EAGAIN, 101}, {ENOSPC, 101}, {EPIPE, 101}, {ENOMEM, 217}, {EFAULT, 217},
      {EINVAL, 218}, {EXDEV, EXDEV}};
  for (const Case& c : kCases) EXPECT_EQ(IoCodeForErrno(c.error), c.code) << c.error;
}

using Retry = WithEnv;

TEST_F(Retry, MissingFileTakesOneAttempt) {
  RecordFile f(env_);
  EXPECT_EQ(OpenWithRetry(f, dir_ / "missing", 1, RetryPolicy{}).code, kIoFileNotFound);
  // A missing file is a final answer, so no pause is taken for it.
  EXPECT_TRUE(env_.sleeps().empty());
}

TEST_F(Retry, DeniedFileIsTriedAsOftenAsThePolicySays) {
  std::string p = File("locked", Bytes(4));
  int opens = 0;
  env_.path_fault = [&](const std::string& op, const std::string& path) {
    // The comma counts the attempt and then returns EACCES; opens of other paths are neither
    // counted nor failed.
    if (op == "open" && path == p) return ++opens, EACCES;
    return 0;
  };
  RecordFile f(env_);
  EXPECT_EQ(OpenWithRetry(f, p, 1, RetryPolicy{}).code, kIoAccessDenied);
  EXPECT_EQ(opens, 20);
  // A pause follows each failed attempt, the last one too, so 20 attempts leave 20 pauses of 100.
  EXPECT_EQ(env_.sleeps(), std::vector<unsigned>(20, 100));

  opens = 0;
  EXPECT_EQ(OpenWithRetry(f, p, 1, RetryPolicy{3, 7}).code, kIoAccessDenied);
  EXPECT_EQ(opens, 3);
  opens = 0;
  // With no attempts allowed the result is still access denied, though the file was never tried.
  EXPECT_EQ(OpenWithRetry(f, p, 1, RetryPolicy{0, 100}).code, kIoAccessDenied);
  EXPECT_EQ(opens, 0);
  // Denied twice, then let through.
  opens = 0;
  env_.path_fault = [&](const std::string& op, const std::string& path) {
    // The && chain counts only opens of this path. Attempts 1 and 2 get EACCES, the third gets 0
    // and succeeds.
    return op == "open" && path == p && ++opens <= 2 ? EACCES : 0;
  };
  EXPECT_TRUE(OpenWithRetry(f, p, 1, RetryPolicy{}).ok());
  EXPECT_EQ(opens, 3);
}

TEST(Text, StrToIntAndStrip) {
  struct Case { const char* text; std::int64_t value; };
  // Spaces around the number are ignored, but a space inside it makes the whole text bad. Bad text
  // gives 0, which a caller can't tell from a real zero. One above INT64_MAX gives 0 as well; it
  // is neither clamped nor wrapped.
  constexpr Case kCases[] = {{" 42 ", 42}, {"-7", -7}, {"+7", 7}, {"4 2", 0}, {"", 0},
                             {"12x", 0}, {"-", 0}, {"9223372036854775807", INT64_MAX},
                             {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 0}};
  for (const Case& c : kCases) EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
  EXPECT_EQ(StripBoth("  ab  ", ' '), "ab");
  EXPECT_EQ(StripLeft("aaa", 'a'), "");
  EXPECT_EQ(StripRight("abc", 'x'), "abc");
  // Only a to z change; bytes above 0x7F are kept, so text in another encoding survives.
  EXPECT_EQ(UpperCase("az AZ 09 \xE4\x80"), "AZ AZ 09 \xE4\x80");
}

TEST(Text, PathsAndStrings) {
  EXPECT_EQ(BuildPath({"/bbs/msgs/", "general", ".jlr"}), "/bbs/msgs/general.jlr");
  // 250 + 8 characters would make 258; the result is cut to 255 without an error.
  EXPECT_EQ(BuildPath({std::string(250, 'a'), "bbbbbbbb"}).size(), 255u);
  // The first byte is the length, here 200, far more than the record holds. The result is bounded
  // by the limit passed in (3) and by the five bytes that follow the length in this 6-byte record.
  std::uint8_t rec[6] = {200, 'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(LoadLString(rec, 0, 3), "abc");
  EXPECT_EQ(LoadLString(rec, 0, 80), "abcde");  // never past the record
}

TEST(Dates, Julian) {
  EXPECT_EQ(DateToJulian(2000, 1, 1), 2451545);
  EXPECT_EQ(DateToJulian(1970, 1, 1), 2440588);
  struct Case { const char* text; std::int32_t julian; };
  // Two-digit years below 20 belong to 2000 and the rest to 1900, so 12/31/19 is in 2019 and
  // 01/01/20 in 1920. The day is not checked against the month: 02/31/99 lands on March 3, 1999,
  // and day 0 of January 2000 on the last day of 1999.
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
  // Only the month (1 to 12) and the day (1 to 31) decide validity. A year that can't be read
  // passes and counts as 0, hence as 2000.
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
  // Seven characters give 49 pairs; with the empty and the one-digit piece, 51 are tried.
  for (char a : kChars)
    for (char b : kChars) pieces.push_back(std::string{a, b});
  for (const std::string& p : pieces) {
    std::int64_t v = StrToInt(p);
    // The piece as month, as day and as year, the other fields fixed.
    std::string as_month = p.size() == 2 ? p + "/15/99" : p;
    EXPECT_EQ(ValidDateStr(as_month), p.size() == 2 && v >= 1 && v <= 12) << '"' << p << '"';
    // A short piece ends the text, so "06/5" has no year at all and still counts as valid, with
    // day 5.
    std::string as_day = "06/" + p + (p.size() == 2 ? "/99" : "");
    EXPECT_EQ(ValidDateStr(as_day), v >= 1 && v <= 31) << '"' << p << '"';
    std::string as_year = "06/15/" + p;
    // Signed pieces are taken at their value: "-7" is below 20 and gives 1993.
    std::int64_t y = v + (v < 20 ? 2000 : 1900);
    // The Julian day formula is written out with month 6 and day 15. Integer division truncates,
    // so a is 0 here, and "99" gives 2451345.
    std::int64_t a = (6 - 14) / 12;
    std::int64_t j = 15 - 32075 + (1461 * (y + 4800 + a)) / 4 + (367 * (6 - 2 - 12 * a)) / 12 -
                     (3 * ((y + 4900 + a) / 100)) / 4;
    EXPECT_EQ(DateStrToJulian(as_year), static_cast<std::int32_t>(j)) << '"' << p << '"';
  }
}

TEST(Dates, DosToUnix) {
  // DOS layout: years since 1980 from bit 25, then month, day, hour and minute, with seconds
  // halved in the low five bits. An odd second would be lost, so the examples use even ones.
  auto pack = [](std::uint32_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h,
                 std::uint32_t mi, std::uint32_t s) {
    return ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | (s / 2);
  };
  // Month 0 and day 0 of 1980 are carried backwards, to November 30, 1979.
  EXPECT_EQ(DosDateTimeToUnix(0), 312768000);
  EXPECT_EQ(DosDateTimeToUnix(pack(2018, 6, 15, 13, 45, 30)), 1529070330);
  // This second is 2^31, one past the signed 32-bit range, and wraps to the minimum.
  EXPECT_EQ(DosDateTimeToUnix(pack(2038, 1, 19, 3, 14, 8)), INT32_MIN);
}

TEST(Dates, DosDateTimeAtPacksTheLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The round trip holds only because the zone is UTC: DosDateTimeAt packs local time, so another
  // zone would shift the result by its offset.
  EXPECT_EQ(DosDateTimeToUnix(DosDateTimeAt(1529070330)), 1529070330);  // 2018-06-15 13:45:30
}

TEST(Crc64, KnownValues) {
  EXPECT_EQ(Crc64TableEntry(0), 0u);
  EXPECT_EQ(Crc64TableEntry(1), 0x7AD870C830358979ULL);
  EXPECT_EQ(Crc64TableEntry(128), 0x95AC9329AC4BC9B5ULL);
  EXPECT_EQ(Crc64TableEntry(255), 0x29B7D047EFEC8728ULL);
  // The register starts at all ones and is not inverted at the end, so the empty string returns
  // the start value itself.
  EXPECT_EQ(StringCrc64(""), 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(StringCrc64("abc"), 0xF10896EFC03E0514ULL);
  EXPECT_EQ(StringCrc64("ABC"), 0x157F557E7933D0D4ULL);
  EXPECT_EQ(StringCrc64("123456789"), 0xCAA717168609F281ULL);
  EXPECT_EQ(Crc64Update(0, "123456789", 9), 0xE9C6D914C4B8D9CAULL);
  // Null data gives all ones whatever the start value, here 0, while a zero length with real data
  // returns the start value unchanged.
  EXPECT_EQ(Crc64Update(0, nullptr, 5), 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(Crc64Update(0xFFFFFFFFFFFFFFFFULL, "c", 0), 0xFFFFFFFFFFFFFFFFULL);
  // A result can be fed back as the next start value, so text may be hashed in pieces.
  EXPECT_EQ(Crc64Update(Crc64Update(0xFFFFFFFFFFFFFFFFULL, "ab", 2), "c", 1), StringCrc64("abc"));
}

TEST(Crc64, EightBytePassesJoinTheTail) {
  const char* text = "The quick brown fox jumps";
  // Lengths on both sides of 8 and 16 give a tail alone (7), whole passes alone (8, 16) and both
  // together (9, 15, 17). One-byte calls never fill a pass, so they serve as the reference.
  for (std::uint32_t len : {7u, 8u, 9u, 15u, 16u, 17u}) {
    std::uint64_t bytewise = 0xFFFFFFFFFFFFFFFFULL;
    for (std::uint32_t i = 0; i < len; ++i) bytewise = Crc64Update(bytewise, text + i, 1);
    EXPECT_EQ(Crc64Update(0xFFFFFFFFFFFFFFFFULL, text, len), bytewise) << len;
  }
}

}  // namespace
}  // namespace virelo
