// Data files that two installations share: a data directory named by an absolute
// DataPath, which a copy of the root shares; one installation's plain data directory
// that a copy reaches by its absolute path, a symbolic link or a bind mount; and message
// bases named by absolute paths. Every run leaves a stamp in each directory it converted
// files in, saying which installation upgraded them to which version; an installation
// that finds its data upgraded by another one is refused before anything changes, and
// one that finds it locked by another run does not start.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/upgrade.h"
#include "records/config.h"
#include "records/msg_base.h"
#include "tests/e2e_util.h"

namespace virelo::test {
namespace {

const std::vector<const char*> kVersions = StartVersions();
const char kStampName[] = "virelo-upgrade.stamp";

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

// How the copy of an installation reaches the original's data directory.
enum class Reach { kAbsolutePath, kLink, kBindMount };
struct Way {
  const char* name;
  Reach reach;
};
const Way kWays[] = {{"an absolute DataPath", Reach::kAbsolutePath},
                     {"a symbolic link", Reach::kLink},
                     {"a bind mount", Reach::kBindMount}};

// A bind mount of one directory over another, undone when it goes.
class BindMount {
 public:
  BindMount() = default;
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  ~BindMount() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool Make(const std::string& from, const std::string& at) {
    if (::geteuid() != 0 || ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    at_ = at;
    return true;
  }

 private:
  std::string at_;
};

// Installation A in top/a names its data directory plainly ("data/"); B in top/b, a copy
// of A's root without a data directory of its own, reaches A's the way `reach` says. The
// mount goes before the directories it joins.
struct OneDataTwoRoots {
  TempDir top;
  std::string a = top / "a", b = top / "b";
  std::string b_data;  // A's data directory as B names it
  BindMount mount;
};

// False when the way cannot be made here (a bind mount without root, or refused).
bool MakeOneDataTwoRoots(const std::string& version, Reach reach, OneDataTwoRoots* s) {
  sample::Options o;
  o.version = version;
  if (::mkdir(s->a.c_str(), 0755) != 0 || sample::WriteInstallation(s->a, o)) return false;
  CopyTree(s->a, s->b);
  fs::remove_all(s->b + "/data");
  const std::string a_data = s->a + "/data";
  switch (reach) {
    case Reach::kAbsolutePath:
      s->b_data = a_data + "/";
      SetDataPath(s->b, s->b_data);
      return true;
    case Reach::kLink:
      s->b_data = "data/";
      fs::create_directory_symlink(a_data, s->b + "/data");
      return true;
    case Reach::kBindMount:
      s->b_data = "data/";
      return ::mkdir((s->b + "/data").c_str(), 0755) == 0 && s->mount.Make(a_data, s->b + "/data");
  }
  return false;
}

// The tree without the stamp at `name`.
Tree WithoutEntry(Tree tree, const std::string& name) {
  tree.erase(name);
  return tree;
}

// Whichever of the two runs first, the data is converted once, as a run of A alone
// converts it, and carries the stamp of the root that converted it; the other is refused
// with nothing changed, and its preview says the same.
TEST(SharedData, DataThatACopyReachesIsConvertedOnce) {
  for (const char* version : kVersions) {
    // The data directory as a run of the installation alone leaves it.
    TempDir alone;
    sample::Options o;
    o.version = version;
    ASSERT_FALSE(sample::WriteInstallation(alone.path(), o));
    RunResult plain = UpgradeIn(alone.path());
    ASSERT_EQ(plain.exit_code, 0) << plain.out;
    const Tree converted = WithoutEntry(Snapshot(alone / "data"), kStampName);

    for (const Way& way : kWays) {
      for (bool copy_first : {false, true}) {
        std::string where = std::string(version) + ", " + way.name +
                            (copy_first ? ", the copy first" : ", the original first");
        OneDataTwoRoots s;
        if (!MakeOneDataTwoRoots(version, way.reach, &s)) {
          ASSERT_EQ(way.reach, Reach::kBindMount) << where;
          std::cout << "[  SKIPPED ] " << where << ": no bind mount here (it needs root)\n";
          continue;
        }
        const std::string first = copy_first ? s.b : s.a, second = copy_first ? s.a : s.b;
        RunResult r1 = UpgradeIn(first);
        ASSERT_EQ(r1.exit_code, 0) << where << "\n" << r1.out;
        const std::string first_root = fs::canonical(first).string();
        const std::string stamp = StampOf("1.12 A39", first_root);
        EXPECT_EQ(ReadFile(s.a + "/data/" + kStampName), Bytes(stamp.begin(), stamp.end())) << where;

        Tree before = Snapshot(s.top.path());
        RunResult check = UpgradeIn(second, {"--check"});
        RunResult r2 = UpgradeIn(second);
        EXPECT_EQ(r2.exit_code, kExitNotUpgraded) << where << "\n" << r2.out;
        const std::string named = copy_first ? "data/" : s.b_data;
        const std::vector<std::string> expected = {
            named + " holds " + kStampName + ": its files were upgraded to v1.12 A39 by the installation in " +
                first_root + "; this one is at v" + version +
                ". If these files were restored from a backup made before that upgrade, remove the "
                "stamp and run the upgrade again.",
            "", kNotStarted};
        EXPECT_EQ(LinesAfterVersions(r2.out), expected) << where << "\n" << r2.out;
        EXPECT_EQ(Diff(before, Snapshot(s.top.path())), "") << where;
        EXPECT_EQ(check.exit_code, r2.exit_code) << where << "\n" << check.out;
        EXPECT_EQ(PreviewedLines(check.out), LinesAfterVersions(r2.out)) << where << "\n" << check.out;
        EXPECT_EQ(Diff(converted, WithoutEntry(Snapshot(s.a + "/data"), kStampName)), "") << where;
      }
    }
  }
}

// While a run of A holds its data directory, a run of the copy that reaches it does not
// start, however it names it.
TEST(SharedData, DataThatACopyReachesIsLockedByTheOriginalsRun) {
  for (const Way& way : kWays) {
    OneDataTwoRoots s;
    if (!MakeOneDataTwoRoots("1.10 A11", way.reach, &s)) {
      ASSERT_EQ(way.reach, Reach::kBindMount) << way.name;
      std::cout << "[  SKIPPED ] " << way.name << ": no bind mount here (it needs root)\n";
      continue;
    }
    int fd = ::open((s.a + "/data").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    Tree before = Snapshot(s.top.path());
    RunResult r = UpgradeIn(s.b);
    ::close(fd);
    EXPECT_EQ(r.exit_code, kExitNotUpgraded) << way.name << "\n" << r.out;
    EXPECT_EQ(Lines(r.out).back(),
              "Another upgrade is running on this installation's data directory; nothing was changed.")
        << way.name << "\n" << r.out;
    EXPECT_EQ(Diff(before, Snapshot(s.top.path())), "") << way.name;
  }
}

TEST(SharedData, ThePreviewWarnsThatTheDataIsShared) {
  SharedData s;
  ASSERT_NO_FATAL_FAILURE(MakeShared("1.12 A37", &s));
  const std::string tail =
      ": shared beyond this installation's root; the run converts the files there wherever else "
      "they are used";
  const std::string dir = s.top / "shared";
  auto warns = [&](const RunResult& check) {
    std::vector<std::string> lines = Lines(check.out);
    auto warnings = std::find(lines.begin(), lines.end(), "Warnings:");
    return std::any_of(warnings, lines.end(), [&](const std::string& l) {
      return l.rfind("  " + dir, 0) == 0 && l.size() > tail.size() &&
             l.compare(l.size() - tail.size(), std::string::npos, tail) == 0 &&
             (l.size() == 2 + dir.size() + tail.size() || l.size() == 3 + dir.size() + tail.size());
    });
  };
  RunResult check = UpgradeIn(s.a, {"--check"});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_TRUE(warns(check)) << check.out;
  // Up to date, answered before any plan of steps: the data is shared all the same.
  RunResult up = UpgradeIn(s.a);
  ASSERT_EQ(up.exit_code, 0) << up.out;
  RunResult latest = UpgradeIn(s.a, {"--check"});
  EXPECT_EQ(latest.exit_code, 0) << latest.out;
  EXPECT_TRUE(warns(latest)) << latest.out;

  // An installation whose directories all lie in its root, named plainly, shares none:
  // its stamps give no warning.
  Installation plain("1.10 A11");
  RunResult plain_check = plain.Upgrade({"--check"});
  EXPECT_EQ(plain_check.exit_code, 0) << plain_check.out;
  EXPECT_EQ(plain_check.out.find("shared beyond"), std::string::npos) << plain_check.out;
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
