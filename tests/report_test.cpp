// The report a run fills as it goes, in memory: the problems of a refusal by their kind,
// paths, count and advice; the steps of a completed, a failed and an interrupted run by
// their outcomes and the files each commit wrote; the previews' verdicts; a restore's;
// and, for every run, the lines it printed, as it printed them.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <algorithm>
#include <string>
#include <vector>

#include "commit/file_names.h"
#include "driver/advice.h"
#include "driver/report.h"
#include "driver/restore.h"
#include "driver/run.h"
#include "driver/upgrade.h"
#include "env/interrupt.h"
#include "tests/e2e_util.h"
#include "tests/fault_env.h"
#include "tests/in_process.h"
#include "tests/model_env.h"

namespace virelo {
namespace {

using test::FaultEnv;

constexpr const char* kBackup = "/kept";

// Runs the upgrade (or with options.restore_dir the restore) over `env` with a report,
// and holds the report's lines to what the run printed.
Report ReportOf(Env& env, const RunOptions& options) {
  ClearInterrupt();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  RunOptions run = options;
  run.err = err;
  Report report;
  int code = run.restore_dir.empty() ? RunUpgrade(env, out, run, &report) : RunRestore(env, out, run, &report);
  ClearInterrupt();
  std::rewind(out);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  std::fclose(out);
  std::fclose(err);
  EXPECT_EQ(report.exit_code, code);
  EXPECT_EQ(report.lines, test::Lines(text));
  return report;
}

std::vector<std::string> Outcomes(const Report& r) {
  std::vector<std::string> out;
  for (const StepReport& s : r.steps) out.push_back(s.from + " -> " + s.to + ": " + s.outcome);
  return out;
}

bool Holds(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    test::MemInstallation("1.12 A19", &base_);
    ASSERT_FALSE(HasFatalFailure());
    work_.ResetTo(base_);
    ASSERT_EQ(work_.MakeDirectory(kBackup, 0755), 0);
  }
  ModelEnv base_;
  ModelEnv work_;
};

// Each refusal names its problem by kind, with the paths, count and advice its lines
// tell; nothing ran.
TEST_F(Reports, ARefusalHoldsEachProblemByItsKindPathsCountAndAdvice) {
  struct Case {
    const char* name;
    std::function<void(ModelEnv&, FaultEnv&)> make;
    FindingKind kind;
    std::vector<std::string> paths;
    std::uint64_t count;
    std::string advice;  // of the first problem
  };
  const std::vector<Case> cases = {
      {"a data file a step needs is missing",
       [](ModelEnv& m, FaultEnv&) { ASSERT_EQ(m.Unlink("/bbs/data/users.dat"), 0); },
       FindingKind::kMissingFile, {"data/users.dat"}, 0, MissingFileAdvice("data/users.dat")},
      {"files that cannot be replaced",
       [](ModelEnv&, FaultEnv& f) {
         // The plan found the files; the checks, which open the inputs first, cannot
         // look at them as targets.
         f.path_fault = [checking = false](const std::string& op, const std::string& path) mutable {
           checking = checking || (op == "open" && path.starts_with("msgs/"));
           return checking && op == "lstat" && path.starts_with("msgs/") ? EACCES : 0;
         };
       },
       FindingKind::kNotReplaceable, {"msgs/msgbase0.scn"}, 0, ""},
      {"the files of a directory that denies the run",
       [](ModelEnv&, FaultEnv& f) {
         f.hook = [](const test::Call& c) -> std::optional<int> {
           bool in_msgs = c.path.starts_with("msgs/") && c.path != "msgs/";
           if ((c.op == "stat" || c.op == "lstat") && in_msgs) return -EACCES;
           return std::nullopt;
         };
       },
       FindingKind::kUnreadableFile, {}, 0, ""},
      {"a version the tool does not convert",
       [](ModelEnv& m, FaultEnv&) {
         std::vector<std::uint8_t> config;
         ASSERT_EQ(m.ReadFile("/bbs/virelo.dat", &config), 0);
         std::string version = "1.12 A19";
         std::string text(config.begin(), config.end());
         std::size_t at = text.find(version);
         ASSERT_NE(at, std::string::npos);
         config[at + 5] = '9';  // "1.12 99"
         ASSERT_EQ(m.WriteFile("/bbs/virelo.dat", config), 0);
       },
       FindingKind::kVersion, {kConfigFileName}, 0, ""},
      {"a directory at the journal's name",
       [](ModelEnv& m, FaultEnv&) { ASSERT_EQ(m.MakeDirectory(std::string("/bbs/") + kJournalName, 0755), 0); },
       FindingKind::kJournal, {kJournalName}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work_.ResetTo(base_);
    FaultEnv env(&work_);
    c.make(work_, env);
    ASSERT_FALSE(HasFatalFailure());
    Report r = ReportOf(env, {});
    EXPECT_EQ(r.exit_code, kExitNotUpgraded);
    EXPECT_EQ(r.verdict, "refused");
    EXPECT_EQ(r.command, "upgrade");
    ASSERT_FALSE(r.problems.empty());
    const Finding& f = r.problems.front();
    EXPECT_EQ(f.kind, c.kind) << FindingKindName(f.kind) << ": " << f.line;
    EXPECT_TRUE(Holds(r.lines, f.line)) << f.line;
    if (c.kind == FindingKind::kUnreadableFile) {
      // The files one directory denies are one problem that counts them; its advice
      // names the directory's owner and mode.
      EXPECT_GT(f.count, 1u) << f.line;
      EXPECT_EQ(f.paths.size(), f.count);
      for (const std::string& p : f.paths) EXPECT_TRUE(p.starts_with("msgs/")) << p;
      EXPECT_EQ(f.line.find("UNABLE TO READ " + std::to_string(f.count) + " files in msgs/"), 0u) << f.line;
      ASSERT_FALSE(f.owner.empty());
      EXPECT_NE(f.advice.find("msgs/ belongs to " + f.owner + " and has mode 0" +
                              std::to_string(f.mode >> 6) + std::to_string((f.mode >> 3) & 7) +
                              std::to_string(f.mode & 7)),
                std::string::npos)
          << f.advice;
    } else {
      EXPECT_EQ(f.paths, c.paths);
      EXPECT_EQ(f.count, c.count);
      EXPECT_EQ(f.advice, c.advice);
    }
    if (!f.advice.empty()) {
      EXPECT_TRUE(Holds(r.lines, f.advice)) << f.advice;
    }
    for (const StepReport& s : r.steps) EXPECT_EQ(s.outcome, "not run") << s.to;
    EXPECT_EQ(r.version_after, r.version_before);
  }
}

// The missing directories of the message bases are one problem each, all with the one
// advice, told once after the last.
TEST_F(Reports, ProblemsThatShareTheirAdviceEachCarryItAndItIsToldOnce) {
  ASSERT_EQ(work_.Rename("/bbs/msgs", "/bbs/msgs.gone"), 0);
  Report r = ReportOf(work_, {});
  ASSERT_GE(r.problems.size(), 2u) << ::testing::PrintToString(r.lines);
  std::string advice = r.problems.front().advice;
  EXPECT_NE(advice, "");
  for (const Finding& f : r.problems) {
    EXPECT_EQ(f.kind, FindingKind::kMissingDirectory) << f.line;
    EXPECT_EQ(f.advice, advice) << f.line;
    ASSERT_EQ(f.paths.size(), 1u);
  }
  EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), advice), 1);
  // ... right after the last of them.
  auto last = std::find(r.lines.begin(), r.lines.end(), r.problems.back().line);
  ASSERT_NE(last, r.lines.end());
  EXPECT_EQ(*(last + 1), advice);
}

