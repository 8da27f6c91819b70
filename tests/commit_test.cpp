// The step commit on its own: a journal that was never completed is dropped and changes
// nothing; a complete one is rolled forward, renaming what is still staged and passing
// over what an interrupted commit had already renamed.
#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include "support/step_commit.h"
#include "tests/fault_env.h"
#include "tests/test_util.h"

namespace virelo::test {
namespace {

class Commit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    old_ = SetCurrentEnv(&env_);
  }
  void TearDown() override {
    SetCurrentEnv(old_ == PosixEnv() ? nullptr : old_);
    ASSERT_EQ(::chdir(cwd_), 0);
  }
  // Stages two replacements and commits them, the second rename failing: the journal
  // stays behind, the first file is renamed, the second still staged.
  void InterruptedCommit() {
    WriteFile("a.dat", {1});
    WriteFile("b.dat", {2});
    StepCommit commit;
    IoStatus s;
    for (auto [staged, byte] : {std::pair{"a.tmp", 10}, {"b.tmp", 20}}) {
      StagedFile* f = commit.Stage(staged, std::string(staged, 1) + ".dat", false, &s);
      ASSERT_NE(f, nullptr);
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
  Env* old_ = nullptr;
};

TEST_F(Commit, RollForwardCompletesAnInterruptedCommit) {
  InterruptedCommit();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ReadFile("a.dat"), Bytes{10});
  EXPECT_EQ(ReadFile("b.dat"), Bytes{2});
  ASSERT_TRUE(Exists(kJournalName));
  bool found = false;
  EXPECT_FALSE(RollForward(kJournalName, &found));
  EXPECT_TRUE(found);
  EXPECT_EQ(ReadFile("a.dat"), Bytes{10});
  EXPECT_EQ(ReadFile("b.dat"), Bytes{20});
  EXPECT_FALSE(Exists("b.tmp"));
  EXPECT_FALSE(Exists(kJournalName));
  // Once done, there is nothing more to do.
  EXPECT_FALSE(RollForward(kJournalName, &found));
  EXPECT_FALSE(found);
}

TEST_F(Commit, AJournalNeverCompletedIsDropped) {
  InterruptedCommit();
  ASSERT_FALSE(HasFatalFailure());
  Bytes journal = ReadFile(kJournalName);
  for (std::size_t cut : {journal.size() - 1, journal.size() / 2, std::size_t{3}}) {
    WriteFile(kJournalName, Bytes(journal.begin(), journal.begin() + static_cast<long>(cut)));
    bool found = true;
    EXPECT_FALSE(RollForward(kJournalName, &found)) << cut;
    EXPECT_FALSE(found);
    EXPECT_FALSE(Exists(kJournalName));
    EXPECT_EQ(ReadFile("b.dat"), Bytes{2}) << cut;  // nothing renamed under it
    EXPECT_TRUE(Exists("b.tmp"));
  }
}

TEST_F(Commit, AbandonedStepRemovesWhatItStagedButTheKeptFiles) {
  {
    StepCommit commit;
    IoStatus s;
    ASSERT_NE(commit.Stage("x.new", "x.dat", true, &s), nullptr);
    ASSERT_NE(commit.Stage("y.tmp", "y.dat", false, &s), nullptr);
    EXPECT_TRUE(commit.Claims("x.dat"));
    EXPECT_FALSE(commit.Claims("z.dat"));
  }
  EXPECT_TRUE(Exists("x.new"));
  EXPECT_FALSE(Exists("y.tmp"));
  EXPECT_FALSE(Exists(kJournalName));
}

}  // namespace
}  // namespace virelo::test
