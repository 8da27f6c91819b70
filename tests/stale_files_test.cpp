// Files an interrupted run left at the tool's staging names, at every version: found by
// every run, listed by the preview, removed before the run changes anything, and at the
// latest version removed with a line that says so. A restore killed before its journal
// was whole leaves its staged files at the same names, in the data directory and in
// each base's directory, as the installation's present base lists name them.
#include <gtest/gtest.h>

#include <algorithm>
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

// The lines with which a run names them, sorted by their bytes.
const std::vector<std::string> kRemovedBlock = {
    "Removed 6 files that an interrupted run left at staging names:",
    "  data/filebase0.dfx.upgrading",
    "  data/theme.new.restoring",
    "  data/users.new",
    "  msgs/msgbase0.jlr.upgrading",
    "  msgs/msgbase0.newscn",
    "  virelo.dat.upgrading"};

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
  std::vector<std::string> expected = kRemovedBlock;
  expected.push_back("No actions to take, your data files are up to date");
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
  for (const char* version : StartVersions()) {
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
    // The run names what it removed before its first step's line, and its preview shows
    // the same lines.
    std::vector<std::string> lines = LinesAfterVersions(run.out);
    lines.resize(std::min(lines.size(), kRemovedBlock.size()));
    EXPECT_EQ(lines, kRemovedBlock) << version << "\n" << run.out;
    lines = PreviewedLines(check.out);
    lines.resize(std::min(lines.size(), kRemovedBlock.size()));
    EXPECT_EQ(lines, kRemovedBlock) << version << "\n" << check.out;
  }
}

// With --backup the files are kept before they are removed, and the lines say so, in the
// preview alike; the run closes with what the backup kept.
TEST(StaleFiles, ABackupKeepsThemAndSaysSo) {
  Installation inst("1.12 A37");
  PlantLeftovers(inst);
  TempDir beside;
  const std::string bk = beside / "bk";
  std::vector<std::string> block = kRemovedBlock;
  block.front() = "Kept and removed" + block.front().substr(std::string("Removed").size());
  RunResult check = inst.Upgrade({"--check", "--backup", bk});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  std::vector<std::string> lines = PreviewedLines(check.out);
  lines.resize(std::min(lines.size(), block.size()));
  EXPECT_EQ(lines, block) << check.out;
  RunResult run = inst.Upgrade({"--backup", bk});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  lines = LinesAfterVersions(run.out);
  ASSERT_GE(lines.size(), block.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(block.size())), block)
      << run.out;
  for (const char* name : kLeft) EXPECT_TRUE(Exists(bk + "/" + name)) << name;
  EXPECT_EQ(lines.back().rfind("Kept ", 0), 0u) << run.out;
  EXPECT_NE(lines.back().find(" in " + bk + "; \"virelo-upgrade --restore " + bk +
                              "\" puts the installation back as it was."),
            std::string::npos)
      << run.out;
  // The preview's last lines under "The upgrade would print:" are the run's.
  EXPECT_EQ(PreviewedLines(check.out).back(), lines.back()) << check.out;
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
