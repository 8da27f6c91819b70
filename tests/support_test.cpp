// The support library: the file layer and its codes, the retrying operations, the
// buffered record file, text and date helpers, and the CRC-64.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crc64.h"
#include "base/dates.h"
#include "base/text.h"
#include "env/file_buffer.h"
#include "env/file_io.h"
#include "env/retry.h"
#include "tests/fault_env.h"
#include "tests/test_util.h"

namespace virelo {
namespace {

using test::Bytes;
using test::FaultEnv;
using test::TempDir;

// Installs a FaultEnv for one test and resets the process-wide settings.
class WithEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = SetCurrentEnv(&env_);
    OpenFileMode = 2;
    RetryCount = 20;
    RetryDelayMs = 100;
    TakeIoResult();
  }
  void TearDown() override {
    TakeIoResult();
    SetCurrentEnv(old_ == PosixEnv() ? nullptr : old_);
  }
  std::string File(const std::string& name, const Bytes& bytes) {
    std::string p = dir_ / name;
    test::WriteFile(p, bytes);
    return p;
  }
  FaultEnv env_;
  Env* old_ = nullptr;
  TempDir dir_;
};

using FileLayer = WithEnv;

TEST_F(FileLayer, PendingCodeBlocksUntilTaken) {
  RecordFile f;
  f.Assign(dir_ / "missing");
  f.OpenExisting(1);
  EXPECT_EQ(PeekIoResult(), kIoFileNotFound);
  f.Assign(File("present", Bytes(10)));
  f.OpenExisting(1);  // does nothing while a code is pending
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(TakeIoResult(), kIoFileNotFound);
  EXPECT_EQ(TakeIoResult(), kIoOk);
  f.OpenExisting(5);
  ASSERT_TRUE(f.is_open());
  EXPECT_EQ(f.Size(), 2);
  EXPECT_EQ(TakeIoResult(), kIoOk);
}

TEST_F(FileLayer, TransfersAndTheirCodes) {
  RecordFile f;
  f.Assign(File("data", Bytes{1, 2, 3, 4, 5, 6, 7}));
  f.OpenExisting(2);
  std::uint8_t buf[8] = {};
  std::uint32_t done = 0;
  f.ReadCounted(buf, 4, &done);
  EXPECT_EQ(done, 3u);  // whole records only
  EXPECT_EQ(f.Position(), 3);
  EXPECT_TRUE(f.AtEnd());
  f.Seek(10);  // past the end is allowed
  EXPECT_EQ(TakeIoResult(), kIoOk);
  f.ReadExact(buf, 1);
  EXPECT_EQ(TakeIoResult(), kIoReadPastEnd);
  f.Seek(-1);
  EXPECT_EQ(TakeIoResult(), kIoInvalidArgument);
  f.Erase();  // still open
  EXPECT_EQ(TakeIoResult(), kIoWrongState);
  f.Close();
  f.Close();
  EXPECT_EQ(TakeIoResult(), kIoNotOpen);

  // Whatever the open mode, an existing file is opened for reading only: the tool never
  // writes into one.
  for (std::uint8_t mode : {0, 1, 2, 66}) {
    OpenFileMode = mode;
    f.OpenExisting(1);
    f.ReadExact(buf, 1);
    EXPECT_EQ(TakeIoResult(), kIoOk) << int{mode};
    f.WriteExact(buf, 1);
    EXPECT_EQ(TakeIoResult(), kIoNotOpenForOutput) << int{mode};
    f.Close();
  }
  EXPECT_EQ(test::ReadFile(f.path()), (Bytes{1, 2, 3, 4, 5, 6, 7}));
  // A directory is refused by the open, as an open for writing refuses it.
  f.Assign(dir_.path());
  f.OpenExisting(1);
  IoStatus dir = TakeIoStatus();
  EXPECT_EQ(dir.code, kIoAccessDenied);
  EXPECT_EQ(dir.error, EISDIR);
  EXPECT_FALSE(f.is_open());
}

TEST_F(FileLayer, PathWithNulNamesNoFile) {
  File("a", Bytes(3));
  RecordFile f;
  f.Assign(std::string(dir_ / "a") + std::string(1, '\0') + "b");
  f.OpenExisting(1);
  EXPECT_EQ(TakeIoResult(), kIoFileNotFound);
  f.Create(1);
  EXPECT_NE(TakeIoResult(), kIoOk);
  EXPECT_EQ(test::ReadFile(dir_ / "a").size(), 3u);  // never cut short at the NUL
}

