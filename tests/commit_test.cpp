// The step commit on its own: a journal that was never completed is dropped and changes
// nothing; a complete one is rolled forward, renaming what is still staged and passing
// over what an interrupted commit had already renamed; a journal naming a pair the tool
// never stages is refused; an obstacle stops a roll-forward before its first rename. The
// staging primitive under every file the tool writes: each kind of entry made through a
// link planted at its name, with the owner and mode it must have, committed by rename or
// rolled back by removal.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crc64.h"
#include "commit/backup_record.h"
#include "commit/journal.h"
#include "commit/replaceable.h"
#include "commit/step_commit.h"
#include "tests/fault_env.h"
#include "tests/fuzz/backup_record_seeds.h"
#include "tests/fuzz/journal_seeds.h"
#include "tests/test_util.h"

namespace virelo::test {
namespace {

class Commit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(cwd_), 0); }
  // Stages two replacements and commits them, the second rename failing: the journal
  // stays behind, the first file is renamed, the second still staged.
  void InterruptedCommit() {
    WriteFile("a.jlr", {1});
    WriteFile("b.jlr", {2});
    StepCommit commit(env_);
    for (auto [target, byte] : {std::pair{"a.jlr", 10}, {"b.jlr", 20}}) {
      IoStatus s;
      Outcome obstacle;
      StagedFile* f = commit.Stage(target, &s, &obstacle);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->staged_path(), std::string(target) + ".upgrading");
      std::uint8_t b = static_cast<std::uint8_t>(byte);
      f->Append(ConstBytes(&b, 1));
      ASSERT_TRUE(f->Finish().ok());
    }
    int renames = 0;
    env_.path_fault = [&](const std::string& op, const std::string&) {
      return op == "rename" && ++renames == 2 ? EIO : 0;
    };
    Outcome f = commit.Commit();
    env_.path_fault = nullptr;
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(commit.journaled());
  }

  TempDir dir_;
  char cwd_[4096];
  FaultEnv env_;
};


TEST_F(Commit, RollForwardCompletesAnInterruptedCommit) {
  InterruptedCommit();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ReadFile("a.jlr"), Bytes{10});
  EXPECT_EQ(ReadFile("b.jlr"), Bytes{2});
  ASSERT_TRUE(Exists(kJournalName));
  RollForwardResult r = RollForward(env_, kJournalName);
  EXPECT_FALSE(r.failure);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(ReadFile("a.jlr"), Bytes{10});
  EXPECT_EQ(ReadFile("b.jlr"), Bytes{20});
  EXPECT_FALSE(Exists("b.jlr.upgrading"));
  EXPECT_FALSE(Exists(kJournalName));
  // Once done, there is nothing more to do.
  r = RollForward(env_, kJournalName);
  EXPECT_FALSE(r.failure);
  EXPECT_FALSE(r.found);
}

TEST_F(Commit, AJournalNeverCompletedIsDropped) {
  InterruptedCommit();
  ASSERT_FALSE(HasFatalFailure());
  Bytes journal = ReadFile(kJournalName);
  for (std::size_t cut : {journal.size() - 1, journal.size() / 2, std::size_t{3}}) {
    WriteFile(kJournalName, Bytes(journal.begin(), journal.begin() + static_cast<long>(cut)));
    RollForwardResult r = RollForward(env_, kJournalName);
    EXPECT_FALSE(r.failure) << cut;
    EXPECT_FALSE(r.found);
    EXPECT_FALSE(Exists(kJournalName));
    EXPECT_EQ(ReadFile("b.jlr"), Bytes{2}) << cut;  // nothing renamed under it
    EXPECT_TRUE(Exists("b.jlr.upgrading"));
  }
}

