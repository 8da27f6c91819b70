// libFuzzer target: the commit journal a run finds at its start, made from arbitrary
// bytes, over an installation caught in the middle of a real commit, on an in-memory Env.
// The roll-forward must never reach outside the installation, whatever the journal
// says: a file beside it ("/outside") must be untouched after the run. The run must also
// close every file it opened and drop its lock, as after any other run.
//
// The installations: a sample at a start version, run in memory until the commit of its
// first step has written its journal and is about to rename, and frozen there: the
// staged files are real conversions. A few names a journal could name are added: a staged
// name holding junk, one that is a directory.
//
// Input: a flag byte, then the journal's material. Bit 0 clear: the rest is the journal
// as it is, almost never with a matching checksum (a torn journal). Bit 0 set: the journal
// gets its correct CRC-64, so the reader trusts it and acts on it; with bit 1 clear the
// rest is the journal's body, with bit 1 set the rest picks the entries: a count byte,
// then per path a byte naming one of kNames, or (past the table) a length byte and that
// many bytes of path. The bits above choose the installation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commit/file_names.h"
#include "commit/journal.h"
#include "driver/upgrade.h"
#include "tests/model_env.h"
#include "tests/test_util.h"
#include "tools/sample_installation.h"

namespace {

using virelo::test::Bytes;

const char* const kStartVersions[] = {"1.10 A11", "1.12 A37"};
constexpr std::size_t kBases = sizeof kStartVersions / sizeof kStartVersions[0];

// Staged names and targets of real steps, names near them a damaged journal may hold,
// and the files outside: the reader acts only on pairs the tool itself could have
// staged, so no journal, whatever its checksum, reaches them.
const char* const kNames[] = {
    "virelo.dat.upgrading", "virelo.dat",
    "data/users.new", "data/users.dat",
    "data/fbases.new", "data/fbases.dat",
    "data/mbases.new", "data/mbases.dat",
    "data/servers.new", "data/servers.dat",
    "data/event.new", "data/event.dat",
    "data/theme.new", "data/theme.dat",
    "data/newgroups.temp", "data/groups_g.dat",
    "data/newgroups2.temp", "data/groups_f.dat",
    "msgs/msgbase0.jlr.upgrading", "msgs/msgbase0.jlr",
    "msgs/msgbase1.jlr.upgrading", "msgs/msgbase1.jlr",
    "msgs/msgbase0.newscn", "msgs/msgbase0.scn",
    "data/filebase0.dfx.upgrading", "data/filebase0.dfx",
    "data/filebase1.dfx.upgrading", "data/filebase1.dfx",
    "data/junk.new", "data/dir.new", "data/missing.new",
    "data", "msgs", ".", "", "/", "virelo-upgrade.jnl",
    "/bbs/data/users.dat", "./data/../data/users.new", "data/users.dat/", "data//users.new",
    "/outside/secret", "/outside/keep/file", "/outside/keep", "/outside/secret.upgrading",
    "../outside/secret", "/outside/users.dat", "/outside/users.new",
};
constexpr std::size_t kNameCount = sizeof kNames / sizeof kNames[0];

// Freezes the tree at the first rename of a commit: the journal is written, no staged
// file has moved yet.
class FreezeAtRename : public virelo::EnvWrapper {
 public:
  FreezeAtRename(virelo::ModelEnv* mem, virelo::ModelEnv* frozen)
      : EnvWrapper(mem), mem_(mem), frozen_(frozen) {}
  int Rename(const std::string& from, const std::string& to) override {
    if (!taken_) frozen_->CopyFrom(*mem_);
    taken_ = true;
    return EnvWrapper::Rename(from, to);
  }
  bool taken() const { return taken_; }

 private:
  virelo::ModelEnv* mem_;
  virelo::ModelEnv* frozen_;
  bool taken_ = false;
};

struct Base {
  virelo::ModelEnv env;
  virelo::ModelEnv::Listing outside;
};

std::FILE* Sink() {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  return sink;
}

int Run(virelo::Env* env) {
  virelo::RunOptions options;
  options.err = Sink();
  return virelo::RunUpgrade(*env, Sink(), options);
}

void MakeBase(const char* version, Base* base) {
  virelo::ModelEnv run;
  {
    virelo::test::TempDir dir;
    virelo::sample::Options o;
    o.version = version;
    o.users = 3;
    o.msg_bases = 2;
    o.file_bases = 2;
    o.files_per_base = 2;
    if (virelo::sample::WriteInstallation(dir.path(), o) || run.CopyIn(dir.path(), "/bbs") != 0 ||
        run.SetWorkingDirectory("/bbs") != 0)
      std::abort();
  }
  FreezeAtRename freeze(&run, &base->env);
  Run(&freeze);
  if (!freeze.taken()) std::abort();
  virelo::ModelEnv& e = base->env;
  if (e.WriteFile("data/junk.new", std::string("not a data file")) != 0 ||
      e.MakeDirectories("data/dir.new") != 0 || e.MakeDirectories("/outside/keep") != 0 ||
      e.WriteFile("/outside/secret", std::string("the sysop's own file")) != 0 ||
      e.WriteFile("/outside/keep/file", std::string("another")) != 0)
    std::abort();
  base->outside = e.List("/outside");
}

const Base& BaseFor(std::size_t i) {
  static Base* bases = [] {
    auto* b = new Base[kBases];
    for (std::size_t k = 0; k < kBases; ++k) MakeBase(kStartVersions[k], &b[k]);
    return b;
  }();
  return bases[i];
}

// The journal's entries chosen by the input, as the commit lays them out.
Bytes Picked(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  std::vector<std::string> paths;
  std::size_t count = next() % 9;
  for (std::size_t i = 0; i < 2 * count; ++i) {
    std::uint8_t pick = next();
    if (pick < kNameCount) {
      paths.emplace_back(kNames[pick]);
    } else {
      std::size_t n = std::min<std::size_t>(next() % 64, size - std::min(at, size));
      paths.emplace_back(reinterpret_cast<const char*>(data + at), n);
      at += n;
    }
  }
  virelo::Renames pairs;
  for (std::size_t i = 0; i + 1 < paths.size(); i += 2) pairs.emplace_back(paths[i], paths[i + 1]);
  return virelo::EncodeJournalBody(pairs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t flags = data[0];
  const Base& base = BaseFor((flags >> 2) % kBases);
  Bytes journal;
  if ((flags & 1) == 0) {
    journal.assign(data + 1, data + size);
  } else {
    journal = (flags & 2) != 0 ? Picked(data + 1, size - 1) : Bytes(data + 1, data + size);
    virelo::SealJournal(&journal);
  }

  static virelo::ModelEnv env;
  env.ResetTo(base.env);
  if (env.WriteFile(virelo::kJournalName, journal) != 0) std::abort();
  Run(&env);
  if (env.List("/outside") != base.outside) std::abort();  // the run reached outside
  if (env.open_files() != 0) std::abort();                 // a descriptor leaked
  int lock = env.LockDirectory("");
  if (lock < 0) std::abort();  // the run's lock outlived it
  env.UnlockDirectory(lock);
  return 0;
}
