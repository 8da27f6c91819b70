// --restore DIR: after an upgrade with --backup DIR, the installation comes back as it
// was before the upgrade (kinds, bytes, modes, owners, link targets, and from another
// filesystem modification times and hard links too), with DIR on the installation's
// filesystem and on another, after a kill at any call of the restore, after an upgrade
// that stopped mid-chain or was interrupted, with a file of the sysop's own at a staging
// name put back; and it refuses, changing nothing, a DIR of another installation, one
// that lacks a step, a kept file whose bytes or link target changed, files the BBS wrote
// since the upgrade (unless --force), a version the upgrade never reached; records of
// the earlier form restore, checked by size only. The restore's journal on its own, in
// memory: its last rename marks the backup's manifest, one written without that rename
// is completed and the manifest marked after it, one that renames anything else into
// the backup directory is foreign, and a removed file is put back only where the
// records list it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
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
#include "tests/run_log_check.h"

namespace virelo::test {
namespace {

test::RunResult Tool(const std::string& root, const std::vector<std::string>& args,
                     const std::string& extra_env = "") {
  return test::Run(test::UpgradeBinary(), root, test::ShimEnv({extra_env}), args);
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

const std::vector<const char*> kStartVersions = StartVersions();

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
  EXPECT_EQ(test::PreviewVerdict(preview.out), "The restore can run.");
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

// DIR is named as given, less its trailing slashes, in every line of the upgrade, the
// restore and their previews: the room's lines name the filesystem of the same DIR.
TEST(Restore, ADirWithTrailingSlashesIsNamedWithoutThem) {
  Installation inst("1.12 A37", Small());
  Tree before = inst.Snapshot();
  TempDir bk;
  std::string dir = bk / "b";
  struct Run {
    std::vector<std::string> args;
    const char* names;  // a line that names DIR
  };
  const Run kRuns[] = {
      {{"--check", "--backup", dir + "//"}, "The backup in "},
      {{"--backup", dir + "/"}, nullptr},
      {{"--check", "--restore", dir + "/"}, "The restore from "},
      {{"--restore", dir + "///"}, "files from "},
  };
  for (const Run& run : kRuns) {
    test::RunResult r = Tool(inst.root(), run.args);
    EXPECT_EQ(r.exit_code, 0) << run.args.back() << "\n" << r.out;
    EXPECT_FALSE(Contains(r.out, dir + "/")) << run.args.back() << "\n" << r.out;
    if (run.names != nullptr) {
      EXPECT_TRUE(Contains(r.out, run.names + dir)) << r.out;
    }
  }
  EXPECT_EQ(test::Diff(before, inst.Snapshot()), "");
}

// In process, link() refused with EXDEV as across filesystems: every kept file comes
// back as a flushed copy with its owner and mode.
const Fault kNoHardLinks{1, EXDEV, true, "link"};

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
  FaultEnv up, env;
  up.Inject(kNoHardLinks);
  env.Inject(kNoHardLinks);
  ASSERT_EQ(RunIn(inst.root(), up, "--backup", outside / "bk").exit_code, 0);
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

// A file of the sysop's own at a staging name (data/users.new) that the upgrade removes
// before its first step is kept in DIR like any other removed file and listed in the
// first step's record; the restore puts it back, byte for byte, with DIR on the
// installation's filesystem and on another, over what a stopped restore left beside it.
TEST(Restore, PutsBackAFileOfTheSysopsOwnAtAStagingName) {
  for (bool other : {false, true}) {
    SCOPED_TRACE(other ? "DIR on another filesystem" : "DIR on the installation's filesystem");
    test::BackupPlace place(other);
    if (place.path().empty()) continue;
    Installation inst("1.10 A11", Small());
    Bytes own = {'m', 'i', 'n', 'e', 0, 1, 2, 3};
    inst.Write("data/users.new", own);
    Tree before = inst.Snapshot();
    std::string bk = place.path() + "/bk";
    test::RunResult up = Tool(inst.root(), {"--backup", bk});
    ASSERT_EQ(up.exit_code, 0) << up.out;
    EXPECT_FALSE(test::Exists(inst.Data("users.new")));
    EXPECT_EQ(test::ReadFile(bk + "/data/users.new"), own);
    Bytes text = test::ReadFile(bk + "/" + StepRecordName("1.12 A3"));
    StepRecord record;
    ASSERT_TRUE(DecodeStepRecord(std::string(text.begin(), text.end()), &record));
    ASSERT_FALSE(record.files.empty());
    EXPECT_EQ(record.files.front().change, RecordedFile::Change::kRemoved);
    EXPECT_EQ(record.files.front().path, "data/users.new");

    // What a restore stopped before its journal leaves where it stages the file goes
    // first.
    inst.Write("data/users.new.restoring", {'l', 'e', 'f', 't'});
    test::RunResult r = Tool(inst.root(), {"--restore", bk});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(test::Diff(before, inst.Snapshot()), "");
    EXPECT_EQ(inst.Read("data/users.new"), own);
  }
}

// The file-changing calls, in order, of an upgrade with --backup of a copy of `base`;
// empty (and the test failed) when that run does not complete.
std::string CallsOfAnUpgradeWithBackup(const Installation& base) {
  TempDir ref, ref_bk;
  test::CopyTree(base.root(), ref.path());
  test::RunResult counted;
  std::string kinds = test::FileChangingCalls(ref.path(), {"--backup", ref_bk.path() + "/b"}, &counted);
  EXPECT_EQ(counted.exit_code, 0) << counted.out;
  return counted.exit_code == 0 ? kinds : "";
}

// Killed at any call of an upgrade with --backup that keeps a file of the sysop's own at
// a staging name, then run again with the same DIR to its end: the restore gives that
// file back with the rest, wherever the kill fell (before it was kept, between its
// record and its removal, in the step).
TEST(Restore, AKillAtEveryCallOfTheUpgradeLosesNoFileAtAStagingName) {
  Installation base("1.12 A37", Small());
  base.Write("data/users.new", Bytes{'m', 'i', 'n', 'e'});
  Tree before = base.Snapshot();
  std::string kinds = CallsOfAnUpgradeWithBackup(base);
  long total = static_cast<long>(kinds.size());
  ASSERT_GT(total, 10);
  test::SweepCalls(kinds, [&](long n, char kind) {
    std::string at = "a kill at call " + std::to_string(n) + " (" + kind + ")";
    TempDir work, bk;
    test::CopyTree(base.root(), work.path());
    std::string dir = bk.path() + "/b";
    ASSERT_EQ(Tool(work.path(), {"--backup", dir}, "VIRELO_CRASH_AT=" + std::to_string(n)).exit_code, -9)
        << at << " was not reached";
    test::RunResult rerun = Tool(work.path(), {"--backup", dir});
    ASSERT_EQ(rerun.exit_code, 0) << at << ":\n" << rerun.out;
    test::RunResult r = Tool(work.path(), {"--restore", dir});
    ASSERT_EQ(r.exit_code, 0) << at << ":\n" << r.out;
    ASSERT_EQ(test::Diff(before, test::Snapshot(work.path())), "") << at;
  });
}

// Killed at any call of an upgrade with --backup from the first version (with a file of
// the sysop's own at a staging name), then restored from that DIR at once: the tree is as
// it was before the upgrade, that file included and none of the upgrade's staged files
// left, wherever the kill fell: before the backup began (nothing to restore), while the
// first step kept its files (its staged files are cleared), after a step's journal
// (completed first), or in a later step.
TEST(Restore, AKillAtEveryCallOfTheUpgradeThenTheRestoreGivesBackTheTreeAsItWas) {
  Installation base("1.10 A11", Small());
  base.Write("data/users.new", Bytes{'m', 'i', 'n', 'e'});
  Tree before = base.Snapshot();
  std::string kinds = CallsOfAnUpgradeWithBackup(base);
  ASSERT_GT(kinds.size(), 50u);
  int cleared = 0;
  test::SweepCalls(kinds, [&](long n, char kind) {
    std::string at = "a kill at call " + std::to_string(n) + " (" + kind + ")";
    TempDir work, bk;
    test::CopyTree(base.root(), work.path());
    std::string dir = bk.path() + "/b";
    ASSERT_EQ(Tool(work.path(), {"--backup", dir}, "VIRELO_CRASH_AT=" + std::to_string(n)).exit_code, -9)
        << at << " was not reached";
    test::RunResult preview = Tool(work.path(), {"--check", "--restore", dir});
    test::RunResult r = Tool(work.path(), {"--restore", dir});
    Tree now = test::Snapshot(work.path());
    if (!test::Exists(dir + "/" + kBackupManifestName)) {
      // Killed before the backup began: it holds nothing to restore, and nothing changed
      // but the reserve files the killed run made first, which the next upgrade removes.
      EXPECT_EQ(r.exit_code, 2) << at << ":\n" << r.out;
      std::erase_if(now, [](const auto& entry) { return IsReserveName(entry.first); });
    } else {
      ASSERT_EQ(r.exit_code, 0) << at << ":\n" << r.out;
      EXPECT_EQ(preview.exit_code, 0) << at << ":\n" << preview.out;
      if (Contains(r.out, "that an interrupted run left at a staging name:") ||
          Contains(r.out, "that an interrupted run left at staging names:"))
        ++cleared;
    }
    ASSERT_EQ(test::Diff(before, now), "") << at << ":\n" << r.out;
  });
  EXPECT_GT(cleared, 0) << "no kill left staged files for the restore to clear";
}

// What a restore must give back of each file beside its bytes and mode: owner, group,
// modification time (to the nanosecond), and which earlier name of the tree is the same
// file (a hard link of it). Links are left out of the times: a link is made anew.
struct Metadata {
  unsigned uid = 0, gid = 0, mode = 0;
  std::int64_t mtime_ns = 0;
  std::string same_as;
  bool operator==(const Metadata&) const = default;
};

std::map<std::string, Metadata> MetadataOf(Env& env, const std::string& root, const Tree& tree) {
  std::map<std::string, Metadata> out;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> first;
  for (const auto& [name, entry] : tree) {
    if (entry.kind == test::Entry::Kind::kDirectory) continue;
    FileInfo info;
    EXPECT_EQ(env.Lstat(root + "/" + name, &info), 0) << name;
    Metadata m{info.uid, info.gid, info.mode, info.is_link ? 0 : info.mtime_ns, {}};
    if (!info.is_link) {
      auto [at, fresh] = first.try_emplace({info.device, info.inode}, name);
      if (!fresh) m.same_as = at->second;
    }
    out[name] = m;
  }
  return out;
}

std::string Describe(const std::map<std::string, Metadata>& a, const std::map<std::string, Metadata>& b) {
  std::string d;
  for (const auto& [name, m] : a) {
    auto it = b.find(name);
    if (it == b.end()) d += name + ": missing\n";
    else if (!(it->second == m))
      d += name + ": owner " + std::to_string(it->second.uid) + ":" + std::to_string(it->second.gid) +
           " mode " + std::to_string(it->second.mode) + " mtime " + std::to_string(it->second.mtime_ns) +
           " same as '" + it->second.same_as + "', not " + std::to_string(m.uid) + ":" +
           std::to_string(m.gid) + " " + std::to_string(m.mode) + " " + std::to_string(m.mtime_ns) +
           " '" + m.same_as + "'\n";
  }
  return d;
}

// Gives every file of the tree its own modification time, to the nanosecond, and makes
// the second message base's scan file a hard link of the first's.
void Prepare(Env& env, const std::string& root) {
  std::string scn0 = root + "/msgs/msgbase0.scn", scn1 = root + "/msgs/msgbase1.scn";
  ASSERT_EQ(env.Unlink(scn1), 0);
  ASSERT_EQ(env.Link(scn0, scn1), 0);
  std::vector<std::string> names;
  std::int64_t t = 1234567890123456789;
  for (const char* dir : {"", "/data", "/msgs"}) {
    ASSERT_EQ(env.ListDirectory(root + dir, &names), 0);
    for (const std::string& name : names) {
      std::string path = root + dir + "/" + name;
      FileInfo info;
      if (env.Lstat(path, &info) != 0 || !info.is_regular) continue;
      int fd = env.Open(path, O_RDONLY, 0);
      ASSERT_GE(fd, 0) << path;
      EXPECT_EQ(env.SetModificationTime(fd, t += 1000000007), 0) << path;
      env.Close(fd);
    }
  }
}

// DIR on another filesystem than the installation (in memory: a mount of its own; on
// the disk: /dev/shm where it is one): every kept file is a copy both ways, and the
// restore still gives back bytes, modes, owners, modification times and hard links.
TEST(Restore, FromAnotherFilesystemGivesBackTimesAndHardLinks) {
  {
    SCOPED_TRACE("in memory");
    ModelEnv mem;
    sample::Options o = Small();
    o.version = "1.12 A19";
    test::MemInstallation(o, &mem);
    ASSERT_FALSE(HasFatalFailure());
    Prepare(mem, "/bbs");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(mem.MakeDirectory("/outside", 0755), 0);
    ASSERT_GT(mem.Mount("/outside", std::uint64_t{1} << 40, std::uint64_t{1} << 32), 0);
    mem.SyncEverything();
    Tree before = test::TreeOf(mem, "/bbs");
    auto meta = MetadataOf(mem, "/bbs", before);
    ASSERT_EQ(meta["msgs/msgbase1.scn"].same_as, "msgs/msgbase0.scn");
    RunOptions up;
    up.backup_dir = "/outside/bk";
    ASSERT_EQ(test::RunQuietly(mem, up).exit_code, 0);
    // The backup's copies carry their originals' times.
    for (const char* name : {"data/users.dat", "virelo.dat"}) {
      FileInfo kept;
      ASSERT_EQ(mem.Lstat(std::string("/outside/bk/") + name, &kept), 0) << name;
      EXPECT_EQ(kept.mtime_ns, meta[name].mtime_ns) << name;
    }
    RunOptions back;
    back.restore_dir = "/outside/bk";
    test::InProcessRun r = test::RunQuietly(mem, back);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(test::Diff(before, test::TreeOf(mem, "/bbs")), "");
    EXPECT_EQ(Describe(meta, MetadataOf(mem, "/bbs", before)), "");
  }
  {
    SCOPED_TRACE("on the disk");
    test::BackupPlace place(true);
    if (place.path().empty()) return;  // no second filesystem here: the memory case stands
    Installation inst("1.12 A19", Small());
    Prepare(*PosixEnv(), inst.root());
    ASSERT_FALSE(HasFatalFailure());
    Tree before = inst.Snapshot();
    auto meta = MetadataOf(*PosixEnv(), inst.root(), before);
    ASSERT_EQ(meta["msgs/msgbase1.scn"].same_as, "msgs/msgbase0.scn");
    std::string bk = place.path() + "/bk";
    ASSERT_EQ(Tool(inst.root(), {"--backup", bk}).exit_code, 0);
    test::RunResult r = Tool(inst.root(), {"--restore", bk});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(test::Diff(before, inst.Snapshot()), "");
    EXPECT_EQ(Describe(meta, MetadataOf(*PosixEnv(), inst.root(), before)), "");
  }
}

// Each kept file's owner, group, mode and modification time are in its step record. A
// DIR copied with `cp -r` as root (the copies root's, with new times, and modes under the
// umask) still restores the tree as it was, each file given what its record says, on its
// own copy: the restore names what it set, and leaves the copied DIR's files as they were.
TEST(Restore, FromACopyOfDirThatLostOwnersModesAndTimesGivesThemBackFromTheRecords) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  Installation inst("1.12 A19", Small());
  Prepare(*PosixEnv(), inst.root());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(::chown(inst.Data("fbases.dat").c_str(), 1234, 2345), 0);
  ASSERT_EQ(::chmod(inst.Path("msgs/msgbase0.scn").c_str(), 0660), 0);
  Tree before = inst.Snapshot();
  auto meta = MetadataOf(*PosixEnv(), inst.root(), before);
  TempDir bk;
  ASSERT_EQ(Tool(inst.root(), {"--backup", bk / "b"}).exit_code, 0);

  // What the records say of each kept file, where they first list it, is what it was.
  int recorded = 0;
  std::set<std::string> listed;
  for (const char* to : {"1.12 A37", "1.12 A39"}) {
    StepRecord record;
    ASSERT_EQ(ReadStepRecord(*PosixEnv(), bk / "b", to, &record), 0) << to;
    EXPECT_EQ(record.form, kStepRecordFormMetadata);
    for (const RecordedFile& f : record.files) {
      if (!listed.insert(f.path).second || f.change != RecordedFile::Change::kReplaced ||
          f.kept_link || meta.count(f.path) == 0)
        continue;
      const Metadata& m = meta[f.path];
      EXPECT_EQ(Metadata({f.kept_uid, f.kept_gid, f.kept_mode, f.kept_mtime_ns, m.same_as}), m) << f.path;
      ++recorded;
    }
  }
  EXPECT_GT(recorded, 3);

  ASSERT_EQ(std::system(("umask 022 && cp -r " + bk / "b" + " " + bk / "c").c_str()), 0);
  Tree copied = test::Snapshot(bk / "c");
  auto copied_meta = MetadataOf(*PosixEnv(), bk / "c", copied);
  ASSERT_NE(copied_meta["data/fbases.dat"].uid, 1234u) << "cp -r kept the owner";
  test::RunResult preview = Tool(inst.root(), {"--check", "--restore", bk / "c"});
  EXPECT_EQ(preview.exit_code, 0) << preview.out;
  test::RunResult r = Tool(inst.root(), {"--restore", bk / "c"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(test::Diff(before, inst.Snapshot()), "");
  EXPECT_EQ(Describe(meta, MetadataOf(*PosixEnv(), inst.root(), before)), "");
  std::vector<std::string> lines = test::Lines(r.out);
  auto said = [&](const std::string& start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  EXPECT_TRUE(said("data/fbases.dat: its owner and modification time set from the backup's records"))
      << r.out;
  EXPECT_TRUE(said("msgs/msgbase0.scn: its mode and modification time set from the backup's records"))
      << r.out;
  EXPECT_TRUE(Contains(preview.out, "data/fbases.dat: its owner")) << preview.out;
  // The copied DIR's files are as cp made them: nothing was set on them.
  copied.erase(kBackupManifestName);
  copied_meta.erase(kBackupManifestName);
  Tree copied_after = test::Snapshot(bk / "c");
  copied_after.erase(kBackupManifestName);
  EXPECT_EQ(test::Diff(copied, copied_after), "");
  EXPECT_EQ(Describe(copied_meta, MetadataOf(*PosixEnv(), bk / "c", copied)), "");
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

// The tree without what a killed run leaves that the next run removes: the files at the
// staging names of `reference`'s, and reserve files.
Tree WithoutStagedFiles(const Tree& reference, Tree now) {
  for (const auto& [name, entry] : reference) now.erase(StagingNameFor(name));
  std::erase_if(now, [](const auto& entry) { return IsReserveName(entry.first); });
  now.erase(kRunLogStagingName);  // the run log is not in the reference: Snapshot leaves it out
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

  long completed_by_plain_run = 0;
  long tried = test::SweepCalls(kinds, [&](long n, char kind) {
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
      // The log ends at the version the restore put back, in one restore's record or
      // two (the killed one's, once its journal was completed, and the rerun's).
      ASSERT_EQ(test::RunLogDisagreementIn(work.path()), "") << at;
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
  });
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
  ASSERT_EQ(up.exit_code, 3) << up.out;  // the first step was committed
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
      {"AKeptFileChangedInPlaceWithTheSameSize",
       [](Upgraded& u) {
         std::string kept = u.bk.path() + "/b/data/users.dat";
         Bytes users = test::ReadFile(kept);
         users[10] ^= 0xFF;
         std::FILE* f = std::fopen(kept.c_str(), "r+b");
         EXPECT_NE(f, nullptr);
         std::fwrite(users.data(), 1, users.size(), f);
         std::fclose(f);
         return u.bk.path() + "/b";
       },
       "CANNOT RESTORE FROM <DIR>: <DIR>/data/users.dat, the kept data/users.dat, is not the "
       "file it kept (its bytes changed)"},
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
    EXPECT_TRUE(Contains(preview.out, Replace(c.line, "<DIR>", dir))) << preview.out;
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

// A kept symbolic link is proved by its target: one replaced in DIR by a link of the
// same length that leads elsewhere is refused, with nothing changed, --force or not.
TEST(Restore, RefusesAKeptLinkThatLeadsElsewhere) {
  LinkedInstallation inst("1.10 A11");
  TempDir bk;
  std::string dir = bk.path() + "/b";
  ASSERT_EQ(Tool(inst.root(), {"--backup", dir}).exit_code, 0);
  Tree upgraded = inst.Snapshot();
  std::string kept = dir + "/data/users.dat";
  ASSERT_EQ(::unlink(kept.c_str()), 0);
  ASSERT_EQ(::symlink("users.fake", kept.c_str()), 0);
  const std::string line = "CANNOT RESTORE FROM " + dir + ": " + kept +
                           ", the kept data/users.dat, is not the file it kept (it leads elsewhere)";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--restore", dir}, {"--restore", dir, "--force"},
        {"--check", "--restore", dir}}) {
    test::RunResult r = Tool(inst.root(), args);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, line)) << r.out;
    EXPECT_EQ(test::Diff(upgraded, inst.Snapshot()), "");
  }
}

// A backup whose records are of the first form (sizes only, no CRC-64) still restores:
// the restore says once, before its other lines, that its files are checked by size only.
TEST(Restore, FromRecordsOfTheFirstFormChecksSizesOnly) {
  Upgraded u;
  std::string dir = u.bk.path() + "/b";
  int rewritten = 0;
  for (const auto& [name, entry] : test::Snapshot(dir)) {
    if (!IsStepRecordName(name)) continue;
    Bytes bytes = test::ReadFile(dir + "/" + name);
    StepRecord record;
    ASSERT_TRUE(DecodeStepRecord(std::string(bytes.begin(), bytes.end()), &record)) << name;
    EXPECT_EQ(record.form, kStepRecordFormMetadata) << name;
    record.form = kStepRecordFormSizes;
    std::string text = EncodeStepRecord(record);
    test::WriteFile(dir + "/" + name, Bytes(text.begin(), text.end()));
    ++rewritten;
  }
  ASSERT_GT(rewritten, 0);
  const std::string note = "The backup in " + dir +
                           " was made by an earlier version of this tool: its files are checked "
                           "by size only.";
  test::RunResult preview = Tool(u.inst.root(), {"--check", "--restore", dir});
  EXPECT_EQ(preview.exit_code, 0) << preview.out;
  EXPECT_TRUE(Contains(preview.out, note)) << preview.out;
  test::RunResult r = Tool(u.inst.root(), {"--restore", dir});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> lines = test::Lines(r.out);
  auto at = std::find(lines.begin(), lines.end(), note);
  ASSERT_NE(at, lines.end()) << r.out;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), note), 1);
  EXPECT_TRUE(std::next(at) != lines.end() && std::next(at)->rfind("Putting back ", 0) == 0) << r.out;
  EXPECT_EQ(test::Diff(u.before, u.inst.Snapshot()), "");
}