TEST_F(Commit, AnObstacleStopsTheRollForwardUntilItIsGone) {
  InterruptedCommit();
  ASSERT_FALSE(HasFatalFailure());
  // Between the runs, something took the place of the file still to be replaced.
  ASSERT_EQ(::unlink("b.jlr"), 0);
  ASSERT_EQ(::mkdir("b.jlr", 0755), 0);
  Tree before = Snapshot(".");
  RollForwardResult r = RollForward(env_, kJournalName);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->Text(), "UNABLE TO REPLACE b.jlr: Is a directory");
  EXPECT_EQ(r.obstacle, "b.jlr");
  EXPECT_EQ(Diff(before, Snapshot(".")), "");
  ASSERT_EQ(::rmdir("b.jlr"), 0);
  r = RollForward(env_, kJournalName);
  EXPECT_FALSE(r.failure);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(ReadFile("b.jlr"), Bytes{20});
}

TEST_F(Commit, AJournalNamingForeignPairsIsRefusedAndChangesNothing) {
  WriteFile("outside", {7});
  WriteFile("a.jlr.upgrading", {1});
  const std::vector<std::pair<std::string, std::string>> kForeign[] = {
      {{"a.jlr.upgrading", "outside"}},                // not a kind of file the tool replaces
      {{"a.jlr.upgrading", "b.jlr"}},                  // another file's staging name
      {{"x.jlr.upgrading", "x.jlr"}, {"outside", "users.dat"}},  // one bad pair of two
      {{"../a.jlr.upgrading", "a.jlr"}},               // outside the target's directory
  };
  for (const auto& pairs : kForeign) {
    WriteFile(kJournalName, EncodeJournal(pairs));
    Tree before = Snapshot(".");
    RollForwardResult r = RollForward(env_, kJournalName);
    ASSERT_TRUE(r.failure) << pairs[0].first;
    EXPECT_TRUE(r.foreign);
    EXPECT_NE(r.failure->Text().find(" -> "), std::string::npos) << r.failure->Text();
    EXPECT_EQ(Diff(before, Snapshot(".")), "");
  }
}

TEST_F(Commit, AFailedOrAbandonedStepRemovesEverythingItStaged) {
  {
    StepCommit commit(env_);
    IoStatus s;
    Outcome obstacle;
    ASSERT_NE(commit.Stage("users.dat", &s, &obstacle), nullptr);
    ASSERT_NE(commit.Stage("x.jlr", &s, &obstacle), nullptr);
    EXPECT_TRUE(Exists("users.new"));
    EXPECT_TRUE(commit.Claims("x.jlr"));
    EXPECT_FALSE(commit.Claims("z.jlr"));
  }
  EXPECT_FALSE(Exists("users.new"));
  EXPECT_FALSE(Exists("x.jlr.upgrading"));
  EXPECT_FALSE(Exists(kJournalName));
}

TEST_F(Commit, TargetsThatCannotBeReplacedAreRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(::mkdir("d.dfx", 0755), 0);
  ASSERT_EQ(::mkdir("ro", 0755), 0);
  env_.path_fault = [](const std::string& op, const std::string& path) {
    return op == "access" && path == "ro" ? EACCES : 0;
  };
  struct Case { const char* target; const char* text; };
  const Case kCases[] = {
      {"d.dfx", "UNABLE TO REPLACE d.dfx: Is a directory"},
      {"ro/x.jlr", "UNABLE TO REPLACE ro/x.jlr: Permission denied (its directory ro/)"},
      {"gone/x.scn", "UNABLE TO REPLACE gone/x.scn: No such file or directory (its directory gone/)"},
  };
  for (const Case& c : kCases) {
    StepCommit commit(env_);
    IoStatus s;
    Outcome obstacle;
    EXPECT_EQ(commit.Stage(c.target, &s, &obstacle), nullptr) << c.target;
    ASSERT_TRUE(obstacle) << c.target;
    EXPECT_EQ(obstacle->Text(), c.text);
  }
  Tree after = Snapshot(".");
  EXPECT_EQ(after.size(), 2u) << Diff({}, after);  // the directories d.dfx and ro alone
}

