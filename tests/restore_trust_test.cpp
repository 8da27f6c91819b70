// What a restore trusts, on the real binary: only what this installation holds, only a
// backup of this installation (or, with --force, of the tree copied back to its path),
// and only journals this tool could have written for this installation, a step's too. Each refusal leaves the tree, the files
// outside it and the backup as they were. The tests run as root, as a sysop would.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "commit/backup_record.h"
#include "commit/file_names.h"
#include "commit/journal.h"
#include "tests/e2e_util.h"

namespace virelo::test {
namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An installation beside a victim file, upgraded with its backup beside it too:
//   parent/bbs, parent/bk, parent/victim.dfx
struct Upgraded {
  Upgraded() {
    CopyTree(inst.root(), root());
    before = Snapshot(root());
    WriteFile(parent / "victim.dfx", Record(64));
    RunResult r = Run(UpgradeBinary(), root(), UpgradeEnv(), {"--backup", bk()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    after = Snapshot(root());
    kept = Snapshot(bk());
  }
  std::string root() const { return parent / "bbs"; }
  std::string bk() const { return parent / "bk"; }
  RunResult Tool(const std::vector<std::string>& args) const {
    return Run(UpgradeBinary(), root(), UpgradeEnv(), args);
  }
  // Nothing changed: the tree as the upgrade left it, the backup and the victim.
  void ExpectUntouched(const std::string& where) const {
    EXPECT_EQ(Diff(after, Snapshot(root())), "") << where;
    EXPECT_TRUE(Exists(parent / "victim.dfx")) << where;
  }
  Installation inst{"1.10 A11"};
  TempDir parent;
  Tree before, after, kept;
};

// The run refused, with `line` among its lines and the restore's closing line.
void ExpectRefused(const RunResult& r, const std::string& line, const std::string& where) {
  EXPECT_EQ(r.exit_code, 2) << where << "\n" << r.out;
  std::vector<std::string> lines = Lines(r.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << where << "\n" << r.out;
}

// Edits the backup's record of the first step to list the file beside the installation
// as one the upgrade created, through the record's own codec.
void ListOutsideAsCreated(const Upgraded& u) {
  const std::string record = u.bk() + "/" + StepRecordName("1.12 A3");
  StepRecord r;
  ASSERT_TRUE(DecodeStepRecord(Text(ReadFile(record)), &r));
  RecordedFile outside;
  outside.change = RecordedFile::Change::kCreated;
  outside.path = "../victim.dfx";
  r.files.push_back(outside);
  WriteFile(record, Of(EncodeStepRecord(r)));
}

constexpr const char* kNothingRestored = "Nothing was restored; the installation is as it was.";

// A record edited to list a file outside the installation as created by the upgrade:
// refused with and without --force, the file still there.
TEST(RestoreTrust, ARecordNamingAFileOutsideTheInstallationIsForeign) {
  Upgraded u;
  ASSERT_NO_FATAL_FAILURE(ListOutsideAsCreated(u));
  const std::string line = "CANNOT RESTORE FROM " + u.bk() +
                           ": its record of the step to v1.12 A3 names ../victim.dfx, which this "
                           "installation does not hold";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--restore", u.bk()}, {"--restore", u.bk(), "--force"},
        {"--check", "--restore", u.bk()}}) {
    RunResult run = u.Tool(args);
    ExpectRefused(run, args[0] == "--check" ? "  " + line : line, args.back());
    u.ExpectUntouched(args.back());
  }
}

// A tree moved away and copied back to its path: the backup's manifest names this path
// with another directory's identity. Refused, then restored with --force.
TEST(RestoreTrust, ATreeCopiedBackToItsPathIsRestoredOnlyWithForce) {
  Upgraded u;
  ASSERT_EQ(::rename(u.root().c_str(), (u.root() + ".old").c_str()), 0);
  CopyTree(u.root() + ".old", u.root());
  const std::string line = "CANNOT RESTORE FROM " + u.bk() + ": it holds the backup of " +
                           u.root() + ", and the directory there now is another copy; run the "
                           "restore with --force to put this backup into it";
  RunResult check = u.Tool({"--check", "--restore", u.bk()});
  ExpectRefused(check, "  " + line, "--check");
  RunResult run = u.Tool({"--restore", u.bk()});
  ExpectRefused(run, line, "without --force");
  EXPECT_EQ(Lines(run.out).back(), kNothingRestored);
  u.ExpectUntouched("without --force");
  RunResult forced = u.Tool({"--restore", u.bk(), "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.out;
  EXPECT_EQ(Diff(u.before, Snapshot(u.root())), "");
}

// DIR given as a symbolic link to another installation's backup names that other root.
TEST(RestoreTrust, ABackupOfAnotherInstallationThroughALinkIsRefused) {
  Upgraded u, other;
  const std::string link = u.parent / "link";
  ASSERT_EQ(::symlink(other.bk().c_str(), link.c_str()), 0);
  for (bool force : {false, true}) {
    std::vector<std::string> args = {"--restore", link};
    if (force) args.push_back("--force");
    RunResult run = u.Tool(args);
    ExpectRefused(run, "CANNOT RESTORE FROM " + link + ": it holds the backup of " + other.root() +
                           ", not of this installation",
                  force ? "--force" : "plain");
    u.ExpectUntouched(force ? "--force" : "plain");
  }
  EXPECT_EQ(Diff(other.after, Snapshot(other.root())), "");
}

// Journals planted in the root: one whose rename's staged name is not its target's own,
// one that removes a file the backup's records do not list as created, and one that
// removes a file outside the installation that an edited record lists as created. Each
// is refused as foreign, nothing removed or renamed, by a plain run and by a restore.
TEST(RestoreTrust, PlantedRestoreJournalsAreRefused) {
  struct Case {
    const char* name;
    bool edit_record;  // list ../victim.dfx as created first
    RestoreJournal journal;
    const char* names;  // what the refusal names
    const char* says;   // and how
  };
  const char* const foreign = "was not written by this tool; nothing was changed.";
  Upgraded u;
  const std::vector<Case> cases = {
      {"a rename this tool never makes", false,
       {u.bk(), {{"data/evil.new", "data/users.dat", false}}, {}}, "data/evil.new -> data/users.dat",
       foreign},
      {"a removal the records did not create", false, {u.bk(), {}, {"data/filebase0.dir"}},
       "data/filebase0.dir", foreign},
      {"a removal outside the installation", true, {u.bk(), {}, {"../victim.dfx"}}, "../victim.dfx",
       "which this installation does not hold; nothing was changed."},
  };
  for (const Case& c : cases) {
    Upgraded w;
    if (c.edit_record) {
      ASSERT_NO_FATAL_FAILURE(ListOutsideAsCreated(w));
    }
    RestoreJournal journal = c.journal;
    journal.backup_dir = w.bk();
    WriteFile(w.root() + "/" + kJournalName, EncodeRestoreJournal(journal));
    Tree planted = Snapshot(w.root());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--restore", w.bk()}, {"--check"}}) {
      RunResult run = w.Tool(args);
      std::string where = std::string(c.name) + (args.empty() ? "" : " " + args[0]);
      EXPECT_EQ(run.exit_code, 2) << where << "\n" << run.out;
      EXPECT_TRUE(Contains(run.out, c.says)) << where << "\n" << run.out;
      EXPECT_TRUE(Contains(run.out, c.names)) << where << "\n" << run.out;
      EXPECT_EQ(Diff(planted, Snapshot(w.root())), "") << where;
      EXPECT_TRUE(Exists(w.parent / "victim.dfx")) << where;
    }
  }
}

// Journals planted in the root that name what this installation does not hold, of each
// form: whatever run finds one refuses it by that path as its last line, before any
// rename, and nothing beside the installation (another installation, the backup, the
// directories the journal names) changes.
struct Planted : Upgraded {
  Planted() {
    CopyTree(inst.root(), other());
    WriteFile(other() + "/data/users.new", Of("planted bytes"));
    EXPECT_EQ(::symlink((other() + "/data").c_str(), (root() + "/data/lnk").c_str()), 0);
  }
  std::string other() const { return parent / "other"; }
  void ExpectRefused(const Bytes& journal, const std::string& named) const {
    WriteFile(root() + "/" + kJournalName, journal);
    Tree planted = Snapshot(parent.path());
    const std::string line = std::string("The journal ") + kJournalName + " names " + named +
                             ", which this installation does not hold; nothing was changed.";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--check"}, {"--restore", bk()}, {"--restore", bk(), "--force"},
          {"--check", "--restore", bk()}}) {
      RunResult run = Tool(args);
      std::string where = named + (args.empty() ? "" : " " + args[0] + " " + args.back());
      EXPECT_EQ(run.exit_code, 2) << where << "\n" << run.out;
      EXPECT_EQ(Lines(run.out).back(), line) << where << "\n" << run.out;
      EXPECT_EQ(Diff(planted, Snapshot(parent.path())), "") << where;
    }
  }
};

TEST(PlantedJournalOnDisk, AStepsJournalReachesNoOtherInstallation) {
  Planted p;
  for (const std::string& dir :
       {std::string("../other/data/"), p.other() + "/data/", std::string("data/../../other/data/"),
        std::string("data/lnk/")}) {
    p.ExpectRefused(EncodeJournal({{dir + "users.new", dir + "users.dat"}}), dir + "users.new");
  }
}

TEST(PlantedJournalOnDisk, ARestoresJournalMarksNoOtherDirectory) {
  Planted p;
  const std::string x = p.parent / "x";
  ASSERT_EQ(::mkdir(x.c_str(), 0755), 0);
  WriteFile(x + "/virelo-backup", Of("not a manifest"));
  WriteFile(x + "/virelo-backup.new", Of("planted bytes"));
  p.ExpectRefused(EncodeRestoreJournal({x, {{x + "/virelo-backup.new", x + "/virelo-backup", false}}, {}}),
                  x);
}

TEST(PlantedJournalOnDisk, ARestoresJournalPutsNoLinkWhereTheRecordsListAFile) {
  Planted p;
  ASSERT_EQ(::symlink((p.other() + "/data/users.dat").c_str(), (p.root() + "/data/users.new").c_str()), 0);
  p.ExpectRefused(EncodeRestoreJournal({p.bk(), {{"./data/users.new", "./data/users.dat", true}}, {}}),
                  "./data/users.new");
  p.ExpectRefused(EncodeRestoreJournal({p.bk(), {{"data/users.new", "data/users.dat", true}}, {}}),
                  "data/users.new");
}

// Another run holding the message directory, where the restore puts scan and lastread
// files back and removes stamps: the restore does not start, and changes nothing.
TEST(RestoreTrust, ARestoreDoesNotStartWhileAnotherRunHoldsADirectoryItWritesIn) {
  Upgraded u;
  int fd = ::open((u.root() + "/msgs").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  RunResult run = u.Tool({"--restore", u.bk()});
  ::close(fd);
  EXPECT_EQ(run.exit_code, 2) << run.out;
  EXPECT_EQ(Lines(run.out).back(), "Another upgrade is running on the directory msgs/; nothing was changed.")
      << run.out;
  u.ExpectUntouched("while msgs is held");
  EXPECT_EQ(u.Tool({"--restore", u.bk()}).exit_code, 0);
  EXPECT_EQ(Diff(u.before, Snapshot(u.root())), "");
}

}  // namespace
}  // namespace virelo::test
