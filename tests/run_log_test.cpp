// The run log, virelo-upgrade.log: the record each kind of run leaves (an upgrade, one
// whose step failed, one a signal stopped, a restore, a sweep of stale files), what the
// backup and the restore do with the log, what stands at its name, and what --check
// tells from it. The kills and power cuts at every call are swept in crash_test and
// fault_test, which check the log against the files after each.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "commit/file_names.h"
#include "driver/run.h"
#include "env/interrupt.h"
#include "tests/fault_env.h"
#include "tests/in_process.h"
#include "tests/model_env.h"
#include "tests/run_log_check.h"
#include "tests/test_util.h"
#include "tools/sample_installation.h"

namespace virelo::test {
namespace {

constexpr const char* kLog = "/bbs/virelo-upgrade.log";
constexpr const char* kBackup = "/kept";

std::string LogOf(ModelEnv& env) {
  std::vector<std::uint8_t> bytes;
  if (env.ReadFile(kLog, &bytes) != 0) return "";
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The lines of the log that say what happened, not when or where: no file lines.
std::vector<std::string> Outline(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(log)) {
    if (line.starts_with("=== ")) out.push_back(line.substr(0, line.find(',')));
    else if (line.starts_with("tool: ") || line.starts_with("user: ") || line.starts_with("root: ") ||
             line.starts_with("  "))
      continue;
    else out.push_back(line);
  }
  return out;
}

RunOptions WithBackup() {
  RunOptions o;
  o.backup_dir = kBackup;
  o.tool_version = "9.9.9";
  o.command_line = {"virelo-upgrade", "--backup", kBackup};
  return o;
}

class RunLog : public ::testing::Test {
 protected:
  void SetUp() override {
    test::MemInstallation("1.12 A19", &base_);
    ASSERT_FALSE(HasFatalFailure());
    work_.ResetTo(base_);
    ASSERT_EQ(work_.MakeDirectory(kBackup, 0755), 0);
  }
  ModelEnv base_;
  ModelEnv work_;
};

TEST_F(RunLog, AnUpgradeRecordsEachStepItsFilesAndItsBackup) {
  FaultEnv env(&work_);
  InProcessRun r = test::RunQuietly(env, WithBackup());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::string log = LogOf(work_);
  EXPECT_EQ(Outline(log), (std::vector<std::string>{
                              "=== upgrade", "command: virelo-upgrade --backup /kept", "before: v1.12 A19",
                              "backup: /kept", "step 1 of 2, v1.12 A19 to v1.12 A37: committed",
                              "step 2 of 2, v1.12 A37 to v1.12 A39: committed", "after: v1.12 A39",
                              "ended: complete (exit code 0)"}))
      << log;
  EXPECT_TRUE(Contains(log, "tool: virelo-upgrade 9.9.9 (data files up to v1.12 A39)\n")) << log;
  EXPECT_TRUE(Contains(log, "\n  replaced data/users.dat: ")) << log;
  EXPECT_TRUE(Contains(log, "\n  replaced virelo.dat: 5,282 bytes, CRC-64 ")) << log;
  EXPECT_TRUE(Contains(log, "\n  kept in /kept: ")) << log;
  EXPECT_FALSE(Contains(log, "virelo-upgrade.log:")) << "the log lists itself\n" << log;
  EXPECT_EQ(test::RunLogDisagreementOf(work_, "/bbs"), "") << log;
  // The backup never keeps the log, nor does its record name it.
  for (const auto& [name, entry] : test::TreeOf(work_, kBackup))
    EXPECT_FALSE(Contains(name, "virelo-upgrade.log")) << name;
  // The output is the run's as it was before the log.
  EXPECT_FALSE(Contains(r.out, "virelo-upgrade.log")) << r.out;

  // A second run has nothing to do and adds nothing; the log as it was is kept.
  InProcessRun again = test::RunQuietly(env);
  ASSERT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(LogOf(work_), log);
}

TEST_F(RunLog, AFailedStepIsRecordedWithItsLineAfterTheStepsThatCommitted) {
  FaultEnv env(&work_);
  env.path_fault = [](const std::string& op, const std::string& path) {
    return op == "read" && path == "data/event.dat" ? EIO : 0;
  };
  InProcessRun r = test::RunQuietly(env);
  ASSERT_EQ(r.exit_code, kExitStoppedPartway) << r.out;
  std::string log = LogOf(work_);
  std::vector<std::string> outline = Outline(log);
  ASSERT_GE(outline.size(), 5u) << log;
  EXPECT_EQ(outline[3], "step 1 of 2, v1.12 A19 to v1.12 A37: committed") << log;
  EXPECT_EQ(outline[4], "step 2 of 2, v1.12 A37 to v1.12 A39: failed: Updating Event records to 1.12 : "
                        "UNABLE TO READ EVENT.DAT: Input/output error")
      << log;
  EXPECT_EQ(outline.back(), "ended: stopped after a failure (exit code 3)") << log;
  EXPECT_TRUE(Contains(log, "\nafter: v1.12 A37\n")) << log;
  EXPECT_EQ(test::RunLogDisagreementOf(work_, "/bbs"), "") << log;

  // A run that fails before it commits anything changed nothing, and leaves no record.
  ModelEnv fresh;
  fresh.ResetTo(base_);
  FaultEnv failing(&fresh);
  failing.path_fault = [](const std::string& op, const std::string& path) {
    return op == "read" && path == "data/mbases.dat" ? EIO : 0;
  };
  ASSERT_EQ(test::RunQuietly(failing).exit_code, kExitNotUpgraded);
  EXPECT_EQ(LogOf(fresh), "");
}

TEST_F(RunLog, ARunASignalStopsRecordsTheSignal) {
  FaultEnv env(&work_);
  env.path_fault = [](const std::string& op, const std::string& path) {
    if (op == "write" && path == "data/users.new") RequestInterrupt(SIGINT);
    return 0;
  };
  InProcessRun r = test::RunQuietly(env);
  ClearInterrupt();
  ASSERT_EQ(r.exit_code, kExitSignalBase + SIGINT) << r.out;
  std::string log = LogOf(work_);
  std::vector<std::string> outline = Outline(log);
  ASSERT_GE(outline.size(), 5u) << log;
  EXPECT_EQ(outline[3], "step 1 of 2, v1.12 A19 to v1.12 A37: committed") << log;
  EXPECT_EQ(outline[4], "step 2 of 2, v1.12 A37 to v1.12 A39: interrupted") << log;
  EXPECT_EQ(outline.back(), "ended: interrupted by signal 2 (exit code 130)") << log;
  EXPECT_EQ(test::RunLogDisagreementOf(work_, "/bbs"), "") << log;

  // The next run adds its own record, which begins where this one ended.
  FaultEnv clean(&work_);
  ASSERT_EQ(test::RunQuietly(clean).exit_code, 0);
  std::string both = LogOf(work_);
  EXPECT_TRUE(both.starts_with(log)) << both;
  EXPECT_TRUE(Contains(both.substr(log.size()), "\nbefore: v1.12 A37\n")) << both;
  EXPECT_EQ(test::RunLogDisagreementOf(work_, "/bbs"), "") << both;
}

TEST_F(RunLog, ARestoreLeavesTheLogAndAppendsItsRecord) {
  FaultEnv env(&work_);
  ASSERT_EQ(test::RunQuietly(env, WithBackup()).exit_code, 0);
  std::string upgraded = LogOf(work_);
  RunOptions restore;
  restore.restore_dir = kBackup;
  std::FILE* err = std::tmpfile();
  restore.err = err;
  InProcessRun r = test::RunOver(env, restore);
  std::fclose(err);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::string log = LogOf(work_);
  ASSERT_TRUE(log.starts_with(upgraded)) << log;
  std::vector<std::string> outline = Outline(log.substr(upgraded.size()));
  EXPECT_EQ(outline, (std::vector<std::string>{"=== restore", "command: virelo-upgrade", "before: v1.12 A39",
                                               "backup: /kept",
                                               "restore from /kept, v1.12 A39 to v1.12 A19: committed",
                                               "after: v1.12 A19", "ended: restored (exit code 0)"}))
      << log;
  EXPECT_TRUE(Contains(log, "\n  put back data/users.dat: ")) << log;
  EXPECT_TRUE(Contains(log, "\n  removed data/virelo-upgrade.stamp\n")) << log;
  EXPECT_EQ(test::RunLogDisagreementOf(work_, "/bbs"), "") << log;
  // But for the log, the tree is the one the backup was made of.
  EXPECT_EQ(test::Diff(test::TreeOf(base_, "/bbs"), test::TreeOf(work_, "/bbs")), "");
}

TEST_F(RunLog, ASweepOfStaleFilesIsARunThatChangesSomething) {
  FaultEnv env(&work_);
  ASSERT_EQ(test::RunQuietly(env).exit_code, 0);
  std::string log = LogOf(work_);
  ASSERT_EQ(work_.WriteFile("/bbs/data/users.new", std::string("left")), 0);
  ASSERT_EQ(work_.WriteFile(std::string("/bbs/") + kRunLogStagingName, std::string("half a log")), 0);
  InProcessRun r = test::RunQuietly(env);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::string now = LogOf(work_);
  ASSERT_TRUE(now.starts_with(log)) << now;
  std::string record = now.substr(log.size());
  EXPECT_TRUE(Contains(record, "\nremoved: data/users.new (4 bytes), left at a staging name by an earlier run\n")) << record;
  EXPECT_TRUE(Contains(record, std::string("\nremoved: ") + kRunLogStagingName + " (10 bytes)")) << record;
  EXPECT_TRUE(Contains(record, "\nended: removed the files left at staging names; nothing else to do (exit code 0)\n"))
      << record;
  EXPECT_EQ(test::RunLogDisagreementOf(work_, "/bbs"), "") << now;
}

TEST_F(RunLog, ARegularFileIsNeverInTheWayAndAnythingElseIsRefused) {
  // Text of the sysop's own before the first record stays in front of it.
  ASSERT_EQ(work_.WriteFile(kLog, std::string("kept by hand\nno end")), 0);
  {
    ModelEnv run;
    run.ResetTo(work_);
    FaultEnv env(&run);
    ASSERT_EQ(test::RunQuietly(env).exit_code, 0);
    EXPECT_TRUE(LogOf(run).starts_with("kept by hand\nno end\n=== upgrade, ")) << LogOf(run);
  }
  struct Case {
    const char* name;
    std::function<int(ModelEnv&)> make;
  };
  const Case kCases[] = {
      {"a directory", [](ModelEnv& m) { return m.MakeDirectory(kLog, 0755); }},
      {"a link", [](ModelEnv& m) { return m.MakeSymlink("virelo.dat", kLog); }},
      {"a FIFO", [](ModelEnv& m) { return m.MakeSpecial(kLog, FileKind::kFifo); }},
  };
  for (const Case& c : kCases) {
    ModelEnv run;
    run.ResetTo(base_);
    ASSERT_EQ(c.make(run), 0) << c.name;
    test::Tree before = test::TreeOf(run, "/bbs");
    FaultEnv env(&run);
    InProcessRun r = test::RunQuietly(env);
    EXPECT_EQ(r.exit_code, kExitNotUpgraded) << c.name << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, "virelo-upgrade.log")) << c.name << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, "The upgrade was not started; nothing was changed.")) << c.name << "\n" << r.out;
    EXPECT_EQ(test::Diff(before, test::TreeOf(run, "/bbs")), "") << c.name;
  }
}