TEST_F(Commit, EachLookAsksADirectoryOnceAndTheCommitLooksAgain) {
  ASSERT_EQ(::mkdir("ro", 0755), 0);
  ASSERT_EQ(::mkdir("ro/d.dfx", 0755), 0);
  int asked = 0;
  bool denied = false;
  env_.path_fault = [&](const std::string& op, const std::string& path) {
    if (op != "access" || path != "ro") return 0;
    ++asked;
    return denied ? EACCES : 0;
  };
  // One look at many targets: the directory once, each target itself every time.
  DirectoryAnswers answers;
  EXPECT_FALSE(CheckReplaceable(env_, "ro/a.jlr", nullptr, &answers));
  Outcome dir = CheckReplaceable(env_, "ro/d.dfx", nullptr, &answers);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Text(), "UNABLE TO REPLACE ro/d.dfx: Is a directory");
  EXPECT_EQ(asked, 1);
  // What the staging found is not what the commit trusts: a directory that became
  // unwritable since stops it before its journal.
  StepCommit commit(env_);
  for (const char* target : {"ro/a.jlr", "ro/b.jlr"}) {
    IoStatus s;
    Outcome obstacle;
    StagedFile* f = commit.Stage(target, &s, &obstacle);
    ASSERT_NE(f, nullptr) << target;
    f->Append(Bytes{1});
    ASSERT_TRUE(f->Finish().ok());
  }
  denied = true;
  asked = 0;
  Outcome f = commit.Commit();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Text(), "UNABLE TO REPLACE ro/a.jlr: Permission denied (its directory ro/)");
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(Exists(kJournalName));
}

TEST_F(Commit, StagedFilesAndTheJournalAreNeverWrittenThroughALink) {
  TempDir outside;
  WriteFile(outside / "victim", {9, 9});
  ASSERT_EQ(::chmod((outside / "victim").c_str(), 0666), 0);
  // Links at the staging names of two targets that do not exist yet, and at the journal.
  for (const char* name : {"n.newscn", kJournalName, "n.jlr.upgrading"})
    ASSERT_EQ(::symlink((outside / "victim").c_str(), name), 0) << name;
  mode_t mask = ::umask(022);
  {
    StepCommit commit(env_);
    for (const char* target : {"n.scn", "n.jlr"}) {
      IoStatus s;
      Outcome obstacle;
      StagedFile* f = commit.Stage(target, &s, &obstacle);
      ASSERT_NE(f, nullptr) << target;
      f->Append(Bytes{1, 2, 3});
      ASSERT_TRUE(f->Finish().ok());
    }
    ASSERT_FALSE(commit.Commit());
  }
  ::umask(mask);
  EXPECT_EQ(ReadFile(outside / "victim"), (Bytes{9, 9}));
  for (const char* name : {"n.scn", "n.jlr"}) {
    struct stat st;
    ASSERT_EQ(::lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;  // 0666 under the umask, not the link's
    EXPECT_EQ(ReadFile(name), (Bytes{1, 2, 3}));
  }
}

}  // namespace
}  // namespace virelo::test

