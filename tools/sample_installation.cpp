// The sample installation writer. Records are random bytes from the seed, with every
// length-prefixed string given a sound length and letters, and date fields given dates,
// so that a conversion's output can be checked against its mapping. Each file is
// written in one pass through a large buffer, the records made in place inside it, so
// that the benchmark's largest installations take seconds to write.
#include "tools/sample_installation.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/bytes.h"
#include "records/config.h"
#include "records/event.h"
#include "records/file_base.h"
#include "records/file_list.h"
#include "records/group.h"
#include "records/last_read.h"
#include "records/msg_base.h"
#include "records/scan.h"
#include "records/server.h"
#include "records/theme.h"
#include "records/user.h"

namespace virelo::sample {
namespace {

constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;

inline std::uint64_t Mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The sequence every sample installation is made of: the tests' expected bytes depend
// on it, so it never changes.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed * kGamma + 1) {}
  std::uint64_t Next() { return Mix(s_ += kGamma); }
  std::uint32_t Below(std::uint32_t n) { return n == 0 ? 0 : static_cast<std::uint32_t>(Next() % n); }
  // The low bytes of the next out.size() numbers, as many calls of Next() would give
  // them; each number depends on the state alone, so the loop has no chain to wait on.
  void Fill(Bytes out) {
    const std::uint64_t s = s_;
    const std::size_t n = out.size();
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(Mix(s + (i + 1) * kGamma));
    s_ = s + n * kGamma;
  }

 private:
  std::uint64_t s_;
};

// One data file written front to back: records are made in place in the buffer, which
// goes to the file whenever it is full. A writer without a path makes its records in
// the buffer and drops them, for the files a version does not have (their records
// still take their numbers from the sequence). The buffer is the run's one buffer,
// shared by every file in turn: thousands of small files must not each clear a new one.
class FileWriter {
 public:
  static constexpr std::size_t kBuffer = 4 << 20;

  explicit FileWriter(std::vector<std::uint8_t>& buffer) : buffer_(buffer) {
    if (buffer_.size() < kBuffer) buffer_.resize(kBuffer);
  }
  ~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  Outcome Open(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return Failure{"UNABLE TO CREATE " + path, errno, {}};
    return std::nullopt;
  }

  // Room for the next record of `size` bytes; its bytes are what the caller leaves there.
  Outcome Next(std::size_t size, Bytes* record) {
    if (size > buffer_.size()) buffer_.resize(size);
    if (used_ + size > buffer_.size())
      if (Outcome f = Flush()) return f;
    *record = Bytes(buffer_.data() + used_, size);
    used_ += size;
    return std::nullopt;
  }

  Outcome Close() {
    if (Outcome f = Flush()) return f;
    if (fd_ >= 0) {
      int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0) return Failure{"UNABLE TO WRITE " + path_, errno, {}};
    }
    return std::nullopt;
  }

 private:
  Outcome Flush() {
    if (fd_ >= 0) {
      std::size_t done = 0;
      while (done < used_) {
        ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Failure{"UNABLE TO WRITE " + path_, n < 0 ? errno : ENOSPC, {}};
        done += static_cast<std::size_t>(n);
      }
    }
    used_ = 0;
    return std::nullopt;
  }

  std::string path_;
  int fd_ = -1;
  std::vector<std::uint8_t>& buffer_;
  std::size_t used_ = 0;
};

// A record of random bytes, the next in `out`.
Outcome RandomRecord(Rng& rng, FileWriter& out, std::size_t size, Bytes* r) {
  if (Outcome f = out.Next(size, r)) return f;
  rng.Fill(*r);
  return std::nullopt;
}

void PutString(Bytes r, std::size_t at, const std::string& s) {
  r[at] = static_cast<std::uint8_t>(s.size());
  std::copy(s.begin(), s.end(), r.begin() + static_cast<std::ptrdiff_t>(at + 1));
}

// A string of random length up to `max`: letters, so it prints.
void RandomString(Rng& rng, Bytes r, std::size_t at, std::size_t max) {
  std::size_t n = rng.Below(static_cast<std::uint32_t>(max + 1));
  r[at] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) r[at + 1 + i] = static_cast<std::uint8_t>('a' + rng.Below(26));
}

