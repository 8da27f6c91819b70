// Hostile installations: empty and one-byte files, partial records, every length byte
// 255, long and odd paths, names with bytes above 127, data files that are directories.
// Each gives a defined result and a clear last line, never a crash. And two runs at once
// on one installation: one upgrades, the other changes nothing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "tests/e2e_util.h"
#include "tests/hostile_cases.h"

namespace virelo::test {
namespace {

const std::vector<const char*> kVersions = StartVersions();

const char* const kEndings[] = {
    "      additional steps depending on the version you are upgrading from.",
    "The upgrade stopped; the data files remain at version v",
    "The upgrade was not started; nothing was changed.",
};

TEST(Hostile, EveryInstallationGivesADefinedResult) {
  int runs = 0;
  for (const HostileCase& c : kHostileCases) {
    for (const char* version : kVersions) {
      Installation inst(version);
      c.damage(inst);
      RunResult r = inst.Upgrade();
      ++runs;
      std::string where = std::string(c.name) + " at " + version;
      ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 2) << where << ": exit " << r.exit_code << "\n" << r.out;
      std::string last = Lines(r.out).back();
      bool known = false;
      for (const char* e : kEndings) known = known || last.rfind(e, 0) == 0;
      EXPECT_TRUE(known) << where << ": " << last;
      if (r.exit_code == 0) {
        EXPECT_EQ(GetString(inst.Read("virelo.dat"), 0), "1.12 A39") << where;
        // A second run finds nothing to do.
        EXPECT_EQ(Lines(inst.Upgrade().out).back(), "No actions to take, your data files are up to date");
      }
    }
  }
  std::printf("[ hostile ] %d installations\n", runs);
}

TEST(Concurrency, ARunStartedDuringAnotherChangesNothing) {
  Installation ref("1.10 A11");
  ASSERT_EQ(ref.Upgrade().exit_code, 0);
  Tree expected = ref.Snapshot();

  Installation inst("1.10 A11");
  RunResult first, second;
  std::thread a([&] {
    first = test::Run(UpgradeBinary(), inst.root(), UpgradeEnv({"VIRELO_PAUSE_AT=3"}));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  second = inst.Upgrade();
  a.join();
  EXPECT_EQ(first.exit_code, 0) << first.out;
  EXPECT_NE(first.out.find("Complete!"), std::string::npos);
  EXPECT_EQ(second.exit_code, 2) << second.out;
  EXPECT_EQ(Lines(second.out).back(), "Another upgrade is running on this installation; nothing was changed.");
  EXPECT_EQ(Diff(expected, inst.Snapshot()), "");
}

TEST(Concurrency, TwoRunsStartedTogetherUpgradeOnce) {
  Installation ref("1.10 A11");
  ASSERT_EQ(ref.Upgrade().exit_code, 0);
  Tree expected = ref.Snapshot();
  for (int round = 0; round < 5; ++round) {
    Installation inst("1.10 A11");
    RunResult a, b;
    std::thread ta([&] { a = inst.Upgrade(); });
    std::thread tb([&] { b = inst.Upgrade(); });
    ta.join();
    tb.join();
    int completed = 0;
    for (const RunResult* r : {&a, &b}) {
      std::string last = Lines(r->out).back();
      if (r->out.find("Complete!") != std::string::npos) {
        ++completed;
        EXPECT_EQ(r->exit_code, 0);
      } else if (r->exit_code == 2) {
        EXPECT_EQ(last, "Another upgrade is running on this installation; nothing was changed.");
      } else {
        // Started after the other one had finished.
        EXPECT_EQ(last, "No actions to take, your data files are up to date");
      }
    }
    EXPECT_EQ(completed, 1) << a.out << b.out;
    EXPECT_EQ(Diff(expected, inst.Snapshot()), "") << "round " << round;
  }
}

}  // namespace
}  // namespace virelo::test
