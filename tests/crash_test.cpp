// Kills the real binary at every file-changing system call of an upgrade (SIGKILL, from
// a preloaded shim), runs it again undisturbed, and requires the tree to equal, file by
// file and byte by byte, what one uninterrupted run leaves; the run log agrees with the
// files and virelo.dat's version right after the kill (once its journal is completed)
// and after the rerun.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "commit/file_names.h"
#include "commit/roll_forward.h"
#include "env/env.h"
#include "tests/in_process.h"
#include "tests/run_log_check.h"
#include "tests/test_util.h"
#include "tools/sample_installation.h"

namespace virelo::test {
namespace {

class CrashPoints : public ::testing::TestWithParam<const char*> {};

TEST_P(CrashPoints, RerunEndsAsAnUninterruptedRun) {
  TempDir base;
  sample::Options o;
  o.version = GetParam();
  o.users = 9;
  o.files_per_base = 4;
  ASSERT_FALSE(sample::WriteInstallation(base.path(), o));

  TempDir ref;
  test::CopyTree(base.path(), ref.path());
  test::RunResult r;
  std::string kinds = test::FileChangingCalls(ref.path(), {}, &r);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  long total = static_cast<long>(kinds.size());
  ASSERT_GT(total, 0);
  test::Tree expected = Snapshot(ref.path());

  long tried = test::SweepCalls(kinds, [&](long n, char kind) {
    TempDir work;
    test::CopyTree(base.path(), work.path());
    test::RunResult killed =
        test::Run(test::UpgradeBinary(), work.path(), test::ShimEnv({"VIRELO_CRASH_AT=" + std::to_string(n)}));
    ASSERT_EQ(killed.exit_code, -9) << "call " << n << " (" << kind << ") was not reached";
    // The log and virelo.dat agree once a journal the kill left is completed, and so
    // do the files the log lists.
    {
      test::InDirectory in(work.path());
      RollForwardResult done = RollForward(*PosixEnv(), kJournalName);
      ASSERT_FALSE(done.failure) << "call " << n << ": " << done.failure->Text();
    }
    ASSERT_EQ(test::RunLogDisagreementIn(work.path()), "") << "after a kill at call " << n << " (" << kind << ")";
    test::RunResult rerun = test::Run(test::UpgradeBinary(), work.path(), test::ShimEnv());
    ASSERT_EQ(rerun.exit_code, 0) << "after a kill at call " << n << " (" << kind << "):\n"
                                  << rerun.out;
    std::string diff = test::Diff(expected, Snapshot(work.path()));
    ASSERT_EQ(diff, "") << "after a kill at call " << n << " (" << kind << ")";
    ASSERT_EQ(test::RunLogDisagreementIn(work.path()), "") << "rerun after a kill at call " << n;
  });
  std::printf("[ crash points ] %s: %ld of %ld file-changing calls tried\n", GetParam(), tried,
              total);
}

INSTANTIATE_TEST_SUITE_P(EveryStartVersion, CrashPoints,
                         ::testing::ValuesIn(StartVersions()),
                         [](const auto& info) { return test::VersionTestName(info.param); });

}  // namespace
}  // namespace virelo::test
