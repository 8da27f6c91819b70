// The preview (`--check`) with the real binary: it changes no file, it shows what the run
// would print, and it exits as the run would, also with an interrupted step's journal
// present and with another run holding the lock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

#include "commit/file_names.h"
#include "tests/e2e_util.h"
#include "tests/in_process.h"

namespace virelo::test {
namespace {

const std::vector<const char*> kVersions = StartVersions();

TEST(Check, ChangesNothingAndShowsWhatTheRunPrints) {
  for (const char* version : kVersions) {
    Installation inst(version);
    Tree before = inst.Snapshot();
    RunResult check = inst.Upgrade({"--check"});
    EXPECT_EQ(check.exit_code, 0) << version << "\n" << check.out;
    EXPECT_EQ(PreviewVerdict(check.out), "The upgrade can run.") << version;
    EXPECT_NE(check.out.find("Steps that would run: v" + std::string(version)), std::string::npos);
    EXPECT_NE(check.out.find("data/users.dat: "), std::string::npos) << check.out;
    EXPECT_EQ(Diff(before, inst.Snapshot()), "") << version;
    RunResult run = inst.Upgrade();
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(PreviewedLines(check.out), LinesAfterVersions(run.out)) << version << "\n" << check.out;
  }
}

TEST(Check, ExitsAsTheRunWouldAndNamesTheReason) {
  struct Case {
    const char* name;
    const char* version;
    std::function<void(const Installation&)> damage;
    int exit_code;
    const char* text;  // a line of the preview
  };
  const Case kCases[] = {
      {"a directory at a target", "1.10 A11",
       [](const Installation& i) { ::mkdir(i.Data("filebase0.dfx").c_str(), 0755); }, 2,
       "  UNABLE TO REPLACE data/filebase0.dfx: Is a directory"},
      {"theme.dat missing", "1.12 A3", [](const Installation& i) { std::remove(i.Data("theme.dat").c_str()); },
       2, "  data/theme.dat: missing (its step needs it)"},
      {"the data directory missing", "1.12 A37",
       [](const Installation& i) { RemoveTree(i.Path("data")); }, 2, nullptr},
      {"virelo.dat too short", "1.12 A37",
       [](const Installation& i) { i.Write("virelo.dat", Bytes(100, 0)); }, 1,
       "VIRELO.DAT is too short to hold its 341-byte header (it has 100 bytes); nothing was changed."},
      {"up to date", "1.12 A39", [](const Installation&) {}, 0,
       "Nothing to do: the data files are up to date."},
  };
  for (const Case& c : kCases) {
    Installation inst(c.version);
    c.damage(inst);
    Tree before = inst.Snapshot();
    RunResult check = inst.Upgrade({"--check"});
    RunResult run = inst.Upgrade();
    Tree after_run = inst.Snapshot();
    EXPECT_EQ(check.exit_code, c.exit_code) << c.name << "\n" << check.out;
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << "\n" << run.out;
    if (c.text != nullptr) {
      std::vector<std::string> lines = Lines(check.out);
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.text), lines.end()) << c.name << "\n" << check.out;
    }
    if (c.exit_code == 2) {
      EXPECT_EQ(PreviewedLines(check.out), LinesAfterVersions(run.out)) << c.name << "\n" << check.out;
      EXPECT_EQ(Diff(before, after_run), "") << c.name;  // the run refused, as previewed
    }
  }
}

TEST(Check, ReportsPartialRecordsAndDamagedLengths) {
  Installation inst("1.12 A37");
  Bytes users = inst.Read("data/users.dat");
  users[8] = 255;  // a length byte larger than its field
  users.insert(users.end(), 700, 0x41);
  inst.Write("data/users.dat", users);
  RunResult check = inst.Upgrade({"--check"});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  std::vector<std::string> lines = Lines(check.out);
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // The dropped tail is named as lost, in the same words in the inputs and the warnings.
  EXPECT_TRUE(has("; the 700 bytes after its last whole record are left out of the new file")) << check.out;
  EXPECT_TRUE(has("  data/users.dat: the 700 bytes after its last whole record are left out of the new file"));
  // The cut string lengths name their file.
  EXPECT_TRUE(has("  1 string length byte is larger than its field: the conversions cut it (1 in "
                  "data/users.dat)"))
      << check.out;
}

