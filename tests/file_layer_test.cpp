// The file layer below the steps: the record file and its I/O result codes, the
// retrying open and the chunked record reader, over the fault Env and on the disk.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "env/file_io.h"
#include "env/record_reader.h"
#include "env/retry.h"
#include "tests/fault_env.h"
#include "tests/test_util.h"

namespace virelo::test {
namespace {

// A fault Env and a directory for one test.
class WithEnv : public ::testing::Test {
 protected:
  std::string File(const std::string& name, const Bytes& bytes) {
    std::string p = dir_ / name;
    test::WriteFile(p, bytes);
    return p;
  }
  FaultEnv env_;
  TempDir dir_;
};

using FileLayer = WithEnv;

TEST_F(FileLayer, TransfersAndTheirCodes) {
  RecordFile f(env_);
  EXPECT_EQ(f.OpenExisting(dir_ / "missing", 1).code, kIoFileNotFound);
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
  EXPECT_EQ(n.CreateExclusive(dir_ / "new", 0600).error, EEXIST);
  ASSERT_TRUE(n.CreateExclusive(dir_ / "other", 0600).ok());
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
  std::string cut = std::string(dir_ / "a") + std::string(1, '\0') + "b";
  EXPECT_EQ(f.OpenExisting(cut, 1).code, kIoFileNotFound);
  EXPECT_FALSE(f.CreateExclusive(cut, 0666).ok());
  EXPECT_EQ(test::ReadFile(dir_ / "a").size(), 3u);  // never cut short at the NUL
}

// Whole records are handed over however the chunks fall; the bytes after the last whole
// record are not.
TEST_F(FileLayer, RecordsAreReadWholeAcrossChunks) {
  struct Case { std::size_t record, records, trailing; };
  const Case kCases[] = {{121, 300, 50}, {1536, 1200, 0}, {7, 0, 3}, {640, 1, 639}};
  for (const Case& c : kCases) {
    Bytes bytes(c.record * c.records + c.trailing);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    RecordFile f(env_);
    ASSERT_TRUE(f.OpenExisting(File("list", bytes), static_cast<std::uint32_t>(c.record)).ok());
    Bytes seen;
    IoStatus s = ReadRecords(f, static_cast<std::uint32_t>(c.record), [&](ConstBytes r) {
      EXPECT_EQ(r.size(), c.record);
      seen.insert(seen.end(), r.begin(), r.end());
    });
    EXPECT_TRUE(s.ok());
    const Bytes whole(bytes.begin(), bytes.begin() + static_cast<long>(c.record * c.records));
    EXPECT_EQ(seen, whole) << c.record << " x " << c.records;
    // The same records a run at a time: whole records only, none empty.
    RecordFile again(env_);
    ASSERT_TRUE(again.OpenExisting(dir_ / "list", static_cast<std::uint32_t>(c.record)).ok());
    seen.clear();
    s = ReadRecordRuns(again, static_cast<std::uint32_t>(c.record), [&](ConstBytes run) {
      EXPECT_TRUE(!run.empty() && run.size() % c.record == 0) << run.size();
      seen.insert(seen.end(), run.begin(), run.end());
    });
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(seen, whole) << c.record << " x " << c.records << ", in runs";
  }
  // A read that fails ends the reading with its reason.
  RecordFile f(env_);
  ASSERT_TRUE(f.OpenExisting(File("bad", Bytes(4096)), 16).ok());
  env_.path_fault = [](const std::string& op, const std::string&) { return op == "read" ? EIO : 0; };
  int records = 0;
  EXPECT_EQ(ReadRecords(f, 16, [&](ConstBytes) { ++records; }).error, EIO);
  env_.path_fault = nullptr;
  EXPECT_EQ(records, 0);
}

// One buffer read into file after file (as the lastread and scan conversions read each
// base's file) holds each file's bytes alone: a longer file before a shorter one, and
// nothing once a file cannot be opened.
TEST_F(FileLayer, OneBufferReadsEachWholeFileAlone) {
  Bytes big(300000), small{1, 2, 3};
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  FileBytes bytes;
  bool open_failed = false;
  ASSERT_TRUE(ReadWholeFile(env_, File("big", big), &bytes, &open_failed).ok());
  EXPECT_EQ(Bytes(bytes.data(), bytes.data() + bytes.size()), big);
  ASSERT_TRUE(ReadWholeFile(env_, File("small", small), &bytes, &open_failed).ok());
  EXPECT_EQ(Bytes(bytes.data(), bytes.data() + bytes.size()), small);
  EXPECT_EQ(ReadWholeFile(env_, dir_ / "missing", &bytes, &open_failed).code, kIoFileNotFound);
  EXPECT_TRUE(open_failed);
  EXPECT_EQ(bytes.size(), 0u);
  ASSERT_TRUE(ReadWholeFile(env_, File("empty", Bytes{}), &bytes, &open_failed).ok());
  EXPECT_EQ(bytes.size(), 0u);
  ASSERT_TRUE(ReadWholeFile(env_, dir_ / "big", &bytes, &open_failed).ok());
  EXPECT_EQ(Bytes(bytes.data(), bytes.data() + bytes.size()), big);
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
  RecordFile f(env_);
  EXPECT_EQ(OpenWithRetry(f, dir_ / "missing", 1, RetryPolicy{}).code, kIoFileNotFound);
  EXPECT_TRUE(env_.sleeps().empty());
}

TEST_F(Retry, DeniedFileIsTriedAsOftenAsThePolicySays) {
  std::string p = File("locked", Bytes(4));
  int opens = 0;
  env_.path_fault = [&](const std::string& op, const std::string& path) {
    if (op == "open" && path == p) return ++opens, EACCES;
    return 0;
  };
  RecordFile f(env_);
  EXPECT_EQ(OpenWithRetry(f, p, 1, RetryPolicy{}).code, kIoAccessDenied);
  EXPECT_EQ(opens, 20);
  EXPECT_EQ(env_.sleeps(), std::vector<unsigned>(20, 100));

  opens = 0;
  EXPECT_EQ(OpenWithRetry(f, p, 1, RetryPolicy{3, 7}).code, kIoAccessDenied);
  EXPECT_EQ(opens, 3);
  opens = 0;
  EXPECT_EQ(OpenWithRetry(f, p, 1, RetryPolicy{0, 100}).code, kIoAccessDenied);
  EXPECT_EQ(opens, 0);
  // Denied twice, then let through.
  opens = 0;
  env_.path_fault = [&](const std::string& op, const std::string& path) {
    return op == "open" && path == p && ++opens <= 2 ? EACCES : 0;
  };
  EXPECT_TRUE(OpenWithRetry(f, p, 1, RetryPolicy{}).ok());
  EXPECT_EQ(opens, 3);
}

}  // namespace
}  // namespace virelo::test
