// The sample installation writer. Records are random bytes from the seed, with every
// length-prefixed string given a sound length and letters, and date fields given dates,
// so that a conversion's output can be checked against its mapping.
#include "tools/sample_installation.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <vector>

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
#include "support/bytes.h"

namespace virelo::sample {
namespace {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  std::uint64_t Next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint32_t Below(std::uint32_t n) { return n == 0 ? 0 : static_cast<std::uint32_t>(Next() % n); }

 private:
  std::uint64_t s_;
};

using Record = std::vector<std::uint8_t>;

Record RandomRecord(Rng& rng, std::size_t size) {
  Record r(size);
  for (auto& b : r) b = static_cast<std::uint8_t>(rng.Next());
  return r;
}

void PutString(Record& r, std::size_t at, const std::string& s) {
  r[at] = static_cast<std::uint8_t>(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) r[at + 1 + i] = static_cast<std::uint8_t>(s[i]);
}

// A string of random length up to `max`: letters, so it prints.
void RandomString(Rng& rng, Record& r, std::size_t at, std::size_t max) {
  std::size_t n = rng.Below(static_cast<std::uint32_t>(max + 1));
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + rng.Below(26)));
  PutString(r, at, s);
}

// Every field given is a length-prefixed string filling its field.
void RandomStrings(Rng& rng, Record& r, std::initializer_list<Field> fields) {
  for (Field f : fields) RandomString(rng, r, f.offset, f.size - 1);
}

std::uint32_t RandomDosDate(Rng& rng) {
  std::uint32_t year = 10 + rng.Below(30), month = 1 + rng.Below(12), day = 1 + rng.Below(28);
  std::uint32_t hour = rng.Below(24), minute = rng.Below(60), sec = rng.Below(30);
  return (year << 25) | (month << 21) | (day << 16) | (hour << 11) | (minute << 5) | sec;
}

std::string RandomDateText(Rng& rng) {
  char text[9];
  std::snprintf(text, sizeof text, "%02u/%02u/%02u", 1 + rng.Below(12), 1 + rng.Below(28),
                rng.Below(100));
  return text;
}

Outcome WriteFile(const std::string& path, const std::vector<Record>& records) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Failure{"UNABLE TO CREATE " + path, errno, {}};
  for (const Record& r : records)
    if (std::fwrite(r.data(), 1, r.size(), f) != r.size()) {
      std::fclose(f);
      return Failure{"UNABLE TO WRITE " + path, errno, {}};
    }
  if (std::fclose(f) != 0) return Failure{"UNABLE TO WRITE " + path, errno, {}};
  return std::nullopt;
}

