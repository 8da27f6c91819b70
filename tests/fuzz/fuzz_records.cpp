// libFuzzer target: one conversion at a time on a data file of arbitrary bytes, the
// other files of the installation sound. The first input byte chooses the conversion,
// the rest is the file it reads. The step is never committed: only the conversion's own
// reads and writes are under test. It all runs on an in-memory Env, each input on a
// fresh copy of one sample installation, so no input sees what another left.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "steps/base_lists.h"
#include "steps/step.h"
#include "tests/model_env.h"
#include "tests/test_util.h"
#include "tools/sample_installation.h"

namespace {

struct Target {
  const char* file;  // the file the input becomes, relative to the root
  bool (*convert)(virelo::Step&);
};

const Target kTargets[] = {
    {"data/users.dat", virelo::UpdateUsers},
    {"data/fbases.dat", virelo::UpdateFileBases},
    {"data/mbases.dat", virelo::UpdateMsgBases},
    {"data/servers.dat", virelo::UpdateServers},
    {"data/event.dat", virelo::UpdateEvents},
    {"data/groups_g.dat", virelo::UpdateGroups},
    {"data/theme.dat", virelo::UpdateThemes},
    {"virelo.dat", virelo::UpdateBaseConfiguration},
    {"data/filebase0.dir", virelo::CreateFileListIndexes},
    {"msgs/msgbase0.jlr", virelo::UpdateLastRead},
    {"msgs/msgbase0.scn", virelo::UpdateScanSettings},
    {"data/filebase0.scn", virelo::UpdateScanSettings},
};
constexpr std::size_t kTargetCount = sizeof kTargets / sizeof kTargets[0];

// The sample installation, written once to a temporary directory on disk, taken into
// memory, and the directory removed.
const virelo::ModelEnv& Base() {
  static const virelo::ModelEnv* base = [] {
    auto* env = new virelo::ModelEnv;
    virelo::test::TempDir dir;
    virelo::sample::Options o;
    o.users = 5;
    o.files_per_base = 3;
    if (virelo::sample::WriteInstallation(dir.path(), o) || env->CopyIn(dir.path(), "/bbs") != 0 ||
        env->SetWorkingDirectory("/bbs") != 0)
      std::abort();
    return env;
  }();
  return *base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Target& t = kTargets[data[0] % kTargetCount];
  static virelo::ModelEnv env;
  env.ResetTo(Base());
  if (env.WriteFile(t.file, virelo::test::Bytes(data + 1, data + size)) != 0) std::abort();

  static std::FILE* sink = std::fopen("/dev/null", "w");
  {
    virelo::RunContext run{env};
    virelo::StepCommit commit(env);  // abandoned: the staged files go again
    virelo::BaseLists bases = virelo::ReadBaseLists(run, "data/");  // as the driver reads them
    virelo::Step step{run, "data/", "/bbs/", commit, sink, std::nullopt};
    step.bases = &bases;
    t.convert(step);
  }
  if (env.open_files() != 0) std::abort();  // a descriptor leaked
  return 0;
}
