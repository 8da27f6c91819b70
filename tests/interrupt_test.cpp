// The real binary stopped by SIGINT, SIGTERM and SIGHUP at every file-changing call of
// an upgrade (sent by the preloaded shim), and with its output closed under it. A signal
// abandons the step in progress: nothing of it stays behind, the data files remain at
// the last completed step, and the exit code is 128 + the signal's number. A signal
// during a commit's renames lets the commit complete; a rerun ends as an uninterrupted
// run.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "commit/file_names.h"
#include "tests/e2e_util.h"
#include "tests/in_process.h"
#include "tests/run_log_check.h"
#include "tests/test_util.h"
#include "tools/sample_installation.h"

namespace virelo::test {
namespace {

// A name one of the tool's staging names or its journal.
bool IsStagingName(const std::string& name) {
  ParsedName::Kind kind = ParseFileName(name).kind;
  return kind == ParsedName::Kind::kJournal || kind == ParsedName::Kind::kStaged;
}

class Signals : public ::testing::TestWithParam<const char*> {};

TEST_P(Signals, AStepInProgressIsAbandonedCleanly) {
  TempDir base;
  sample::Options o;
  o.version = GetParam();
  o.users = 7;
  o.files_per_base = 3;
  ASSERT_FALSE(sample::WriteInstallation(base.path(), o));
  Tree untouched = Snapshot(base.path());

  TempDir ref;
  CopyTree(base.path(), ref.path());
  RunResult r;
  std::string kinds = FileChangingCalls(ref.path(), {}, &r);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  long total = static_cast<long>(kinds.size());
  Tree expected = Snapshot(ref.path());

  const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  std::map<std::string, Tree> at_version;  // the tree a stop at each version leaves
  at_version[GetParam()] = untouched;
  long interrupted = 0;
  SweepCalls(kinds, [&](long n, char kind) {
    int sig = kSignals[n % 3];
    std::string where = "signal " + std::to_string(sig) + " at call " + std::to_string(n) + " (" + kind + ")";
    TempDir work;
    CopyTree(base.path(), work.path());
    RunResult stopped = test::Run(UpgradeBinary(), work.path(),
                            ShimEnv({"VIRELO_CRASH_AT=" + std::to_string(n),
                                     "VIRELO_SIGNAL=" + std::to_string(sig)}));
    Tree tree = Snapshot(work.path());
    for (const auto& [name, entry] : tree)
      ASSERT_FALSE(IsStagingName(name)) << where << ": " << name << " was left\n" << stopped.out;
    ASSERT_FALSE(test::Exists(work.path() + "/" + kRunLogStagingName)) << where;
    // The log says where the signal left the files, and how the run ended.
    ASSERT_EQ(test::RunLogDisagreementIn(work.path()), "") << where;
    if (stopped.exit_code == 0) {
      // The signal came after the last commit: the upgrade is complete.
      ASSERT_NE(stopped.out.find("Complete!"), std::string::npos) << where;
      ASSERT_EQ(Diff(expected, tree), "") << where;
      return;
    }
    ++interrupted;
    ASSERT_EQ(stopped.exit_code, 128 + sig) << where << "\n" << stopped.out;
    std::vector<std::string> lines = Lines(stopped.out);
    ASSERT_GE(lines.size(), 4u);
    const std::string kPrefix = "The upgrade was interrupted; the data files remain at version v";
    ASSERT_EQ(lines.back().rfind(kPrefix, 0), 0u) << where << "\n" << stopped.out;
    std::string version = lines.back().substr(kPrefix.size());
    version.pop_back();  // the full stop
    // Before it, the steps this run committed, the last of them the version reached;
    // before that, when a step was under way, that its work was discarded.
    const std::string& committed = lines[lines.size() - 2];
    if (version == GetParam())
      EXPECT_EQ(committed, "This run committed no step.") << where;
    else
      EXPECT_TRUE(committed.rfind("This run committed the step", 0) == 0 &&
                  committed.size() > version.size() + 2 &&
                  committed.compare(committed.size() - version.size() - 2, std::string::npos,
                                    "v" + version + ".") == 0)
          << where << ": " << committed;
    bool discarded = lines[lines.size() - 3].rfind("The step to v", 0) == 0;
    ASSERT_EQ(lines[lines.size() - (discarded ? 4 : 3)], "") << where << "\n" << stopped.out;
    EXPECT_EQ(GetString(ReadFile(work / "virelo.dat"), 0), version) << where;
    EXPECT_EQ(stopped.out.find("Complete!"), std::string::npos) << where;
    // Every stop at one version leaves the same tree: that step boundary.
    auto [it, first] = at_version.emplace(version, tree);
    if (!first) {
      ASSERT_EQ(Diff(it->second, tree), "") << where << ": not at the boundary of v" << version;
    }
    RunResult rerun = test::Run(UpgradeBinary(), work.path(), ShimEnv({}));
    ASSERT_EQ(rerun.exit_code, 0) << where << "\n" << rerun.out;
    ASSERT_EQ(Diff(expected, Snapshot(work.path())), "") << "rerun after " << where;
  });
  EXPECT_GT(interrupted, 0);
  std::printf("[ signals ] %s: %ld of %ld file-changing calls interrupted the run\n", GetParam(),
              interrupted, total);
}

TEST(Signals, TheOpenProgressLineEndsWithInterrupted) {
  Installation inst("1.12 A37");
  // The first file-changing call of the step's own, after the reservation's, is the
  // creation of users.new, on the user records' line.
  TempDir counting;
  CopyTree(inst.root(), counting.path());
  RunResult counted;
  std::size_t first_create = FileChangingCalls(counting.path(), {}, &counted).find('c');
  ASSERT_NE(first_create, std::string::npos);
  RunResult r = test::Run(UpgradeBinary(), inst.root(),
                    ShimEnv({"VIRELO_CRASH_AT=" + std::to_string(first_create + 1),
                             "VIRELO_SIGNAL=" + std::to_string(SIGINT)}));
  EXPECT_EQ(r.exit_code, 130) << r.out;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 5u);
  // The "Success" of the configuration record above belongs to the step that was not
  // committed, and the closing lines say so.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
            (std::vector<std::string>{
                "Updating User records to 1.12 : INTERRUPTED", "",
                "The step to v1.12 A39 was not committed: its lines above describe work that was "
                "discarded, and its files are as they were.",
                "This run committed no step.",
                "The upgrade was interrupted; the data files remain at version v1.12 A37."}))
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(EveryStartVersion, Signals,
                         ::testing::ValuesIn(StartVersions()),
                         [](const auto& info) { return VersionTestName(info.param); });

TEST(ClosedOutput, TheUpgradeGoesOnAndItsExitCodeTellsTheResult) {
  Installation inst("1.10 A11");
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  ::close(pipefd[0]);  // nobody reads: every line meets a closed pipe
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(pipefd[1], 1);
    ::close(pipefd[1]);
    if (::chdir(inst.root().c_str()) != 0) ::_exit(127);
    std::string bin = UpgradeBinary();
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipefd[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(GetString(inst.Read("virelo.dat"), 0), "1.12 A39");
}

}  // namespace
}  // namespace virelo::test
