// The driver end to end: banner and version lines, the chain in one run, exit codes, the
// unknown version, the configuration file's problems, the run lock, and the options.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <unistd.h>

#include "tests/e2e_util.h"
#include "tests/in_process.h"

namespace virelo::test {
namespace {

// Each test builds a sample installation in a temporary directory, runs the upgrader there and
// judges it by exit code, output or files. The real binary does the run, except where a fault is
// needed in mid-chain: that one goes in process over a FaultEnv. Where nothing may change, a
// snapshot taken after the test's own edits is compared with one taken after the run, so the order
// of those steps matters. Exit code 1 stands for a configuration file that is missing or shorter
// than its header, 2 for a run refused or stopped, 0 for the rest.
const std::vector<std::string> kBanner = {"", "Virelo BBS Data File Updater v1.12 A39",
                                          "Back up your installation before you upgrade it.", ""};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Driver, WholeChainInOneRun) {
  Installation inst("1.10 A11");
  Tree before = inst.Snapshot();
  RunResult r = inst.Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Lines(r.out), CompletedRun("1.10 A11", WholeChainProgress()));
  EXPECT_EQ(GetString(inst.Read("virelo.dat"), 0), "1.12 A39");

  // The tree holds the files it held, the new indexes, the scan files of bases that
  // had none and a stamp in each directory the run converted files in; nothing else of
  // the run remains.
  Tree after = inst.Snapshot();
  const std::set<std::string> stamps = {"data/virelo-upgrade.stamp", "msgs/virelo-upgrade.stamp"};
  for (const auto& [name, entry] : after) {
    // The last four characters, as ".dfx" of "data/filebase0.dfx"; a name of four or fewer stays
    // whole, since size() - 4 would wrap below zero for a shorter one.
    std::string ext = name.size() > 4 ? name.substr(name.size() - 4) : name;
    EXPECT_TRUE(before.count(name) == 1 || ext == ".dfx" || ext == ".scn" || stamps.count(name) == 1)
        << name;
  }
  for (const std::string& stamp : stamps) EXPECT_EQ(after.count(stamp), 1u) << stamp;
  RunResult again = inst.Upgrade();
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(Lines(again.out),
            With(kBanner, {"Current data file version.....: v1.12 A39",
                           "Latest data file revision is..: v1.12 A39", "",
                           "No actions to take, your data files are up to date"}));
  EXPECT_EQ(Diff(after, inst.Snapshot()), "");
}

TEST(Driver, AnEmptyDataPathMeansTheRootDirectory) {
  sample::Options o;
  o.data_path = "";
  Installation inst("1.10 A11", o);
  // Shows that the fixture itself lies in the root, without which the checks below would prove
  // little.
  ASSERT_TRUE(Exists(inst.Path("users.dat")));
  RunResult r = inst.Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(inst.Read("users.dat").size() % 1536, 0u);
  EXPECT_EQ(inst.Read("mbases.dat").size() % 768, 0u);
  EXPECT_TRUE(Exists(inst.Path("filebase0.dfx")));
  EXPECT_FALSE(Exists(inst.Path("data")));
}

TEST(Driver, AShorterVersionLeavesTheOldCharacterBehind) {
  // The chain stops after its first step when "theme.dat" cannot be read once the run
  // has begun.
  Installation inst("1.10 A11");
  FaultEnv env;
  bool step2 = false;
  env.path_fault = [&](const std::string& op, const std::string& path) {
    if (op == "open" && path == "data/theme.dat") {
      if (step2) return EIO;
      step2 = true;  // the first open is the check before the first step
    }
    return 0;
  };
  InProcessRun r = RunIn(inst.root(), env);
  EXPECT_EQ(r.exit_code, 3) << r.out;  // the first step was committed
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 6u);
  // The failure line names the file as the step's label does, the line after it by its
  // path; the closing lines say which step's work was discarded and which step committed.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 6, lines.end()),
            (std::vector<std::string>{
                "Updating Theme definitions: 1.10 -> 1.12 : UNABLE TO OPEN THEME.DAT: Input/output error",
                "That file is data/theme.dat.", "",
                "The step to v1.12 A19 was not committed: its lines above describe work that was "
                "discarded, and its files are as they were.",
                "This run committed the step to v1.12 A3.",
                "The upgrade stopped; the data files remain at version v1.12 A3."}))
      << r.out;
  Bytes config = inst.Read("virelo.dat");
  EXPECT_EQ(Slice(config, 0, 9), (Bytes{7, '1', '.', '1', '2', ' ', 'A', '3', '1'}));
  EXPECT_FALSE(Exists(inst.Data("theme.new")));
}

