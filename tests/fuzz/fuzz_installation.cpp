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
#include <cstring>
#include <iterator>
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

void PutString(std::uint8_t* r, const char* s, std::size_t n) {
  r[0] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) r[1 + i] = static_cast<std::uint8_t>(s[i]);
}

// Keeps a base's names inside the sandbox: Path is "msgs/", FileName one of two names.
void Confine(Bytes& file, std::size_t record, std::size_t name_at, std::size_t path_at,
             char stem) {
  for (std::size_t at = 0; at + record <= file.size(); at += record) {
    std::uint8_t* r = file.data() + at;
    const char name[] = {stem, static_cast<char>('0' + (r[name_at + 1] & 1))};
    PutString(r + name_at, name, sizeof name);
    if (path_at != 0) PutString(r + path_at, "msgs/", 5);
  }
}

}  // namespace

// A heap fault's report still names the access that made it and where; where the block
// was allocated and freed is left out, since recording that stack at every allocation
// took a quarter of each run. Run the input again with
// ASAN_OPTIONS=malloc_context_size=30 to see them.
extern "C" const char* __asan_default_options() { return "malloc_context_size=0"; }

// libFuzzer's own default for this target, placed before the command's flags so that
// one given there wins: a feature counts as rare while seen fewer than 16 times, not
// 256. Each new feature of the seeds (about 9,000) starts rare, and every run searched
// the whole list of rare ones for each feature it hit until that one had been seen 256
// times: a seventh of the first 30 seconds. The power schedule still favours the inputs
// that reach the rarest features (at least the 100 rarest are always kept).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char rare[] = "-entropic_feature_frequency_threshold=16";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + (*argc > 0 ? 1 : 0), rare);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  virelo::FuzzEnv env;
  if (env.MakeDirectories("/bbs/data") != 0 || env.MakeDirectories("/bbs/msgs") != 0 ||
      env.SetWorkingDirectory("/bbs") != 0)
    std::abort();

  // Each file's bytes, where they lie in the input; the three the target edits are
  // copied (into buffers kept from one input to the next), the others written as they lie.
  struct Piece {
    const std::uint8_t* bytes;
    std::size_t size;
  };
  Piece pieces[std::size(kFiles)];
  std::size_t count = 0;
  for (std::size_t at = 1; count < std::size(kFiles) && at + 2 <= size; ++count) {
    std::size_t n = data[at] | (data[at + 1] << 8);
    at += 2;
    n = std::min(n, size - at);
    pieces[count] = {data + at, n};
    at += n;
  }
  if (count == 0) return 0;
  constexpr std::size_t kEdited[] = {0, 2, 3};  // virelo.dat, mbases.dat, fbases.dat
  static Bytes edited[std::size(kEdited)];
  for (std::size_t e = 0; e < std::size(kEdited); ++e)
    if (kEdited[e] < count)
      edited[e].assign(pieces[kEdited[e]].bytes, pieces[kEdited[e]].bytes + pieces[kEdited[e]].size);

  // The configuration header names the sandbox's data directory and the version.
  Bytes& config = edited[0];
  if (config.size() < layout::config::kHeaderSize) config.resize(layout::config::kHeaderSize);
  const char* version = kVersions[data[0] % 6];
  PutString(config.data(), version, std::strlen(version));
  PutString(config.data() + layout::config::kDataPath.offset, "data/", 5);
  if (count > 2)
    Confine(edited[1], layout::msg_base_old::kSize, layout::msg_base_old::kFileName.offset,
            layout::msg_base_old::kPath.offset, 'm');
  if (count > 3)
    Confine(edited[2], layout::file_base_old::kSize, layout::file_base_old::kFileName.offset,
            0, 'f');
  for (std::size_t i = 0; i < count; ++i) {
    Piece p = pieces[i];
    for (std::size_t e = 0; e < std::size(kEdited); ++e)
      if (kEdited[e] == i) p = {edited[e].data(), edited[e].size()};
    if (!(i > 0 && p.size == 0 && (data[0] & 0x80)))  // now and then a file is missing
      if (env.WriteFile(kFiles[i], p.bytes, p.size) != 0) std::abort();
  }

  // Where the run's lines go: nowhere, and without a system call at each line's flush.
  static std::FILE* sink = fopencookie(nullptr, "w", {nullptr,
                                                      [](void*, const char*, std::size_t n) {
                                                        return static_cast<ssize_t>(n);
                                                      },
                                                      nullptr, nullptr});
  virelo::RunOptions options;
  options.err = sink;
  virelo::RunUpgrade(env, sink, options);
  if (env.open_files() != 0) std::abort();  // a descriptor leaked
  int lock = env.LockDirectory("");
  if (lock < 0) std::abort();  // the run's lock outlived it
  env.UnlockDirectory(lock);
  return 0;
}
