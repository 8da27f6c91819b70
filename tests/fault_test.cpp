// I/O faults and power cuts, in process, over the in-memory Env. At each file-changing
// call of an upgrade: a full disk (from there on), an input/output error and a denied
// access; and a power cut that loses whatever was not flushed. The run must fail
// visibly, leave the installation at a step boundary (or with its commit recorded), and
// a clean rerun must end exactly as an uninterrupted run. Each fault point starts from
// a copy of the installation in memory; the crash test holds the model to the disk.
// The journal layer under both commits is held to the same faults on its own: a step
// commit with its backup and a restore commit, each done or undone at every call, and
// completed by the next roll-forward.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>

#include "commit/backup_dir.h"
#include "commit/file_names.h"
#include "commit/roll_forward.h"
#include "driver/upgrade.h"
#include "tests/commit_scene.h"
#include "tests/fault_env.h"
#include "tests/in_process.h"
#include "tests/model_env.h"
#include "tests/test_util.h"
#include "tools/sample_installation.h"

namespace virelo::test {
namespace {

// The fault Env itself: each kind of call counted apart, a fault once or from then on
// (a full disk only for what needs room), and the hook's answer in the target's place,
// the call still counted and a power cut due at it still winning.
TEST(FaultEnv, CountsEachKindApartAndAnswersForTheTarget) {
  ModelEnv mem;
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_EQ(mem.WriteFile(name, Bytes{1}), 0);
  FaultEnv env(&mem);
  env.Inject({2, EXDEV, false, "rename"});
  env.Inject({2, EACCES, true, "lstat"});
  FileInfo info;
  EXPECT_EQ(env.Lstat("a", &info), 0);
  EXPECT_EQ(env.Rename("a", "a2"), 0);
  EXPECT_EQ(env.Rename("b", "b2"), -EXDEV);
  EXPECT_EQ(env.Rename("c", "c2"), 0);
  EXPECT_EQ(env.Lstat("a2", &info), -EACCES);
  EXPECT_EQ(env.Lstat("c2", &info), -EACCES);
  EXPECT_TRUE(env.fault_hit());

  env.FailAt(1, ENOSPC, true);
  EXPECT_EQ(env.Open("x", O_WRONLY | O_CREAT | O_EXCL, 0644), -ENOSPC);
  EXPECT_EQ(env.Rename("c2", "c3"), 0);  // a full disk still renames
  EXPECT_EQ(env.Open("y", O_WRONLY | O_CREAT | O_EXCL, 0644), -ENOSPC);

  env.hook = Answer("unlink", 0);
  EXPECT_EQ(env.Unlink("d"), 0);
  EXPECT_EQ(mem.Exists("d"), 0) << "the answered call reached the target";
  EXPECT_EQ(env.log().back(), "unlink d");
  env.CutPowerAt(1);
  EXPECT_EQ(env.Unlink("d"), -EIO);
  EXPECT_TRUE(env.power_cut());
  EXPECT_EQ(env.log(), (std::vector<std::string>{"rename a", "rename b", "rename c", "create x", "rename c2", "create y",
                                      "unlink d", "unlink d"}));
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class Faults : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    MemInstallation(GetParam(), &ref_.base);
    ASSERT_FALSE(HasFatalFailure());
    RunMemReference(&ref_);
  }
  MemReference ref_;
};

TEST_P(Faults, EveryFaultFailsVisiblyAndLeavesAStepBoundary) {
  const MemReference& ref = ref_;
  struct Kind { const char* name; int error; bool sticky; };
  const Kind kKinds[] = {{"ENOSPC", ENOSPC, true}, {"EIO", EIO, false}, {"EACCES", EACCES, false}};
  long tried = 0;
  auto start = std::chrono::steady_clock::now();
  ModelEnv work;
  SweepCalls(ref.log, [&](long n, const std::string& call) {
    for (const Kind& k : kKinds) {
      ++tried;
      std::string where = std::string(k.name) + " at call " + std::to_string(n) + " (" + call + ")";
      work.ResetTo(ref.base);
      FaultEnv env(&work);
      env.FailAt(static_cast<long>(n), k.error, k.sticky);
      InProcessRun r = RunOver(env);
      ASSERT_TRUE(env.fault_hit()) << where;
      ASSERT_EQ(work.open_files(), 0u) << where << ": a failed run left files open";
      // A base without an old scan file whose new one cannot be created (or, as root,
      // given its directory's owner) is passed over, by design: nothing of it is lost.
      std::string stem = call.substr(call.find(' ') + 1);
      bool creation = call.rfind("create ", 0) == 0 || call.rfind("chown ", 0) == 0;
      if (k.error == EACCES && creation && stem.size() > 7 &&
          stem.compare(stem.size() - 7, 7, ".newscn") == 0 &&
          ref.boundaries[0].count(stem.substr(0, stem.size() - 7) + ".scn") == 0) {
        ASSERT_NE(r.out.find("CANNOT CREATE NEW SCAN FILE\nOK\n"), std::string::npos) << where;
        continue;
      }
      // The run log's own last write comes after the last step: a fault there leaves the
      // upgrade whole, and the run says what the log lacks.
      if (r.exit_code == 0 && r.out.find("virelo-upgrade.log lacks the end of this run's record") != std::string::npos) {
        ASSERT_EQ(Diff(ref.final_tree, TreeOf(work, "/bbs")), "") << where;
        ASSERT_EQ(RunLogDisagreementOf(work, "/bbs"), "") << where;
        continue;
      }
      ASSERT_NE(r.exit_code, 0) << where << "\n" << r.out;
      ASSERT_EQ(r.out.find("Complete!"), std::string::npos) << where;
      if (work.Exists(kJournalName) != 0) {
        // A failed step leaves nothing of its own behind: no staged file either.
        Tree t = TreeOf(work, "/bbs");
        bool at_boundary = false;
        for (const Tree& b : ref.boundaries) at_boundary = at_boundary || b == t;
        ASSERT_TRUE(at_boundary) << where << ": the tree is at no step boundary\n"
                                 << Diff(ref.boundaries[0], t) << r.out;
      }
      FaultEnv clean(&work);
      InProcessRun again = RunOver(clean);
      ASSERT_EQ(again.exit_code, 0) << where << "\n" << again.out;
      ASSERT_EQ(Diff(ref.final_tree, TreeOf(work, "/bbs")), "") << "rerun after " << where;
      ASSERT_EQ(RunLogDisagreementOf(work, "/bbs"), "") << "rerun after " << where;
    }
  });
  std::printf("[ fault points ] %s: %ld faults at %zu file-changing calls, %.2f ms each\n",
              GetParam(), tried, ref.log.size(), MsSince(start) / static_cast<double>(tried));
}

TEST_P(Faults, PowerCutAtAnyCallLosesNothing) {
  const MemReference& ref = ref_;
  long tried = 0;
  auto start = std::chrono::steady_clock::now();
  ModelEnv work;
  tried = SweepCalls(ref.log, [&](long n, const std::string& call) {
    std::string where = "power cut at call " + std::to_string(n) + " (" + call + ")";
    work.ResetTo(ref.base);
    FaultEnv env(&work);
    env.CutPowerAt(static_cast<long>(n));
    RunOver(env);
    ASSERT_TRUE(env.power_cut()) << where;
    work.PowerCut();
    FaultEnv clean(&work);
    // The run log and virelo.dat agree once a journal the cut left is completed.
    RollForwardResult done = RollForward(clean, kJournalName);
    ASSERT_FALSE(done.failure) << where << ": " << done.failure->Text();
    ASSERT_EQ(RunLogDisagreementOf(work, "/bbs"), "") << where;
    InProcessRun again = RunOver(clean);
    ASSERT_EQ(again.exit_code, 0) << where << "\n" << again.out;
    ASSERT_EQ(Diff(ref.final_tree, TreeOf(work, "/bbs")), "") << "rerun after " << where << "\n" << again.out;
    ASSERT_EQ(RunLogDisagreementOf(work, "/bbs"), "") << "rerun after " << where;
  });
  std::printf("[ power cuts ] %s: %ld of %zu file-changing calls, %.2f ms each\n", GetParam(),
              tried, ref.log.size(), MsSince(start) / static_cast<double>(tried));
}

// The power-cut model is strict enough to catch a commit that writes its journal before
// its staged data is durable: with the filesystem flush made a no-op, some cut leaves a
// journal that names files the power failure emptied.
TEST(Faults, PowerCutsCatchACommitThatDoesNotFlushItsStagedFiles) {
  MemReference ref;
  MemInstallation("1.12 A37", &ref.base);
  ASSERT_FALSE(HasFatalFailure());
  RunMemReference(&ref);
  ASSERT_FALSE(HasFatalFailure());
  ModelEnv work;
  int lost = 0;
  for (std::size_t n = 1; n <= ref.log.size(); ++n) {
    work.ResetTo(ref.base);
    FaultEnv env(&work);
    env.hook = Answer("syncfs", 0);  // a careless commit's flushes, answered and not made
    env.CutPowerAt(static_cast<long>(n));
    RunOver(env);
    work.PowerCut();
    FaultEnv clean(&work);
    InProcessRun again = RunOver(clean);
    if (again.exit_code != 0 || TreeOf(work, "/bbs") != ref.final_tree) ++lost;
  }
  EXPECT_GT(lost, 0) << "no power cut exposed the missing flush";
}

TEST(Faults, ReadErrorsStopTheStepAndNameTheFile) {
  const char* kFiles[] = {"data/users.dat", "data/mbases.dat", "msgs/msgbase0.jlr",
                          "data/filebase0.dir", "data/theme.dat", "msgs/msgbase0.scn",
                          "data/fbases.dat", "data/event.dat", "virelo.dat"};
  sample::Options o;
  o.users = 4;
  ModelEnv base;
  MemInstallation(o, &base);
  ASSERT_FALSE(HasFatalFailure());
  ModelEnv work;
  for (const char* file : kFiles) {
    work.ResetTo(base);
    FaultEnv env(&work);
    std::string target = file;
    bool first_read_of_config = true;
    env.path_fault = [&](const std::string& op, const std::string& path) {
      if (op != "read" || path != target) return 0;
      // "virelo.dat" must still give the driver its header.
      if (target == "virelo.dat" && first_read_of_config) return first_read_of_config = false, 0;
      return EIO;
    };
    InProcessRun r = RunOver(env);
    // A run that committed a step before the failure says so by its code.
    bool first_step = r.out.find("remain at version v1.10 A11") != std::string::npos ||
                      r.out.find("The upgrade was not started") != std::string::npos;
    EXPECT_EQ(r.exit_code, first_step ? 2 : 3) << file << "\n" << r.out;
    EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << file << "\n" << r.out;
    EXPECT_EQ(r.out.find("Complete!"), std::string::npos) << file;
  }
}

TEST(Faults, StepFailureTextsAndNothingChanged) {
  // `skip`: matching calls let through first (the check before the first step opens
  // every data file once).
  struct Case { const char* op; const char* path; int error; const char* line; int skip = 0; };
  const Case kCases[] = {
      {"write", "data/users.new", ENOSPC,
       "Updating User records to 1.12 : UNABLE TO WRITE USERS.NEW: No space left on device"},
      {"open", "data/fbases.dat", EACCES,
       "Updating File Base records to 1.12 : UNABLE TO OPEN FBASES.DAT: Permission denied", 1},
      {"read", "data/mbases.dat", EIO,
       "Updating Message Base records to 1.12 : UNABLE TO READ MBASES.DAT: Input/output error"},
      {"open", "data/servers.new", ENOSPC,
       "Updating Server records to 1.12 : UNABLE TO CREATE SERVERS.NEW: No space left on device"},
      {"open", "data/event.dat", EACCES,
       "Updating Event records to 1.12 : UNABLE TO OPEN DATA FILE: Permission denied", 1},
      {"syncfs", "data", EIO, "UNABLE TO FLUSH THE STAGED FILES IN data: Input/output error"},
      {"open", "virelo.dat.upgrading", ENOSPC,
       "UNABLE TO CREATE virelo.dat.upgrading: No space left on device"},
  };
  sample::Options o;
  o.version = "1.12 A37";
  ModelEnv base;
  MemInstallation(o, &base);
  ASSERT_FALSE(HasFatalFailure());
  Tree before = TreeOf(base, "/bbs");
  ModelEnv work;
  for (const Case& c : kCases) {
    work.ResetTo(base);
    FaultEnv env(&work);
    std::string op = c.op, path = c.path;
    int skip = c.skip;
    env.path_fault = [&](const std::string& o2, const std::string& p2) {
      return o2 == op && p2 == path && skip-- <= 0 ? c.error : 0;
    };
    InProcessRun r = RunOver(env);
    EXPECT_EQ(r.exit_code, 2) << c.path;
    EXPECT_NE(r.out.find(std::string(c.line) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nThe upgrade stopped; the data files remain at version v1.12 A37.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Diff(before, TreeOf(work, "/bbs")), "") << c.path;
  }
}

TEST(Faults, AReplacementNeverHoldsDataUnderWiderPermissions) {
  sample::Options o;
  o.version = "1.12 A37";
  ModelEnv mem;
  MemInstallation(o, &mem);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(mem.Chmod("data/users.dat", 0600), 0);
  ASSERT_EQ(mem.WriteFile("data/users.new", std::string("\1\2\3")), 0);  // a stale one, readable by all
  ASSERT_EQ(mem.Chmod("data/users.new", 0644), 0);
  mem.umask = 0;
  FaultEnv env(&mem);
  // From its creation on, before it takes the old file's mode and before any data.
  int checks = 0;
  env.path_fault = [&](const std::string& op, const std::string& path) {
    if ((op == "chmod" || op == "write") && path == "data/users.new") {
      FileInfo info;
      EXPECT_EQ(mem.Stat("data/users.new", &info), 0);
      EXPECT_EQ(info.mode & 077, 0u) << "at " << op;
      ++checks;
    }
    return 0;
  };
  InProcessRun r = RunOver(env);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_GT(checks, 1);
}

// The UserIds that the lastread step read are kept for the scan settings step: with
// users.dat no longer to be opened from the second step's commit on, the run still passes
// it, and stops only at the users step, which converts the file itself.
TEST(Faults, TheScanStepTakesTheUserIdsTheLastreadStepRead) {
  sample::Options o;
  o.version = "1.10 A11";
  ModelEnv mem;
  MemInstallation(o, &mem);
  ASSERT_FALSE(HasFatalFailure());
  FaultEnv env(&mem);
  int commits = 0;  // each step's commit renames the new virelo.dat last
  env.path_fault = [&](const std::string& op, const std::string& path) {
    if (op == "rename" && path == "virelo.dat.upgrading") ++commits;
    return commits >= 2 && op == "open" && path == "data/users.dat" ? EACCES : 0;
  };
  InProcessRun r = RunOver(env);
  EXPECT_EQ(r.exit_code, 3) << r.out;  // three steps committed before the users step stopped
  EXPECT_NE(r.out.find("Updating Msg/File scan settings to 1.12 : OK\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Updating User records to 1.12 : UNABLE TO OPEN USERS.DAT: Permission "
                       "denied\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("remain at version v1.12 A37."), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(EveryStartVersion, Faults,
                         ::testing::ValuesIn(StartVersions()),
                         [](const auto& info) { return VersionTestName(info.param); });

// The journal layer under both commits, over the scene of tests/commit_scene.h, with the
// backup on the installation's filesystem (hard links) and on one of its own (copies).
// At every file-changing call: a full disk that stays full, an I/O error, a denied access
// and a power cut.
struct Hit {
  const char* name;
  int error;
  bool sticky;
  bool cut;
};
constexpr Hit kHits[] = {{"ENOSPC", ENOSPC, true, false},
                         {"EIO", EIO, false, false},
                         {"EACCES", EACCES, false, false},
                         {"a power cut", 0, false, true}};

class JournalLayer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { LayCommitScene(GetParam(), &scene_); }

  // The file-changing calls of `commit` run undisturbed over a copy of `base`.
  static std::vector<std::string> Calls(const ModelEnv& base, Outcome (*commit)(Env&)) {
    ModelEnv run;
    run.CopyFrom(base);
    FaultEnv counting(&run);
    Outcome f = commit(counting);
    EXPECT_FALSE(f) << f->Text();
    return counting.log();
  }

  // Runs `commit` over `work`, laid anew from `base`, with `hit` at call n; after a power
  // cut, `work` holds what was durable. False when the hit was never reached.
  static bool RunWithHit(const ModelEnv& base, ModelEnv& work, Outcome (*commit)(Env&),
                         const Hit& hit, long n, const std::string& where) {
    work.ResetTo(base);
    FaultEnv env(&work);
    if (hit.cut) env.CutPowerAt(n);
    else env.FailAt(n, hit.error, hit.sticky);
    Outcome f = commit(env);
    if (hit.cut) {
      work.PowerCut();
      return env.power_cut();
    }
    EXPECT_TRUE(f) << where << ": the commit did not fail";
    EXPECT_EQ(work.open_files(), 0u) << where << ": a failed commit left files open";
    return env.fault_hit();
  }

  CommitScene scene_;
};

TEST_P(JournalLayer, AStepCommitWithItsBackupIsDoneOrUndoneAtEveryCall) {
  std::vector<std::string> calls = Calls(scene_.original, CommitSceneStep);
  ASSERT_GT(calls.size(), 20u);
  // Kept as copies on another filesystem, else as hard links.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create /bk/b/data/.virelo-backup-copy"),
            GetParam() ? 1 : 0);
  // What the backup keeps, and its record of the step by file and change (the identities
  // of the staged files differ from run to run).
  auto kept = [](ModelEnv& env) {
    Tree t = WithoutBackupStaging(TreeOf(env, kSceneBackup));
    t.erase(StepRecordName("1.12 A39"));
    return t;
  };
  auto recorded = [](Env& env) {
    StepRecord record;
    std::vector<std::pair<std::string, RecordedFile::Change>> files;
    if (ReadStepRecord(env, kSceneBackup, "1.12 A39", &record) != 0) return files;
    for (const RecordedFile& f : record.files) files.emplace_back(f.path, f.change);
    return files;
  };
  Tree kept_files = kept(scene_.upgraded);
  auto record = recorded(scene_.upgraded);
  ASSERT_EQ(record.size(), 5u);
  ModelEnv work;
  long completed = 0;
  SweepCalls(calls, [&](long n, const std::string& call) {
    for (const Hit& hit : kHits) {
      std::string where = std::string(hit.name) + " at call " + std::to_string(n) + " (" + call + ")";
      ASSERT_TRUE(RunWithHit(scene_.original, work, CommitSceneStep, hit, n, where))
          << where;
      bool pending = work.Exists(kJournalName) == 0;
      // A failure cleans up after itself; a power cut leaves staged files for the next
      // run to remove.
      Tree now = TreeOf(work, "/bbs");
      if (hit.cut) now = WithoutSceneStaging(now);
      if (!pending) {
        ASSERT_TRUE(now == scene_.original_tree || now == scene_.upgraded_tree)
            << where << ": neither state\n" << Diff(scene_.original_tree, now);
      }
      FaultEnv clean(&work);
      RollForwardResult r = RollForward(clean, kJournalName);
      ASSERT_FALSE(r.failure) << where << ": " << r.failure->Text();
      EXPECT_FALSE(r.restore) << where;
      if (!hit.cut) {
        EXPECT_EQ(r.found, pending) << where;
      }
      EXPECT_NE(work.Exists(kJournalName), 0) << where;
      Tree after = WithoutSceneStaging(TreeOf(work, "/bbs"));
      if (r.found) {
        ASSERT_EQ(Diff(scene_.upgraded_tree, after), "") << where;
      }
      ASSERT_TRUE(after == scene_.original_tree || after == scene_.upgraded_tree)
          << where << ": neither state after the roll-forward\n" << Diff(scene_.original_tree, after);
      // A step that took effect has its originals and its record in the backup.
      if (after == scene_.upgraded_tree) {
        ++completed;
        ASSERT_EQ(Diff(kept_files, kept(work)), "") << where;
        ASSERT_EQ(recorded(work), record) << where;
      }
    }
  });
  EXPECT_GT(completed, 0);
}

TEST_P(JournalLayer, ARestoreCommitIsDoneOrUndoneAtEveryCallAndMarkedExactlyWhenDone) {
  std::vector<std::string> calls = Calls(scene_.upgraded, CommitSceneRestore);
  ASSERT_GT(calls.size(), 15u);
  // Staged as copies from a backup on another filesystem, else as hard links.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create data/mbases.new"), GetParam() ? 1 : 0);
  // What the backup keeps stays as it is, whatever happens to the restore; its manifest
  // alone changes, by its mark.
  auto kept = [](ModelEnv& env) {
    Tree t = WithoutBackupStaging(TreeOf(env, kSceneBackup));
    t.erase(kBackupManifestName);
    return t;
  };
  Tree kept_before = kept(scene_.upgraded);
  ModelEnv work;
  long restored_by_roll_forward = 0;
  SweepCalls(calls, [&](long n, const std::string& call) {
    for (const Hit& hit : kHits) {
      std::string where = std::string(hit.name) + " at call " + std::to_string(n) + " (" + call + ")";
      ASSERT_TRUE(RunWithHit(scene_.upgraded, work, CommitSceneRestore, hit, n, where))
          << where;
      bool pending = work.Exists(kJournalName) == 0;
      Tree now = TreeOf(work, "/bbs");
      if (hit.cut) now = WithoutSceneStaging(now);
      if (!pending) {
        bool restored = now == scene_.original_tree;
        ASSERT_TRUE(restored || now == scene_.upgraded_tree)
          << where << ": neither state\n" << Diff(scene_.upgraded_tree, now);
        ASSERT_EQ(SceneBackupMarked(work), restored) << where;
      }
      FaultEnv clean(&work);
      RollForwardResult r = RollForward(clean, kJournalName);
      ASSERT_FALSE(r.failure) << where << ": " << r.failure->Text();
      if (!hit.cut) {
        EXPECT_EQ(r.found, pending) << where;
      }
      if (r.found) {
        EXPECT_TRUE(r.restore) << where;
        ++restored_by_roll_forward;
      }
      Tree after = WithoutSceneStaging(TreeOf(work, "/bbs"));
      bool restored = after == scene_.original_tree;
      if (r.found) {
        ASSERT_EQ(Diff(scene_.original_tree, after), "") << where;
      }
      ASSERT_TRUE(restored || after == scene_.upgraded_tree)
          << where << ": neither state after the roll-forward\n" << Diff(scene_.upgraded_tree, after);
      ASSERT_EQ(SceneBackupMarked(work), restored) << where;
      ASSERT_EQ(Diff(kept_before, kept(work)), "") << where;
    }
  });
  EXPECT_GT(restored_by_roll_forward, 0);
}

INSTANTIATE_TEST_SUITE_P(Backup, JournalLayer, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "OnAnotherFilesystem" : "OnTheSameFilesystem");
});

}  // namespace
}  // namespace virelo::test