TEST(Driver, VersionsItDoesNotConvert) {
  // "1.12 a39" differs from the latest version only in case, and "1.12 A40" lies one above it;
  // neither may pass as up to date.
  for (const char* version : {"", "1.12 a39", "1.12 A40", "1.0"}) {
    Installation inst(version);
    Tree before = inst.Snapshot();
    RunResult r = inst.Upgrade();
    EXPECT_EQ(r.exit_code, 2) << version;
    EXPECT_EQ(Lines(r.out).back(), "Data file version v" + std::string(version) +
                                       " is not one this tool converts; nothing was changed.");
    EXPECT_EQ(Diff(before, inst.Snapshot()), "") << version;
  }
}

TEST(Driver, ConfigurationFileProblems) {
  struct Case { std::size_t length; bool present; int exit_code; std::string last; };
  const Case kCases[] = {
      {0, false, 1, "Error opening VIRELO.DAT run this in root Virelo directory"},
      {340, true, 1, kShortConfigurationAdvice},
      {341, true, 2, "The upgrade was not started; nothing was changed."},
      {5281, true, 2, "The upgrade was not started; nothing was changed."},
      {5282, true, 0, "      additional steps depending on the version you are upgrading from."},
      {6000, true, 0, "      additional steps depending on the version you are upgrading from."},
  };
  for (const Case& c : kCases) {
    Installation inst("1.12 A37");
    Bytes config = inst.Read("virelo.dat");
    config.resize(c.length, 0x11);
    if (c.present) inst.Write("virelo.dat", config);
    else std::remove(inst.Path("virelo.dat").c_str());
    Tree before = inst.Snapshot();
    RunResult r = inst.Upgrade();
    EXPECT_EQ(r.exit_code, c.exit_code) << c.length << "\n" << r.out;
    EXPECT_EQ(Lines(r.out).back(), c.last) << c.length;
    if (c.length == 340) {  // the advice follows the line that says what is wrong
      EXPECT_NE(r.out.find("\nVIRELO.DAT is too short to hold its 341-byte header (it has 340 bytes); "
                           "nothing was changed.\n" + kShortConfigurationAdvice + "\n"),
                std::string::npos)
          << r.out;
    }
    if (c.exit_code != 0) EXPECT_EQ(Diff(before, inst.Snapshot()), "") << c.length;
    else EXPECT_EQ(inst.Read("virelo.dat").size(), 5282u);
  }
}

TEST(Driver, OneRunAtATime) {
  Installation inst("1.12 A37");
  int fd = ::open(inst.root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open descriptor and must stay held until the run has returned;
  // LOCK_NB makes the test fail at once instead of waiting if another holder has it.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Tree before = inst.Snapshot();
  RunResult r = inst.Upgrade();
  ::close(fd);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(Lines(r.out).back(), "Another upgrade is running on this installation; nothing was changed.");
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
}

TEST(Driver, HelpAndVersionTouchNothing) {
  Installation inst("1.12 A37");
  Tree before = inst.Snapshot();
  RunResult help = inst.Upgrade({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: virelo-upgrade", 0), 0u);
  RunResult h = inst.Upgrade({"-h"});
  EXPECT_EQ(h.out, help.out);
  RunResult version = inst.Upgrade({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_NE(version.out.find("1.12 A39"), std::string::npos) << version.out;
  // Any other argument is refused before the run begins.
  RunResult run = inst.Upgrade({"--frobnicate"});
  EXPECT_EQ(run.exit_code, 2) << run.out;
  EXPECT_EQ(run.out, "");
  // One comparison covers all four runs above.
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
}

}  // namespace
}  // namespace virelo::test
