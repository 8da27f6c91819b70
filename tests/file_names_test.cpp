// Every name the tool makes, held against its inverse: what ParseFileName and the
// inverse of each naming function tell from the name is what it was made for, and a
// name the tool never makes is told as none of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "commit/file_names.h"
#include "steps/chain.h"

namespace virelo {
namespace {

using Kind = ParsedName::Kind;

// A target of every kind the tool stages, as the run names it: in the root, in a data
// directory joined with and without a separator, absolute, and cut to kMaxPath.
std::vector<std::string> Targets() {
  std::vector<std::string> targets = {kConfigFileName, kStampName, "data/virelo-upgrade.stamp",
                                      "msgs/a.scn", "msgs/a.jlr", "/bbs/msgs/b.jlr",
                                      "data/filebase0.dfx", "a.scn.jlr",
                                      std::string(kMaxPath, 'x')};
  for (const std::string& name : DataFileNames())
    for (const char* dir : {"", "data/", "data", "/abs/data/"}) targets.push_back(dir + name);
  return targets;
}

TEST(FileNames, EveryStagingNameTellsItsTarget) {
  for (const std::string& target : Targets()) {
    std::string staged = StagingNameFor(target);
    ASSERT_FALSE(staged.empty()) << target;
    EXPECT_EQ(DirectoryOf(staged), DirectoryOf(target)) << target;
    EXPECT_EQ(TargetOfStagingName(staged), target) << staged;
    EXPECT_EQ(ParseFileName(staged), (ParsedName{Kind::kStaged, target})) << staged;
    // Where a restore stages the file an upgrade removed from that staging name.
    std::string removed = RemovedStagingNameFor(staged);
    EXPECT_EQ(RemovedOfStagingName(removed), staged) << removed;
    EXPECT_EQ(ParseFileName(removed), (ParsedName{Kind::kRemovedStaged, staged})) << removed;
    EXPECT_TRUE(TargetOfStagingName(removed).empty()) << removed;
  }
}

TEST(FileNames, TheBackupsNamesTellWhatTheyAreFor) {
  for (const char* dir : {"bk", "/outside/bk", "../bk"}) {
    EXPECT_EQ(ParseFileName(BackupManifestPath(dir)), (ParsedName{Kind::kBackupManifest, dir}));
    EXPECT_EQ(ParseFileName(BackupManifestStagingPath(dir)),
              (ParsedName{Kind::kBackupManifestStaged, dir}));
    // As an earlier version of the tool may have named DIR in a journal.
    EXPECT_EQ(BackupManifestPath(std::string(dir) + "//"), BackupManifestPath(dir));
    std::string kept = JoinPath(dir, "data/users.dat");
    EXPECT_EQ(ParseFileName(BackupCopyStagingPath(kept)),
              (ParsedName{Kind::kBackupCopy, JoinPath(dir, "data")}));
  }
  for (const ChainStep& row : Chain()) {
    EXPECT_EQ(ParseFileName(StepRecordName(row.to)), (ParsedName{Kind::kStepRecord, row.to}));
    EXPECT_EQ(ParseFileName(StepRecordStagingName(row.to)),
              (ParsedName{Kind::kStepRecordStaged, row.to}));
    EXPECT_TRUE(IsStepRecordName(StepRecordName(row.to)));
    EXPECT_TRUE(IsStepRecordName(StepRecordStagingName(row.to)));
  }
  EXPECT_EQ(ParseFileName(kJournalName), (ParsedName{Kind::kJournal, ""}));
  EXPECT_EQ(ParseFileName("data/virelo-upgrade.stamp"), (ParsedName{Kind::kStamp, "data/"}));
  EXPECT_EQ(ParseFileName("datavirelo-upgrade.stamp").kind, Kind::kOther);
}

TEST(FileNames, TheReserveFilesTellTheirDirectory) {
  for (const char* dir : {"", "data", "/abs/msgs"}) {
    EXPECT_EQ(ParseFileName(JoinPath(dir, kReserveName)), (ParsedName{Kind::kReserve, dir}));
    for (std::size_t n : {1, 2, 10, 123}) {
      std::string path = JoinPath(dir, ReserveInodeName(n));
      EXPECT_EQ(ParseFileName(path), (ParsedName{Kind::kReserveInode, dir})) << path;
      EXPECT_TRUE(IsReserveName(path)) << path;
    }
    EXPECT_TRUE(IsReserveName(JoinPath(dir, kReserveName)));
  }
  for (const char* name : {"virelo-upgrade.reserve.", "virelo-upgrade.reserve.0",
                           "virelo-upgrade.reserve.01", "virelo-upgrade.reserve.1a",
                           "virelo-upgrade.reserves", "xvirelo-upgrade.reserve"}) {
    EXPECT_EQ(ParseFileName(name).kind, Kind::kOther) << name;
    EXPECT_FALSE(IsReserveName(name)) << name;
  }
}

TEST(FileNames, NamesTheToolNeverMakesAreNoneOfItsOwn) {
  const char* const kOthers[] = {
      "users.dat", "data/users.dat", "a.new", "x.upgrading", "msgs/a.jlr", "a.newscn.scn",
      ".restoring", "virelo-backup.step-", "virelo-backup.step-1.12 A3",
      "bk/virelo-backup.step-1.12_A3",  // a record lies in DIR itself, named alone
      "virelo-backup.old", "newgroups.temp.dat", "",
  };
  for (const char* name : kOthers) {
    EXPECT_EQ(ParseFileName(name).kind, Kind::kOther) << name;
    EXPECT_TRUE(TargetOfStagingName(name).empty()) << name;
    EXPECT_TRUE(RemovedOfStagingName(name).empty()) << name;
  }
}

TEST(FileNames, DirIsNamedWithoutTrailingSlashes) {
  struct Case {
    const char* given;
    const char* named;
  };
  constexpr Case kCases[] = {{"bk/", "bk"}, {"bk//", "bk"}, {"../bk/", "../bk"}, {"/", "/"},
                             {"bk", "bk"}, {"/x/bk/", "/x/bk"}};
  for (const Case& c : kCases) EXPECT_EQ(BackupDirPath(c.given), c.named) << c.given;
}

}  // namespace
}  // namespace virelo
