// The head of a preview: on a large installation with many missing and damaged files,
// with and without problems, the verdict comes within the first lines after the version
// lines, the head fits its lines and the whole preview fits a screenful or two, while
// --verbose lists every file; every directory is spelt one way. And a table of the
// head's kinds: few findings of a kind by their lines, many as one line with their count
// and first files, every kind in its share of lines.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/preview_head.h"
#include "driver/report_text.h"
#include "driver/run.h"
#include "tests/e2e_util.h"

namespace virelo::test {
namespace {

constexpr std::size_t kVerdictWithin = 10;
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

constexpr std::size_t kPreviewLines = 80;

// A sample installation of 4,000 users, 1,000 message and 1,100 file bases at 1.10 A11:
// every seventh base has no lastread file, file list or scan file, every fifth scan file
// has bytes after its last whole record. With `problems`, every tenth message base's
// scan file is a directory: a file the run can neither read nor replace.
struct BigInstallation {
  explicit BigInstallation(bool problems) : inst("1.10 A11", Options()) {
    for (int i = 0; i < 1000; i += 7) {
      ::unlink(inst.Path("msgs/msgbase" + std::to_string(i) + ".jlr").c_str());
      ::unlink(inst.Path("msgs/msgbase" + std::to_string(i + 3) + ".scn").c_str());
    }
    for (int i = 0; i < 1100; i += 7) ::unlink(inst.Data("filebase" + std::to_string(i) + ".dir").c_str());
    for (int i = 1; i < 1000; i += 5) {
      std::string scn = "msgs/msgbase" + std::to_string(i) + ".scn";
      Bytes bytes = inst.Read(scn);
      bytes.push_back(0x41);
      inst.Write(scn, bytes);
    }
    if (problems)
      for (int i = 4; i < 1000; i += 10) {
        std::string scn = inst.Path("msgs/msgbase" + std::to_string(i) + ".scn");
        ::unlink(scn.c_str());
        ::mkdir(scn.c_str(), 0755);
      }
  }
  static sample::Options Options() {
    sample::Options o;
    o.users = 4000;
    o.msg_bases = 1000;
    o.file_bases = 1100;
    o.files_per_base = 4;
    return o;
  }
  Installation inst;
};

// The head: from the verdict to the first empty line.
std::vector<std::string> Head(const std::vector<std::string>& after_versions) {
  std::vector<std::string> head;
  bool in = false;
  for (const std::string& line : after_versions) {
    if (line == PreviewVerdict(JoinLines(after_versions))) in = true;
    if (!in) continue;
    if (line.empty()) break;
    head.push_back(line);
  }
  return head;
}

TEST(PreviewHead, ALargeDamagedInstallationGivesItsVerdictFirstAndFitsInEightyLines) {
  for (bool problems : {false, true}) {
    std::string where = problems ? "with problems" : "without problems";
    BigInstallation big(problems);
    RunResult check = big.inst.Upgrade({"--check"});
    EXPECT_EQ(check.exit_code, problems ? kExitNotUpgraded : 0) << where << "\n" << check.out;
    std::vector<std::string> after = LinesAfterVersions(check.out);
    std::string verdict = PreviewVerdict(check.out);
    auto at = std::find(after.begin(), after.end(), verdict);
    ASSERT_NE(at, after.end()) << where << "\n" << check.out;
    EXPECT_LT(static_cast<std::size_t>(at - after.begin()), kVerdictWithin) << where << "\n" << check.out;
    EXPECT_EQ(verdict, problems ? "The upgrade cannot run: 200 problems." : "The upgrade can run.") << where;
    // The run's own lines below tell every problem, as the run would.
    if (!problems) {
      EXPECT_LE(Lines(check.out).size(), kPreviewLines) << where << "\n" << check.out;
    }
    std::vector<std::string> head = Head(after);
    EXPECT_LE(head.size(), kHeadLines) << where << "\n" << check.out;
    // The problems and the warnings by kind, with their counts and first files.
    auto has = [&](const std::string& line) { return std::find(head.begin(), head.end(), line) != head.end(); };
    EXPECT_TRUE(has("  200 files with bytes after their last whole record, left out of their new files: "
                    "msgs/msgbase1.scn, msgs/msgbase6.scn, msgs/msgbase11.scn and 197 more"))
        << where << "\n" << check.out;
    if (problems) {
      EXPECT_TRUE(has("  100 files that cannot be read: msgs/msgbase4.scn, msgs/msgbase14.scn, msgs/msgbase24.scn "
                      "and 97 more"))
          << check.out;
      EXPECT_TRUE(has("  100 files that cannot be replaced: msgs/msgbase4.scn, msgs/msgbase14.scn, "
                      "msgs/msgbase24.scn and 97 more"))
          << check.out;
    }
    // Missing files are counted by directory, their fate told once for each kind.
    std::vector<std::string> lines = Lines(check.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "  msgs/: 144 lastread files missing, the first msgs/msgbase0.jlr; their bases are passed over"),
              lines.end())
        << where << "\n" << check.out;
    // Every directory is spelt as the installation names it, with its final '/', in the
    // head and the details.
    static const std::regex kBare(R"((^|[ ,("])(data|msgs)([,:;) ]|$)|(of|directory:?) \.[ ,)])");
    for (auto l = after.begin(); l != after.end() && *l != "The upgrade would print:"; ++l)
      EXPECT_FALSE(std::regex_search(*l, kBare)) << where << ": " << *l;
    // The block under the head's details is what the run prints.
    SplitRunResult verbose = big.inst.UpgradeSplit({"--check", "--verbose"});
    EXPECT_EQ(verbose.exit_code, check.exit_code) << where;
    EXPECT_EQ(PreviewedLines(verbose.out), PreviewedLines(check.out)) << where;
    // --verbose names every file: each base's, missing or not.
    std::set<std::string> named;
    for (const std::string& line : Lines(verbose.out))
      if (line.rfind("  ", 0) == 0 && line.find(": ") != std::string::npos)
        named.insert(line.substr(2, line.find(": ") - 2));
    std::size_t unnamed = 0;
    for (int i = 0; i < 1000; ++i)
      for (const char* ext : {".jlr", ".scn"}) unnamed += named.count("msgs/msgbase" + std::to_string(i) + ext) == 0;
    for (int i = 0; i < 1100; ++i) unnamed += named.count("data/filebase" + std::to_string(i) + ".dir") == 0;
    EXPECT_EQ(unnamed, 0u) << where;
  }
}