// A run that completed, one that failed in its first step and one a signal stopped in
// its second: each step's outcome, the files a committed step wrote, and the verdict.
TEST_F(Reports, EachStepOfARunHasItsOutcomeAndTheFilesItsCommitWrote) {
  struct Case {
    const char* name;
    std::function<int(const std::string& op, const std::string& path)> fault;
    int exit_code;
    std::string verdict;
    std::vector<std::string> outcomes;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"completed", nullptr, 0, "completed",
       {"1.12 A19 -> 1.12 A37: committed", "1.12 A37 -> 1.12 A39: committed"}, "1.12 A39"},
      {"failed", [](const std::string& op, const std::string& path) {
         return op == "read" && path == "data/mbases.dat" ? EIO : 0;
       }, kExitNotUpgraded, "stopped",
       {"1.12 A19 -> 1.12 A37: failed", "1.12 A37 -> 1.12 A39: not run"}, "1.12 A19"},
      {"interrupted", [](const std::string& op, const std::string& path) {
         if (op == "write" && path == "data/users.new") RequestInterrupt(SIGINT);
         return 0;
       }, kExitSignalBase + SIGINT, "interrupted",
       {"1.12 A19 -> 1.12 A37: committed", "1.12 A37 -> 1.12 A39: interrupted"}, "1.12 A37"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work_.ResetTo(base_);
    ASSERT_EQ(work_.MakeDirectory(kBackup, 0755), 0);
    FaultEnv env(&work_);
    if (c.fault) env.path_fault = c.fault;
    RunOptions options;
    options.backup_dir = kBackup;
    Report r = ReportOf(env, options);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(Outcomes(r), c.outcomes);
    EXPECT_EQ(r.version_before, "1.12 A19");
    EXPECT_EQ(r.version_after, c.after);
    EXPECT_EQ(r.target, "1.12 A39");
    EXPECT_EQ(r.backup_dir, kBackup);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_FALSE(r.room.empty());
    for (const StepReport& s : r.steps) {
      if (s.outcome == "committed") {
        // Its commit wrote virelo.dat last, and the backup kept what it replaced.
        ASSERT_FALSE(s.written.empty()) << s.to;
        EXPECT_EQ(s.written.back(), kConfigFileName) << s.to;
        EXPECT_TRUE(Holds(s.kept, kConfigFileName) || s.from != "1.12 A19") << s.to;
        EXPECT_EQ(s.failure, "");
      } else {
        EXPECT_TRUE(s.written.empty()) << s.to;
      }
      if (s.outcome == "failed") {
        EXPECT_TRUE(Holds(r.lines, s.failure)) << s.failure;
      }
    }
  }
}

