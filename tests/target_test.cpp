// Runs that stop at a version of the chain (--to VERSION): every pair of start and target
// versions against the step boundaries of an uninterrupted run, and a later plain run
// against its end; the spellings of a version, the refusals of one the chain does not
// hold and of one behind the installation; the preview of such a run; its backup and
// restore; and the exit codes that tell a run that committed steps before it stopped
// from one that committed none.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include "commit/file_names.h"
#include "steps/chain.h"
#include "tests/e2e_util.h"
#include "tests/in_process.h"

namespace virelo::test {
namespace {

const std::vector<const char*> kChainVersions = ChainVersions();
const std::size_t kLatest = kChainVersions.size() - 1;

const char kVersionList[] = "1.10 A11, 1.12 A3, 1.12 A19, 1.12 A37 or 1.12 A39";

// The lines a run that reached the --to version `target`, short of the latest, ends with.
std::vector<std::string> StoppedAtTarget(const std::string& target) {
  return {"",
          "The data files are at v" + target + ", as --to asked.",
          "A later run without --to continues from there to v1.12 A39.",
          "",
          "NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform",
          "      additional steps depending on the version you are upgrading from."};
}

std::vector<std::string> LastLines(const std::string& out, std::size_t n) {
  std::vector<std::string> lines = Lines(out);
  return std::vector<std::string>(lines.end() - static_cast<long>(std::min(n, lines.size())), lines.end());
}

TEST(TargetVersion, EveryStartAndTargetGivesThatStepBoundaryAndAPlainRunThenTheWholeRun) {
  for (std::size_t start = 0; start < kLatest; ++start) {
    MemReference ref;
    MemInstallation(kChainVersions[start], &ref.base);
    ASSERT_FALSE(HasFatalFailure());
    RunMemReference(&ref);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ref.boundaries.size(), kLatest - start + 1) << kChainVersions[start];
    for (std::size_t target = start; target <= kLatest; ++target) {
      std::string where = std::string(kChainVersions[start]) + " --to " + kChainVersions[target];
      ModelEnv work;
      work.CopyFrom(ref.base);
      RunOptions options;
      options.to = kChainVersions[target];
      InProcessRun to = RunQuietly(work, options);
      EXPECT_EQ(to.exit_code, 0) << where << "\n" << to.out;
      EXPECT_EQ(Diff(ref.boundaries[target - start], TreeOf(work, "/bbs")), "") << where << "\n" << to.out;
      if (target == start) {
        EXPECT_EQ(LastLines(to.out, 1), std::vector<std::string>{"The data files are at v" +
                                                                 std::string(kChainVersions[target]) +
                                                                 " already; nothing to do."})
            << where << "\n" << to.out;
      } else if (target < kLatest) {
        EXPECT_EQ(LastLines(to.out, 6), StoppedAtTarget(kChainVersions[target])) << where << "\n" << to.out;
      } else {
        EXPECT_NE(to.out.find("\nComplete!\n"), std::string::npos) << where << "\n" << to.out;
      }
      EXPECT_NE(work.Exists(std::string("/bbs/") + kJournalName), 0) << where;

      InProcessRun plain = RunQuietly(work);
      EXPECT_EQ(plain.exit_code, 0) << where << "\n" << plain.out;
      EXPECT_EQ(Diff(ref.final_tree, TreeOf(work, "/bbs")), "") << where << ", then a plain run\n" << plain.out;
    }
  }
}

TEST(TargetVersion, IsNamedAsTheToolPrintsIt) {
  struct Case {
    const char* written;
    const char* version;  // nullptr: no version of the chain
  };
  const Case kCases[] = {
      {"1.12 A37", "1.12 A37"}, {"v1.12 A37", "1.12 A37"}, {"1.12A37", "1.12 A37"},
      {"1.12_A37", "1.12 A37"}, {"v1.12_A37", "1.12 A37"}, {"1.12 A3", "1.12 A3"},
      {"1.12A3", "1.12 A3"},    {"1.10A11", "1.10 A11"},   {"v1.12 A39", "1.12 A39"},
      {"1.12 A38", nullptr},    {"1.12 A40", nullptr},     {"1.12-A37", nullptr},
      {"1.12  A37", nullptr},   {"1.12 _A37", nullptr},    {"V1.12 A37", nullptr},
      {"vv1.12 A37", nullptr},  {"1.12 A37 ", nullptr},    {" 1.12 A37", nullptr},
      {"1.12 a37", nullptr},    {"A37", nullptr},          {"1.12", nullptr},
      {"v", nullptr},           {"", nullptr},
  };
  for (const Case& c : kCases) {
    const char* found = ChainVersionNamed(c.written);
    if (c.version == nullptr) {
      EXPECT_EQ(found, nullptr) << "'" << c.written << "'";
    } else {
      EXPECT_STREQ(found, c.version) << "'" << c.written << "'";
    }
  }
}

TEST(TargetVersion, NotOfTheChainIsAUsageErrorBeforeAnythingIsOpened) {
  Installation inst("1.10 A11");
  Tree before = inst.Snapshot();
  TempDir empty;  // no virelo.dat: a run that opened anything would exit 1
  for (const char* bad : {"1.12 A40", "1.12-A37", "A37", "", "V1.12 A37", "1.12 A37 "}) {
    for (const std::string& dir : {inst.root(), empty.path()}) {
      SplitRunResult r = RunSplit(UpgradeBinary(), dir, UpgradeEnv(), {"--to", bad});
      EXPECT_EQ(r.exit_code, 2) << "'" << bad << "'\n" << r.err;
      EXPECT_EQ(r.out, "") << bad;
      std::vector<std::string> err = Lines(r.err);
      ASSERT_EQ(err.size(), 2u) << r.err;
      EXPECT_EQ(err[0], std::string("virelo-upgrade: --to takes a version of the chain (") + kVersionList +
                            "), not '" + bad + "'");
      EXPECT_EQ(err[1].rfind("Usage: virelo-upgrade ", 0), 0u) << err[1];
    }
  }
  // A restore puts back the version its backup was made at.
  SplitRunResult r = inst.UpgradeSplit({"--restore", empty.path(), "--to", "1.12 A37"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Lines(r.err).front(),
            "virelo-upgrade: --to is not for --restore: a restore puts back the version its backup "
            "was made at");
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
  EXPECT_TRUE(Snapshot(empty.path()).empty());
}

TEST(TargetVersion, BehindTheInstallationIsRefusedAndAtItIsNothingToDo) {
  struct Case {
    const char* version;
    const char* to;
    int exit_code;
    const char* line;  // the run's last line
  };
  const Case kCases[] = {
      {"1.12 A39", "1.12 A37", 2,
       "The data files are at v1.12 A39, past v1.12 A37: this tool converts forward only; "
       "\"virelo-upgrade --restore DIR\" puts back what an upgrade with --backup DIR replaced."},
      {"1.12 A19", "v1.10 A11", 2,
       "The data files are at v1.12 A19, past v1.10 A11: this tool converts forward only; "
       "\"virelo-upgrade --restore DIR\" puts back what an upgrade with --backup DIR replaced."},
      {"1.12 A37", "1.12A37", 0, "The data files are at v1.12 A37 already; nothing to do."},
      {"1.12 A39", "1.12 A39", 0, "No actions to take, your data files are up to date"},
  };
  for (const Case& c : kCases) {
    std::string where = std::string(c.version) + " --to " + c.to;
    Installation inst(c.version);
    Tree before = inst.Snapshot();
    RunResult check = inst.Upgrade({"--check", "--to", c.to});
    RunResult run = inst.Upgrade({"--to", c.to});
    EXPECT_EQ(run.exit_code, c.exit_code) << where << "\n" << run.out;
    EXPECT_EQ(LastLines(run.out, 1), std::vector<std::string>{c.line}) << where << "\n" << run.out;
    EXPECT_EQ(check.exit_code, c.exit_code) << where << "\n" << check.out;
    EXPECT_EQ(PreviewedLines(check.out), LinesAfterVersions(run.out)) << where << "\n" << check.out;
    EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where;
  }
}

TEST(TargetVersion, TheCheckPreviewsExactlyThatRun) {
  struct Case {
    const char* version;
    const char* to;
    const char* steps;  // the preview's line of the steps
  };
  const Case kCases[] = {
      {"1.10 A11", "1.12 A19", "Steps that would run: v1.10 A11 -> v1.12 A3 -> v1.12 A19"},
      {"1.12 A3", "1.12_A37", "Steps that would run: v1.12 A3 -> v1.12 A19 -> v1.12 A37"},
      {"1.12 A19", "1.12 A37", "Steps that would run: v1.12 A19 -> v1.12 A37"},
  };
  for (const Case& c : kCases) {
    std::string where = std::string(c.version) + " --to " + c.to;
    Installation inst(c.version);
    Tree before = inst.Snapshot();
    RunResult check = inst.Upgrade({"--check", "--to", c.to});
    EXPECT_EQ(check.exit_code, 0) << where << "\n" << check.out;
    EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where;
    std::vector<std::string> lines = Lines(check.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.steps), lines.end()) << where << "\n" << check.out;
    // The steps past the target are neither planned nor checked.
    EXPECT_EQ(check.out.find("The step to v1.12 A39 reads:"), std::string::npos) << where << "\n" << check.out;
    EXPECT_EQ(PreviewVerdict(check.out), "The upgrade can run.") << where;
    RunResult run = inst.Upgrade({"--to", c.to});
    ASSERT_EQ(run.exit_code, 0) << where << "\n" << run.out;
    EXPECT_EQ(PreviewedLines(check.out), LinesAfterVersions(run.out)) << where << "\n" << check.out;
  }
}

// What the steps past the target would meet does not stop a run that ends before them.
TEST(TargetVersion, ChecksOnlyTheStepsItRuns) {
  Installation inst("1.12 A3");
  // The server step would have to replace a directory.
  std::remove(inst.Data("servers.dat").c_str());
  ASSERT_EQ(::mkdir(inst.Data("servers.dat").c_str(), 0755), 0);
  RunResult refused = inst.Upgrade();
  EXPECT_EQ(refused.exit_code, 2) << refused.out;
  RunResult to = inst.Upgrade({"--to", "1.12 A37"});
  EXPECT_EQ(to.exit_code, 0) << to.out;
  EXPECT_EQ(LastLines(to.out, 6), StoppedAtTarget("1.12 A37")) << to.out;
}

TEST(TargetVersion, TheBackupOfARunThatStopsAtItRestoresTheStart) {
  for (bool go_on : {false, true}) {
    std::string where = go_on ? "then a plain run with the same backup" : "alone";
    Installation inst("1.10 A11");
    Tree before = inst.Snapshot();
    TempDir bk;
    RunResult to = inst.Upgrade({"--to", "1.12 A19", "--backup", bk / "b"});
    ASSERT_EQ(to.exit_code, 0) << to.out;
    if (go_on) {
      RunResult rest = inst.Upgrade({"--backup", bk / "b"});
      ASSERT_EQ(rest.exit_code, 0) << rest.out;
      EXPECT_EQ(rest.out.find("Updating Theme definitions"), std::string::npos) << rest.out;
    }
    RunResult back = inst.Upgrade({"--restore", bk / "b"});
    EXPECT_EQ(back.exit_code, 0) << where << "\n" << back.out;
    EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where << "\n" << back.out;
  }
}

// A run that stops on a failure exits 3 once it committed a step, 2 when it committed
// none (completing an earlier run's step does not count); its preview exits the same.
TEST(ExitCodes, AFailureAfterCommittedStepsIsThreeAndBeforeThemTwo) {
  struct Case {
    const char* path;  // read with EIO
    int exit_code;
  };
  const Case kCases[] = {
      {"msgs/msgbase0.jlr", 2},  // the first step
      {"msgs/msgbase0.scn", 3},  // the third: two committed before it
  };
  ModelEnv base;
  MemInstallation("1.10 A11", &base);
  ASSERT_FALSE(HasFatalFailure());
  for (const Case& c : kCases) {
    for (bool check : {true, false}) {
      ModelEnv work;
      work.CopyFrom(base);
      FaultEnv env(&work);
      std::string path = c.path;
      // The preview reads the disk's files by the paths its overlay resolved.
      env.path_fault = [&](const std::string& op, const std::string& p) {
        return op == "read" && (p == path || p == "/bbs/" + path) ? EIO : 0;
      };
      RunOptions options;
      options.check = check;
      InProcessRun r = RunQuietly(env, options);
      EXPECT_EQ(r.exit_code, c.exit_code) << c.path << (check ? " --check" : "") << "\n" << r.out;
      if (check) {
        EXPECT_EQ(PreviewVerdict(r.out), "The upgrade cannot run: it would stop with exit code " +
                                             std::to_string(c.exit_code) + "; its lines below say why.")
            << r.out;
      }
    }
  }
}

TEST(ExitCodes, CompletingAnEarlierRunsStepIsNoStepOfThisRun) {
  MemReference ref;
  MemInstallation("1.10 A11", &ref.base);
  ASSERT_FALSE(HasFatalFailure());
  ModelEnv work;
  work.CopyFrom(ref.base);
  // The first step's first rename fails: its journal stays for the next run.
  {
    FaultEnv env(&work);
    bool failed = false;
    env.path_fault = [&](const std::string& op, const std::string&) {
      if (op != "rename" || failed || work.Exists(std::string("/bbs/") + kJournalName) != 0) return 0;
      failed = true;
      return EIO;
    };
    InProcessRun r = RunQuietly(env);
    ASSERT_TRUE(failed);
    ASSERT_EQ(r.exit_code, 2) << r.out;
    ASSERT_EQ(work.Exists(std::string("/bbs/") + kJournalName), 0) << r.out;
  }
  // The next run completes that step, then fails its own first step.
  FaultEnv env(&work);
  env.path_fault = [](const std::string& op, const std::string& p) {
    return op == "read" && p == "data/theme.dat" ? EIO : 0;
  };
  InProcessRun r = RunQuietly(env);
  EXPECT_NE(r.out.find("Completed the upgrade step that an earlier run left unfinished."), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("the data files remain at version v1.12 A3."), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_code, 2) << r.out;
}

}  // namespace
}  // namespace virelo::test
