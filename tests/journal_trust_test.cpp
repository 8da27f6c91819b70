// Journals planted in the root of an installation in memory, of every form: a step's
// (format 1) and a restore's (format 2), each naming a path outside the installation (a
// relative path out of the root, an absolute one, one that climbs out of data/, one
// through a link inside data/ to another installation's directory), a restore's naming a
// backup directory that is not this installation's backup, and one putting a link where
// the records list a file. Every run that finds one (the upgrade, its preview, the
// restore with and without --force) refuses it by the path it names before any rename,
// and nothing anywhere in the model changes. Journals this tool wrote for this
// installation are completed as before: the fault, crash and restore tests run them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commit/backup_dir.h"
#include "commit/backup_record.h"
#include "commit/file_names.h"
#include "commit/journal.h"
#include "tests/e2e_util.h"
#include "tests/in_process.h"

namespace virelo::test {
namespace {

// The installation under /bbs, upgraded with its backup in /bk; beside it another
// installation's data in /other/data, reached from inside data/ by the link data/lnk,
// and /out. A directory /x with a manifest's staging name and no manifest, and /y with
// the manifest of another root.
class PlantedJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    MemInstallation("1.10 A11", &base_);
    ASSERT_FALSE(HasFatalFailure());
    RunOptions up;
    up.backup_dir = "/bk";
    InProcessRun r = RunQuietly(base_, up);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    for (const char* dir : {"/other/data", "/out", "/x", "/y"})
      ASSERT_EQ(base_.MakeDirectories(dir), 0);
    for (const char* file : {"/other/data/users.dat", "/other/data/users.new", "/out/users.dat",
                             "/out/users.new", "/x/virelo-backup.new", "/y/virelo-backup.new",
                             "/other/data/secret"})
      ASSERT_EQ(base_.WriteFile(file, std::string("the other installation's ") + file), 0);
    ASSERT_EQ(base_.WriteFile("/y/virelo-backup", std::string("virelo-upgrade backup\nroot: "
                                                              "/other\nversion: 1.10 A11\n")),
              0);
    ASSERT_EQ(base_.MakeSymlink("/other/data", "data/lnk"), 0);
    // A staged file that is a link to a file outside, where the records list a file.
    ASSERT_EQ(base_.MakeSymlink("/other/data/secret", "data/users.new"), 0);
    base_.SyncEverything();
  }

  // Plants `journal` and runs each kind of run over a fresh copy: every one refuses it
  // by `named` on its last line, exit code 2, and leaves the whole model as it was.
  void ExpectRefused(const std::vector<std::uint8_t>& journal, const std::string& named) {
    const std::string line = std::string("The journal ") + kJournalName + " names " + named +
                             ", which this installation does not hold; nothing was changed.";
    struct Kind {
      const char* name;
      RunOptions options;
    };
    std::vector<Kind> kinds(5);
    kinds[0].name = "the upgrade";
    kinds[1].name = "its preview";
    kinds[1].options.check = true;
    kinds[2].name = "the restore";
    kinds[2].options.restore_dir = "/bk";
    kinds[3].name = "the restore with --force";
    kinds[3].options.restore_dir = "/bk";
    kinds[3].options.force = true;
    kinds[4].name = "the restore's preview";
    kinds[4].options.restore_dir = "/bk";
    kinds[4].options.check = true;
    for (const Kind& k : kinds) {
      SCOPED_TRACE(k.name);
      ModelEnv mem;
      mem.CopyFrom(base_);
      ASSERT_EQ(mem.WriteFile(kJournalName, journal), 0);
      Tree before = TreeOf(mem, "/");
      InProcessRun r = RunQuietly(mem, k.options);
      EXPECT_EQ(r.exit_code, 2) << r.out;
      std::vector<std::string> lines = Lines(r.out);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), line) << r.out;
      EXPECT_EQ(Diff(before, TreeOf(mem, "/")), "");
    }
  }

  ModelEnv base_;
};

