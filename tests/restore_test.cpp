// --restore DIR: after an upgrade with --backup DIR, the installation comes back as it
// was before the upgrade (kinds, bytes, modes, owners, link targets), with DIR on the
// installation's filesystem and on another, after a kill at any call of the restore,
// after an upgrade that stopped mid-chain or was interrupted; and it refuses, changing
// nothing, a DIR of another installation, one that lacks a step, files the BBS wrote
// since the upgrade (unless --force), a version the upgrade never reached. The restore's
// journal on its own, in memory: its last rename marks the backup's manifest, one
// written without that rename is completed and the manifest marked after it, and one
// that renames anything else into the backup directory is foreign.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "commit/backup_dir.h"
#include "commit/backup_record.h"
#include "commit/file_names.h"
#include "commit/journal.h"
#include "commit/roll_forward.h"
#include "driver/upgrade.h"
#include "tests/commit_scene.h"
#include "tests/e2e_util.h"
#include "tests/fault_env.h"
#include "tests/in_process.h"

namespace virelo {
namespace {

using test::Bytes;
using test::Installation;
using test::TempDir;
using test::Tree;

test::RunResult Tool(const std::string& root, const std::vector<std::string>& args,
                     const std::string& extra_env = "") {
  return test::Run(test::UpgradeBinary(), root, test::ShimEnv({extra_env}), args);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string LastLine(const std::string& out) {
  std::vector<std::string> lines = test::Lines(out);
  return lines.empty() ? "" : lines.back();
}

// Owner and group of every entry of a tree, links not followed.
std::map<std::string, std::pair<uid_t, gid_t>> Owners(const std::string& root) {
  std::map<std::string, std::pair<uid_t, gid_t>> owners;
  struct stat st;
  for (const auto& [name, entry] : test::Snapshot(root))
    if (::lstat((root + "/" + name).c_str(), &st) == 0) owners[name] = {st.st_uid, st.st_gid};
  return owners;
}

sample::Options Small() {
  sample::Options o;
  o.users = 4;
  o.files_per_base = 2;
  return o;
}

// An installation whose users.dat is a symbolic link, with modes and an owner a copy
// must carry over.
struct LinkedInstallation : Installation {
  explicit LinkedInstallation(const std::string& version) : Installation(version, Small()) {
    EXPECT_EQ(std::rename(Data("users.dat").c_str(), Data("users.real").c_str()), 0);
    EXPECT_EQ(::symlink("users.real", Data("users.dat").c_str()), 0);
    EXPECT_EQ(::chmod(Path("virelo.dat").c_str(), 0600), 0);
    EXPECT_EQ(::chmod(Data("mbases.dat").c_str(), 0640), 0);
    if (::geteuid() == 0) {
      EXPECT_EQ(::lchown(Data("fbases.dat").c_str(), 1234, 2345), 0);
    }
  }
};

constexpr const char* kStartVersions[] = {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37"};

class EveryStart : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

TEST_P(EveryStart, PutsBackTheTreeAsItWasBeforeTheUpgrade) {
  auto [version, other] = GetParam();
  test::BackupPlace place(other);
  if (place.path().empty()) GTEST_SKIP() << "no second filesystem at /dev/shm";
  LinkedInstallation inst(version);
  Tree before = inst.Snapshot();
  auto owners = Owners(inst.root());
  std::string bk = place.path() + "/bk";
  test::RunResult up = Tool(inst.root(), {"--backup", bk});
  ASSERT_EQ(up.exit_code, 0) << up.out;
  Tree upgraded = inst.Snapshot();
  ASSERT_NE(test::Diff(before, upgraded), "");
  Tree bk_before = test::Snapshot(bk);

  // The preview changes nothing, and says what it would do.
  test::RunResult preview = Tool(inst.root(), {"--check", "--restore", bk});
  EXPECT_EQ(preview.exit_code, 0) << preview.out;
  EXPECT_TRUE(Contains(preview.out, "  data/users.dat (a link)")) << preview.out;
  EXPECT_EQ(LastLine(preview.out), "The restore can run.");
  EXPECT_EQ(test::Diff(upgraded, inst.Snapshot()), "");
  EXPECT_EQ(test::Diff(bk_before, test::Snapshot(bk)), "");

  test::RunResult r = Tool(inst.root(), {"--restore", bk});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(LastLine(r.out), "Restored: the installation is at v" + std::string(version) +
                                 ", as it was before the upgrade.");
  EXPECT_EQ(test::Diff(before, inst.Snapshot()), "");
  EXPECT_EQ(Owners(inst.root()), owners);
  struct stat st;
  ASSERT_EQ(::lstat(inst.Data("users.dat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "users.dat came back as a regular file";
  // DIR keeps its files; its manifest is marked, so it serves neither again.
  Tree bk_after = test::Snapshot(bk);
  bk_after.erase(kBackupManifestName);
  bk_before.erase(kBackupManifestName);
  EXPECT_EQ(test::Diff(bk_before, bk_after), "");
  test::RunResult again = Tool(inst.root(), {"--restore", bk});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(LastLine(again.out), "Nothing to restore: the backup in " + bk +
                                     " was restored already; the installation is at v" +
                                     version + ".");
  test::RunResult reuse = Tool(inst.root(), {"--backup", bk});
  EXPECT_EQ(reuse.exit_code, 2) << reuse.out;
  EXPECT_TRUE(Contains(reuse.out, "CANNOT BACK UP INTO " + bk + ": its backup was restored already"))
      << reuse.out;
  EXPECT_EQ(test::Diff(before, inst.Snapshot()), "");
}

INSTANTIATE_TEST_SUITE_P(Restore, EveryStart,
                         ::testing::Combine(::testing::ValuesIn(kStartVersions), ::testing::Bool()),
                         [](const auto& info) {
                           return test::VersionTestName(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_OtherFilesystem" : "_SameFilesystem");
                         });

TEST(Restore, AtTheStartVersionThereIsNothingToRestore) {
  Installation inst("1.12 A37", Small());
  Tree before = inst.Snapshot();
  TempDir bk;
  // The backup began, and its only step failed before its journal: nothing committed.
  test::FaultEnv failing;
  failing.path_fault = [](const std::string& op, const std::string&) {
    return op == "link" ? EACCES : 0;
  };
  RunOptions options;
  options.backup_dir = bk / "b";
  test::InProcessRun up = test::RunIn(inst.root(), failing, options);
  ASSERT_EQ(up.exit_code, 2) << up.out;
  ASSERT_TRUE(test::Exists(bk / "b/virelo-backup"));
  test::RunResult r = Tool(inst.root(), {"--restore", bk / "b"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(LastLine(r.out), "Nothing to restore: the installation is at v1.12 A37, where the "
                             "backup began.");
  EXPECT_EQ(test::Diff(before, inst.Snapshot()), "");
}

// In process, link() refused with EXDEV as across filesystems: every kept file comes
// back as a flushed copy with its owner and mode.
class NoHardLinks : public test::FaultEnv {
 public:
  NoHardLinks() {
    path_fault = [](const std::string& op, const std::string&) { return op == "link" ? EXDEV : 0; };
  }
};

test::InProcessRun RunIn(const std::string& dir, Env& env, const std::string& flag,
                         const std::string& value, bool force = false) {
  RunOptions options;
  (flag == "--backup" ? options.backup_dir : options.restore_dir) = value;
  options.force = force;
  return test::RunIn(dir, env, options);
}

TEST(Restore, WithoutHardLinksPutsBackFlushedCopies) {
  LinkedInstallation inst("1.10 A11");
  Tree before = inst.Snapshot();
  auto owners = Owners(inst.root());
  TempDir outside;
  NoHardLinks up;
  ASSERT_EQ(RunIn(inst.root(), up, "--backup", outside / "bk").exit_code, 0);
  NoHardLinks env;
  test::InProcessRun r = RunIn(inst.root(), env, "--restore", outside / "bk");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(test::Diff(before, inst.Snapshot()), "");
  EXPECT_EQ(Owners(inst.root()), owners);
  // Each copy is flushed before the journal names it.
  const std::vector<std::string>& log = env.log();
  auto journal = std::find(log.begin(), log.end(), std::string("create ") + kJournalName);
  ASSERT_NE(journal, log.end());
  for (const char* staged : {"data/mbases.new", "data/fbases.new", "virelo.dat.upgrading"}) {
    auto created = std::find(log.begin(), journal, std::string("create ") + staged);
    EXPECT_NE(created, journal) << staged << " was not copied";
    EXPECT_NE(std::find(created, journal, std::string("sync ") + staged), journal)
        << staged << " was not flushed before the journal";
  }
}

// The tree after an upgrade with a backup, and the backup, as a base to copy from.
struct Upgraded {
  Upgraded() : inst("1.10 A11", Small()) {
    before = inst.Snapshot();
    test::RunResult r = Tool(inst.root(), {"--backup", bk.path() + "/b"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    after = inst.Snapshot();
  }
  Installation inst;
  TempDir bk;
  Tree before, after;
};

// `now` without the files at staging names of `reference`'s files that a kill before
// the journal leaves, as a killed upgrade step leaves its own.
Tree WithoutStagedFiles(const Tree& reference, Tree now) {
  for (const auto& [name, entry] : reference) now.erase(StagingNameFor(name));
  return now;
}

TEST(Restore, AKillAtEveryCallLeavesTheUpgradedTreeOrTheOriginal) {
  Installation base("1.10 A11", Small());
  Tree before = base.Snapshot();
  auto prepare = [&](TempDir& work, TempDir& bk) {
    test::CopyTree(base.root(), work.path());
    EXPECT_EQ(Tool(work.path(), {"--backup", bk.path() + "/b"}).exit_code, 0);
  };
  TempDir ref, ref_bk;
  prepare(ref, ref_bk);
  Tree upgraded = test::Snapshot(ref.path());
  test::RunResult counted;
  std::string kinds = test::FileChangingCalls(ref.path(), {"--restore", ref_bk.path() + "/b"}, &counted);
  ASSERT_EQ(counted.exit_code, 0) << counted.out;
  ASSERT_EQ(test::Diff(before, test::Snapshot(ref.path())), "");
  long total = static_cast<long>(kinds.size());
  ASSERT_GT(total, 10);

  long tried = 0, completed_by_plain_run = 0;
  for (long n = 1; n <= total; ++n) {
    char kind = kinds[static_cast<std::size_t>(n - 1)];
    if (!test::SampledCall(kind, n)) continue;
    ++tried;
    std::string at = "a kill at call " + std::to_string(n) + " (" + kind + ")";
    // Killed, then restored again: the original.
    {
      TempDir work, bk;
      prepare(work, bk);
      test::RunResult killed = Tool(work.path(), {"--restore", bk.path() + "/b"},
                                    "VIRELO_CRASH_AT=" + std::to_string(n));
      ASSERT_EQ(killed.exit_code, -9) << at << " was not reached";
      Tree now = WithoutStagedFiles(upgraded, test::Snapshot(work.path()));
      ASSERT_TRUE(test::Diff(upgraded, now) == "" || test::Exists(work / kJournalName) ||
                  test::Diff(before, now) == "")
          << at << ": neither the upgraded tree, nor a pending restore, nor the original";
      test::RunResult rerun = Tool(work.path(), {"--restore", bk.path() + "/b"});
      ASSERT_EQ(rerun.exit_code, 0) << at << ":\n" << rerun.out;
      ASSERT_EQ(test::Diff(before, test::Snapshot(work.path())), "") << at;
    }
    // Killed, then a plain run: it completes a pending restore and stops, or finds the
    // upgraded tree and has nothing to do.
    {
      TempDir work, bk;
      prepare(work, bk);
      ASSERT_EQ(Tool(work.path(), {"--restore", bk.path() + "/b"},
                     "VIRELO_CRASH_AT=" + std::to_string(n)).exit_code, -9);
      test::RunResult plain = Tool(work.path(), {});
      Tree now = WithoutStagedFiles(upgraded, test::Snapshot(work.path()));
      if (plain.exit_code == 2) {
        ++completed_by_plain_run;
        ASSERT_EQ(LastLine(plain.out),
                  "An interrupted restore was completed; the installation is at v1.10 A11.")
            << at << ":\n" << plain.out;
        ASSERT_EQ(test::Diff(before, now), "") << at;
      } else {
        ASSERT_EQ(plain.exit_code, 0) << at << ":\n" << plain.out;
        ASSERT_EQ(test::Diff(upgraded, now), "") << at;
      }
    }
  }
  EXPECT_GT(completed_by_plain_run, 0);
  std::printf("[ crash points ] restore: %ld of %ld file-changing calls tried\n", tried, total);
}

TEST(Restore, AfterAnUpgradeThatStoppedMidChain) {
  Installation inst("1.10 A11", Small());
  Tree before = inst.Snapshot();
  TempDir bk;
  // The step to 1.12 A19 fails: the data files stay at 1.12 A3.
  test::FaultEnv failing;
  failing.path_fault = [](const std::string& op, const std::string& path) {
    return op == "rename" && path == "data/users.new" ? EIO : 0;
  };
  RunOptions options;
  options.backup_dir = bk / "b";
  test::InProcessRun up = test::RunIn(inst.root(), failing, options);
  ASSERT_EQ(up.exit_code, 2) << up.out;
  ASSERT_TRUE(Contains(up.out, "the data files remain at version v1.12 A3") ||
              Contains(up.out, "run it again to complete that step"))
      << up.out;
  test::RunResult r = Tool(inst.root(), {"--restore", bk / "b"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(test::Diff(before, inst.Snapshot()), "");
}

TEST(Restore, CompletesAnInterruptedUpgradeStepFirst) {
  Installation inst("1.10 A11", Small());
  Tree before = inst.Snapshot();
  TempDir bk;
  // Reference: the calls of an undisturbed run, to find the first rename under a journal.
  TempDir ref, ref_bk;
  test::CopyTree(inst.root(), ref.path());
  test::FaultEnv counting;
  ASSERT_EQ(RunIn(ref.path(), counting, "--backup", ref_bk / "b").exit_code, 0);
  const std::vector<std::string>& log = counting.log();
  auto journal = std::find(log.begin(), log.end(), std::string("create ") + kJournalName);
  ASSERT_NE(journal, log.end());
  auto rename = std::find_if(journal, log.end(),
                             [](const std::string& c) { return c.rfind("rename ", 0) == 0; });
  ASSERT_NE(rename, log.end());
  // A power cut at the second rename of the first step's commit: its journal is pending.
  test::FaultEnv cut;
  cut.FailAt(static_cast<long>(rename - log.begin()) + 2, EIO, true);
  RunIn(inst.root(), cut, "--backup", bk / "b");
  ASSERT_TRUE(test::Exists(inst.Path(kJournalName)));
  test::RunResult r = Tool(inst.root(), {"--restore", bk / "b"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Completed the upgrade step that an earlier run left unfinished."))
      << r.out;
  EXPECT_EQ(test::Diff(before, inst.Snapshot()), "");
}

struct Refusal {
  const char* name;
  // Prepares the upgraded installation; returns the --restore argument.
  std::function<std::string(Upgraded&)> setup;
  const char* line;  // a line of the refusal, with <DIR> for the argument
  bool force_restores = false;  // --force then restores the original
};

std::string Replace(std::string s, const std::string& what, const std::string& with) {
  for (std::size_t at; (at = s.find(what)) != std::string::npos;) s.replace(at, what.size(), with);
  return s;
}

TEST(Restore, RefusesAndChangesNothing) {
  const std::vector<Refusal> cases = {
      {"AnotherInstallationsBackup",
       [](Upgraded& u) {
         static Upgraded other;  // an identical installation elsewhere
         (void)u;
         return other.bk.path() + "/b";
       },
       "CANNOT RESTORE FROM <DIR>: it holds the backup of "},
      {"NoBackupAtAll", [](Upgraded& u) { return u.bk.path(); },
       "CANNOT RESTORE FROM <DIR>: it holds no backup made by this tool"},
      {"AStepCommittedWithoutTheBackup",
       [](Upgraded& u) {
         EXPECT_EQ(::unlink((u.bk.path() + "/b/" + StepRecordName("1.12 A19")).c_str()), 0);
         return u.bk.path() + "/b";
       },
       "CANNOT RESTORE FROM <DIR>: it holds no record of the step to v1.12 A19, which was "
       "committed without this backup (by a run without --backup <DIR>, or one that completed "
       "that step's journal)"},
      {"AKeptFileMissing",
       [](Upgraded& u) {
         EXPECT_EQ(::unlink((u.bk.path() + "/b/data/event.dat").c_str()), 0);
         return u.bk.path() + "/b";
       },
       "CANNOT RESTORE FROM <DIR>: <DIR>/data/event.dat, the kept data/event.dat, is missing"},
      {"AFileChangedInPlaceWithTheSameSize",
       [](Upgraded& u) {
         Bytes users = u.inst.Read("data/users.dat");
         users[10] ^= 0xFF;
         // Written into, as the BBS does: same inode, same size.
         std::FILE* f = std::fopen(u.inst.Data("users.dat").c_str(), "r+b");
         EXPECT_NE(f, nullptr);
         std::fwrite(users.data(), 1, users.size(), f);
         std::fclose(f);
         u.after = u.inst.Snapshot();
         return u.bk.path() + "/b";
       },
       "data/users.dat was changed since the upgrade wrote it", true},
      {"AVersionTheUpgradeNeverReached",
       [](Upgraded& u) {
         Bytes config = u.inst.Read("virelo.dat");
         test::PutString(config, 0, "1.11 A1");
         u.inst.Write("virelo.dat", config);
         u.after = u.inst.Snapshot();
         return u.bk.path() + "/b";
       },
       "CANNOT RESTORE FROM <DIR>: the installation is at v1.11 A1, a version its upgrade from "
       "v1.10 A11 never reached"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Upgraded u;
    std::string dir = c.setup(u);
    Tree bk_before = test::Snapshot(u.bk.path());
    test::RunResult r = Tool(u.inst.root(), {"--restore", dir});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, Replace(c.line, "<DIR>", dir))) << r.out;
    EXPECT_EQ(LastLine(r.out), "Nothing was restored; the installation is as it was.");
    EXPECT_EQ(test::Diff(u.after, u.inst.Snapshot()), "");
    EXPECT_EQ(test::Diff(bk_before, test::Snapshot(u.bk.path())), "");
    // The preview refuses as the run does.
    test::RunResult preview = Tool(u.inst.root(), {"--check", "--restore", dir});
    EXPECT_EQ(preview.exit_code, 2) << preview.out;
    EXPECT_EQ(test::Diff(u.after, u.inst.Snapshot()), "");
    // --force overrides only what the BBS wrote since.
    test::RunResult forced = Tool(u.inst.root(), {"--restore", dir, "--force"});
    if (c.force_restores) {
      EXPECT_EQ(forced.exit_code, 0) << forced.out;
      EXPECT_TRUE(Contains(forced.out, "  data/users.dat\n")) << forced.out;
      EXPECT_EQ(test::Diff(u.before, u.inst.Snapshot()), "");
    } else {
      EXPECT_EQ(forced.exit_code, 2) << forced.out;
      EXPECT_EQ(test::Diff(u.after, u.inst.Snapshot()), "");
    }
  }
}

// The restore journal's renames end with the marking of the backup's manifest: the
// manifest's text and "restored: yes", staged and flushed in DIR before the journal. An
// already-marked manifest is left as it is, and then no rename reaches into DIR.
TEST(RestoreJournal, ItsLastRenameMarksTheBackupsManifest) {
  for (bool marked_before : {false, true}) {
    SCOPED_TRACE(marked_before ? "marked before" : "not marked");
    test::CommitScene scene;
    test::LayCommitScene(false, &scene);
    ASSERT_FALSE(HasFatalFailure());
    ModelEnv& mem = scene.upgraded;
    std::vector<std::uint8_t> manifest;
    ASSERT_EQ(mem.ReadFile(BackupManifestPath(test::kSceneBackup), &manifest), 0);
    if (marked_before) {
      std::string text(manifest.begin(), manifest.end());
      ASSERT_EQ(mem.WriteFile(BackupManifestPath(test::kSceneBackup), text + "restored: yes\n"), 0);
      ASSERT_EQ(mem.ReadFile(BackupManifestPath(test::kSceneBackup), &manifest), 0);
    }
    // The first rename fails: the journal stays, with every staged entry.
    test::FaultEnv env(&mem);
    env.path_fault = [](const std::string& op, const std::string&) { return op == "rename" ? EIO : 0; };
    ASSERT_TRUE(test::CommitSceneRestore(env));
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(mem.ReadFile(kJournalName, &bytes), 0);
    RestoreJournal journal;
    ASSERT_TRUE(DecodeRestoreJournal(bytes, &journal));
    ASSERT_EQ(journal.renames.size(), marked_before ? 4u : 5u);
    EXPECT_EQ(journal.renames[3].target, kConfigFileName);
    std::vector<std::uint8_t> staged;
    if (!marked_before) {
      EXPECT_EQ(journal.renames.back(),
                (RestoreJournal::Rename{BackupManifestStagingPath(test::kSceneBackup),
                                        BackupManifestPath(test::kSceneBackup), false}));
      ASSERT_EQ(mem.ReadFile(BackupManifestStagingPath(test::kSceneBackup), &staged), 0);
      std::vector<std::uint8_t> marked = manifest;
      for (char c : std::string("restored: yes\n")) marked.push_back(static_cast<std::uint8_t>(c));
      EXPECT_EQ(staged, marked);
    } else {
      EXPECT_NE(mem.ReadFile(BackupManifestStagingPath(test::kSceneBackup), &staged), 0);
    }
    // Whole once the power fails: the staged manifest and its entry were flushed.
    mem.PowerCut();
    RollForwardResult r = RollForward(mem, kJournalName);
    ASSERT_FALSE(r.failure) << r.failure->Text();
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.restore);
    EXPECT_EQ(test::Diff(scene.original_tree, test::TreeOf(mem, "/bbs")), "");
    EXPECT_TRUE(test::SceneBackupMarked(mem));
    std::vector<std::uint8_t> after;
    ASSERT_EQ(mem.ReadFile(BackupManifestPath(test::kSceneBackup), &after), 0);
    if (marked_before) {
      EXPECT_EQ(after, manifest);
    }
  }
}

// A restore journal without the manifest's rename, written with the codec over entries
// staged by hand: the roll-forward completes it and then marks the manifest.
TEST(RestoreJournal, OneWithoutTheManifestsRenameIsCompletedAndTheManifestMarked) {
  for (bool copies : {false, true}) {
    SCOPED_TRACE(copies ? "backup on another filesystem" : "backup on the same filesystem");
    test::CommitScene scene;
    test::LayCommitScene(copies, &scene);
    ASSERT_FALSE(HasFatalFailure());
    ModelEnv& mem = scene.upgraded;
    RestoreWork work = test::SceneRestoreWork();
    RestoreJournal journal{work.backup_dir, {}, work.removals};
    for (const RestoreItem& item : work.puts) {
      std::string staged = StagingNameFor(item.target);
      if (item.link) {
        std::string contents;
        ASSERT_EQ(mem.ReadLink(item.kept, &contents), 0);
        ASSERT_EQ(mem.MakeSymlink(contents, staged), 0);
      } else {
        std::vector<std::uint8_t> bytes;
        FileInfo info;
        ASSERT_EQ(mem.ReadFile(item.kept, &bytes), 0);
        ASSERT_EQ(mem.Stat(item.kept, &info), 0);
        ASSERT_EQ(mem.WriteFile(staged, bytes), 0);
        ASSERT_EQ(mem.Chmod(staged, info.mode), 0);
      }
      journal.renames.push_back({staged, item.target, item.link});
    }
    ASSERT_EQ(mem.WriteFile(kJournalName, EncodeRestoreJournal(journal)), 0);
    ASSERT_FALSE(test::SceneBackupMarked(mem));
    test::FaultEnv env(&mem);
    RollForwardResult r = RollForward(env, kJournalName);
    ASSERT_FALSE(r.failure) << r.failure->Text();
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.restore);
    EXPECT_EQ(test::Diff(scene.original_tree, test::TreeOf(mem, "/bbs")), "");
    EXPECT_TRUE(test::SceneBackupMarked(mem));
    EXPECT_NE(mem.Exists(kJournalName), 0);
    // The mark is made durable, and before the journal goes.
    const std::vector<std::string>& log = env.log();
    auto mark = std::find(log.begin(), log.end(),
                          "rename " + BackupManifestStagingPath(test::kSceneBackup));
    auto gone = std::find(log.begin(), log.end(), std::string("unlink ") + kJournalName);
    ASSERT_NE(mark, log.end());
    EXPECT_LT(mark, gone);
    mem.PowerCut();
    EXPECT_TRUE(test::SceneBackupMarked(mem));
  }
}

// A sealed restore journal whose renames reach into the backup directory other than by
// the marking of its own manifest is refused as foreign, and nothing is changed.
TEST(RestoreJournal, OneThatRenamesAnythingElseIntoTheBackupIsForeign) {
  test::CommitScene scene;
  test::LayCommitScene(true, &scene);
  ASSERT_FALSE(HasFatalFailure());
  ModelEnv& mem = scene.upgraded;
  const std::string dir = test::kSceneBackup;
  const std::string staging = BackupManifestStagingPath(dir), manifest = BackupManifestPath(dir);
  for (const std::string& planted : {staging, dir + "/forged.new", std::string("/bk/virelo-backup.new")})
    ASSERT_EQ(mem.WriteFile(planted, std::string("virelo-upgrade backup\nroot: /elsewhere\n")), 0);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> journal;
  };
  const Case kCases[] = {
      {"another name over the manifest",
       EncodeRestoreJournal({dir, {{dir + "/forged.new", manifest, false}}, {}})},
      {"the manifest's staging name over a kept file",
       EncodeRestoreJournal({dir, {{staging, dir + "/data/mbases.dat", false}}, {}})},
      {"another directory's manifest",
       EncodeRestoreJournal({dir, {{"/bk/virelo-backup.new", "/bk/virelo-backup", false}}, {}})},
      {"the manifest's pair in another spelling of DIR",
       EncodeRestoreJournal({dir, {{"/bk/./b/virelo-backup.new", "/bk/./b/virelo-backup", false}}, {}})},
      {"the manifest's pair staged as a link",
       EncodeRestoreJournal({dir, {{staging, manifest, true}}, {}})},
      {"the manifest's pair after the tool's own renames",
       EncodeRestoreJournal({dir,
                             {{"data/mbases.new", "data/mbases.dat", false},
                              {staging, manifest, false},
                              {dir + "/forged.new", dir + "/virelo.dat", false}},
                             {}})},
      {"the manifest's pair in a step's journal", EncodeJournal({{staging, manifest}})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mem.WriteFile(kJournalName, c.journal), 0);
    Tree before = test::TreeOf(mem, "/");
    RollForwardResult r = RollForward(mem, kJournalName);
    ASSERT_TRUE(r.failure);
    EXPECT_TRUE(r.foreign);
    EXPECT_FALSE(r.found);
    EXPECT_TRUE(Contains(r.failure->Text(), " -> ")) << r.failure->Text();
    EXPECT_TRUE(Contains(r.failure->Text(), "a rename this tool never makes")) << r.failure->Text();
    EXPECT_EQ(test::Diff(before, test::TreeOf(mem, "/")), "");
  }
}

}  // namespace
}  // namespace virelo