// The previews fill the same report: the steps that would run and the verdict, or the
// refusal the run would meet, and nothing changes.
TEST_F(Reports, APreviewHoldsWhatTheRunWouldDo) {
  RunOptions check;
  check.check = true;
  Report can = ReportOf(work_, check);
  EXPECT_EQ(can.command, "check");
  EXPECT_EQ(can.verdict, "can run");
  EXPECT_EQ(Outcomes(can),
            (std::vector<std::string>{"1.12 A19 -> 1.12 A37: would run", "1.12 A37 -> 1.12 A39: would run"}));
  EXPECT_EQ(can.version_after, "1.12 A19");

  ASSERT_EQ(work_.Unlink("/bbs/data/users.dat"), 0);
  Report cannot = ReportOf(work_, check);
  EXPECT_EQ(cannot.verdict, "cannot run");
  ASSERT_EQ(cannot.problems.size(), 1u);
  EXPECT_EQ(cannot.problems[0].kind, FindingKind::kMissingFile);
  EXPECT_EQ(Outcomes(cannot),
            (std::vector<std::string>{"1.12 A19 -> 1.12 A37: not run", "1.12 A37 -> 1.12 A39: not run"}));
}

// A restore's report: its one step back to the backup's version, what it put back and
// removed; its preview's too.
TEST_F(Reports, ARestoreHoldsWhatItPutBackAndRemoved) {
  RunOptions upgrade;
  upgrade.backup_dir = kBackup;
  ASSERT_EQ(ReportOf(work_, upgrade).exit_code, 0);
  RunOptions restore;
  restore.restore_dir = kBackup;
  restore.check = true;
  Report preview = ReportOf(work_, restore);
  EXPECT_EQ(preview.command, "check-restore");
  EXPECT_EQ(preview.verdict, "can run");
  EXPECT_EQ(Outcomes(preview), std::vector<std::string>{"1.12 A39 -> 1.12 A19: would run"});
  restore.check = false;
  Report r = ReportOf(work_, restore);
  EXPECT_EQ(r.command, "restore");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.verdict, "completed");
  EXPECT_EQ(r.version_after, "1.12 A19");
  EXPECT_EQ(r.backup_dir, kBackup);
  ASSERT_EQ(Outcomes(r), std::vector<std::string>{"1.12 A39 -> 1.12 A19: committed"});
  EXPECT_TRUE(Holds(r.steps[0].written, kConfigFileName));
  EXPECT_TRUE(Holds(r.steps[0].written, "data/users.dat"));

  // Restored already: nothing to do, no step.
  Report again = ReportOf(work_, restore);
  EXPECT_EQ(again.verdict, "nothing to do");
  EXPECT_TRUE(again.steps.empty());
}

}  // namespace
}  // namespace virelo
