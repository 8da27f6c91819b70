// What a stopped run tells the sysop to do, and that doing it is safe: a failed scan
// settings step says that no scan file was changed (and none was); a run with
// --backup DIR that failed, stopped in its commit or was interrupted asks for the same
// DIR on the next run, which then completes the upgrade and the backup.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "tests/e2e_util.h"
#include "tests/in_process.h"

namespace virelo::test {
namespace {

std::string Advice(const std::string& dir) {
  return "Run the upgrade again with --backup " + dir + " (the same directory) to keep the backup complete.";
}

bool HasSuffix(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every scan file as it was before the run: a failure at each place the scan step can
// meet one (the first scan file's creation, a write into a later one).
TEST(ScanStepFailure, SaysNoScanFileWasChangedAndNoneWas) {
  struct Case {
    const char* op;
    const char* path;  // the call that fails; "" for any path
    const char* progress;  // the step's progress line
  };
  const char* kLabel = "Updating Msg/File scan settings to 1.12 : ";
  const Case kCases[] = {
      {"open", "msgs/msgbase0.newscn", "CANNOT CREATE NEW SCAN FILE msgs/msgbase0.newscn: Input/output error"},
      {"write", "data/filebase2.newscn", "UNABLE TO WRITE data/filebase2.newscn: Input/output error"},
  };
  for (const Case& c : kCases) {
    std::string where = std::string(c.op) + " " + c.path;
    Installation inst("1.12 A19");
    Tree before = inst.Snapshot();
    FaultEnv env;
    env.path_fault = [&](const std::string& op, const std::string& path) {
      return op == c.op && path == c.path ? EIO : 0;
    };
    InProcessRun r = RunIn(inst.root(), env);
    EXPECT_EQ(r.exit_code, 2) << where << "\n" << r.out;
    std::vector<std::string> lines = Lines(r.out);
    const std::vector<std::string> kEnd = {
        std::string(kLabel) + c.progress,
        "An error occured during conversion.",
        "No scan file was changed; mend the cause above and run the upgrade again.",
        "",
        "The step to v1.12 A37 was not committed: its lines above describe work that was "
        "discarded, and its files are as they were.",
        "This run committed no step.",
        "The upgrade stopped; the data files remain at version v1.12 A19.",
    };
    ASSERT_GE(lines.size(), kEnd.size()) << where << "\n" << r.out;
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(kEnd.size()), lines.end()), kEnd)
        << where << "\n" << r.out;
    EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where;
    // Doing as told completes the upgrade.
    RunResult again = inst.Upgrade();
    EXPECT_EQ(again.exit_code, 0) << where << "\n" << again.out;
  }
}

// A failure line that names a file only by its name in capitals is followed by the
// file's path; one that names the path already is not. Each file fails at its step's own
// open, after the run opened it before its first step.
TEST(FailureLines, ANameInCapitalsIsFollowedByThePath) {
  struct Case {
    const char* version;
    const char* path;     // the file whose open fails after `opens`
    int opens;            // the header's read and the checks' open of it
    const char* failure;  // the end of the progress line
    const char* next;     // the line after it
  };
  const Case kCases[] = {
      {"1.12 A37", "data/users.dat", 1, "UNABLE TO OPEN USERS.DAT: Input/output error", "That file is data/users.dat."},
      {"1.12 A37", "data/fbases.dat", 1, "UNABLE TO OPEN FBASES.DAT: Input/output error",
       "That file is data/fbases.dat."},
      {"1.12 A37", "data/servers.dat", 1, "UNABLE TO OPEN DATA FILE: Input/output error",
       "That file is data/servers.dat."},
      {"1.12 A37", "data/event.dat", 1, "UNABLE TO OPEN DATA FILE: Input/output error", "That file is data/event.dat."},
      {"1.12 A37", "virelo.dat", 2, "CANNOT OPEN VIRELO.DAT: Input/output error", "That file is virelo.dat."},
      {"1.12 A19", "data/users.dat", 1, "UNABLE TO OPEN USERS.DAT: Input/output error", "That file is data/users.dat."},
      {"1.12 A19", "msgs/msgbase0.scn", 1, "UNABLE TO OPEN msgs/msgbase0.scn: Input/output error",
       "An error occured during conversion."},
  };
  for (const Case& c : kCases) {
    std::string where = std::string(c.version) + " " + c.path;
    Installation inst(c.version);
    FaultEnv env;
    int opens = 0;
    env.path_fault = [&](const std::string& op, const std::string& path) {
      return op == "open" && path == c.path && ++opens > c.opens ? EIO : 0;
    };
    InProcessRun r = RunIn(inst.root(), env);
    std::vector<std::string> lines = Lines(r.out);
    auto at = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return HasSuffix(l, std::string(": ") + c.failure); });
    ASSERT_NE(at, lines.end()) << where << "\n" << r.out;
    ASSERT_NE(std::next(at), lines.end()) << where;
    EXPECT_EQ(*std::next(at), c.next) << where << "\n" << r.out;
  }
}