// A log that cannot be read refuses the run before it reserves its room, whether the
// checks find it so or the run's own read of it once they passed (a disk that failed
// meanwhile): the run made no reserve file, and changed nothing.
TEST_F(RunLog, ALogThatCannotBeReadRefusesBeforeTheRoomIsReserved) {
  ASSERT_EQ(work_.WriteFile(kLog, std::string("kept by hand\n")), 0);
  for (int good_reads : {0, 1}) {
    ModelEnv run;
    run.ResetTo(work_);
    test::Tree before = test::TreeOf(run, "/bbs");
    FaultEnv env(&run);
    int reads = 0;
    env.path_fault = [&](const std::string& op, const std::string& path) {
      return op == "read" && path.ends_with(kRunLogName) && reads++ >= good_reads ? EIO : 0;
    };
    InProcessRun r = test::RunQuietly(env);
    EXPECT_EQ(r.exit_code, kExitNotUpgraded) << good_reads << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, "UNABLE TO READ virelo-upgrade.log")) << good_reads << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, "The upgrade was not started; nothing was changed.")) << r.out;
    for (const std::string& call : env.log()) EXPECT_FALSE(Contains(call, kReserveName)) << good_reads << ": " << call;
    EXPECT_EQ(test::Diff(before, test::TreeOf(run, "/bbs")), "") << good_reads;
  }
}