namespace virelo::test {
namespace {

// Records built in the staged file's room, of an odd size and across its growth and its
// 1 MiB writes, with a large block appended in between: the file holds exactly what was
// committed, in order. A failed write turns the room into scratch space: no more writes
// are made, and the failure is the finish's.
TEST_F(Commit, StagedRoomHoldsEveryCommittedByteInOrder) {
  StepCommit commit(env_);
  IoStatus s;
  Outcome obstacle;
  StagedFile* f = commit.Stage("big.jlr", &s, &obstacle);
  ASSERT_NE(f, nullptr);
  Bytes expected;
  auto put = [&](std::uint32_t i) {
    virelo::Bytes room = f->Reserve(7);
    for (std::size_t k = 0; k < 7; ++k) room[k] = static_cast<std::uint8_t>(i * 7 + k);
    expected.insert(expected.end(), room.begin(), room.end());
    f->Advance(7);
  };
  for (std::uint32_t i = 0; i < 200000; ++i) put(i);
  Bytes block(3 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i % 253);
  f->Append(block);
  expected.insert(expected.end(), block.begin(), block.end());
  for (std::uint32_t i = 0; i < 300000; ++i) put(i);
  ASSERT_TRUE(f->Finish().ok());
  EXPECT_EQ(ReadFile("big.jlr.upgrading"), expected);
  commit.Abandon();

  // A long append with nothing buffered before it is written from where it lies: the
  // same bytes, and the same CRC-64 of them, as through the buffer.
  StepCommit direct(env_);
  f = direct.Stage("whole.jlr", &s, &obstacle);
  ASSERT_NE(f, nullptr);
  Bytes whole(100000);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i % 251);
  f->Append(whole);
  f->Append(Bytes{9, 9});
  ASSERT_TRUE(f->Finish().ok());
  whole.insert(whole.end(), {9, 9});
  EXPECT_EQ(ReadFile("whole.jlr.upgrading"), whole);
  EXPECT_EQ(f->written_crc(),
            Crc64Update(0xFFFFFFFFFFFFFFFFULL, whole.data(), static_cast<std::uint32_t>(whole.size())));
  direct.Abandon();

  StepCommit failing(env_);
  int writes = 0;
  env_.path_fault = [&](const std::string& op, const std::string&) {
    return op == "write" && ++writes >= 2 ? ENOSPC : 0;
  };
  f = failing.Stage("full.jlr", &s, &obstacle);
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 1000000; ++i) {
    virelo::Bytes room = f->Reserve(5);
    std::fill(room.begin(), room.end(), std::uint8_t{1});
    f->Advance(5);
  }
  IoStatus finished = f->Finish();
  env_.path_fault = nullptr;
  EXPECT_EQ(finished.error, ENOSPC);
  EXPECT_EQ(writes, 2);  // the failed write was the last one
}

}  // namespace
}  // namespace virelo::test

namespace virelo::test {
namespace {

// The codec reads what it writes, and only that: every prefix and every flipped byte of
// a journal is refused.
TEST(JournalCodec, DecodesWhatItEncodesAndNothingDamaged) {
  const Renames kCases[] = {
      {},
      {{"data/users.new", "data/users.dat"}},
      {{"a", ""}, {std::string("x\0y", 3), "virelo.dat"}, {std::string(300, 'p'), "q"}},
  };
  for (const Renames& renames : kCases) {
    std::vector<std::uint8_t> bytes = EncodeJournal(renames);
    EXPECT_EQ(EncodedJournalSize(renames), bytes.size());
    Renames back;
    ASSERT_TRUE(DecodeJournal(bytes, &back));
    EXPECT_EQ(back, renames);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      Renames torn;
      EXPECT_FALSE(DecodeJournal(ConstBytes(bytes.data(), cut), &torn)) << cut;
    }
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      std::vector<std::uint8_t> flipped = bytes;
      flipped[at] ^= 0x10;
      Renames damaged;
      EXPECT_FALSE(DecodeJournal(flipped, &damaged)) << at;
    }
  }
}