// The paths outside the installation that a rename of a step's users.dat may take,
// staged and target as the tool's own staging name pairs them.
struct Outside {
  const char* what;
  const char* staged;
  const char* target;
};
constexpr Outside kOutside[] = {
    {"another installation, relative", "../other/data/users.new", "../other/data/users.dat"},
    {"another installation, absolute", "/other/data/users.new", "/other/data/users.dat"},
    {"out of data/ by ..", "data/../../out/users.new", "data/../../out/users.dat"},
    {"through a link inside data/", "data/lnk/users.new", "data/lnk/users.dat"},
};

TEST_F(PlantedJournal, AStepsJournalNamingAPathOutsideIsRefused) {
  for (const Outside& o : kOutside) {
    SCOPED_TRACE(o.what);
    ExpectRefused(EncodeJournal({{o.staged, o.target}}), o.staged);
    // After a rename of its own, and as the journal's last: still refused before the first.
    ExpectRefused(EncodeJournal({{"virelo.dat.upgrading", "virelo.dat"}, {o.staged, o.target}}),
                  o.staged);
  }
}

TEST_F(PlantedJournal, ARestoresJournalNamingAPathOutsideIsRefused) {
  for (const Outside& o : kOutside) {
    SCOPED_TRACE(o.what);
    ExpectRefused(EncodeRestoreJournal({"/bk", {{o.staged, o.target, false}}, {}}), o.staged);
    ExpectRefused(EncodeRestoreJournal({"/bk",
                                        {{o.staged, o.target, false},
                                         {BackupManifestStagingPath("/bk"),
                                          BackupManifestPath("/bk"), false}},
                                        {}}),
                  o.staged);
  }
}

// A removal outside, listed as created in an edited record of the backup: the records
// are not trusted to say what the installation holds.
TEST_F(PlantedJournal, ARestoresRemovalOutsideIsRefusedWhateverTheRecordsSay) {
  StepRecord record;
  ASSERT_EQ(ReadStepRecord(base_, "/bk", "1.12 A3", &record), 0);
  for (const char* path : {"../other/data/f.dfx", "/other/data/f.dfx", "data/lnk/f.dfx"}) {
    RecordedFile f;
    f.change = RecordedFile::Change::kCreated;
    f.path = path;
    record.files.push_back(f);
  }
  ASSERT_EQ(base_.WriteFile("/other/data/f.dfx", std::string("the other installation's index")), 0);
  ASSERT_EQ(base_.WriteFile("/bk/" + StepRecordName("1.12 A3"), EncodeStepRecord(record)), 0);
  for (const char* path : {"../other/data/f.dfx", "/other/data/f.dfx", "data/lnk/f.dfx"}) {
    SCOPED_TRACE(path);
    ExpectRefused(EncodeRestoreJournal({"/bk", {}, {path}}), path);
  }
}

// The backup directory a restore's journal names, and marks, must hold a backup of this
// root: not a directory without a manifest, nor another installation's backup.
TEST_F(PlantedJournal, ARestoresJournalNamingAForeignBackupIsRefused) {
  for (const char* dir : {"/x", "/y", "/nowhere", "data"}) {
    SCOPED_TRACE(dir);
    ExpectRefused(EncodeRestoreJournal(
                      {dir, {{BackupManifestStagingPath(dir), BackupManifestPath(dir), false}}, {}}),
                  dir);
    // Without the marking, which the roll-forward then makes itself.
    ExpectRefused(EncodeRestoreJournal({dir, {{"virelo.dat.upgrading", "virelo.dat", false}}, {}}),
                  dir);
  }
}

// A rename of a link where the records list a regular file: data/users.dat was kept as
// a file, so no link is put back in its place, spelled as the tool spells it or not.
TEST_F(PlantedJournal, ARestoresRenameOfALinkTheRecordsDoNotListIsRefused) {
  ExpectRefused(EncodeRestoreJournal({"/bk", {{"data/users.new", "data/users.dat", true}}, {}}),
                "data/users.new");
  ExpectRefused(
      EncodeRestoreJournal({"/bk", {{"./data/users.new", "./data/users.dat", true}}, {}}),
      "./data/users.new");
}

}  // namespace
}  // namespace virelo::test