// A backup whose records are of the second form (CRC-64, no owners, modes or times)
// restores as it did: the kept files' own owners, modes and times, and no note.
TEST(Restore, FromRecordsOfTheSecondFormTakesTheKeptFilesOwnMetadata) {
  Upgraded u;
  std::string dir = u.bk.path() + "/b";
  for (const auto& [name, entry] : test::Snapshot(dir)) {
    if (!IsStepRecordName(name)) continue;
    Bytes bytes = test::ReadFile(dir + "/" + name);
    StepRecord record;
    ASSERT_TRUE(DecodeStepRecord(std::string(bytes.begin(), bytes.end()), &record)) << name;
    record.form = kStepRecordFormProof;
    std::string text = EncodeStepRecord(record);
    ASSERT_TRUE(text.starts_with("virelo-upgrade step record 2\n"));
    test::WriteFile(dir + "/" + name, Bytes(text.begin(), text.end()));
  }
  test::RunResult r = Tool(u.inst.root(), {"--restore", dir});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(Contains(r.out, "earlier version")) << r.out;
  EXPECT_FALSE(Contains(r.out, "set from the backup's records")) << r.out;
  EXPECT_EQ(test::Diff(u.before, u.inst.Snapshot()), "");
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

// The mark is a line of its own, a damaged manifest's last line cut short or not: once
// marked, the manifest reads as restored.
TEST(RestoreJournal, TheManifestsMarkIsALineOfItsOwn) {
  for (const char* text : {"virelo-upgrade backup\nroot: /bbs\nversion: 1.10 A11\n",
                           "virelo-upgrade backup\nroot: /bbs\nversion: 1.10 A11"}) {
    ModelEnv mem;
    ASSERT_EQ(mem.MakeDirectories("/bk"), 0);
    ASSERT_EQ(mem.WriteFile(BackupManifestPath("/bk"), std::string(text)), 0);
    ASSERT_FALSE(MarkBackupRestored(mem, "/bk"));
    BackupManifest manifest;
    ASSERT_FALSE(ReadBackupManifest(mem, "/bk", &manifest));
    EXPECT_TRUE(manifest.restored) << text;
    EXPECT_EQ(manifest.root, "/bbs") << text;
  }
}

// A restore's journal puts back a file the upgrade removed from a staging name, from the
// name beside it (RemovedStagingNameFor), only where DIR's records list that file as
// removed; otherwise the journal is foreign and nothing changes.
TEST(RestoreJournal, PutsBackARemovedFileOnlyWhereTheRecordsListIt) {
  test::CommitScene scene;
  test::LayCommitScene(false, &scene);
  ASSERT_FALSE(HasFatalFailure());
  ModelEnv& mem = scene.upgraded;
  const std::string dir = test::kSceneBackup;
  ASSERT_EQ(mem.WriteFile(RemovedStagingNameFor("data/users.new"), std::string("mine")), 0);
  std::vector<std::uint8_t> journal = EncodeRestoreJournal(
      {dir, {{RemovedStagingNameFor("data/users.new"), "data/users.new", false}}, {}});
  ASSERT_EQ(mem.WriteFile(kJournalName, journal), 0);
  Tree before = test::TreeOf(mem, "/");
  RollForwardResult refused = RollForward(mem, kJournalName);
  ASSERT_TRUE(refused.failure);
  EXPECT_TRUE(refused.foreign);
  EXPECT_EQ(test::Diff(before, test::TreeOf(mem, "/")), "");

  StepRecord record;
  ASSERT_EQ(ReadStepRecord(mem, dir, "1.12 A39", &record), 0);
  RecordedFile removed;
  removed.change = RecordedFile::Change::kRemoved;
  removed.path = "data/users.new";
  removed.kept_size = 4;
  record.files.insert(record.files.begin(), removed);
  ASSERT_EQ(mem.WriteFile(dir + "/" + StepRecordName("1.12 A39"), EncodeStepRecord(record)), 0);
  RollForwardResult done = RollForward(mem, kJournalName);
  ASSERT_FALSE(done.failure) << done.failure->Text();
  EXPECT_TRUE(done.found);
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(mem.ReadFile("data/users.new", &bytes), 0);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "mine");
  FileInfo info;
  EXPECT_EQ(mem.Lstat(RemovedStagingNameFor("data/users.new"), &info), -ENOENT);
}

}  // namespace
}  // namespace virelo::test