// A restore's journal: decoded whole, never torn or damaged, never taken for a step's,
// and a step's never taken for a restore's.
TEST(JournalCodec, TheRestoreFormatDecodesWhatItEncodesAndNothingElse) {
  const RestoreJournal kCases[] = {
      {"bk", {}, {}},
      {"/srv/bk",
       {{"data/users.new", "data/users.dat", true}, {"virelo.dat.upgrading", "virelo.dat", false}},
       {"data/x.dfx", std::string("m\0.scn", 6)}},
  };
  for (const RestoreJournal& journal : kCases) {
    std::vector<std::uint8_t> bytes = EncodeRestoreJournal(journal);
    EXPECT_EQ(EncodedRestoreJournalSize(journal), bytes.size());
    RestoreJournal back;
    ASSERT_TRUE(IsRestoreJournal(bytes));
    ASSERT_TRUE(DecodeRestoreJournal(bytes, &back));
    EXPECT_EQ(back, journal);
    Renames as_step;
    EXPECT_FALSE(DecodeJournal(bytes, &as_step));
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
      EXPECT_FALSE(DecodeRestoreJournal(ConstBytes(bytes.data(), cut), &back)) << cut;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      std::vector<std::uint8_t> flipped = bytes;
      flipped[at] ^= 0x10;
      EXPECT_FALSE(DecodeRestoreJournal(flipped, &back)) << at;
    }
  }
  EXPECT_FALSE(IsRestoreJournal(EncodeJournal({{"data/users.new", "data/users.dat"}})));
}