std::vector<Finding> Many(FindingKind kind, int n, const std::string& stem) {
  std::vector<Finding> findings;
  for (int i = 0; i < n; ++i) {
    std::string path = stem + std::to_string(i);
    findings.push_back(MakeFinding(kind, "UNABLE TO READ " + path + ": Permission denied", {path}));
  }
  return findings;
}

TEST(PreviewHead, EachKindIsToldOnceWithItsCountAndFirstFiles) {
  struct Case {
    const char* name;
    std::vector<Finding> findings;
    std::size_t budget;
    std::vector<std::string> lines;
  };
  std::vector<Finding> two_kinds = Many(FindingKind::kUnreadableFile, 5, "msgs/a");
  for (Finding& f : Many(FindingKind::kMissingFile, 1, "data/users.dat")) two_kinds.push_back(f);
  std::vector<Finding> crowded;
  for (FindingKind kind : {FindingKind::kUnreadableFile, FindingKind::kMissingFile, FindingKind::kNotAFile,
                           FindingKind::kHeldFile})
    for (Finding& f : Many(kind, 2, "x")) crowded.push_back(f);
  Finding told_as_one = MakeFinding(FindingKind::kNotReplaceable, "UNABLE TO REPLACE 2 files in msgs/: Permission denied",
                                    {"msgs/a", "msgs/b"});
  told_as_one.count = 2;
  const Case kCases[] = {
      {"none", {}, 10, {}},
      {"one", Many(FindingKind::kUnreadableFile, 1, "msgs/a"), 10, {"  UNABLE TO READ msgs/a0: Permission denied"}},
      {"a few, by their lines",
       Many(FindingKind::kUnreadableFile, 3, "msgs/a"),
       10,
       {"  UNABLE TO READ msgs/a0: Permission denied", "  UNABLE TO READ msgs/a1: Permission denied",
        "  UNABLE TO READ msgs/a2: Permission denied"}},
      {"more than a few, as one line",
       Many(FindingKind::kUnreadableFile, 4, "msgs/a"),
       10,
       {"  4 files that cannot be read: msgs/a0, msgs/a1, msgs/a2 and 1 more"}},
      {"kinds in the order found",
       two_kinds,
       10,
       {"  5 files that cannot be read: msgs/a0, msgs/a1, msgs/a2 and 2 more",
        "  UNABLE TO READ data/users.dat0: Permission denied"}},
      {"past the share, one line a kind", crowded, 4,
       {"  2 files that cannot be read: x0, x1", "  2 missing files their steps need: x0, x1",
        "  2 names that hold no regular file: x0, x1", "  2 files other processes hold open: x0, x1"}},
      {"past the share with kinds to spare, the rest counted", crowded, 3,
       {"  2 files that cannot be read: x0, x1", "  2 missing files their steps need: x0, x1",
        "  and 2 more kinds, below"}},
      {"one with its advice",
       {MakeFinding(FindingKind::kMissingFile, "UNABLE TO OPEN USERS.DAT", {"data/users.dat"}, "Put it back.")},
       10,
       {"  UNABLE TO OPEN USERS.DAT", "  Put it back."}},
      {"its advice left to the lines below when the share is full",
       {MakeFinding(FindingKind::kMissingFile, "UNABLE TO OPEN USERS.DAT", {"data/users.dat"}, "Put it back.")},
       1,
       {"  UNABLE TO OPEN USERS.DAT"}},
      {"a line that tells many files", {told_as_one}, 10,
       {"  UNABLE TO REPLACE 2 files in msgs/: Permission denied"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(KindLines(c.findings, c.budget), c.lines) << c.name;
  EXPECT_EQ(ProblemCount({told_as_one}), 2u);
  EXPECT_EQ(ProblemCount(two_kinds), 6u);
}

TEST(PreviewHead, TheVerdictFollowsTheProblemsAndTheRunsExitCode) {
  const std::string nothing = "Nothing to do: the data files are up to date.";
  EXPECT_EQ(VerdictText("upgrade", 0, 0, nullptr), "The upgrade can run.");
  EXPECT_EQ(VerdictText("upgrade", 2, 1, nullptr), "The upgrade cannot run: 1 problem.");
  EXPECT_EQ(VerdictText("restore", 2, 2, nullptr), "The restore cannot run: 2 problems.");
  EXPECT_EQ(VerdictText("upgrade", 3, 0, nullptr),
            "The upgrade cannot run: it would stop with exit code 3; its lines below say why.");
  EXPECT_EQ(VerdictText("upgrade", 0, 0, &nothing), nothing);
  EXPECT_EQ(VerdictText("upgrade", 2, 0, &nothing),
            "The upgrade cannot run: it would stop with exit code 2; its lines below say why.");
}

// On any installation the head keeps to its lines: every part full.
TEST(PreviewHead, FitsItsLinesWhateverItHolds) {
  PreviewHead head;
  head.verdict = "The upgrade cannot run: 60 problems.";
  head.plan = {"Steps that would run: v1.10 A11 -> v1.12 A3", "a second line", "a third"};
  for (FindingKind kind : {FindingKind::kUnreadableFile, FindingKind::kMissingFile, FindingKind::kNotAFile,
                           FindingKind::kHeldFile, FindingKind::kRoom, FindingKind::kJournal,
                           FindingKind::kForeignStamp, FindingKind::kRunLog, FindingKind::kBackupDirectory,
                           FindingKind::kSettingPath, FindingKind::kMissingDirectory, FindingKind::kOther})
    for (Finding& f : Many(kind, 5, "p")) head.problems.push_back(f);
  for (int i = 0; i < 9; ++i) {
    SpaceReport r;
    r.dirs = "d" + std::to_string(i) + "/";
    head.room.push_back(r);
  }
  head.backup = "The backup in bk keeps 3 files, 3 bytes: 3 as hard links, which take no room, 0 copied, which "
                "need 0 bytes";
  for (FindingKind kind : {FindingKind::kDroppedBytes, FindingKind::kCutLengths, FindingKind::kSharedDirectory,
                           FindingKind::kUnchecked})
    for (Finding& f : Many(kind, 9, "w")) head.warnings.push_back(f);
  std::vector<std::string> lines = HeadLines(head);
  EXPECT_LE(lines.size(), kHeadLines) << JoinLines(lines);
  EXPECT_EQ(lines.front(), head.verdict);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  and 3 more kinds, below"), lines.end()) << JoinLines(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  and 6 more filesystems, below"), lines.end())
      << JoinLines(lines);
}

}  // namespace
}  // namespace virelo::test
