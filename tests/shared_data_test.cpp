// Data files that lie outside the installation's root: a data directory named by an
// absolute DataPath, which a copy of the root shares, and message bases named by
// absolute paths. A run leaves a stamp in a shared data directory saying which
// installation upgraded it to which version; an installation that finds its data
// upgraded by another one is refused before anything changes.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>

#include "driver/upgrade.h"
#include "records/config.h"
#include "records/msg_base.h"
#include "tests/e2e_util.h"

namespace virelo::test {
namespace {

namespace fs = std::filesystem;
namespace mb = layout::msg_base_old;

const char* const kVersions[] = {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37"};
const char kStampName[] = "virelo-upgrade.stamp";

void SetDataPath(const std::string& root, const std::string& data_path) {
  Bytes config = ReadFile(root + "/virelo.dat");
  PutString(config, layout::config::kDataPath.offset, data_path);
  WriteFile(root + "/virelo.dat", config);
}

RunResult UpgradeIn(const std::string& root, const std::vector<std::string>& args = {}) {
  return test::Run(UpgradeBinary(), root, UpgradeEnv(), args);
}

std::string StampOf(const std::string& version, const std::string& root) {
  return "virelo-upgrade stamp\nversion: " + version + "\nroot: " + root + "\n";
}

// An installation in top/a whose data directory is top/shared/, named by its absolute
// path, and a copy of its root in top/b with the same DataPath.
struct SharedData {
  TempDir top;
  std::string a = top / "a", b = top / "b", data = top / "shared/";
};

void MakeShared(const std::string& version, SharedData* s) {
  ASSERT_EQ(::mkdir(s->a.c_str(), 0755), 0);
  sample::Options o;
  o.version = version;
  ASSERT_FALSE(sample::WriteInstallation(s->a, o));
  fs::rename(s->a + "/data", s->top / "shared");
  SetDataPath(s->a, s->data);
  CopyTree(s->a, s->b);
}

TEST(SharedData, TheInstallationThatCameSecondIsRefused) {
  for (const char* version : kVersions) {
    for (bool copy_first : {true, false}) {
      std::string where = std::string(version) + (copy_first ? ", the copy first" : ", the original first");
      SharedData s;
      ASSERT_NO_FATAL_FAILURE(MakeShared(version, &s));
      const std::string first = copy_first ? s.b : s.a, second = copy_first ? s.a : s.b;
      RunResult r1 = UpgradeIn(first);
      ASSERT_EQ(r1.exit_code, 0) << where << "\n" << r1.out;
      const std::string first_root = fs::canonical(first).string();
      const std::string stamp = StampOf("1.12 A39", first_root);
      EXPECT_TRUE(Exists(s.data + kStampName)) << where;
      if (Exists(s.data + kStampName)) {
        EXPECT_EQ(ReadFile(s.data + kStampName), Bytes(stamp.begin(), stamp.end())) << where;
      }

      Tree before = Snapshot(s.top.path());
      RunResult check = UpgradeIn(second, {"--check"});
      RunResult r2 = UpgradeIn(second);
      EXPECT_EQ(r2.exit_code, kExitNotUpgraded) << where << "\n" << r2.out;
      const std::vector<std::string> expected = {
          s.data + " holds " + kStampName + ": its files were upgraded to v1.12 A39 by the installation in " +
              first_root + "; this one is at v" + version +
              ". If these files were restored from a backup made before that upgrade, remove the "
              "stamp and run the upgrade again.",
          "", kNotStarted};
      EXPECT_EQ(LinesAfterVersions(r2.out), expected) << where << "\n" << r2.out;
      EXPECT_EQ(Diff(before, Snapshot(s.top.path())), "") << where;
      EXPECT_EQ(check.exit_code, r2.exit_code) << where << "\n" << check.out;
      EXPECT_EQ(PreviewedLines(check.out), LinesAfterVersions(r2.out)) << where << "\n" << check.out;
    }
  }
}

TEST(SharedData, ADataDirectoryInsideTheRootGetsNoStamp) {
  Installation inst("1.10 A11");
  ASSERT_EQ(inst.Upgrade().exit_code, 0);
  EXPECT_FALSE(Exists(inst.Data(kStampName)));
}

TEST(SharedData, ThePreviewWarnsThatTheDataIsShared) {
  SharedData s;
  ASSERT_NO_FATAL_FAILURE(MakeShared("1.12 A37", &s));
  RunResult check = UpgradeIn(s.a, {"--check"});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  std::vector<std::string> lines = Lines(check.out);
  auto warnings = std::find(lines.begin(), lines.end(), "Warnings:");
  ASSERT_NE(warnings, lines.end()) << check.out;
  const std::string tail =
      ": shared beyond this installation's root; the run converts the files there wherever else "
      "they are used";
  const std::string dir = s.top / "shared";
  EXPECT_TRUE(std::any_of(warnings, lines.end(), [&](const std::string& l) {
    return l.rfind("  " + dir, 0) == 0 && l.size() > tail.size() &&
           l.compare(l.size() - tail.size(), std::string::npos, tail) == 0 &&
           (l.size() == 2 + dir.size() + tail.size() || l.size() == 3 + dir.size() + tail.size());
  })) << check.out;
}

// An installation in top/root whose message bases lie in top/msgs/, named by that
// absolute path; with `data_outside`, its data directory is top/shared/ too.
std::string MakeOutside(const TempDir& top, const std::string& version, bool data_outside) {
  std::string root = top / "root";
  if (::mkdir(root.c_str(), 0755) != 0) return "";
  sample::Options o;
  o.version = version;
  if (sample::WriteInstallation(root, o)) return "";
  fs::rename(root + "/msgs", top / "msgs");
  Bytes msgs = ReadFile(root + "/data/mbases.dat");
  for (std::size_t at = 0; at + mb::kSize <= msgs.size(); at += mb::kSize)
    PutString(msgs, at + mb::kPath.offset, top / "msgs/");
  WriteFile(root + "/data/mbases.dat", msgs);
  if (data_outside) {
    fs::rename(root + "/data", top / "shared");
    SetDataPath(root, top / "shared/");
  }
  return root;
}

// Stopped in the scan settings step, after the steps before it committed: whatever
// those steps left outside the root, the rerun completes.
TEST(SharedData, ARunStoppedWithBasesOutsideTheRootCompletesOnItsRerun) {
  std::string kinds;
  {
    TempDir top;
    std::string root = MakeOutside(top, "1.10 A11", false);
    ASSERT_NE(root, "");
    RunResult r;
    kinds = FileChangingCalls(root, {}, &r);
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }
  const std::string stopped_at = "The upgrade was interrupted; the data files remain at version v1.12 A19.";
  bool found = false;
  for (std::size_t n = 1; n <= kinds.size() && !found; ++n) {
    if (kinds[n - 1] != 'w') continue;
    TempDir top;
    std::string root = MakeOutside(top, "1.10 A11", false);
    ASSERT_NE(root, "");
    RunResult stopped = test::Run(UpgradeBinary(), root,
                            ShimEnv({"VIRELO_CRASH_AT=" + std::to_string(n),
                                     "VIRELO_SIGNAL=" + std::to_string(SIGTERM)}));
    if (Lines(stopped.out).back() != stopped_at) continue;
    found = true;
    ASSERT_EQ(stopped.exit_code, 128 + SIGTERM) << stopped.out;
    RunResult rerun = UpgradeIn(root);
    EXPECT_EQ(rerun.exit_code, 0) << "stopped at write " << n << "\n" << rerun.out;
    EXPECT_EQ(GetString(ReadFile(root + "/virelo.dat"), 0), "1.12 A39");
  }
  EXPECT_TRUE(found) << "no write of the scan settings step was found";
}

TEST(SharedData, ABackupPreviewWithNoBaseFileInTheRoot) {
  TempDir top;
  std::string root = MakeOutside(top, "1.10 A11", true);
  ASSERT_NE(root, "");
  const std::string dir = top / "bk";
  RunResult check = UpgradeIn(root, {"--backup", dir, "--check"});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_FALSE(Exists(dir));
}

}  // namespace
}  // namespace virelo::test
