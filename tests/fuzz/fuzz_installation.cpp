// libFuzzer target: a whole small installation built from arbitrary bytes, upgraded in
// process on an in-memory Env: no disk, nothing left behind. Every conversion meets
// damaged records this way; the address and undefined behaviour sanitizers catch any
// read or write outside a record, libFuzzer any hang. Whatever the input, the run must
// close every file it opened and drop its lock on the root.
//
// Input: one byte choosing the version, then for each file of kFiles a 16-bit
// little-endian length and that many bytes. Paths inside records are forced into the
// installation's directories, so a record names only files the run may touch.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/upgrade.h"
#include "records/config.h"
#include "records/file_base.h"
#include "records/msg_base.h"
#include "tests/fuzz/fuzz_env.h"
#include "tests/test_util.h"

namespace {

using virelo::test::Bytes;

const char* const kVersions[] = {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39", "9"};
const char* const kFiles[] = {
    "virelo.dat",          "data/users.dat",     "data/mbases.dat",    "data/fbases.dat",
    "data/event.dat",      "data/servers.dat",   "data/groups_g.dat",  "data/groups_f.dat",
    "data/theme.dat",      "msgs/m0.jlr",        "msgs/m0.scn",        "data/f0.dir",
    "data/f0.scn",         "msgs/m1.jlr",        "data/f1.dir"};

void PutString(Bytes& r, std::size_t at, const std::string& s) {
  r[at] = static_cast<std::uint8_t>(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) r[at + 1 + i] = static_cast<std::uint8_t>(s[i]);
}

// Keeps a base's names inside the sandbox: Path is "msgs/", FileName one of two names.
void Confine(Bytes& file, std::size_t record, std::size_t name_at, std::size_t path_at,
             const char* stem) {
  for (std::size_t at = 0; at + record <= file.size(); at += record) {
    Bytes r(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + record));
    PutString(r, name_at, std::string(stem) + std::to_string(r[name_at + 1] & 1));
    if (path_at != 0) PutString(r, path_at, "msgs/");
    std::copy(r.begin(), r.end(), file.begin() + static_cast<long>(at));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  virelo::FuzzEnv env;
  if (env.MakeDirectories("/bbs/data") != 0 || env.MakeDirectories("/bbs/msgs") != 0 ||
      env.SetWorkingDirectory("/bbs") != 0)
    std::abort();

  std::size_t at = 1;
  std::vector<Bytes> files;
  for (const char* name : kFiles) {
    (void)name;
    if (at + 2 > size) break;
    std::size_t n = data[at] | (data[at + 1] << 8);
    at += 2;
    n = std::min(n, size - at);
    files.emplace_back(data + at, data + at + n);
    at += n;
  }
  if (files.empty()) return 0;

  // The configuration header names the sandbox's data directory and the version.
  Bytes& config = files[0];
  if (config.size() < layout::config::kHeaderSize) config.resize(layout::config::kHeaderSize);
  PutString(config, 0, kVersions[data[0] % 6]);
  PutString(config, layout::config::kDataPath.offset, "data/");
  if (files.size() > 2)
    Confine(files[2], layout::msg_base_old::kSize, layout::msg_base_old::kFileName.offset,
            layout::msg_base_old::kPath.offset, "m");
  if (files.size() > 3)
    Confine(files[3], layout::file_base_old::kSize, layout::file_base_old::kFileName.offset,
            0, "f");
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!(i > 0 && files[i].empty() && (data[0] & 0x80)))  // now and then a file is missing
      if (env.WriteFile(kFiles[i], files[i]) != 0) std::abort();

  static std::FILE* sink = std::fopen("/dev/null", "w");
  virelo::RunOptions options;
  options.err = sink;
  virelo::RunUpgrade(env, sink, options);
  if (env.open_files() != 0) std::abort();  // a descriptor leaked
  int lock = env.LockDirectory("");
  if (lock < 0) std::abort();  // the run's lock outlived it
  env.UnlockDirectory(lock);
  return 0;
}
