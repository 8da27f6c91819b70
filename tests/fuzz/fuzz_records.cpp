// libFuzzer target: one conversion at a time on a data file of arbitrary bytes, the
// other files of the installation sound. The first input byte chooses the conversion,
// the rest is the file it reads. The step is never committed: only the conversion's own
// reads and writes are under test.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "steps/step.h"
#include "support/file_io.h"
#include "tests/fault_env.h"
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

const std::string& Root() {
  static std::string root = [] {
    char tmpl[] = "/tmp/virelo-fuzz-records-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (p == nullptr) std::abort();
    virelo::sample::Options o;
    o.users = 5;
    o.files_per_base = 3;
    if (virelo::sample::WriteInstallation(p, o)) std::abort();
    return std::string(p);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Target& t = kTargets[data[0] % kTargetCount];
  const std::string& root = Root();
  std::string path = root + "/" + t.file;
  virelo::test::Bytes saved = virelo::test::ReadFile(path);
  virelo::test::WriteFile(path, virelo::test::Bytes(data + 1, data + size));

  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(root.c_str()) != 0) std::abort();
  virelo::test::FaultEnv env;
  virelo::Env* old = virelo::SetCurrentEnv(&env);
  virelo::OpenFileMode = 2;
  virelo::TakeIoResult();
  static std::FILE* sink = std::fopen("/dev/null", "w");
  {
    virelo::StepCommit commit;  // abandoned: the staged files go again
    virelo::Step step{"data/", "/bbs/", commit, sink, std::nullopt};
    t.convert(step);
  }
  virelo::SetCurrentEnv(old == virelo::PosixEnv() ? nullptr : old);
  if (::chdir(cwd) != 0) std::abort();
  virelo::test::WriteFile(path, saved);
  return 0;
}
