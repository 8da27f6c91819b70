// The real binary beside other processes, as root and as the BBS's own user: a holder
// that opens a data file or only maps it is refused before step 1 with no search of every
// process, a run with no holder says nothing of the processes it cannot see, another
// user's files fall back to the search and its one warning, and a process that opens an
// input while a step runs (started by the crash shim at a call of the step) fails the
// step before its renames, or, once the journal is durable, is named after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "driver/run.h"
#include "tests/e2e_util.h"
#include "tests/holding_process.h"
#include "tests/test_util.h"

namespace virelo::test {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr unsigned kBbsUser = 65534;

// Who runs the tool: root, the BBS's own user (the owner of the installation), or root
// without CAP_LEASE, as in a container's default set.
enum class As { kRoot, kOwner, kRootWithoutLease };

const char* Name(As as) {
  switch (as) {
    case As::kRoot: return "root";
    case As::kOwner: return "owner";
    case As::kRootWithoutLease: return "root without CAP_LEASE";
  }
  return "";
}

bool CanRunAsOthers() { return ::geteuid() == 0 && ::access(kSetpriv, X_OK) == 0; }

// Gives the installation to the BBS's user, when it is the one who runs the tool or
// when root runs it on files that are not its own.
void GiveAway(const std::string& root) {
  ASSERT_EQ(::lchown(root.c_str(), kBbsUser, kBbsUser), 0);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(e.path().c_str(), kBbsUser, kBbsUser), 0) << e.path();
}

RunResult UpgradeAs(As as, const std::string& root, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = UpgradeEnv(extra);
  switch (as) {
    case As::kRoot: return test::Run(UpgradeBinary(), root, env);
    case As::kOwner:
      return test::Run(kSetpriv, root, env,
                       {"--reuid=65534", "--regid=65534", "--clear-groups", UpgradeBinary()});
    case As::kRootWithoutLease:
      return test::Run(kSetpriv, root, env, {"--bounding-set=-lease", UpgradeBinary()});
  }
  return {};
}

// An installation at 1.10 A11 that `as` may upgrade: the BBS user's, unless root runs it.
struct OwnedInstallation {
  explicit OwnedInstallation(As as) {
    if (as != As::kRoot) GiveAway(inst.root());
    // The tree above the installation must let that user in.
    fs::permissions(fs::path(inst.root()).parent_path(), fs::perms(0755));
  }
  Installation inst{"1.10 A11"};
};

std::string HeldLine(const std::string& path, int pid) {
  return path + " is open in process " + std::to_string(pid) + " (bbs); stop the BBS before the upgrade.";
}

// A small file's text.
std::string TextOf(const std::string& path) {
  Bytes bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> Last(const std::string& out, std::size_t n) {
  std::vector<std::string> lines = Lines(out);
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
  return lines;
}

class Leases : public ::testing::TestWithParam<As> {
 protected:
  void SetUp() override {
    if (GetParam() != As::kRoot && !CanRunAsOthers())
      GTEST_SKIP() << "needs root and " << kSetpriv << " to run the tool as another user";
    if (GetParam() == As::kRoot && ::geteuid() != 0)
      GTEST_SKIP() << "runs the tool as root";
  }
};

// No holder: nothing but the run's own lines, though the machine runs processes of
// other users that the BBS's user cannot see into.
TEST_P(Leases, ARunWithNoHolderSaysNothingOfOtherProcesses) {
  OwnedInstallation s(GetParam());
  RunResult r = UpgradeAs(GetParam(), s.inst.root());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Lines(r.out), CompletedRun("1.10 A11", WholeChainProgress())) << r.out;
}

// A holder that opens the users or only maps them is refused before step 1. Its process
// is named where the run can see it: its own user's, or any as root; root's process is
// one the BBS's user cannot see.
TEST_P(Leases, AHolderThatOpensOrMapsADataFileIsRefusedBeforeStepOne) {
  for (HoldingProcess::Hold hold : {HoldingProcess::Hold::kOpen, HoldingProcess::Hold::kMap})
    for (bool holder_is_root : {false, true}) {
      if (GetParam() != As::kOwner && !holder_is_root) continue;
      std::string where = std::string(hold == HoldingProcess::Hold::kMap ? "maps" : "opens") +
                          (holder_is_root ? ", root's process" : ", the owner's process");
      OwnedInstallation s(GetParam());
      Tree before = s.inst.Snapshot();
      HoldingProcess bbs(s.inst.Data("users.dat"), hold, holder_is_root ? 0 : kBbsUser);
      ASSERT_TRUE(bbs.holding()) << where;
      RunResult r = UpgradeAs(GetParam(), s.inst.root());
      EXPECT_EQ(r.exit_code, kExitNotUpgraded) << where;
      std::string line = GetParam() == As::kOwner && holder_is_root
                             ? "data/users.dat is held open by a process this run cannot see; stop the "
                               "BBS before the upgrade."
                             : HeldLine("data/users.dat", bbs.pid());
      EXPECT_EQ(Last(r.out, 3), Refusal({line})) << where << "\n" << r.out;
      EXPECT_EQ(Diff(before, s.inst.Snapshot()), "") << where;
    }
}