// A backup's step record, in all three forms: decoded whole, escaped paths and link targets
// included, and encoded back to the same bytes; a record cut short, with a wrong count, or
// with a number or word in another spelling is refused.
TEST(StepRecordCodec, DecodesWhatItEncodesAndNothingCut) {
  using C = RecordedFile::Change;
  StepRecord sizes{"1.12 A3",
                   {{C::kReplaced, "data/users.dat", 1, 2, 3, 4, 5, true, 0, {}, -1},
                    {C::kCreated, "a b\\c\nd.dfx", 6, 7, 8, -9, 0, false, 0, {}, -1},
                    {C::kReplacedNew, "/abs/x.scn", 10, 11, 12, 13, 0, false, 0, {}, -1}},
                   kStepRecordFormSizes};
  StepRecord proof{"1.12 A39",
                   {{C::kReplaced, "data/a.scn", 1, 2, 3, 4, 5, false, 0xF10896EFC03E0514ULL, {}, -1},
                    {C::kReplaced, "data/b c.scn", 6, 7, 8, 9, 5, false, 0xF10896EFC03E0514ULL, {}, 0},
                    {C::kReplaced, "data/users.dat", 1, 2, 3, 4, 9, true, 0, "../live/u s\\e\nrs", -1},
                    {C::kRemoved, "data/users.new", 0, 0, 0, 0, 7, false, 1, {}, -1},
                    {C::kCreated, "x.dfx", 6, 7, 8, -9, 0, false, 0, {}, -1}},
                   kStepRecordFormProof};
  // The third form: each kept file's owner, group, mode and modification time too.
  StepRecord metadata{"1.12 A39",
                      {{C::kReplaced, "data/a.scn", 1, 2, 3, 4, 5, false, 0xF10896EFC03E0514ULL, {}, -1,
                        1234, 2345, 0660, 1797855498575606887},
                       {C::kReplaced, "data/b c.scn", 6, 7, 8, 9, 5, false, 0xF10896EFC03E0514ULL, {}, 0,
                        0, 0, 04755, -1},
                       {C::kReplaced, "data/users.dat", 1, 2, 3, 4, 9, true, 0, "../u", -1},
                       {C::kRemoved, "data/users.new", 0, 0, 0, 0, 7, false, 1, {}, -1, 7, 8, 0600, 9},
                       {C::kCreated, "x.dfx", 6, 7, 8, -9, 0, false, 0, {}, -1}}};
  for (const StepRecord& record : {sizes, proof, metadata}) {
    std::string text = EncodeStepRecord(record);
    StepRecord back;
    ASSERT_TRUE(DecodeStepRecord(text, &back)) << text;
    EXPECT_EQ(back, record);
    EXPECT_EQ(EncodeStepRecord(back), text);
    for (std::size_t cut = 0; cut < text.size(); ++cut)
      EXPECT_FALSE(DecodeStepRecord(text.substr(0, cut), &back)) << cut;
    std::string miscounted = text.substr(0, text.rfind("end ")) + "end 2\n";
    EXPECT_FALSE(DecodeStepRecord(miscounted, &back));
  }
  EXPECT_TRUE(EncodeStepRecord(sizes).starts_with("virelo-upgrade step record\nto: "));
  EXPECT_TRUE(EncodeStepRecord(proof).starts_with("virelo-upgrade step record 2\nto: "));
  EXPECT_TRUE(EncodeStepRecord(metadata).starts_with("virelo-upgrade step record 3\nto: "));
  EXPECT_TRUE(EncodeStepRecord(metadata).find(" 1234 2345 0660 1797855498575606887 data/a.scn\n") !=
              std::string::npos)
      << EncodeStepRecord(metadata);
  const std::string head = "virelo-upgrade step record 2\nto: 1.12 A39\n";
  struct Case {
    const char* lines;
    bool decodes;
  } cases[] = {
      {"replaced 1 2 3 4 5 file f10896efc03e0514 - data/a.scn\nend 1\n", true},
      {"replaced 01 2 3 4 5 file f10896efc03e0514 - data/a.scn\nend 1\n", false},
      {"replaced 1 2 3 -0 5 file f10896efc03e0514 - data/a.scn\nend 1\n", false},
      {"replaced 1 2 3 4 5 file F10896EFC03E0514 - data/a.scn\nend 1\n", false},
      {"replaced 1 2 3 4 5 file 10896efc03e0514 - data/a.scn\nend 1\n", false},
      {"replaced 1 2 3 4 5 file f10896efc03e0514 0 data/a.scn\nend 1\n", false},
      {"replaced 1 2 3 4 5 file f10896efc03e0514 - data/a.scn\nend 01\n", false},
      {"replaced 1 2 3 4 3 link a\\sb data/a.scn\nend 1\n", true},
      {"replaced 1 2 3 4 3 link a\\tb data/a.scn\nend 1\n", false},
      {"removed 7 file 0000000000000001 - data/users.new\nend 1\n", true},
      {"replaced 1 2 3 4 5 link a data/a.scn\nreplaced 1 2 3 4 5 file f10896efc03e0514 0 b.scn\nend 2\n",
       false},
  };
  const std::string head3 = "virelo-upgrade step record 3\nto: 1.12 A39\n";
  Case cases3[] = {
      {"replaced 1 2 3 4 5 file f10896efc03e0514 - 0 0 0644 7 data/a.scn\nend 1\n", true},
      {"replaced 1 2 3 4 5 file f10896efc03e0514 - 0 0 644 7 data/a.scn\nend 1\n", false},
      {"replaced 1 2 3 4 5 file f10896efc03e0514 - 0 0 0648 7 data/a.scn\nend 1\n", false},
      {"replaced 1 2 3 4 5 file f10896efc03e0514 - 0 0 10644 7 data/a.scn\nend 1\n", false},
      {"replaced 1 2 3 4 5 file f10896efc03e0514 - 0 00 0644 7 data/a.scn\nend 1\n", false},
      {"replaced 1 2 3 4 5 file f10896efc03e0514 - data/a.scn\nend 1\n", false},
      {"replaced 1 2 3 4 3 link a\\sb data/a.scn\nend 1\n", true},
      {"removed 7 file 0000000000000001 - 1 2 0600 -5 data/users.new\nend 1\n", true},
  };
  for (const Case& c : cases3) {
    StepRecord back;
    std::string text = head3 + c.lines;
    EXPECT_EQ(DecodeStepRecord(text, &back), c.decodes) << c.lines;
    if (c.decodes) {
      EXPECT_EQ(EncodeStepRecord(back), text);
    }
  }
  for (const Case& c : cases) {
    StepRecord back;
    std::string text = head + c.lines;
    EXPECT_EQ(DecodeStepRecord(text, &back), c.decodes) << c.lines;
    if (c.decodes) {
      EXPECT_EQ(EncodeStepRecord(back), text);
    }
  }
  // The first form knows no removed files.
  StepRecord back;
  EXPECT_FALSE(DecodeStepRecord("virelo-upgrade step record\nto: 1.12 A39\nremoved 7 file data/users.new\nend 1\n",
                                &back));
}

