// Targets that cannot be replaced, links planted at the tool's own names, and journals
// the tool did not write. An obstacle stops its step on that conversion's progress line,
// before any journal, with the step's files untouched and nothing staged left behind;
// a link is never written through; a journal naming a pair the tool never stages is
// refused without a change.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <functional>
#include <map>
#include <cstdio>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crc64.h"
#include "commit/file_names.h"
#include "commit/journal.h"
#include "steps/chain.h"
#include "tests/e2e_util.h"
#include "tests/in_process.h"

namespace virelo::test {
namespace {

// An obstacle: a directory made at a path, or a directory whose writing the Env refuses.
struct Obstacle {
  const char* dir;     // a directory made at this path, or nullptr
  const char* denied;  // a directory CanWriteDirectory refuses, or nullptr
  int denial;          // with it: the errno
  void Make(const std::string& root) const {
    if (dir == nullptr) return;
    std::remove((root + "/" + dir).c_str());
    ::mkdir((root + "/" + dir).c_str(), 0755);
  }
  int Denies(const std::string& op, const std::string& path) const {
    return denied != nullptr && op == "access" && path == denied ? denial : 0;
  }
  std::string Name() const { return dir ? dir : std::string("denied ") + denied; }
};

struct Found {
  const char* start;
  Obstacle obstacle;
  const char* line;  // one of the lines naming what stops the run
};

const Found kFoundFirst[] = {
    {"1.10 A11", {"data/filebase0.dfx", nullptr, 0}, "UNABLE TO REPLACE data/filebase0.dfx: Is a directory"},
    {"1.10 A11", {"msgs/msgbase0.jlr", nullptr, 0}, "UNABLE TO READ msgs/msgbase0.jlr: Is a directory"},
    {"1.10 A11", {"data/event.dat", nullptr, 0}, "UNABLE TO READ data/event.dat: Is a directory"},
    {"1.12 A3", {"data/theme.dat", nullptr, 0}, "UNABLE TO READ data/theme.dat: Is a directory"},
    {"1.12 A19", {"msgs/msgbase1.scn", nullptr, 0}, "UNABLE TO READ msgs/msgbase1.scn: Is a directory"},
    // One directory that blocks many files is named once, with their number (each
    // step's stamp there among them).
    {"1.12 A19", {nullptr, "msgs", EACCES}, "UNABLE TO REPLACE 3 files in msgs/: Permission denied"},
    {"1.12 A37", {nullptr, "data", EACCES}, "UNABLE TO REPLACE 6 files in data/: Permission denied"},
    {"1.12 A37", {nullptr, "", EACCES}, "UNABLE TO REPLACE virelo.dat: Permission denied (its directory ./)"},
    {"1.10 A11", {nullptr, "msgs", ENOENT},
     "UNABLE TO REPLACE 6 files in msgs/: No such file or directory"},
};

TEST(Obstacles, AreFoundBeforeTheFirstStep) {
  for (const Found& c : kFoundFirst) {
    std::string where = std::string(c.start) + ", " + c.obstacle.Name();
    Installation inst(c.start);
    c.obstacle.Make(inst.root());
    Tree before = inst.Snapshot();
    FaultEnv env;
    env.path_fault = [&](const std::string& op, const std::string& path) {
      return c.obstacle.Denies(op, path);
    };
    InProcessRun r = RunIn(inst.root(), env);
    EXPECT_EQ(r.exit_code, 2) << where << "\n" << r.out;
    std::vector<std::string> lines = Lines(r.out);
    auto at = std::find(lines.begin(), lines.end(), c.line);
    ASSERT_NE(at, lines.end()) << where << "\n" << r.out;
    if (c.obstacle.denial == EACCES) {
      // A directory the run's user may not write is followed by whose it is, its mode and
      // as whom to run.
      std::string dir = *c.obstacle.denied == '\0' ? "./" : c.obstacle.denied + std::string("/");
      struct stat st;
      ASSERT_EQ(::stat((inst.root() + "/" + dir).c_str(), &st), 0) << where;
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      struct passwd* owner = ::getpwuid(st.st_uid);
      ASSERT_NE(owner, nullptr);
      std::string name = owner->pw_name;
      ASSERT_NE(std::next(at), lines.end()) << where;
      EXPECT_EQ(*std::next(at), dir + " belongs to " + name + " and has mode " + mode + ": run the upgrade as " +
                                    (st.st_uid == 0 ? "root." : name + " or as root."))
          << where << "\n" << r.out;
    }
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "");
    EXPECT_EQ(lines.back(), "The upgrade was not started; nothing was changed.") << where;
    EXPECT_EQ(r.out.find("Updating"), std::string::npos) << where;  // no step began
    EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where;
  }
}

// An obstacle that appears while the run is under way, once the file named by `after`
// has been staged: the check of each target as it is staged, or the check again before
// the journal, must stop the step.
struct Late {
  const char* start;
  const char* blocked;  // the step that stops: its start version
  const char* after;    // the staging name whose creation lets the obstacle appear
  Obstacle obstacle;
  const char* line;     // the line that reports it
};

const Late kLate[] = {
    {"1.10 A11", "1.10 A11", "data/newgroups.temp", {"data/filebase0.dfx", nullptr, 0},
     "Creating filebase list indexes           : UNABLE TO REPLACE data/filebase0.dfx: Is a directory"},
    {"1.10 A11", "1.10 A11", "data/filebase2.dfx.upgrading", {"data/filebase0.dfx", nullptr, 0},
     "UNABLE TO REPLACE data/filebase0.dfx: Is a directory"},  // found again before the journal
    {"1.10 A11", "1.10 A11", "msgs/msgbase0.jlr.upgrading", {nullptr, "data", EACCES},
     "Updating group data       : 1.10 -> 1.12 : UNABLE TO REPLACE data/groups_g.dat: "
     "Permission denied (its directory data/)"},
    {"1.10 A11", "1.10 A11", "msgs/msgbase0.jlr.upgrading", {nullptr, "msgs", ENOENT},
     "Updating Lastread pointers: 1.10 -> 1.12 : UNABLE TO REPLACE msgs/msgbase2.jlr: "
     "No such file or directory (its directory msgs/)"},
    {"1.10 A11", "1.12 A19", "msgs/msgbase0.newscn", {nullptr, "data", EACCES},
     "Updating Msg/File scan settings to 1.12 : UNABLE TO REPLACE data/filebase0.scn: "
     "Permission denied (its directory data/)"},
    {"1.12 A37", "1.12 A37", "data/users.new", {nullptr, "data", EACCES},
     "Updating File Base records to 1.12 : UNABLE TO REPLACE data/fbases.dat: "
     "Permission denied (its directory data/)"},
    {"1.12 A3", "1.12 A3", "data/theme.new", {nullptr, "", EACCES},
     "UNABLE TO REPLACE virelo.dat: Permission denied (its directory ./)"},
};

TEST(Obstacles, ThatAppearDuringARunStopTheirStepBeforeItsJournal) {
  std::map<std::string, std::unique_ptr<Reference>> refs;
  for (const Late& c : kLate) {
    std::string where = std::string(c.start) + ", " + c.obstacle.Name() + " after " + c.after;
    auto& ref = refs[c.start];
    if (!ref) {
      ref = std::make_unique<Reference>();
      MakeReference(c.start, ref.get());
      ASSERT_FALSE(HasFatalFailure());
    }
    TempDir work;
    CopyTree(ref->base.path(), work.path());
    FaultEnv env;
    bool armed = false;
    std::string root = work.path();
    env.path_fault = [&](const std::string& op, const std::string& path) {
      if (!armed && op == "write" && path == c.after) {
        armed = true;
        c.obstacle.Make(root);
      }
      return armed ? c.obstacle.Denies(op, path) : 0;
    };
    InProcessRun r = RunIn(work.path(), env);
    ASSERT_TRUE(armed) << where;
    // 3 once the run committed a step before the blocked one.
    EXPECT_EQ(r.exit_code, std::string_view(c.blocked) == c.start ? 2 : 3) << where << "\n" << r.out;
    std::vector<std::string> lines = Lines(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << where << "\n" << r.out;
    EXPECT_EQ(lines.back(), std::string("The upgrade stopped; the data files remain at version v") +
                                c.blocked + ".")
        << where;
    // The tree is the step boundary before the blocked step, and nothing was staged.
    Tree tree = Snapshot(work.path());
    Tree expected = ref->boundaries[static_cast<std::size_t>(ChainPosition(c.blocked) - ChainPosition(c.start))];
    if (c.obstacle.dir) {
      tree.erase(c.obstacle.dir);
      expected.erase(c.obstacle.dir);
    }
    EXPECT_EQ(Diff(expected, tree), "") << where << "\n" << r.out;
  }
}

// A sound sample installation as the real binary sees it.
Tree UpgradedReference(const char* version) {
  Installation ref(version);
  RunResult r = ref.Upgrade();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  return ref.Snapshot();
}

TEST(Links, AtEveryStagingNameAndTheJournalAreNeverFollowed) {
  Tree expected = UpgradedReference("1.10 A11");
  Installation inst("1.10 A11");
  TempDir outside;
  // Every file the run writes has a staging name; a link to a file outside waits at each.
  std::vector<std::string> names = {kJournalName};
  for (const auto& [name, entry] : expected)
    if (entry.kind == Entry::Kind::kFile && !StagingNameFor(name).empty())
      names.push_back(StagingNameFor(name));
  int n = 0;
  for (const std::string& name : names) {
    std::string victim = outside / ("victim" + std::to_string(n++));
    WriteFile(victim, Bytes{1, 2, 3});
    ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
    ASSERT_EQ(::symlink(victim.c_str(), inst.Path(name).c_str()), 0) << name;
  }
  ASSERT_GT(names.size(), 20u);
  Tree outside_before = Snapshot(outside.path());
  RunResult r = inst.Upgrade();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Diff(outside_before, Snapshot(outside.path())), "");
  // The links are gone with the names they stood at; every file is as a clean run
  // leaves it, its mode included (new files 0666 under the umask, not the link's).
  EXPECT_EQ(Diff(expected, inst.Snapshot()), "");
}

TEST(Links, AStaleStagedFileLendsNothingToTheNewFile) {
  Tree expected = UpgradedReference("1.10 A11");
  Installation inst("1.10 A11");
  // msgbase2 has no scan file yet: its new one is made at this staging name.
  inst.Write("msgs/msgbase2.newscn", Bytes{9});
  ASSERT_EQ(::chmod(inst.Path("msgs/msgbase2.newscn").c_str(), 0666), 0);
  inst.Write("data/filebase0.dfx.upgrading", Bytes{9});
  ASSERT_EQ(::chmod(inst.Path("data/filebase0.dfx.upgrading").c_str(), 0666), 0);
  RunResult r = inst.Upgrade();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Diff(expected, inst.Snapshot()), "");
  struct stat st;
  ASSERT_EQ(::stat(inst.Path("msgs/msgbase2.scn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);
}

TEST(Journal, OneNamingAPairTheToolNeverStagesIsRefused) {
  Installation inst("1.12 A37");
  TempDir outside;
  WriteFile(outside / "passwd", Bytes{1});
  inst.Write("data/users.new", Bytes{2});
  inst.Write(kJournalName, EncodeJournal({{"data/users.new", "data/users.dat"},
                                      {"data/users.new", outside / "passwd"}}));
  Tree before = inst.Snapshot();
  RunResult r = inst.Upgrade();
  EXPECT_EQ(r.exit_code, 2) << r.out;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kJournalName + std::string(" NAMES data/users.new -> ") + outside / "passwd" +
                              ": a rename this tool never makes");
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
  EXPECT_EQ(ReadFile(outside / "passwd"), Bytes{1});
}

TEST(Journal, AnObstacleInARollForwardIsNamedAndWaitsForTheSysop) {
  Tree expected = UpgradedReference("1.12 A37");
  Installation inst("1.12 A37");
  std::vector<std::string> env = ShimEnv();
  // Where the commit's second rename falls.
  TempDir counting;
  CopyTree(inst.root(), counting.path());
  RunResult counted;
  std::string kinds = FileChangingCalls(counting.path(), {}, &counted);
  ASSERT_EQ(counted.exit_code, 0);
  std::size_t second_rename = kinds.find('r', kinds.find('r') + 1);
  ASSERT_NE(second_rename, std::string::npos);

  // Killed there: one file renamed, the others still staged behind a whole journal.
  ASSERT_EQ(test::Run(UpgradeBinary(), inst.root(),
                      ShimEnv({"VIRELO_CRASH_AT=" + std::to_string(second_rename + 1)}))
                .exit_code,
            -9);
  ASSERT_TRUE(Exists(inst.Path(kJournalName)));
  std::string blocked;
  for (const char* name : {"data/fbases.dat", "data/mbases.dat", "data/servers.dat", "data/event.dat"})
    if (blocked.empty() && Exists(inst.Path(StagingNameFor(name)))) blocked = name;
  ASSERT_FALSE(blocked.empty());
  // Meanwhile something took the place of a file the commit has still to replace.
  std::remove(inst.Path(blocked).c_str());
  ASSERT_EQ(::mkdir(inst.Path(blocked).c_str(), 0755), 0);
  Tree before = inst.Snapshot();
  RunResult r = test::Run(UpgradeBinary(), inst.root(), env);
  EXPECT_EQ(r.exit_code, 2) << r.out;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{
                "An interrupted upgrade step could not be completed:",
                "UNABLE TO REPLACE " + blocked + ": Is a directory",
                "Remove or rename " + blocked +
                    ", then run the upgrade again to complete that step; nothing else was changed."}));
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
  // With the obstacle gone, the next run completes the commit.
  ASSERT_EQ(::rmdir(inst.Path(blocked).c_str()), 0);
  r = test::Run(UpgradeBinary(), inst.root(), env);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Completed the upgrade step that an earlier run left unfinished."),
            std::string::npos);
  EXPECT_EQ(Diff(expected, inst.Snapshot()), "");
}

}  // namespace
}  // namespace virelo::test