// Every field given is a length-prefixed string filling its field.
void RandomStrings(Rng& rng, Bytes r, std::initializer_list<Field> fields) {
  for (Field f : fields) RandomString(rng, r, f.offset, f.size - 1);
}

std::uint32_t RandomDosDate(Rng& rng) {
  std::uint32_t year = 10 + rng.Below(30), month = 1 + rng.Below(12), day = 1 + rng.Below(28);
  std::uint32_t hour = rng.Below(24), minute = rng.Below(60), sec = rng.Below(30);
  return (year << 25) | (month << 21) | (day << 16) | (hour << 11) | (minute << 5) | sec;
}

std::string RandomDateText(Rng& rng) {
  char text[9];
  // The year is drawn first, then the day, then the month: the order every sample
  // installation so far was written in (the tests' expected bytes depend on it).
  unsigned year = rng.Below(100);
  unsigned day = 1 + rng.Below(28);
  unsigned month = 1 + rng.Below(12);
  std::snprintf(text, sizeof text, "%02u/%02u/%02u", month, day, year);
  return text;
}

int VersionRank(const std::string& v) {
  const char* chain[] = {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39"};
  for (int i = 0; i < 5; ++i)
    if (v == chain[i]) return i;
  return 0;  // an unknown version gets the oldest layouts
}

// Opens `out` on `path` when `wanted`; else its records are made and dropped.
Outcome Begin(FileWriter& out, const std::string& path, bool wanted = true) {
  return wanted ? out.Open(path) : std::nullopt;
}

// A file of `n` records of random bytes alone.
Outcome WriteRandomFile(Rng& rng, std::vector<std::uint8_t>& buffer, const std::string& path,
                        int n, std::size_t size) {
  FileWriter out(buffer);
  if (Outcome f = out.Open(path)) return f;
  Bytes r;
  for (int i = 0; i < n; ++i)
    if (Outcome f = RandomRecord(rng, out, size, &r)) return f;
  return out.Close();
}

}  // namespace

