// Installations that are not in the state they claim: a data directory shared by two
// copies of an installation, a virelo.dat, theme.dat or base list that cannot be read, a
// version with unprintable bytes, a directory the BBS's user may not open. Each is refused or reported with its reason
// and changes nothing; read-only data files, never written into, upgrade as any other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "driver/upgrade.h"
#include "env/file_io.h"
#include "records/config.h"
#include "records/file_base.h"
#include "records/msg_base.h"
#include "tests/e2e_util.h"
#include "tests/fault_env.h"
#include "tests/in_process.h"

namespace virelo::test {
namespace {

const std::vector<const char*> kVersions = StartVersions();

TEST(Refusal, UnprintableVersionBytesAreShownEscaped) {
  struct Case { std::string version; std::string shown; };
  const Case kCases[] = {
      {"1.12\x01" "A3", "1.12\\x01A3"},
      {std::string("1.12\0A3", 7), "1.12\\x00A3"},
      {"1.12 A3\xE4", "1.12 A3\\xE4"},
      {"\x7F\x1F\x20\x7E", "\\x7F\\x1F ~"},
  };
  for (const Case& c : kCases) {
    Installation inst(c.version);
    Tree before = inst.Snapshot();
    RunResult r = inst.Upgrade();
    EXPECT_EQ(r.exit_code, kExitNotUpgraded) << c.shown;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 8u) << r.out;
    EXPECT_EQ(lines[4], "Current data file version.....: v" + c.shown);
    EXPECT_EQ(lines[7], "Data file version v" + c.shown +
                            " is not one this tool converts; nothing was changed.");
    EXPECT_EQ(Diff(before, inst.Snapshot()), "") << c.shown;
  }
}

// Two copies of one installation whose DataPath leads to one data directory outside
// both roots: while one upgrades, the other must not start.
TEST(Refusal, ASharedDataDirectoryOutsideTheRootIsLocked) {
  for (bool absolute : {true, false}) {
    TempDir top;
    std::string a = top / "a", b = top / "b";
    ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
    ASSERT_FALSE(sample::WriteInstallation(a, {}));
    fs::rename(a + "/data", top / "shared");
    std::string data_path = absolute ? top / "shared/" : "../shared/";
    SetDataPath(a, data_path);
    CopyTree(a, b);
    Tree b_before = Snapshot(b);

    std::vector<std::string> env = UpgradeEnv();
    RunResult first, second;
    std::thread t([&] {
      std::vector<std::string> paused = env;
      paused.push_back("VIRELO_PAUSE_AT=3");
      first = test::Run(UpgradeBinary(), a, paused);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    second = test::Run(UpgradeBinary(), b, env);
    t.join();
    EXPECT_EQ(first.exit_code, 0) << data_path << "\n" << first.out;
    EXPECT_EQ(GetString(ReadFile(a + "/virelo.dat"), 0), "1.12 A39");
    EXPECT_EQ(second.exit_code, kExitNotUpgraded) << data_path << "\n" << second.out;
    EXPECT_EQ(Lines(second.out).back(),
              "Another upgrade is running on this installation's data directory; nothing was "
              "changed.");
    EXPECT_EQ(Diff(b_before, Snapshot(b)), "") << data_path;
  }
}

// A journal left by an interrupted step names files in the data directory: while
// another run holds that directory, the journal is not acted on.
TEST(Refusal, AHeldDataDirectoryIsRefusedBeforeAnInterruptedStepIsCompleted) {
  for (bool journal : {false, true}) {
    TempDir top;
    std::string root = top / "a";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_FALSE(sample::WriteInstallation(root, {}));
    fs::rename(root + "/data", top / "shared");
    SetDataPath(root, "../shared/");
    if (journal) WriteFile(root + "/virelo-upgrade.jnl", Bytes{'x'});  // not a journal at all
    int fd = ::open((top / "shared").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    Tree before = Snapshot(top.path());
    RunResult r = test::Run(UpgradeBinary(), root, UpgradeEnv());
    ::close(fd);
    EXPECT_EQ(r.exit_code, kExitNotUpgraded) << r.out;
    EXPECT_EQ(Lines(r.out).back(),
              "Another upgrade is running on this installation's data directory; nothing was "
              "changed.")
        << journal;
    EXPECT_EQ(Diff(before, Snapshot(top.path())), "") << journal;
  }
}

// A file missing (ENOENT: removed) or denied (any other error, on its open or its read),
// and the lines that must say so, in a row, the last of them the run's last line.
TEST(Refusal, FilesThatCannotBeReadSayWhy) {
  struct Case {
    const char* version;
    const char* file;
    const char* op;
    int error;
    int exit_code;
    std::vector<std::string> lines;
  };
  // A missing file that its step cannot do without is refused before the first step,
  // with the very progress line the step would print, and without the advice that
  // follows a failed scan step: nothing was converted. The advice after it names the
  // file's path, which the line does not.
  auto scan = [](const char* what, const char* path) {
    return std::vector<std::string>{std::string("Updating Msg/File scan settings to 1.12 : ") + what,
                                    MissingFileAdvice(path), "", kNotStarted};
  };
  auto theme = [](const char* what) {
    return std::vector<std::string>{std::string("Updating Theme definitions: 1.10 -> 1.12 : ") + what,
                                    MissingFileAdvice("data/theme.dat"), "", kNotStarted};
  };
  // A file that exists but cannot be opened is found before the first step.
  auto refused = [](const char* file) {
    return std::vector<std::string>{std::string("UNABLE TO READ ") + file + ": Permission denied", "",
                                    "The upgrade was not started; nothing was changed."};
  };
  // A base list that cannot be read is followed by what it kept from being checked.
  auto list_refused = [](const char* file, const char* whose) {
    return std::vector<std::string>{std::string("UNABLE TO READ ") + file + ": Permission denied",
                                    std::string("The files of the ") + whose + " are checked once " + file +
                                        " can be read.",
                                    "", "The upgrade was not started; nothing was changed."};
  };
  const Case kCases[] = {
      {"1.12 A37", "virelo.dat", "", ENOENT, 1,
       {"Error opening VIRELO.DAT run this in root Virelo directory"}},
      {"1.12 A37", "virelo.dat", "open", EACCES, 1, {"Error reading VIRELO.DAT: Permission denied"}},
      {"1.12 A37", "virelo.dat", "read", EIO, 1, {"Error reading VIRELO.DAT: Input/output error"}},
      {"1.12 A3", "data/theme.dat", "", ENOENT, 2,
       theme("Unable to open theme.dat: No such file or directory")},
      {"1.12 A3", "data/theme.dat", "open", EACCES, 2, refused("data/theme.dat")},
      {"1.12 A19", "data/users.dat", "", ENOENT, 2,
       scan("UNABLE TO OPEN USERS.DAT: No such file or directory", "data/users.dat")},
      {"1.12 A19", "data/users.dat", "open", EACCES, 2, refused("data/users.dat")},
      {"1.12 A19", "data/mbases.dat", "", ENOENT, 2,
       scan("UNABLE TO OPEN MBASES.DAT: No such file or directory", "data/mbases.dat")},
      {"1.12 A19", "data/mbases.dat", "open", EACCES, 2, list_refused("data/mbases.dat", "message bases")},
      {"1.12 A19", "data/fbases.dat", "", ENOENT, 2,
       scan("UNABLE TO OPEN FBASES.DAT: No such file or directory", "data/fbases.dat")},
      {"1.12 A19", "data/fbases.dat", "open", EACCES, 2, list_refused("data/fbases.dat", "file bases")},
  };
  for (const Case& c : kCases) {
    std::string where = std::string(c.file) + " " + c.op + " " + std::strerror(c.error);
    sample::Options o;
    o.version = c.version;
    o.users = 4;
    TempDir work;
    ASSERT_FALSE(sample::WriteInstallation(work.path(), o));
    if (c.error == ENOENT) std::remove((work / c.file).c_str());
    Tree before = Snapshot(work.path());
    FaultEnv env;
    env.path_fault = [&](const std::string& op, const std::string& path) {
      return op == c.op && path == c.file ? c.error : 0;
    };
    InProcessRun r = RunIn(work.path(), env);
    EXPECT_EQ(r.exit_code, c.exit_code) << where << "\n" << r.out;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), c.lines.size()) << where;
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(c.lines.size()), lines.end()),
              c.lines)
        << where << "\n" << r.out;
    EXPECT_EQ(Diff(before, Snapshot(work.path())), "") << where;
  }
}