// The journal fuzz target's committed seeds are what its seed writer makes with the codec.
TEST(JournalCodec, TheFuzzSeedsAreWhatTheCodecWrites) {
  for (const auto& [name, bytes] : JournalSeeds())
    EXPECT_EQ(ReadFile(std::string(VIRELO_JOURNAL_SEEDS) + "/" + name), bytes) << name;
}

// The backup records fuzz target's committed seeds are what its seed writer makes with
// the step record codec.
TEST(StepRecordCodec, TheFuzzSeedsAreWhatTheCodecWrites) {
  for (const auto& [name, bytes] : BackupRecordSeeds())
    EXPECT_EQ(ReadFile(std::string(VIRELO_BACKUP_RECORD_SEEDS) + "/" + name), bytes) << name;
}

}  // namespace
}  // namespace virelo::test

namespace virelo::test {
namespace {

// Each kind of staged entry, made where a link to a file outside stands at its staging
// name: the file outside is untouched, the entry is the kind made with the bytes, mode
// and owner it must have, a commit renames it over its target and a roll-back removes it
// and leaves the target as it was.
TEST_F(Commit, TheStagingPrimitiveMakesEachKindOfEntryAndCommitsOrRollsItBack) {
  TempDir outside;
  WriteFile(outside / "victim", {9, 9});
  ASSERT_EQ(::chmod((outside / "victim").c_str(), 0666), 0);
  WriteFile("target", {1});
  ASSERT_EQ(::chmod("target", 0640), 0);
  WriteFile("source", {5, 6, 7});
  ASSERT_EQ(::chmod("source", 0604), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown("target", 1234, 2345), 0);
    ASSERT_EQ(::chown("source", 3456, 4567), 0);
  }
  struct stat source;
  ASSERT_EQ(::stat("source", &source), 0);
  struct Case {
    const char* name;
    const char* target;
    std::function<void(StagedFile&)> make;
    Bytes bytes;       // a file's
    unsigned mode;     // a file's permission bits
    uid_t uid;         // as root
    const char* link;  // a symbolic link's contents
    bool same_inode;   // a hard link to "source"
  };
  auto write = [](StagedFile& f) {
    f.Append(Bytes{1, 2, 3});
    ASSERT_TRUE(f.Finish().ok());
  };
  const Case kCases[] = {
      {"a replacement takes its target's owner and mode", "target",
       [&](StagedFile& f) { ASSERT_TRUE(f.Create().ok()); write(f); }, {1, 2, 3}, 0640, 1234, nullptr, false},
      {"a new file gets 0666 under the umask", "fresh.dfx",
       [&](StagedFile& f) { ASSERT_TRUE(f.Create().ok()); write(f); }, {1, 2, 3}, 0644, 0, nullptr, false},
      {"a file of the tool's own gets 0666 under the umask", "target",
       [&](StagedFile& f) {
         ASSERT_TRUE(f.Create(StagedFile::Owner::kOwn).ok());
         f.Append(Bytes{1, 2, 3});
         ASSERT_TRUE(f.Finish(StagedFile::Flush::kFileAndDirectory).ok());
       },
       {1, 2, 3}, 0644, 0, nullptr, false},
      {"a copy takes its source's bytes, owner and mode", "copied",
       [](StagedFile& f) {
         ASSERT_TRUE(f.CreateCopyOf("source").ok());
         ASSERT_TRUE(f.Finish(StagedFile::Flush::kFile).ok());
       },
       {5, 6, 7}, 0604, 3456, nullptr, false},
      {"a symbolic link", "linked",
       [](StagedFile& f) { ASSERT_TRUE(f.CreateSymlink("elsewhere").ok()); }, {}, 0, 0, "elsewhere", false},
      {"a hard link", "second",
       [](StagedFile& f) { ASSERT_TRUE(f.CreateHardLink("source").ok()); }, {}, 0, 0, nullptr, true},
  };
  mode_t mask = ::umask(022);
  for (const Case& c : kCases) {
    for (bool commit : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (commit ? ", committed" : ", rolled back"));
      Tree before = Snapshot(".");
      const std::string staged = std::string(c.target) + ".staged";
      ASSERT_EQ(::symlink((outside / "victim").c_str(), staged.c_str()), 0);
      StagedFile f(env_, staged, c.target);
      c.make(f);
      ASSERT_FALSE(HasFatalFailure());
      EXPECT_EQ(ReadFile(outside / "victim"), (Bytes{9, 9}));
      struct stat st;
      ASSERT_EQ(::lstat(staged.c_str(), &st), 0);
      EXPECT_FALSE(S_ISLNK(st.st_mode) && c.link == nullptr) << "the planted link stayed";
      if (!commit) {
        EXPECT_EQ(f.Discard(), 0);
        EXPECT_EQ(Diff(before, Snapshot(".")), "");  // the planted link went too
        continue;
      }
      ASSERT_TRUE(f.Commit().ok());
      EXPECT_FALSE(Exists(staged));
      ASSERT_EQ(::lstat(c.target, &st), 0);
      if (c.link != nullptr) {
        char contents[64] = {};
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_GT(::readlink(c.target, contents, sizeof contents - 1), 0);
        EXPECT_STREQ(contents, c.link);
      } else if (c.same_inode) {
        EXPECT_EQ(st.st_ino, source.st_ino);
      } else {
        ASSERT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(ReadFile(c.target), c.bytes);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (root) {
          EXPECT_EQ(st.st_uid, c.uid);
        }
      }
      EXPECT_EQ(ReadFile(outside / "victim"), (Bytes{9, 9}));
      if (std::string(c.target) == "target") {  // as it was, for the next case
        ASSERT_EQ(::unlink("target"), 0);
        WriteFile("target", {1});
        ASSERT_EQ(::chmod("target", 0640), 0);
        if (root) {
          ASSERT_EQ(::chown("target", 1234, 2345), 0);
        }
      }
    }
  }
  ::umask(mask);
}