TEST(IoCodes, FromErrno) {
  struct Case { int error; std::uint16_t code; };
  constexpr Case kCases[] = {
      {ENOENT, 2}, {ENAMETOOLONG, 3}, {EMFILE, 4}, {EACCES, 5}, {EEXIST, 5}, {EROFS, 5},
      {ENOTEMPTY, 5}, {EBUSY, 5}, {ENOTDIR, 5}, {EISDIR, 5}, {EBADF, 6}, {EINTR, 101},
      {EIO, 101}, {EAGAIN, 101}, {ENOSPC, 101}, {EPIPE, 101}, {ENOMEM, 217}, {EFAULT, 217},
      {EINVAL, 218}, {EXDEV, EXDEV}};
  for (const Case& c : kCases) EXPECT_EQ(IoCodeForErrno(c.error), c.code) << c.error;
}

using Retry = WithEnv;

TEST_F(Retry, MissingFileTakesOneAttempt) {
  RecordFile f;
  f.Assign(dir_ / "missing");
  EXPECT_FALSE(OpenWithRetry(f, 1, 66));
  EXPECT_EQ(LastIoResult, kIoFileNotFound);
  EXPECT_TRUE(env_.sleeps().empty());
}

TEST_F(Retry, DeniedFileIsTriedRetryCountTimes) {
  std::string p = File("locked", Bytes(4));
  int opens = 0;
  env_.path_fault = [&](const std::string& op, const std::string& path) {
    if (op == "open" && path == p) return ++opens, EACCES;
    return 0;
  };
  OpenFileMode = 2;
  RecordFile f;
  f.Assign(p);
  EXPECT_FALSE(OpenWithRetry(f, 1, 66));
  EXPECT_EQ(opens, 20);
  EXPECT_EQ(env_.sleeps(), std::vector<unsigned>(20, 100));
  EXPECT_EQ(LastIoResult, kIoAccessDenied);
  EXPECT_EQ(OpenFileMode, 2);  // restored

  RetryCount = 0;
  opens = 0;
  EXPECT_FALSE(OpenWithRetry(f, 1, 66));
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(LastIoResult, kIoAccessDenied);
}

TEST_F(Retry, SeekReadCreateRenameEraseExists) {
  RecordFile f;
  f.Assign(File("two", Bytes(8)));
  ASSERT_TRUE(OpenWithRetry(f, 4, 66));
  EXPECT_TRUE(SeekWithRetry(f, 5));
  std::uint8_t rec[4];
  EXPECT_FALSE(ReadWithRetry(f, rec));
  EXPECT_EQ(LastIoResult, kIoReadPastEnd);
  EXPECT_TRUE(env_.sleeps().empty());
  f.Close();

  OpenFileMode = 2;
  RecordFile n;
  n.Assign(dir_ / "new");
  EXPECT_TRUE(CreateWithRetry(n, 1, 66));
  EXPECT_EQ(OpenFileMode, 66);
  n.Close();

  EXPECT_EQ(RenameFile(dir_ / "new", dir_ / "renamed"), 0);
  EXPECT_TRUE(FileExists(dir_ / "renamed"));
  EXPECT_FALSE(FileExists(dir_ / "new"));
  // A missing source leaves the target as it was.
  EXPECT_NE(RenameFile(dir_ / "new", dir_ / "two"), 0);
  EXPECT_EQ(test::ReadFile(dir_ / "two").size(), 8u);
  EXPECT_TRUE(EraseFile(dir_ / "renamed"));
  EXPECT_FALSE(EraseFile(dir_ / "renamed"));
  EXPECT_EQ(LastIoResult, kIoFileNotFound);
  EXPECT_TRUE(FileExists(dir_.path()));  // a directory exists too
}

using FileBuffer = WithEnv;

TEST_F(FileBuffer, ReadsWholeRecordsAcrossRefills) {
  Bytes bytes(121 * 300 + 50);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  std::string p = File("list.dir", bytes);
  TFileBuffer b(16384);
  ASSERT_TRUE(b.Open(p, 121, OpenExisting, 66, 0));
  std::uint8_t rec[121];
  int whole = 0;
  while (!b.Eof()) {
    if (!b.ReadRecord(rec)) {
      EXPECT_EQ(rec[0], bytes[121 * 300]);  // the partial record's bytes were delivered
      break;
    }
    EXPECT_EQ(0, std::memcmp(rec, bytes.data() + 121 * whole, 121)) << whole;
    ++whole;
  }
  EXPECT_EQ(whole, 300);
  EXPECT_TRUE(b.Eof());
  EXPECT_FALSE(b.failed());
}