// In process: each ending of a run that stopped in a step, with and without --backup.
TEST(BackupAdvice, AFailedOrPendingStepAsksForTheSameDirectory) {
  struct Case {
    const char* name;
    const char* op;
    const char* path;
    const char* last;  // the run's last line
  };
  const Case kCases[] = {
      {"a failed step", "write", "data/users.new",
       "The upgrade stopped; the data files remain at version v1.12 A37."},
      {"a commit stopped after its journal", "rename", "data/users.new",
       "The upgrade stopped while it replaced the files of the step to v1.12 A39; run it again to "
       "complete that step."},
  };
  for (const Case& c : kCases) {
    for (bool with_backup : {true, false}) {
      std::string where = std::string(c.name) + (with_backup ? ", with --backup" : ", without");
      Installation inst("1.12 A37");
      TempDir outside;
      const std::string backup = outside / "kept";
      FaultEnv env;
      env.path_fault = [&](const std::string& op, const std::string& path) {
        return op == c.op && path == c.path ? EIO : 0;
      };
      RunOptions options;
      if (with_backup) options.backup_dir = backup;
      InProcessRun r = RunIn(inst.root(), env, options);
      EXPECT_EQ(r.exit_code, 2) << where << "\n" << r.out;
      std::vector<std::string> lines = Lines(r.out);
      ASSERT_GE(lines.size(), 4u) << where;
      EXPECT_EQ(lines.back(), c.last) << where << "\n" << r.out;
      // The advice comes after the steps this run committed (none), before the last line.
      std::size_t committed = lines.size() - (with_backup ? 3 : 2);
      EXPECT_EQ(lines[committed], "This run committed no step.") << where << "\n" << r.out;
      if (with_backup)
        EXPECT_EQ(lines[lines.size() - 2], Advice(backup)) << where << "\n" << r.out;
      else
        EXPECT_EQ(r.out.find("--backup"), std::string::npos) << where << "\n" << r.out;
      if (!with_backup) continue;
      // The advice holds: the same directory is taken, and the run completes.
      RunResult again = inst.Upgrade({"--backup", backup});
      EXPECT_EQ(again.exit_code, 0) << where << "\n" << again.out;
      EXPECT_EQ(ReadFile(backup + "/data/users.dat"),
                ReadFile(Installation("1.12 A37").Data("users.dat")))
          << where;
    }
  }
}

// The real binary, sent SIGINT at each of its first file-changing calls: every stop in
// the chain asks for the same directory just before its last line.
TEST(BackupAdvice, AnInterruptedRunAsksForTheSameDirectory) {
  int interrupted = 0;
  for (int n = 1; n <= 12; ++n) {
    std::string where = "SIGINT at call " + std::to_string(n);
    Installation inst("1.12 A37");
    TempDir outside;
    const std::string backup = outside / "kept";
    RunResult r = test::Run(UpgradeBinary(), inst.root(),
                            ShimEnv({"VIRELO_CRASH_AT=" + std::to_string(n),
                                     "VIRELO_SIGNAL=" + std::to_string(SIGINT)}),
                            {"--backup", backup});
    if (r.exit_code != 130) continue;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 2u) << where;
    if (!HasSuffix(lines.back(), "the data files remain at version v1.12 A37.")) continue;
    ++interrupted;
    EXPECT_EQ(lines.back(), "The upgrade was interrupted; the data files remain at version v1.12 A37.")
        << where << "\n" << r.out;
    EXPECT_EQ(lines[lines.size() - 2], Advice(backup)) << where << "\n" << r.out;
    RunResult again = inst.Upgrade({"--backup", backup});
    EXPECT_EQ(again.exit_code, 0) << where << "\n" << again.out;
  }
  EXPECT_GT(interrupted, 0);
}

}  // namespace
}  // namespace virelo::test