// The primitive removes only what it made: a directory at the staging name refuses the
// creation and stays; a rename that fails removes the staged entry and leaves its target.
TEST_F(Commit, TheStagingPrimitiveRemovesOnlyWhatItMade) {
  ASSERT_EQ(::mkdir("x.staged", 0755), 0);
  WriteFile("x.staged/inside", {4});
  StagedFile blocked(env_, "x.staged", "x");
  EXPECT_FALSE(blocked.Create().ok());
  EXPECT_TRUE(blocked.failed_creating());
  EXPECT_EQ(blocked.failure().what, "UNABLE TO CREATE x.staged");
  EXPECT_EQ(blocked.Discard(), 0);
  EXPECT_EQ(ReadFile("x.staged/inside"), Bytes{4});

  ASSERT_EQ(::mkdir("full", 0755), 0);
  WriteFile("full/inside", {5});
  StagedFile file(env_, "y.staged", "full");
  ASSERT_TRUE(file.Create().ok());
  file.Append(Bytes{1});
  ASSERT_TRUE(file.Finish().ok());
  IoStatus s = file.Commit();
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(file.failed_creating());
  EXPECT_EQ(file.failure().what, "UNABLE TO RENAME y.staged TO full");
  EXPECT_FALSE(Exists("y.staged"));
  EXPECT_EQ(ReadFile("full/inside"), Bytes{5});
}

}  // namespace
}  // namespace virelo::test