TEST_F(FileBuffer, EdgeSizes) {
  TFileBuffer empty(64);
  ASSERT_TRUE(empty.Open(File("empty", {}), 8, OpenExisting, 66, 0));
  EXPECT_TRUE(empty.Eof());

  int reads = 0;
  env_.path_fault = [&](const std::string& op, const std::string&) {
    if (op == "read") ++reads;
    return 0;
  };
  TFileBuffer exact(64);
  ASSERT_TRUE(exact.Open(File("exact", Bytes(64, 1)), 8, OpenExisting, 66, 0));
  std::uint8_t rec[8];
  int n = 0;
  while (!exact.Eof() && exact.ReadRecord(rec)) ++n;
  EXPECT_EQ(n, 8);
  EXPECT_EQ(reads, 1);  // the first fill reached the end; no second read

  TFileBuffer bad(64);
  EXPECT_FALSE(bad.Open(dir_ / "x", 8, 9, 66, 0));  // unknown open kind
  EXPECT_FALSE(test::Exists(dir_ / "x"));
}

TEST_F(FileBuffer, WritesWhenTheBufferOverflowsAndAtClose) {
  std::string p = dir_ / "index.dfx";
  TFileBuffer b(4096);
  ASSERT_TRUE(b.Open(p, 8, CreateEmpty, 66, 0));
  for (int i = 0; i < 1000; ++i) {
    std::uint8_t rec[8];
    std::memset(rec, i & 0xFF, 8);
    b.WriteRecord(rec);
    if (i == 511) {
      EXPECT_EQ(test::ReadFile(p).size(), 0u);
    }
    if (i == 512) {
      EXPECT_EQ(test::ReadFile(p).size(), 4096u);
    }
  }
  b.Close();
  Bytes out = test::ReadFile(p);
  ASSERT_EQ(out.size(), 8000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i) * 8], i & 0xFF);
}

TEST_F(FileBuffer, BlockLargerThanBufferKeepsOrder) {
  Bytes block(1000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i % 251);
  std::string p = dir_ / "big";
  {
    TFileBuffer b(64);
    ASSERT_TRUE(b.Open(p, 1, CreateEmpty, 66, 0));
    b.WriteBlock(block.data(), 10);
    b.WriteBlock(block.data() + 10, 990);
  }  // destruction writes out the rest
  EXPECT_EQ(test::ReadFile(p), block);
}

TEST_F(FileBuffer, OpenKinds) {
  std::string p = File("f", Bytes{1, 2, 3});
  {
    // An existing file is opened for reading only, so appending to it fails visibly
    // and leaves it as it was.
    TFileBuffer b(16);
    ASSERT_TRUE(b.Open(p, 1, OpenForAppend, 66, 0));
    std::uint8_t more[2] = {4, 5};
    b.WriteBlock(more, 2);
    b.Close();
    EXPECT_TRUE(b.failed());
    EXPECT_EQ(b.failure().code, kIoNotOpenForOutput);
  }
  EXPECT_EQ(test::ReadFile(p), (Bytes{1, 2, 3}));
  {
    TFileBuffer b(16);
    ASSERT_TRUE(b.Open(dir_ / "appended", 1, OpenForAppend, 66, 0));
    EXPECT_TRUE(b.Created());
    std::uint8_t more[2] = {4, 5};
    b.WriteBlock(more, 2);
  }
  EXPECT_EQ(test::ReadFile(dir_ / "appended"), (Bytes{4, 5}));
  {
    TFileBuffer b(16);
    ASSERT_TRUE(b.Open(p, 1, CreateEmpty, 66, 0));
    EXPECT_TRUE(b.Created());
  }
  EXPECT_TRUE(test::ReadFile(p).empty());
  // A file that exists but cannot be opened is not created anew.
  std::string locked = File("locked", Bytes{9});
  env_.path_fault = [&](const std::string& op, const std::string& path) {
    return op == "open" && path == locked ? EACCES : 0;
  };
  TFileBuffer b(16);
  EXPECT_FALSE(b.Open(locked, 1, OpenOrCreate, 66, 0));
  EXPECT_EQ(test::ReadFile(locked), Bytes{9});
}

TEST_F(FileBuffer, WriteFailureIsRecorded) {
  std::string p = dir_ / "full";
  env_.path_fault = [&](const std::string& op, const std::string& path) {
    return op == "write" && path == p ? ENOSPC : 0;
  };
  TFileBuffer b(16);
  ASSERT_TRUE(b.Open(p, 4, CreateEmpty, 66, 0));
  std::uint8_t rec[4] = {};
  for (int i = 0; i < 5; ++i) b.WriteRecord(rec);
  EXPECT_TRUE(b.failed());
  EXPECT_EQ(b.failure().error, ENOSPC);
}