Outcome WriteInstallation(const std::string& root, const Options& o) {
  Rng rng(o.seed);
  const int rank = VersionRank(o.version);
  const std::string data = root + "/" + o.data_path;
  const std::string msgs = root + "/" + o.msgs_path;
  for (const std::string& dir : {data, msgs})
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
      return Failure{"UNABLE TO CREATE " + dir, errno, {}};
  std::vector<std::uint8_t> buffer;
  Bytes r;

  // virelo.dat
  {
    FileWriter out(buffer);
    if (Outcome f = out.Open(root + "/virelo.dat")) return f;
    if (Outcome f = RandomRecord(rng, out, layout::config::kRecordSize, &r)) return f;
    PutString(r, layout::config::kDataVersion.offset, o.version);
    PutString(r, layout::config::kRootPath.offset, o.root_path);
    PutString(r, layout::config::kDataPath.offset, o.data_path);
    RandomString(rng, r, layout::config::kString503.offset, 80);
    if (Outcome f = out.Close()) return f;
  }

  // users.dat: the old layout until 1.12 A39.
  {
    namespace uo = layout::user_old;
    FileWriter out(buffer);
    if (Outcome f = Begin(out, data + "users.dat", rank < 4)) return f;
    for (int i = 0; i < o.users; ++i) {
      if (Outcome f = RandomRecord(rng, out, uo::kSize, &r)) return f;
      StoreLE32(r, uo::kUserId.offset, static_cast<std::uint32_t>(1000 + i * 7 + rng.Below(5)));
      RandomStrings(rng, r, {uo::kString8, uo::kString39, uo::kString70, uo::kString86, uo::kString117,
                      uo::kString143, uo::kString153, uo::kString169, uo::kString190,
                      uo::kString861, uo::kString892, uo::kString942, uo::kString963,
                      uo::kString972, uo::kString993});
      for (int k = 0; k < 10; ++k) RandomString(rng, r, uo::kStrings251.offset + 61 * k, 60);
      PutString(r, uo::kDate923.offset, RandomDateText(rng));
      PutString(r, uo::kDate933.offset, i % 5 == 4 ? std::string("13/45/99") : RandomDateText(rng));
      StoreLE32(r, uo::kDos1044.offset, RandomDosDate(rng));
      StoreLE32(r, uo::kDos1048.offset, i % 6 == 5 ? 0 : RandomDosDate(rng));
    }
    if (Outcome f = out.Close()) return f;
  }

  // mbases.dat and fbases.dat: old layouts until 1.12 A39.
  {
    namespace mo = layout::msg_base_old;
    FileWriter out(buffer);
    if (Outcome f = Begin(out, data + "mbases.dat", rank < 4)) return f;
    for (int i = 0; i < o.msg_bases; ++i) {
      if (Outcome f = RandomRecord(rng, out, mo::kSize, &r)) return f;
      RandomStrings(rng, r, {mo::kString0, mo::kString41, mo::kString55, mo::kString242, mo::kString273,
                      mo::kString304, mo::kString335, mo::kString366, mo::kString434,
                      mo::kString491, mo::kString512, mo::kString533, mo::kString564});
      PutString(r, mo::kFileName.offset, "msgbase" + std::to_string(i));
      PutString(r, mo::kPath.offset, o.msgs_path);
      r[mo::kScan1Default.offset] = static_cast<std::uint8_t>(rng.Below(3));
      r[mo::kScan2Default.offset] = static_cast<std::uint8_t>(rng.Below(3));
      StoreLE32(r, mo::kDos560.offset, RandomDosDate(rng));
    }
    if (Outcome f = out.Close()) return f;
  }
  {
    namespace fo = layout::file_base_old;
    FileWriter out(buffer);
    if (Outcome f = Begin(out, data + "fbases.dat", rank < 4)) return f;
    for (int i = 0; i < o.file_bases; ++i) {
      if (Outcome f = RandomRecord(rng, out, fo::kSize, &r)) return f;
      RandomStrings(rng, r, {fo::kString2, fo::kString43, fo::kString145, fo::kString166, fo::kString187,
                      fo::kString218, fo::kString249, fo::kString280, fo::kString311,
                      fo::kString342, fo::kString373, fo::kString464});
      PutString(r, fo::kFileName.offset, "filebase" + std::to_string(i));
      r[fo::kScanDefault.offset] = static_cast<std::uint8_t>(rng.Below(3));
      StoreLE32(r, fo::kDos459.offset, RandomDosDate(rng));
    }
    if (Outcome f = out.Close()) return f;
  }

  // event.dat and servers.dat.
  {
    namespace eo = layout::event_old;
    FileWriter out(buffer);
    if (Outcome f = Begin(out, data + "event.dat", rank < 4)) return f;
    for (int i = 0; i < o.events; ++i) {
      if (Outcome f = RandomRecord(rng, out, eo::kSize, &r)) return f;
      RandomStrings(rng, r, {eo::kString1, eo::kString52, eo::kString213});
    }
    if (Outcome f = out.Close()) return f;
  }
  {
    namespace so = layout::server_old;
    FileWriter out(buffer);
    if (Outcome f = Begin(out, data + "servers.dat", rank < 4)) return f;
    for (int i = 0; i < o.servers; ++i) {
      if (Outcome f = RandomRecord(rng, out, so::kSize, &r)) return f;
      RandomStrings(rng, r, {so::kString1, so::kString21, so::kString66});
    }
    if (Outcome f = out.Close()) return f;
  }

  // Per message base: the lastread file (record numbers until 1.12 A3) and the scan file.
  for (int b = 0; b < o.msg_bases; ++b) {
    std::string stem = msgs + "msgbase" + std::to_string(b);
    {
      FileWriter out(buffer);
      if (Outcome f = Begin(out, stem + ".jlr", b != 1)) return f;  // the second base has none
      int readers = o.users == 0 ? 2 : 1 + static_cast<int>(rng.Below(static_cast<std::uint32_t>(o.users)));
      for (int i = 0; i < readers; ++i) {
        if (Outcome f = RandomRecord(rng, out, layout::last_read::kSize, &r)) return f;
        // Mostly valid record numbers, now and then one with no user behind it.
        std::int32_t n = rng.Below(8) == 0 ? -1 : 1 + static_cast<std::int32_t>(rng.Below(o.users + 2));
        StoreLE32(r, layout::last_read::kUserId.offset, static_cast<std::uint32_t>(n));
      }
      if (Outcome f = out.Close()) return f;
    }
    std::size_t scan_size = rank < 3 ? layout::msg_scan_old::kSize : layout::msg_scan::kSize;
    int scan_records = rank < 3 ? static_cast<int>(rng.Below(static_cast<std::uint32_t>(o.users + 1))) : o.users;
    if (b != 2)  // the third base has no scan file yet
      if (Outcome f = WriteRandomFile(rng, buffer, stem + ".scn", scan_records, scan_size)) return f;
  }

  // Per file base: the file list, its index from 1.12 A3 on, and the scan file.
  for (int b = 0; b < o.file_bases; ++b) {
    std::string stem = data + "filebase" + std::to_string(b);
    {
      FileWriter out(buffer);
      if (Outcome f = out.Open(stem + ".dir")) return f;
      for (int i = 0; i < o.files_per_base; ++i) {
        if (Outcome f = RandomRecord(rng, out, layout::file_list::kSize, &r)) return f;
        int n = 1 + static_cast<int>(rng.Below(20));
        r[0] = static_cast<std::uint8_t>(n + 4);
        for (int k = 0; k < n; ++k)
          r[1 + k] = static_cast<std::uint8_t>(rng.Below(2) ? 'a' + rng.Below(26) : 'A' + rng.Below(26));
        std::copy_n(".zip", 4, r.begin() + 1 + n);
      }
      if (Outcome f = out.Close()) return f;
    }
    if (rank >= 1)
      if (Outcome f = WriteRandomFile(rng, buffer, stem + ".dfx", o.files_per_base, 8)) return f;
    std::size_t scan_size = rank < 3 ? layout::file_scan_old::kSize : layout::file_scan::kSize;
    int scan_records = rank < 3 ? static_cast<int>(rng.Below(static_cast<std::uint32_t>(o.users + 1))) : o.users;
    if (b != 1)
      if (Outcome f = WriteRandomFile(rng, buffer, stem + ".scn", scan_records, scan_size)) return f;
  }

  // Groups and themes: every record's random bytes come before any of their strings, so
  // the whole file is made at once.
  std::size_t group_size = rank < 1 ? layout::group_old::kSize : layout::group::kSize;
  for (const char* name : {"groups_g.dat", "groups_f.dat"}) {
    FileWriter out(buffer);
    if (Outcome f = out.Open(data + name)) return f;
    if (Outcome f = RandomRecord(rng, out, group_size * static_cast<std::size_t>(o.groups), &r)) return f;
    if (rank < 1)
      for (std::size_t at = 0; at < r.size(); at += group_size) {
        RandomString(rng, r, at + layout::group_old::kString0.offset, 30);
        RandomString(rng, r, at + layout::group_old::kString31.offset, 30);
      }
    if (Outcome f = out.Close()) return f;
  }
  {
    namespace to = layout::theme_old;
    std::size_t theme_size = rank < 2 ? to::kSize : layout::theme::kSize;
    FileWriter out(buffer);
    if (Outcome f = out.Open(data + "theme.dat")) return f;
    if (Outcome f = RandomRecord(rng, out, theme_size * static_cast<std::size_t>(o.themes), &r)) return f;
    if (rank < 2)
      for (std::size_t at = 0; at < r.size(); at += theme_size)
        RandomStrings(rng, r.subspan(at, theme_size),
                      {to::kString4, to::kString25, to::kString66, to::kString147, to::kString228,
                       to::kString309});
    if (Outcome f = out.Close()) return f;
  }
  return std::nullopt;
}

}  // namespace virelo::sample