TEST_F(RunLog, CheckTellsTheLastRunsAndHowTheTreeReachedItsVersion) {
  // Seven records of runs that stopped at once: the preview names the last five.
  std::string log;
  for (int i = 1; i <= 7; ++i)
    log += "=== upgrade, 2026-0" + std::to_string(i) + "-01 10:00:00 +0000\ntool: virelo-upgrade 1.0." +
           std::to_string(i) + " (data files up to v1.12 A39)\nbefore: v1.12 A19\nafter: v1.12 A19\nended: "
           "stopped after a failure (exit code 2)\n";
  ASSERT_EQ(work_.WriteFile(kLog, log), 0);
  FaultEnv env(&work_);
  RunOptions check;
  check.check = true;
  InProcessRun preview = test::RunQuietly(env, check);
  std::vector<std::string> lines = Lines(preview.out);
  auto heading = std::find(lines.begin(), lines.end(), "Earlier runs (virelo-upgrade.log, the last 5):");
  ASSERT_NE(heading, lines.end()) << preview.out;
  ASSERT_GE(lines.end() - heading, 7);
  EXPECT_EQ(heading[1], "  2026-03-01 10:00:00 +0000  upgrade v1.12 A19 -> v1.12 A19: stopped after a failure (exit code 2)");
  EXPECT_EQ(heading[5], "  2026-07-01 10:00:00 +0000  upgrade v1.12 A19 -> v1.12 A19: stopped after a failure (exit code 2)");
  EXPECT_EQ(heading[6], "");

  // Upgraded with a backup, then at the latest version: when, by which tool, which backup.
  ASSERT_EQ(test::RunQuietly(env, WithBackup()).exit_code, 0);
  preview = test::RunQuietly(env, check);
  EXPECT_TRUE(Contains(preview.out, "\nUpgraded to v1.12 A39 on ")) << preview.out;
  EXPECT_TRUE(Contains(preview.out, " by virelo-upgrade 9.9.9, with the backup in /kept (virelo-upgrade.log).\n"))
      << preview.out;
  EXPECT_FALSE(Contains(preview.out, "Earlier runs")) << preview.out;

  // --to names the version the tree is at: the same line for it.
  ModelEnv partway;
  partway.ResetTo(base_);
  FaultEnv to_env(&partway);
  RunOptions to;
  to.to = "1.12 A37";
  ASSERT_EQ(test::RunQuietly(to_env, to).exit_code, 0);
  to.check = true;
  preview = test::RunQuietly(to_env, to);
  EXPECT_TRUE(Contains(preview.out, "\nUpgraded to v1.12 A37 on ")) << preview.out;
  EXPECT_TRUE(Contains(preview.out, ", without a backup (virelo-upgrade.log).\n")) << preview.out;
  // Without --to, the same tree is before a run: its runs are named.
  preview = test::RunQuietly(to_env, check);
  EXPECT_TRUE(Contains(preview.out, "\nEarlier runs (virelo-upgrade.log, the last 1):\n")) << preview.out;
}