// Another process opens msgs/msgbase0.jlr, which the first step reads and replaces,
// and appends to it: at the step's first write, before its journal, the step fails with
// nothing renamed, and a rerun (the process gone) converts the file with what it wrote;
// at the commit's first rename, after its journal, the step completes and the run names
// the process and stops: what it wrote went into the replaced file.
// Root without CAP_LEASE holds no lease on the BBS user's files: the step watches them by
// name only, which sees the change before the journal and nothing after it.
TEST_P(Leases, AProcessThatOpensAnInputDuringItsStep) {
  const bool leased = GetParam() != As::kRootWithoutLease;
  TempDir notes;  // for the shim's files, which the tool's user writes
  fs::permissions(notes.path(), fs::perms(0777));
  OwnedInstallation probe(GetParam());
  std::string count_file = notes / "calls";
  ASSERT_EQ(UpgradeAs(GetParam(), probe.inst.root(), {"VIRELO_CRASH_COUNT_FILE=" + count_file}).exit_code, 0);
  std::string counted = TextOf(count_file);
  std::string kinds = counted.substr(counted.find('\n') + 1);
  const std::string jlr = "msgs/msgbase0.jlr";

  for (bool after_journal : {false, true}) {
    const char* where = after_journal ? "after the journal" : "before the journal";
    OwnedInstallation s(GetParam());
    Tree before = s.inst.Snapshot();
    // What the run makes of the installation with the process's bytes in the file.
    Installation appended("1.10 A11");
    Bytes grown = appended.Read(jlr);
    grown.insert(grown.end(), 3, 'B');
    appended.Write(jlr, grown);
    ASSERT_EQ(appended.Upgrade().exit_code, 0);
    Installation untouched("1.10 A11");
    ASSERT_EQ(untouched.Upgrade().exit_code, 0);

    std::size_t at = kinds.find(after_journal ? 'r' : 'w');
    ASSERT_NE(at, std::string::npos);
    std::string pid_file = notes / (std::string("opener-") + (after_journal ? "late" : "early"));
    RunResult r = UpgradeAs(GetParam(), s.inst.root(),
                            {"VIRELO_OPEN_AT=" + std::to_string(at + 1), "VIRELO_OPEN_PATH=" + jlr,
                             "VIRELO_OPEN_APPEND=3", "VIRELO_OPEN_PID_FILE=" + pid_file});
    std::string pid = TextOf(pid_file);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    ASSERT_FALSE(pid.empty()) << where;
    const std::string opened =
        ": it was opened by another process while it was converted (is the BBS still running?)";
    const std::string kDiscarded =
        "The step to v1.12 A3 was not committed: its lines above describe work that was discarded, and its "
        "files are as they were.";
    const std::string stopped_at = std::string("The upgrade stopped; the data files remain at version v") +
                                   (after_journal ? "1.12 A3." : "1.10 A11.");
    if (!after_journal) {
      EXPECT_EQ(r.exit_code, kExitNotUpgraded) << where;
      std::vector<std::string> expected =
          leased ? std::vector<std::string>{"UNABLE TO CONVERT " + jlr + opened, HeldLine(jlr, std::stoi(pid)),
                                            "", kDiscarded, "This run committed no step.", stopped_at}
                 : std::vector<std::string>{"UNABLE TO CONVERT " + jlr +
                                                ": it changed while it was converted (is the BBS still running?)",
                                            "", kDiscarded, "This run committed no step.", stopped_at};
      EXPECT_EQ(Last(r.out, expected.size()), expected) << where << "\n" << r.out;
      before[jlr].bytes = grown;
      EXPECT_EQ(Diff(before, s.inst.Snapshot()), "") << where;
    } else if (leased) {
      EXPECT_EQ(r.exit_code, kExitStoppedPartway) << where;
      EXPECT_EQ(Last(r.out, 4),
                (std::vector<std::string>{
                    jlr + " was opened by process " + pid +
                        " (bbs) while its step replaced it; stop the BBS now: what it writes to the "
                        "replaced file is lost.",
                    "", "This run committed the step to v1.12 A3.", stopped_at}))
          << where << "\n" << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 0) << where << "\n" << r.out;
    }
    // The process ends with the run; the rerun comes after it.
    for (int i = 0; i < 400 && ::kill(std::stoi(pid), 0) == 0; ++i) {
      if (TextOf("/proc/" + pid + "/stat").find(") Z ") != std::string::npos) break;  // gone but for its exit status
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    RunResult rerun = UpgradeAs(GetParam(), s.inst.root());
    EXPECT_EQ(rerun.exit_code, 0) << where << "\n" << rerun.out;
    Tree expected = after_journal ? untouched.Snapshot() : appended.Snapshot();
    Tree got = s.inst.Snapshot();
    EXPECT_EQ(Diff(expected, got), "") << where;
  }
}

INSTANTIATE_TEST_SUITE_P(As, Leases,
                         ::testing::Values(As::kRoot, As::kOwner, As::kRootWithoutLease),
                         [](const ::testing::TestParamInfo<As>& info) {
                           std::string name = Name(info.param);
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// The BBS's user on files of another user that it may write beside but not lease: they
// are looked for among the processes, which it cannot all see, and one warning counts
// them; the run goes on.
TEST(Leases, AnotherUsersFilesFallBackToTheSearchWithOneWarning) {
  if (!CanRunAsOthers()) GTEST_SKIP() << "needs root and " << kSetpriv << " to run the tool as another user";
  Installation inst("1.12 A37");
  fs::permissions(fs::path(inst.root()).parent_path(), fs::perms(0755));
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(inst.root()))
    fs::permissions(e.path(), e.is_directory() ? fs::perms(0777) : fs::perms(0666));
  fs::permissions(inst.root(), fs::perms(0777));
  RunResult r = UpgradeAs(As::kOwner, inst.root());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> lines = Lines(r.out);
  auto warning = [](const std::string& l) {
    return l.rfind("Unable to tell whether another program holds ", 0) == 0 &&
           l.find(" files open (virelo.dat, ") != std::string::npos &&
           l.ends_with("; stop the BBS before the upgrade.");
  };
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), warning), 1) << r.out;
  EXPECT_EQ(r.out.find("processes"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace virelo::test