int VersionRank(const std::string& v) {
  const char* chain[] = {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39"};
  for (int i = 0; i < 5; ++i)
    if (v == chain[i]) return i;
  return 0;  // an unknown version gets the oldest layouts
}

std::vector<Record> Records(Rng& rng, int n, std::size_t size) {
  std::vector<Record> out;
  for (int i = 0; i < n; ++i) out.push_back(RandomRecord(rng, size));
  return out;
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

  // virelo.dat
  Record config = RandomRecord(rng, layout::config::kRecordSize);
  PutString(config, layout::config::kDataVersion.offset, o.version);
  PutString(config, layout::config::kRootPath.offset, o.root_path);
  PutString(config, layout::config::kDataPath.offset, o.data_path);
  RandomString(rng, config, layout::config::kString503.offset, 80);
  if (Outcome f = WriteFile(root + "/virelo.dat", {config})) return f;

  // users.dat: the old layout until 1.12 A39.
  namespace uo = layout::user_old;
  std::vector<Record> users;
  for (int i = 0; i < o.users; ++i) {
    Record r = RandomRecord(rng, uo::kSize);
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
    users.push_back(std::move(r));
  }
  if (rank < 4) {
    if (Outcome f = WriteFile(data + "users.dat", users)) return f;
  }

  // mbases.dat and fbases.dat: old layouts until 1.12 A39.
  namespace mo = layout::msg_base_old;
  std::vector<Record> msg_bases;
  for (int i = 0; i < o.msg_bases; ++i) {
    Record r = RandomRecord(rng, mo::kSize);
    RandomStrings(rng, r, {mo::kString0, mo::kString41, mo::kString55, mo::kString242, mo::kString273,
                    mo::kString304, mo::kString335, mo::kString366, mo::kString434,
                    mo::kString491, mo::kString512, mo::kString533, mo::kString564});
    PutString(r, mo::kFileName.offset, "msgbase" + std::to_string(i));
    PutString(r, mo::kPath.offset, o.msgs_path);
    r[mo::kScan1Default.offset] = static_cast<std::uint8_t>(rng.Below(3));
    r[mo::kScan2Default.offset] = static_cast<std::uint8_t>(rng.Below(3));
    StoreLE32(r, mo::kDos560.offset, RandomDosDate(rng));
    msg_bases.push_back(std::move(r));
  }
  namespace fo = layout::file_base_old;
  std::vector<Record> file_bases;
  for (int i = 0; i < o.file_bases; ++i) {
    Record r = RandomRecord(rng, fo::kSize);
    RandomStrings(rng, r, {fo::kString2, fo::kString43, fo::kString145, fo::kString166, fo::kString187,
                    fo::kString218, fo::kString249, fo::kString280, fo::kString311,
                    fo::kString342, fo::kString373, fo::kString464});
    PutString(r, fo::kFileName.offset, "filebase" + std::to_string(i));
    r[fo::kScanDefault.offset] = static_cast<std::uint8_t>(rng.Below(3));
    StoreLE32(r, fo::kDos459.offset, RandomDosDate(rng));
    file_bases.push_back(std::move(r));
  }
  if (rank < 4) {
    if (Outcome f = WriteFile(data + "mbases.dat", msg_bases)) return f;
    if (Outcome f = WriteFile(data + "fbases.dat", file_bases)) return f;
  }

  // event.dat and servers.dat.
  std::vector<Record> events, servers;
  for (int i = 0; i < o.events; ++i) {
    Record r = RandomRecord(rng, layout::event_old::kSize);
    namespace eo = layout::event_old;
    RandomStrings(rng, r, {eo::kString1, eo::kString52, eo::kString213});
    events.push_back(std::move(r));
  }
  for (int i = 0; i < o.servers; ++i) {
    Record r = RandomRecord(rng, layout::server_old::kSize);
    namespace so = layout::server_old;
    RandomStrings(rng, r, {so::kString1, so::kString21, so::kString66});
    servers.push_back(std::move(r));
  }
  if (rank < 4) {
    if (Outcome f = WriteFile(data + "event.dat", events)) return f;
    if (Outcome f = WriteFile(data + "servers.dat", servers)) return f;
  }

  // Per message base: the lastread file (record numbers until 1.12 A3) and the scan file.
  for (int b = 0; b < o.msg_bases; ++b) {
    std::string stem = msgs + "msgbase" + std::to_string(b);
    std::vector<Record> last_read;
    int readers = o.users == 0 ? 2 : 1 + static_cast<int>(rng.Below(static_cast<std::uint32_t>(o.users)));
    for (int i = 0; i < readers; ++i) {
      Record r = RandomRecord(rng, layout::last_read::kSize);
      // Mostly valid record numbers, now and then one with no user behind it.
      std::int32_t n = rng.Below(8) == 0 ? -1 : 1 + static_cast<std::int32_t>(rng.Below(o.users + 2));
      StoreLE32(r, layout::last_read::kUserId.offset, static_cast<std::uint32_t>(n));
      last_read.push_back(std::move(r));
    }
    if (b != 1)  // the second base has no lastread file
      if (Outcome f = WriteFile(stem + ".jlr", last_read)) return f;
    std::size_t scan_size = rank < 3 ? layout::msg_scan_old::kSize : layout::msg_scan::kSize;
    int scan_records = rank < 3 ? static_cast<int>(rng.Below(static_cast<std::uint32_t>(o.users + 1))) : o.users;
    if (b != 2)  // the third base has no scan file yet
      if (Outcome f = WriteFile(stem + ".scn", Records(rng, scan_records, scan_size))) return f;
  }

  // Per file base: the file list, its index from 1.12 A3 on, and the scan file.
  for (int b = 0; b < o.file_bases; ++b) {
    std::string stem = data + "filebase" + std::to_string(b);
    std::vector<Record> list;
    for (int i = 0; i < o.files_per_base; ++i) {
      Record r = RandomRecord(rng, layout::file_list::kSize);
      std::string name;
      int n = 1 + static_cast<int>(rng.Below(20));
      for (int k = 0; k < n; ++k)
        name.push_back(static_cast<char>(rng.Below(2) ? 'a' + rng.Below(26) : 'A' + rng.Below(26)));
      PutString(r, 0, name + ".zip");
      list.push_back(std::move(r));
    }
    if (Outcome f = WriteFile(stem + ".dir", list)) return f;
    if (rank >= 1)
      if (Outcome f = WriteFile(stem + ".dfx", Records(rng, o.files_per_base, 8))) return f;
    std::size_t scan_size = rank < 3 ? layout::file_scan_old::kSize : layout::file_scan::kSize;
    int scan_records = rank < 3 ? static_cast<int>(rng.Below(static_cast<std::uint32_t>(o.users + 1))) : o.users;
    if (b != 1)
      if (Outcome f = WriteFile(stem + ".scn", Records(rng, scan_records, scan_size))) return f;
  }

  // Groups and themes.
  std::size_t group_size = rank < 1 ? layout::group_old::kSize : layout::group::kSize;
  for (const char* name : {"groups_g.dat", "groups_f.dat"}) {
    std::vector<Record> groups = Records(rng, o.groups, group_size);
    if (rank < 1)
      for (Record& r : groups) {
        RandomString(rng, r, layout::group_old::kString0.offset, 30);
        RandomString(rng, r, layout::group_old::kString31.offset, 30);
      }
    if (Outcome f = WriteFile(data + name, groups)) return f;
  }
  std::size_t theme_size = rank < 2 ? layout::theme_old::kSize : layout::theme::kSize;
  std::vector<Record> themes = Records(rng, o.themes, theme_size);
  if (rank < 2)
    for (Record& r : themes) {
      namespace to = layout::theme_old;
      RandomStrings(rng, r, {to::kString4, to::kString25, to::kString66, to::kString147,
                      to::kString228, to::kString309});
    }
  if (Outcome f = WriteFile(data + "theme.dat", themes)) return f;
  return std::nullopt;
}

}  // namespace virelo::sample