TEST(ReadOnly, NoExistingFileIsOpenedForWriting) {
  for (const char* version : kVersions) {
    sample::Options o;
    o.version = version;
    o.users = 4;
    TempDir work;
    ASSERT_FALSE(sample::WriteInstallation(work.path(), o));
    FaultEnv env;
    // Every open of an existing file that asks for more than reading.
    std::vector<std::string> opened_for_writing;
    env.hook = [&](const Call& call) -> std::optional<int> {
      if (call.op == "open" && (call.flags & O_CREAT) == 0 && (call.flags & O_ACCMODE) != O_RDONLY)
        opened_for_writing.emplace_back(call.path);
      return std::nullopt;
    };
    InProcessRun r = RunIn(work.path(), env);
    EXPECT_EQ(r.exit_code, 0) << version << "\n" << r.out;
    EXPECT_EQ(opened_for_writing, std::vector<std::string>{}) << version;
    EXPECT_EQ(env.sleeps(), std::vector<unsigned>{}) << version;  // nothing was denied
  }
}

// The real binary under an unprivileged user, for whom permission bits do deny.
class Unprivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access(kSetpriv, X_OK) != 0)
      GTEST_SKIP() << "needs root and " << kSetpriv << " to run the tool as another user";
  }
  static void GiveAway(const std::string& root) {
    ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
      ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
  }
  static RunResult UpgradeAs(const Installation& inst, const std::vector<std::string>& args = {}) {
    std::vector<std::string> command = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                        UpgradeBinary()};
    command.insert(command.end(), args.begin(), args.end());
    return test::Run(kSetpriv, inst.root(), UpgradeEnv(), command);
  }
  static constexpr const char* kSetpriv = "/usr/bin/setpriv";
  static constexpr unsigned kNobody = 65534;
};