TEST(Check, JudgesTheTreeAsTheInterruptedStepWillLeaveIt) {
  Installation ref("1.12 A37");
  ASSERT_EQ(ref.Upgrade().exit_code, 0);
  Installation inst("1.12 A37");
  // Killed at the first rename of the commit: the journal is whole, nothing renamed.
  TempDir counting;
  CopyTree(inst.root(), counting.path());
  RunResult counted;
  std::size_t first_rename = FileChangingCalls(counting.path(), {}, &counted).find('r');
  ASSERT_EQ(counted.exit_code, 0);
  ASSERT_EQ(test::Run(UpgradeBinary(), inst.root(),
                      ShimEnv({"VIRELO_CRASH_AT=" + std::to_string(first_rename + 1)}))
                .exit_code,
            -9);
  ASSERT_TRUE(Exists(inst.Path(kJournalName)));

  Tree before = inst.Snapshot();
  RunResult check = inst.Upgrade({"--check"});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_NE(check.out.find("An upgrade step was interrupted: the run completes it first."),
            std::string::npos)
      << check.out;
  // Judged after the renames: the data files are at 1.12 A39 then.
  EXPECT_NE(check.out.find("Current data file version.....: v1.12 A39"), std::string::npos) << check.out;
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
  RunResult run = inst.Upgrade();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(Diff(ref.Snapshot(), inst.Snapshot()), "");
}

TEST(Check, DoesNotWaitForARunningUpgrade) {
  Installation inst("1.10 A11");
  RunResult first;
  std::thread a([&] {
    first = test::Run(UpgradeBinary(), inst.root(), UpgradeEnv({"VIRELO_PAUSE_AT=3"}));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RunResult check = inst.Upgrade({"--check"});
  a.join();
  EXPECT_EQ(first.exit_code, 0) << first.out;
  EXPECT_EQ(check.exit_code, 2) << check.out;
  EXPECT_EQ(Lines(check.out).back(), "Another upgrade is running on this installation; nothing was changed.");
}

}  // namespace
}  // namespace virelo::test

namespace virelo::test {
namespace {

TEST(Check, WithBackupReportsWhatTheBackupKeepsAndMakesNoDirectory) {
  Installation inst("1.10 A11");
  TempDir beside;
  std::string dir = beside / "bk";
  RunResult same = inst.Upgrade({"--check", "--backup", dir});
  EXPECT_EQ(same.exit_code, 0) << same.out;
  // virelo.dat, the lastread files, the group files and the themes, the scan files that
  // exist and the five record files: each once, as it is now.
  // In the head, with the bytes it keeps and what of them takes no room.
  std::size_t kept = same.out.find("The backup in " + dir + " keeps 15 files, ");
  ASSERT_NE(kept, std::string::npos) << same.out;
  EXPECT_LT(kept, same.out.find("Data directory: ")) << same.out;
  EXPECT_NE(same.out.find(": 15 as hard links, which take no room, 0 copied, which need 0 bytes\n", kept),
            std::string::npos)
      << same.out;
  EXPECT_FALSE(Exists(dir));
  struct stat shm, tmp;
  if (::stat("/dev/shm", &shm) == 0 && ::stat(inst.root().c_str(), &tmp) == 0 && shm.st_dev != tmp.st_dev) {
    RunResult other = inst.Upgrade({"--check", "--backup", "/dev/shm/virelo-check-backup"});
    EXPECT_NE(other.out.find(": 0 as hard links, which take no room, 15 copied, which need "), std::string::npos)
        << other.out;
    EXPECT_FALSE(Exists("/dev/shm/virelo-check-backup"));
  }
}

// On an installation with many bases, each directory's files of one kind are one line
// under their step (the count, the bytes in all, the largest); --verbose lists every one,
// and a file that is missing is named whatever the count.
TEST(Check, ManyFilesOfOneKindInADirectoryAreOneLine) {
  sample::Options o;
  o.msg_bases = 30;
  o.file_bases = 2;
  Installation inst("1.12 A19", o);
  ASSERT_EQ(::unlink(inst.Path("msgs/msgbase3.scn").c_str()), 0);
  RunResult check = inst.Upgrade({"--check"});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  std::vector<std::string> lines = Lines(check.out);
  std::size_t summed = 0;
  for (const std::string& l : lines) {
    if (l.rfind("  msgs/msgbase", 0) == 0 && l.find(".scn: ") != std::string::npos) {
      EXPECT_NE(l.find(": missing"), std::string::npos) << "only a missing one is named: " << l;
    }
    if (l.rfind("  msgs/: ", 0) == 0 && l.find(" scan files, ") != std::string::npos &&
        l.find(" in all, the largest msgs/msgbase") != std::string::npos)
      ++summed;
  }
  EXPECT_EQ(summed, 1u) << check.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  msgs/msgbase3.scn: missing"), lines.end()) << check.out;
  SplitRunResult verbose = inst.UpgradeSplit({"--check", "--verbose"});
  EXPECT_EQ(verbose.exit_code, 0) << verbose.out;
  std::size_t listed = 0;
  for (const std::string& l : Lines(verbose.out))
    if (l.rfind("  msgs/msgbase", 0) == 0 && l.find(".scn: ") != std::string::npos) ++listed;
  EXPECT_EQ(listed, 30u) << verbose.out;
}

}  // namespace
}  // namespace virelo::test
