// Files an interrupted run left at the tool's staging names, at every version: found by
// every run, listed by the preview, removed before the run changes anything, and at the
// latest version removed with a line that says so. A restore killed before its journal
// was whole leaves its staged files at the same names, in the data directory and in
// each base's directory, as the installation's present base lists name them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commit/file_names.h"
#include "driver/upgrade.h"
#include "tests/e2e_util.h"

namespace virelo::test {
namespace {

// What a restore staged before it was killed: a file at the staging name of a data
// file, of a base's scan and lastread files, of an index, and of "virelo.dat", and one it
// was putting back at a staging name (a file of the sysop's own the backup kept).
const char* const kLeft[] = {"data/users.new", "msgs/msgbase0.newscn", "msgs/msgbase0.jlr.upgrading",
                             "data/filebase0.dfx.upgrading", "virelo.dat.upgrading",
                             "data/theme.new.restoring"};

void PlantLeftovers(const Installation& inst) {
  for (const char* name : kLeft) inst.Write(name, Record(300));
}

// An installation upgraded to the latest version: its base lists in their new layout.
TEST(StaleFiles, ARunAtTheLatestVersionRemovesWhatAnInterruptedRunLeft) {
  Installation clean("1.10 A11");
  Installation inst("1.10 A11");
  ASSERT_EQ(clean.Upgrade().exit_code, 0);
  ASSERT_EQ(inst.Upgrade().exit_code, 0);
  PlantLeftovers(inst);
  Tree planted = inst.Snapshot();
  RunResult check = inst.Upgrade({"--check"});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_EQ(Diff(planted, inst.Snapshot()), "") << "the preview removes nothing";
  for (const char* name : kLeft)
    EXPECT_NE(check.out.find(std::string("  ") + name + ": 300 bytes left by an earlier run; the run removes it"),
              std::string::npos)
        << name << "\n" << check.out;
  // Each removed file is named, in byte order, before the up-to-date line.
  const std::vector<std::string> expected = {
      "Removed 6 files that an interrupted run left at staging names:",
      "  data/filebase0.dfx.upgrading",
      "  data/theme.new.restoring",
      "  data/users.new",
      "  msgs/msgbase0.jlr.upgrading",
      "  msgs/msgbase0.newscn",
      "  virelo.dat.upgrading",
      "No actions to take, your data files are up to date"};
  EXPECT_EQ(PreviewedLines(check.out), expected) << check.out;

  RunResult run = inst.Upgrade();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(LinesAfterVersions(run.out), expected) << run.out;
  EXPECT_EQ(Diff(clean.Snapshot(), inst.Snapshot()), "");

  RunResult again = inst.Upgrade();
  EXPECT_EQ(LinesAfterVersions(again.out),
            std::vector<std::string>{"No actions to take, your data files are up to date"});
}

// Before the first step, the run removes them at every version, those of steps that no
// longer run among them, and ends as a clean run does.
TEST(StaleFiles, EveryStartVersionRemovesThemBeforeItsFirstStep) {
  for (const char* version : {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37"}) {
    Installation clean(version);
    ASSERT_EQ(clean.Upgrade().exit_code, 0);
    Installation inst(version);
    PlantLeftovers(inst);
    RunResult check = inst.Upgrade({"--check"});
    EXPECT_EQ(check.exit_code, 0) << version << "\n" << check.out;
    for (const char* name : kLeft)
      EXPECT_NE(check.out.find(std::string("  ") + name + ": 300 bytes left by an earlier run"),
                std::string::npos)
          << version << " " << name << "\n" << check.out;
    RunResult run = inst.Upgrade();
    EXPECT_EQ(run.exit_code, 0) << version << "\n" << run.out;
    EXPECT_EQ(Diff(clean.Snapshot(), inst.Snapshot()), "") << version;
  }
}

// A restore finds them too, lists them in its preview, and removes them before it stages.
TEST(StaleFiles, ARestoreRemovesThemBeforeItStages) {
  Installation before("1.12 A37");
  Installation inst("1.12 A37");
  TempDir beside;
  const std::string bk = beside / "bk";
  ASSERT_EQ(inst.Upgrade({"--backup", bk}).exit_code, 0);
  PlantLeftovers(inst);
  WriteFile(bk + "/" + kBackupManifestStagingName, Record(10));
  RunResult check = inst.Upgrade({"--check", "--restore", bk});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_NE(check.out.find("Files at staging names, which the restore removes first:"), std::string::npos)
      << check.out;
  for (const char* name : kLeft)
    EXPECT_NE(check.out.find(std::string("  ") + name + ": 300 bytes left by an earlier run"),
              std::string::npos)
        << name << "\n" << check.out;
  RunResult run = inst.Upgrade({"--restore", bk});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(Diff(before.Snapshot(), inst.Snapshot()), "");
}

}  // namespace
}  // namespace virelo::test