// The real binary names itself, its version and its command line as given.
TEST(RunLogOnDisk, TheRecordNamesTheToolTheUserAndTheCommandLine) {
  test::TempDir dir;
  sample::Options o;
  o.version = "1.12 A37";
  o.users = 3;
  ASSERT_FALSE(sample::WriteInstallation(dir.path(), o));
  test::RunResult r = test::Run(test::UpgradeBinary(), dir.path(), {}, {"--to", "1.12 A39"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  test::Bytes bytes = test::ReadFile(dir.path() + "/virelo-upgrade.log");
  std::string log(bytes.begin(), bytes.end());
  test::RunResult version = test::Run(test::UpgradeBinary(), dir.path(), {}, {"--version"});
  std::string tool = version.out.substr(0, version.out.find(" (writes"));
  EXPECT_TRUE(Contains(log, "\ncommand: virelo-upgrade --to '1.12 A39'\n")) << log;
  EXPECT_TRUE(Contains(log, "\ntool: " + tool + " (data files up to v1.12 A39)\n")) << tool << "\n" << log;
  EXPECT_TRUE(Contains(log, "\nuser: ")) << log;
  EXPECT_TRUE(Contains(log, "\nroot: " + test::ResolvedRoot(dir.path()) + "\n")) << log;
  EXPECT_EQ(test::RunLogDisagreementIn(dir.path()), "") << log;
}

}  // namespace
}  // namespace virelo::test