TEST_F(Unprivileged, ReadOnlyDataFilesUpgradeAndStayReadOnly) {
  for (const char* version : kVersions) {
    auto read_only = [](const Installation& i) {
      for (const fs::directory_entry& e : fs::recursive_directory_iterator(i.root()))
        if (e.is_regular_file()) fs::permissions(e.path(), fs::perms(0444));
    };
    Installation ref(version);
    read_only(ref);
    ASSERT_EQ(ref.Upgrade().exit_code, 0);
    Installation inst(version);
    GiveAway(inst.root());
    read_only(inst);
    RunResult r = UpgradeAs(inst);
    EXPECT_EQ(r.exit_code, 0) << version << "\n" << r.out;
    EXPECT_EQ(Diff(ref.Snapshot(), inst.Snapshot()), "") << version;
    for (const char* name : {"virelo.dat", "data/users.dat"}) {
      struct stat st;
      ASSERT_EQ(::stat(inst.Path(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0444u) << version << " " << name;  // replaced, bits kept
    }
  }
}

TEST_F(Unprivileged, AnUnreadableConfigurationSaysWhy) {
  Installation inst("1.12 A37");
  GiveAway(inst.root());
  ASSERT_EQ(::chmod(inst.Path("virelo.dat").c_str(), 0), 0);
  Tree before = inst.Snapshot();
  RunResult r = UpgradeAs(inst);
  EXPECT_EQ(r.exit_code, kExitNoConfiguration) << r.out;
  EXPECT_EQ(Lines(r.out).back(), "Error reading VIRELO.DAT: Permission denied");
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
}

// The name of the user the unprivileged runs run as.
std::string NobodyName() {
  struct passwd* entry = ::getpwuid(65534);
  return entry != nullptr ? entry->pw_name : "user 65534";
}

// The lines with the number of processes the search could not see left out: other
// processes come and go between two runs. Run as another user, the search cannot see
// root's processes, and says so once.
std::vector<std::string> WithoutCounts(std::vector<std::string> lines) {
  const std::string unseen = "Unable to see the open files of ";
  std::size_t said = 0;
  for (std::string& line : lines)
    if (line.rfind(unseen, 0) == 0) {
      line = unseen + "N" + line.substr(line.find(' ', unseen.size()));
      ++said;
    }
  EXPECT_LE(said, 1u);
  return lines;
}

// A data or message directory the BBS's user may not list, search or open: the preview
// tells what the run does, at every start version, and neither changes anything. The
// data directory is locked whenever the run converts files: one it may not open stops
// both before any step; at the latest version nothing is locked but the root.
TEST_F(Unprivileged, ADirectoryThatMayNotBeOpenedIsJudgedAlikeByThePreviewAndTheRun) {
  for (const char* dir : {"data", "msgs"})
    for (unsigned mode : {0311u, 0200u, 0u})
      for (const char* version : ChainVersions()) {
        Installation inst(version);
        GiveAway(inst.root());
        ASSERT_EQ(::chmod(inst.Path(dir).c_str(), mode), 0);
        Tree before = inst.Snapshot();
        RunResult check = UpgradeAs(inst, {"--check"});
        RunResult run = UpgradeAs(inst);
        std::string where = std::string(dir) + " with mode 0" + std::to_string(mode / 64) +
                            std::to_string(mode / 8 % 8) + std::to_string(mode % 8) + " at v" + version;
        EXPECT_EQ(check.exit_code, run.exit_code) << where << "\n" << check.out << "\n" << run.out;
        std::vector<std::string> previewed = WithoutCounts(PreviewedLines(check.out));
        if (previewed.empty()) previewed = WithoutCounts(LinesAfterVersions(check.out));
        EXPECT_EQ(previewed, WithoutCounts(LinesAfterVersions(run.out))) << where << "\n" << check.out;
        if (run.exit_code != 0) {
          EXPECT_EQ(Lines(run.out).back(), kNotStarted) << where << "\n" << run.out;
          EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where;
        }
        // A data directory that cannot be locked is followed by whose it is and as whom
        // to run.
        std::vector<std::string> lines = Lines(run.out);
        auto lock = std::find(lines.begin(), lines.end(), "Unable to lock data/: Permission denied");
        if (lock != lines.end()) {
          char shown[8];
          std::snprintf(shown, sizeof shown, "%04o", mode);
          ASSERT_NE(std::next(lock), lines.end()) << where;
          // The run is the directory's owner: the mode keeps it out.
          EXPECT_EQ(*std::next(lock), std::string("data/ belongs to ") + NobodyName() + " and has mode " +
                                          shown + ", which keeps its owner out: give the owner its rights "
                                          "(chmod u+rwx data/) or run the upgrade as root.")
              << where << "\n" << run.out;
        } else {
          EXPECT_TRUE(std::string(dir) != "data" || std::string(version) == "1.12 A39") << where << "\n" << run.out;
        }
      }
}

}  // namespace
}  // namespace virelo::test