TEST(Text, StrToIntAndStrip) {
  struct Case { const char* text; std::int64_t value; };
  constexpr Case kCases[] = {{" 42 ", 42}, {"-7", -7}, {"+7", 7}, {"4 2", 0}, {"", 0},
                             {"12x", 0}, {"-", 0}, {"9223372036854775807", INT64_MAX},
                             {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 0}};
  for (const Case& c : kCases) EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
  EXPECT_EQ(StripBoth("  ab  ", ' '), "ab");
  EXPECT_EQ(StripLeft("aaa", 'a'), "");
  EXPECT_EQ(StripRight("abc", 'x'), "abc");
  EXPECT_EQ(UpperCase("az AZ 09 \xE4\x80"), "AZ AZ 09 \xE4\x80");
}

TEST(Text, PathsAndStrings) {
  EXPECT_EQ(BuildPath({"/bbs/msgs/", "general", ".jlr"}), "/bbs/msgs/general.jlr");
  EXPECT_EQ(BuildPath({std::string(250, 'a'), "bbbbbbbb"}).size(), 255u);
  std::uint8_t rec[6] = {200, 'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(LoadLString(rec, 0, 3), "abc");
  EXPECT_EQ(LoadLString(rec, 0, 80), "abcde");  // never past the record
}

TEST(Dates, Julian) {
  EXPECT_EQ(DateToJulian(2000, 1, 1), 2451545);
  EXPECT_EQ(DateToJulian(1970, 1, 1), 2440588);
  struct Case { const char* text; std::int32_t julian; };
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
  for (char a : kChars)
    for (char b : kChars) pieces.push_back(std::string{a, b});
  for (const std::string& p : pieces) {
    std::int64_t v = StrToInt(p);
    // The piece as month, as day and as year, the other fields fixed.
    std::string as_month = p.size() == 2 ? p + "/15/99" : p;
    EXPECT_EQ(ValidDateStr(as_month), p.size() == 2 && v >= 1 && v <= 12) << '"' << p << '"';
    std::string as_day = "06/" + p + (p.size() == 2 ? "/99" : "");
    EXPECT_EQ(ValidDateStr(as_day), v >= 1 && v <= 31) << '"' << p << '"';
    std::string as_year = "06/15/" + p;
    std::int64_t y = v + (v < 20 ? 2000 : 1900);
    std::int64_t a = (6 - 14) / 12;
    std::int64_t j = 15 - 32075 + (1461 * (y + 4800 + a)) / 4 + (367 * (6 - 2 - 12 * a)) / 12 -
                     (3 * ((y + 4900 + a) / 100)) / 4;
    EXPECT_EQ(DateStrToJulian(as_year), static_cast<std::int32_t>(j)) << '"' << p << '"';
  }
}

TEST(Dates, DosToUnix) {
  auto pack = [](std::uint32_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h,
                 std::uint32_t mi, std::uint32_t s) {
    return ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | (s / 2);
  };
  EXPECT_EQ(DosDateTimeToUnix(0), 312768000);
  EXPECT_EQ(DosDateTimeToUnix(pack(2018, 6, 15, 13, 45, 30)), 1529070330);
  EXPECT_EQ(DosDateTimeToUnix(pack(2038, 1, 19, 3, 14, 8)), INT32_MIN);
}

TEST(Dates, DosDateTimeAtPacksTheLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(DosDateTimeToUnix(DosDateTimeAt(1529070330)), 1529070330);  // 2018-06-15 13:45:30
}

TEST(Crc64, KnownValues) {
  EXPECT_EQ(Crc64TableEntry(0), 0u);
  EXPECT_EQ(Crc64TableEntry(1), 0x7AD870C830358979ULL);
  EXPECT_EQ(Crc64TableEntry(128), 0x95AC9329AC4BC9B5ULL);
  EXPECT_EQ(Crc64TableEntry(255), 0x29B7D047EFEC8728ULL);
  EXPECT_EQ(StringCrc64(""), 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(StringCrc64("abc"), 0xF10896EFC03E0514ULL);
  EXPECT_EQ(StringCrc64("ABC"), 0x157F557E7933D0D4ULL);
  EXPECT_EQ(StringCrc64("123456789"), 0xCAA717168609F281ULL);
  EXPECT_EQ(Crc64Update(0, "123456789", 9), 0xE9C6D914C4B8D9CAULL);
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
}

}  // namespace
}  // namespace virelo
