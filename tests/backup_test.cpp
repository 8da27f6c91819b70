// --backup DIR: every file the upgrade replaces is kept under DIR as it was before the
// run (virelo.dat as found, not as an intermediate step left it), as a hard link on the
// same filesystem and a copy with the original's mode on another; new files are not
// kept; a DIR that is not this upgrade's is refused before anything changes; a resumed
// or killed run ends with the same tree and the same backup as an uninterrupted one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sizes.h"
#include "commit/backup_dir.h"
#include "driver/upgrade.h"
#include "records/config.h"
#include "records/msg_base.h"
#include "tests/e2e_util.h"
#include "tests/fault_env.h"
#include "tests/in_process.h"
#include "tests/model_env.h"

namespace virelo::test {
namespace {

test::RunResult Upgrade(const std::string& root, const std::string& backup,
                        const std::string& extra_env = "") {
  return test::Run(test::UpgradeBinary(), root, test::ShimEnv({extra_env}), {"--backup", backup});
}

std::string LastLines(const std::string& out, std::size_t n) {
  std::vector<std::string> lines = test::Lines(out);
  std::string tail;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
    tail += lines[i] + "\n";
  return tail;
}

// The regular files of a tree, the backup's manifest (it names its root) and its step
// records (they name inodes) left out.
Tree Files(const Tree& tree) {
  Tree files;
  for (const auto& [name, entry] : tree)
    if (entry.kind == Entry::Kind::kFile && name != kBackupManifestName && !IsStepRecordName(name))
      files[name] = entry;
  return files;
}

// A file's identity: its inode number and the time its inode last changed. A number
// alone is not enough: a filesystem may give the number of a file a rename freed to a
// file made after it.
using Identity = std::pair<ino_t, std::int64_t>;

std::map<std::string, Identity> Inodes(const std::string& root, const Tree& tree) {
  std::map<std::string, Identity> inodes;
  struct stat st;
  for (const auto& [name, entry] : Files(tree))
    if (::stat((root + "/" + name).c_str(), &st) == 0)
      inodes[name] = {st.st_ino, static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  return inodes;
}

// What the backup must hold after a run: each file of `before` that the run replaced
// (its name now has another inode), with the bytes and mode it had before.
Tree Replaced(const Tree& before, const std::map<std::string, Identity>& inodes_before,
              const std::string& root) {
  Tree kept;
  std::map<std::string, Identity> now = Inodes(root, test::Snapshot(root));
  for (const auto& [name, ino] : inodes_before) {
    auto it = now.find(name);
    if (it != now.end() && it->second != ino) kept[name] = before.at(name);
  }
  return kept;
}

std::string Manifest(const std::string& backup) {
  Bytes b = test::ReadFile(backup + "/" + kBackupManifestName);
  return std::string(b.begin(), b.end());
}

// A small installation at 1.10 A11, whose run goes through every step, with modes
// that a copy must carry over.
sample::Options Small(int users) {
  sample::Options o;
  o.users = users;
  o.files_per_base = 3;
  return o;
}

struct SmallInstallation : Installation {
  explicit SmallInstallation(int users = 5) : Installation("1.10 A11", Small(users)) {
    EXPECT_EQ(::chmod(Data("users.dat").c_str(), 0640), 0);
    EXPECT_EQ(::chmod(Path("virelo.dat").c_str(), 0600), 0);
    EXPECT_EQ(::chmod(Path("msgs/msgbase0.jlr").c_str(), 0604), 0);
  }
};

TEST(Backup, KeepsEveryReplacedFileAsFoundAsHardLinks) {
  SmallInstallation inst;
  Tree before = inst.Snapshot();
  auto inodes = Inodes(inst.root(), before);
  TempDir reference_root;
  test::CopyTree(inst.root(), reference_root.path());
  ASSERT_EQ(test::Run(test::UpgradeBinary(), reference_root.path(), test::ShimEnv()).exit_code, 0);

  TempDir outside;
  std::string backup = outside / "bk";  // made by the run
  test::RunResult r = Upgrade(inst.root(), backup);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  Tree kept = Replaced(before, inodes, inst.root());
  // The run's lines, closed by what the backup kept and how to put it back.
  std::uint64_t kept_bytes = 0;
  for (const auto& [name, entry] : kept) kept_bytes += entry.bytes.size();
  std::vector<std::string> expected = test::CompletedRun("1.10 A11", test::WholeChainProgress());
  expected.push_back("");
  expected.push_back("Kept " + std::to_string(kept.size()) + " files (" + SizeText(kept_bytes) + ") in " +
                     backup + "; \"virelo-upgrade --restore " + backup +
                     "\" puts the installation back as it was.");
  EXPECT_EQ(test::Lines(r.out), expected);
  // The backup changes nothing in what the run leaves.
  EXPECT_EQ(test::Diff(test::Snapshot(reference_root.path()), inst.Snapshot()), "");

  for (const char* name : {"virelo.dat", "data/users.dat", "data/mbases.dat", "data/theme.dat",
                           "data/groups_g.dat", "data/filebase0.scn", "msgs/msgbase0.jlr",
                           "msgs/msgbase0.scn"})
    EXPECT_EQ(kept.count(name), 1u) << name << " was not replaced by the run";
  Tree in_backup = test::Snapshot(backup);
  EXPECT_EQ(test::Diff(kept, Files(in_backup)), "");
  // virelo.dat is the one found, at 1.10 A11, not one an intermediate step wrote.
  EXPECT_EQ(in_backup["virelo.dat"].bytes, before["virelo.dat"].bytes);
  EXPECT_EQ(in_backup["virelo.dat"].mode, 0600u);
  // Files the run made are not in it: the indexes, and scan files a base had not.
  for (const char* made : {"data/filebase0.dfx", "msgs/msgbase2.scn", "data/filebase1.scn"}) {
    EXPECT_EQ(before.count(made), 0u) << made;
    EXPECT_EQ(in_backup.count(made), 0u) << made;
  }
  // On the same filesystem each kept file is the original itself, by a second name.
  for (const auto& [name, entry] : kept) {
    struct stat st;
    ASSERT_EQ(::stat((backup + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_ino, inodes[name].first) << name << " is not a hard link to the original";
  }
  // Its first lines as they have always been, then the root's identity.
  struct stat root;
  ASSERT_EQ(::stat(inst.root().c_str(), &root), 0);
  EXPECT_EQ(Manifest(backup), "virelo-upgrade backup\nroot: " + inst.root() +
                                  "\nversion: 1.10 A11\ndevice: " + std::to_string(root.st_dev) +
                                  "\ninode: " + std::to_string(root.st_ino) + "\n");
}

TEST(Backup, IsCopiedWithItsModeOnAnotherFilesystem) {
  test::BackupPlace place(true);
  if (place.path().empty()) GTEST_SKIP() << "no second filesystem at /dev/shm";
  SmallInstallation inst;
  Tree before = inst.Snapshot();
  auto inodes = Inodes(inst.root(), before);
  std::string backup = place.path() + "/bk";
  test::RunResult r = Upgrade(inst.root(), backup);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  Tree kept = Replaced(before, inodes, inst.root());
  EXPECT_EQ(test::Diff(kept, Files(test::Snapshot(backup))), "");
  EXPECT_FALSE(test::Exists(backup + "/data/.virelo-backup-copy"));
}

TEST(Backup, KeepsFilesOutsideTheRootUnderAbs) {
  SmallInstallation inst;
  // The message bases' files move out of the root, named by an absolute Path.
  TempDir outside;
  std::string msgs = outside / "msgs";
  ASSERT_EQ(std::rename(inst.Path("msgs").c_str(), msgs.c_str()), 0);
  Bytes bases = inst.Read("data/mbases.dat");
  namespace mb = layout::msg_base_old;
  for (std::size_t at = 0; at + mb::kSize <= bases.size(); at += mb::kSize) {
    Bytes record(bases.begin() + static_cast<long>(at), bases.begin() + static_cast<long>(at + mb::kSize));
    test::PutString(record, mb::kPath.offset, msgs + "/");
    std::copy(record.begin(), record.end(), bases.begin() + static_cast<long>(at));
  }
  inst.Write("data/mbases.dat", bases);
  Bytes jlr = test::ReadFile(msgs + "/msgbase0.jlr");

  TempDir bk;
  test::RunResult r = Upgrade(inst.root(), bk.path());  // an empty DIR that exists
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(test::ReadFile(msgs + "/msgbase0.jlr"), jlr);
  EXPECT_EQ(test::ReadFile(bk / ("abs" + msgs + "/msgbase0.jlr")), jlr);
  EXPECT_TRUE(test::Exists(bk / ("abs" + msgs + "/msgbase0.scn")));
  EXPECT_FALSE(test::Exists(bk / "msgs"));
  EXPECT_EQ(test::ReadFile(bk / "data/mbases.dat"), bases);
}

// A DIR inside the root is fine; a run without --backup leaves no trace of one.
TEST(Backup, InsideTheRootAndOffUnlessAsked) {
  SmallInstallation inst;
  SmallInstallation plain;
  ASSERT_EQ(test::Run(test::UpgradeBinary(), plain.root(), test::ShimEnv()).exit_code, 0);
  Tree plain_after = plain.Snapshot();
  for (const auto& [name, entry] : plain_after)
    EXPECT_EQ(name.find("backup"), std::string::npos) << name;

  test::RunResult r = Upgrade(inst.root(), "old");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  Tree after = inst.Snapshot();
  Tree without_backup;
  for (const auto& [name, entry] : after)
    if (name != "old" && name.rfind("old/", 0) != 0) without_backup[name] = entry;
  EXPECT_EQ(test::Diff(plain_after, without_backup), "");
  EXPECT_TRUE(test::Exists(inst.Path("old/data/users.dat")));
}

struct Refusal {
  const char* name;
  // Prepares the installation; returns the --backup argument.
  std::function<std::string(Installation&, const std::string& outside)> setup;
  const char* line;  // the refusal's line, with <DIR> for the argument
};

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(Backup, RefusesADirectoryItCannotUseAndChangesNothing) {
  const std::vector<Refusal> cases = {
      {"ForeignFiles",
       [](Installation&, const std::string& out) {
         EXPECT_EQ(::mkdir((out + "/bk").c_str(), 0755), 0);
         test::WriteFile(out + "/bk/notes.txt", {'x'});
         return out + "/bk";
       },
       "CANNOT BACK UP INTO <DIR>: it is not empty, and holds no backup of this installation"},
      {"OtherInstallation",
       [](Installation&, const std::string& out) {
         EXPECT_EQ(::mkdir((out + "/bk").c_str(), 0755), 0);
         std::string m = "virelo-upgrade backup\nroot: /srv/other-bbs\nversion: 1.10 A11\n";
         test::WriteFile(out + "/bk/virelo-backup", Bytes(m.begin(), m.end()));
         return out + "/bk";
       },
       "CANNOT BACK UP INTO <DIR>: it holds the backup of /srv/other-bbs"},
      {"InTheDataDirectory", [](Installation&, const std::string&) { return std::string("data/bk"); },
       "CANNOT BACK UP INTO <DIR>: it lies in data/, a directory whose files the upgrade converts"},
      {"TheDataDirectoryByALink",
       [](Installation& inst, const std::string& out) {
         EXPECT_EQ(::symlink(inst.Path("data").c_str(), (out + "/link").c_str()), 0);
         return out + "/link";
       },
       "CANNOT BACK UP INTO <DIR>: it lies in data/, a directory whose files the upgrade converts"},
      {"InAMessageBaseDirectory", [](Installation&, const std::string&) { return std::string("msgs/x/"); },
       "CANNOT BACK UP INTO msgs/x: it lies in msgs/, a directory whose files the upgrade converts"},
      {"ParentMissing", [](Installation&, const std::string& out) { return out + "/no/bk"; },
       "UNABLE TO CREATE <DIR>: No such file or directory"},
      {"AFile",
       [](Installation&, const std::string& out) {
         test::WriteFile(out + "/bk", {'x'});
         return out + "/bk";
       },
       "CANNOT BACK UP INTO <DIR>: Not a directory"},
      {"BaseOutsideTheRootByARelativePath",
       [](Installation& inst, const std::string& out) {
         Bytes bases = inst.Read("data/mbases.dat");
         Bytes record = test::Slice(bases, 0, layout::msg_base_old::kSize);
         // A directory that exists beside the root, named by a climbing path.
         test::PutString(record, layout::msg_base_old::kPath.offset, "../" + BaseName(out) + "/");
         std::copy(record.begin(), record.end(), bases.begin());
         inst.Write("data/mbases.dat", bases);
         return out + "/bk";
       },
       "CANNOT BACK UP THE FILES IN ../<OUT>/: a relative path that leads out of the "
       "installation's root; give that directory by its absolute path"},
      {"DataPathOutsideTheRootByARelativePath",
       [](Installation& inst, const std::string& out) {
         Bytes config = inst.Read("virelo.dat");
         test::PutString(config, layout::config::kDataPath.offset, "../" + BaseName(out) + "/");
         inst.Write("virelo.dat", config);
         return out + "/bk";
       },
       "CANNOT BACK UP THE FILES IN ../<OUT>/: a relative path that leads out of the "
       "installation's root; give that directory by its absolute path"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    SmallInstallation inst;
    TempDir outside;
    std::string dir = c.setup(inst, outside.path());
    Tree before = inst.Snapshot();
    Tree outside_before = test::Snapshot(outside.path());
    test::RunResult r = Upgrade(inst.root(), dir);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_EQ(LastLines(r.out, 3), Replace(Replace(c.line, "<DIR>", dir), "<OUT>", BaseName(outside.path())) +
                                       "\n\nThe upgrade was not started; nothing was changed.\n");
    EXPECT_EQ(test::Diff(before, inst.Snapshot()), "");
    EXPECT_EQ(test::Diff(outside_before, test::Snapshot(outside.path())), "");
  }
}

// The position (1-based) of the first file-changing call after the first step's commit,
// which ends by removing its journal.
long FirstCallAfterFirstCommit(const std::string& base) {
  TempDir ref, bk;
  test::CopyTree(base, ref.path());
  std::string count_file = bk / "count";
  EXPECT_EQ(Upgrade(ref.path(), bk / "b", "VIRELO_CRASH_COUNT_FILE=" + count_file).exit_code, 0);
  Bytes counted = test::ReadFile(count_file);
  std::string text(counted.begin(), counted.end());
  std::string kinds = text.substr(text.find('\n') + 1);
  std::size_t unlink = kinds.find('u');
  EXPECT_NE(unlink, std::string::npos);
  return static_cast<long>(unlink) + 2;
}

TEST(Backup, AResumedRunKeepsTheOriginalsFromBeforeTheFirstStep) {
  SmallInstallation inst;
  Tree before = inst.Snapshot();
  auto inodes = Inodes(inst.root(), before);
  long after_first = FirstCallAfterFirstCommit(inst.root());

  TempDir outside;
  std::string backup = outside / "bk";
  test::RunResult killed = Upgrade(inst.root(), backup, "VIRELO_CRASH_AT=" + std::to_string(after_first));
  ASSERT_EQ(killed.exit_code, -9) << killed.out;
  ASSERT_TRUE(Contains(killed.out, "Creating filebase list indexes           : DONE"));
  // The first step is committed: the next run starts at 1.12 A3, with virelo.dat rewritten.
  ASSERT_NE(inst.Read("virelo.dat"), before["virelo.dat"].bytes);

  test::RunResult resumed = Upgrade(inst.root(), backup);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out;
  EXPECT_TRUE(Contains(resumed.out, "Current data file version.....: v1.12 A3"));
  Tree kept = Replaced(before, inodes, inst.root());
  EXPECT_EQ(test::Diff(kept, Files(test::Snapshot(backup))), "");
  EXPECT_EQ(test::ReadFile(backup + "/virelo.dat"), before["virelo.dat"].bytes);
  // The manifest still tells the version the backup began at.
  EXPECT_TRUE(Contains(Manifest(backup), "version: 1.10 A11\n"));
}

// A file at a staging name is kept before it is removed: when it cannot be kept, the run
// does not start and the file stays where it was.
TEST(Backup, AFileAtAStagingNameThatCannotBeKeptStaysAndNothingStarts) {
  SmallInstallation inst;
  inst.Write("data/users.new", {'m', 'i', 'n', 'e'});
  Tree before = inst.Snapshot();
  TempDir outside;
  test::FaultEnv env;
  env.path_fault = [](const std::string& op, const std::string& path) {
    return op == "link" && path == "data/users.new" ? EACCES : 0;
  };
  RunOptions options;
  options.backup_dir = outside / "bk";
  test::InProcessRun r = test::RunIn(inst.root(), env, options);
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_TRUE(Contains(r.out, "UNABLE TO BACK UP data/users.new AS " + options.backup_dir +
                                  "/data/users.new: Permission denied"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "The upgrade was not started; nothing was changed.")) << r.out;
  EXPECT_EQ(test::Diff(before, inst.Snapshot()), "");
}

// Killed at every file-changing call, with DIR on the installation's filesystem (hard
// links) and on another (copies).
class Kills : public ::testing::TestWithParam<bool> {};

TEST_P(Kills, AKillAtEveryCallRerunsToTheSameTreeAndBackup) {
  test::BackupPlace ref_place(GetParam());
  if (ref_place.path().empty()) GTEST_SKIP() << "no second filesystem at /dev/shm";
  SmallInstallation inst(3);
  Tree before = inst.Snapshot();
  TempDir ref;
  test::CopyTree(inst.root(), ref.path());
  auto inodes = Inodes(ref.path(), before);
  test::RunResult counted;
  std::string kinds =
      test::FileChangingCalls(ref.path(), {"--backup", ref_place.path() + "/b"}, &counted);
  ASSERT_EQ(counted.exit_code, 0) << counted.out;
  const long total = static_cast<long>(kinds.size());
  ASSERT_GT(total, 0);
  Tree final_tree = test::Snapshot(ref.path());
  Tree kept = Replaced(before, inodes, ref.path());
  ASSERT_EQ(test::Diff(kept, Files(test::Snapshot(ref_place.path() + "/b"))), "");

  test::SweepCalls(kinds, [&](long n, char) {
    TempDir work;
    test::BackupPlace place(GetParam());
    test::CopyTree(inst.root(), work.path());
    std::string backup = place.path() + "/bk";
    test::RunResult killed = Upgrade(work.path(), backup, "VIRELO_CRASH_AT=" + std::to_string(n));
    ASSERT_EQ(killed.exit_code, -9) << "call " << n << " was not reached";
    test::RunResult rerun = Upgrade(work.path(), backup);
    ASSERT_EQ(rerun.exit_code, 0) << "after a kill at call " << n << ":\n" << rerun.out;
    ASSERT_EQ(test::Diff(final_tree, test::Snapshot(work.path())), "") << "after call " << n;
    Tree in_backup = test::Snapshot(backup);
    ASSERT_EQ(test::Diff(kept, Files(in_backup)), "") << "backup after a kill at call " << n;
    ASSERT_TRUE(Contains(Manifest(backup), "root: " + work.path() + "\n"));
  });
}

INSTANTIATE_TEST_SUITE_P(Backup, Kills, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "OnAnotherFilesystem" : "OnTheSameFilesystem");
});

// In process, over the in-memory Env: the backup lies on a filesystem of its own (a
// mount beside the installation), so no link reaches it (EXDEV) and every kept file is a
// copy.
const char* const kOutside = "/outside";
const char* const kMemBackup = "/outside/bk";

void LayCopyingInstallation(int users, ModelEnv* mem) {
  test::MemInstallation(Small(users), mem);
  ASSERT_EQ(mem->Chmod("data/users.dat", 0640), 0);
  ASSERT_EQ(mem->Chmod("virelo.dat", 0600), 0);
  ASSERT_EQ(mem->Chmod("msgs/msgbase0.jlr", 0604), 0);
  ASSERT_EQ(mem->MakeDirectory(kOutside, 0755), 0);
  ASSERT_GT(mem->Mount(kOutside, std::uint64_t{1} << 40, std::uint64_t{1} << 32), 0);
  mem->SyncEverything();
}

RunOptions BackupTo(const std::string& dir) {
  RunOptions options;
  options.backup_dir = dir;
  return options;
}

std::map<std::string, std::uint64_t> MemInodes(ModelEnv& mem, const Tree& tree) {
  std::map<std::string, std::uint64_t> inodes;
  FileInfo info;
  for (const auto& [name, entry] : Files(tree))
    if (mem.Stat("/bbs/" + name, &info) == 0) inodes[name] = info.inode;
  return inodes;
}

// What the backup must hold after a run in `mem`: each file of `before` whose name now
// has another inode, with the bytes and mode it had before.
Tree MemReplaced(const Tree& before, const std::map<std::string, std::uint64_t>& inodes_before,
                 ModelEnv& mem) {
  Tree kept;
  std::map<std::string, std::uint64_t> now = MemInodes(mem, test::TreeOf(mem, "/bbs"));
  for (const auto& [name, ino] : inodes_before) {
    auto it = now.find(name);
    if (it != now.end() && it->second != ino) kept[name] = before.at(name);
  }
  return kept;
}

TEST(Backup, WithoutHardLinksKeepsFlushedCopiesWithTheirModes) {
  ModelEnv mem;
  LayCopyingInstallation(5, &mem);
  ASSERT_FALSE(HasFatalFailure());
  Tree before = test::TreeOf(mem, "/bbs");
  auto inodes = MemInodes(mem, before);
  test::FaultEnv env(&mem);
  test::InProcessRun r = test::RunOver(env, BackupTo(kMemBackup));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  Tree kept = MemReplaced(before, inodes, mem);
  Tree in_backup = test::TreeOf(mem, kMemBackup);
  EXPECT_EQ(test::Diff(kept, Files(in_backup)), "");
  EXPECT_EQ(in_backup["data/users.dat"].mode, 0640u);
  for (const auto& [name, entry] : kept) {
    FileInfo copy, home;
    ASSERT_EQ(mem.Stat(std::string(kMemBackup) + "/" + name, &copy), 0) << name;
    ASSERT_EQ(mem.Stat(kOutside, &home), 0);
    EXPECT_NE(copy.inode, inodes[name]) << name;
    EXPECT_EQ(copy.device, home.device) << name;
  }
  // Each copy was flushed before it took its name, and that name was flushed before the
  // journal of its step was written.
  const std::vector<std::string>& log = env.log();
  const std::string journal = std::string("create ") + "virelo-upgrade.jnl";
  const std::string backup = kMemBackup;
  std::size_t copies = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const std::string copy = "/.virelo-backup-copy";
    if (log[i].rfind("rename " + backup, 0) != 0 ||
        log[i].compare(log[i].size() - copy.size(), copy.size(), copy) != 0)
      continue;
    ++copies;
    std::string staged = log[i].substr(7);
    std::string dir = staged.substr(0, staged.size() - copy.size());
    auto created = std::find(log.rend() - static_cast<long>(i), log.rend(), "create " + staged);
    auto synced = std::find(log.rend() - static_cast<long>(i), created, "sync " + staged);
    EXPECT_NE(synced, created) << staged << " was not flushed before its rename";
    auto next_journal = std::find(log.begin() + static_cast<long>(i), log.end(), journal);
    EXPECT_NE(std::find(log.begin() + static_cast<long>(i), next_journal, "syncdir " + dir),
              next_journal)
        << dir << " was not flushed before the journal";
  }
  EXPECT_EQ(copies, kept.size());
}

// An uninterrupted copying run from `base`: its tree, the backup it leaves, and the
// number of its file-changing calls, with their kinds.
struct CopyingReference {
  Tree final_tree;
  Tree kept;
  std::vector<std::string> log;
};

void RunCopyingReference(const ModelEnv& base, CopyingReference* ref) {
  ModelEnv run;
  run.CopyFrom(base);
  Tree before = test::TreeOf(run, "/bbs");
  auto inodes = MemInodes(run, before);
  test::FaultEnv counting(&run);
  ASSERT_EQ(test::RunOver(counting, BackupTo(kMemBackup)).exit_code, 0);
  ref->final_tree = test::TreeOf(run, "/bbs");
  ref->kept = MemReplaced(before, inodes, run);
  ref->log = counting.log();
}

// A failure at each file-changing call of a run that copies (a full disk that stays
// full, then a denied access): the run stops with nothing of its step committed, and a
// clean rerun ends with the tree of an uninterrupted run and a backup of the originals.
TEST(Backup, AFailureAtEveryCallOfACopyingRunLeavesARerunnableBackup) {
  ModelEnv base;
  LayCopyingInstallation(3, &base);
  ASSERT_FALSE(HasFatalFailure());
  CopyingReference ref;
  RunCopyingReference(base, &ref);
  ASSERT_FALSE(HasFatalFailure());
  long total = static_cast<long>(ref.log.size());

  ModelEnv work;
  for (int error : {ENOSPC, EACCES}) {
    for (long n = 1; n <= total; ++n) {
      work.ResetTo(base);
      test::FaultEnv failing(&work);
      failing.FailAt(n, error, error == ENOSPC);
      test::InProcessRun failed = test::RunOver(failing, BackupTo(kMemBackup));
      ASSERT_TRUE(failing.fault_hit()) << "call " << n;
      // A base without an old scan file whose new one cannot be created (or, as root,
      // given its directory's owner) is passed over, by design; the rerun does not make
      // it either.
      const std::string& call = ref.log[static_cast<std::size_t>(n - 1)];
      bool creation = call.rfind("create ", 0) == 0 || call.rfind("chown ", 0) == 0;
      if (Contains(failed.out, "CANNOT CREATE NEW SCAN FILE\nOK\n") && error == EACCES &&
          creation && call.find(".newscn") != std::string::npos)
        continue;
      // The run log's own last write comes after the last step: a failure there leaves
      // the upgrade and its backup whole, and the run says what the log lacks.
      if (failed.exit_code == 0 && Contains(failed.out, "virelo-upgrade.log lacks the end of this run's record")) {
        ASSERT_EQ(test::Diff(ref.final_tree, test::TreeOf(work, "/bbs")), "") << "call " << n;
        ASSERT_EQ(test::Diff(ref.kept, Files(test::TreeOf(work, kMemBackup))), "") << "backup, call " << n;
        continue;
      }
      EXPECT_NE(failed.exit_code, 0) << "call " << n << " (" << call << "): " << failed.out;
      EXPECT_FALSE(Contains(failed.out, "Complete!")) << "call " << n << ": " << failed.out;
      test::FaultEnv clean(&work);
      test::InProcessRun rerun = test::RunOver(clean, BackupTo(kMemBackup));
      ASSERT_EQ(rerun.exit_code, 0) << "after a failure at call " << n << " (" << error
                                    << "):\n" << failed.out << rerun.out;
      ASSERT_EQ(test::Diff(ref.final_tree, test::TreeOf(work, "/bbs")), "") << "call " << n;
      ASSERT_EQ(test::Diff(ref.kept, Files(test::TreeOf(work, kMemBackup))), "")
          << "backup, call " << n;
    }
  }
}

// A power cut at each file-changing call of a run that copies: the copies, their names
// and the manifest on the backup's own filesystem are durable before a step commits, so
// the rerun still ends with the uninterrupted run's tree and a backup of the originals.
TEST(Backup, APowerCutAtEveryCallOfACopyingRunLeavesARerunnableBackup) {
  ModelEnv base;
  LayCopyingInstallation(3, &base);
  ASSERT_FALSE(HasFatalFailure());
  CopyingReference ref;
  RunCopyingReference(base, &ref);
  ASSERT_FALSE(HasFatalFailure());
  ModelEnv work;
  test::SweepCalls(ref.log, [&](long n, const std::string& call) {
    std::string where = "power cut at call " + std::to_string(n) + " (" + call + ")";
    work.ResetTo(base);
    test::FaultEnv cut(&work);
    cut.CutPowerAt(n);
    test::RunOver(cut, BackupTo(kMemBackup));
    ASSERT_TRUE(cut.power_cut()) << where;
    work.PowerCut();
    test::FaultEnv clean(&work);
    test::InProcessRun rerun = test::RunOver(clean, BackupTo(kMemBackup));
    ASSERT_EQ(rerun.exit_code, 0) << where << ":\n" << rerun.out;
    ASSERT_EQ(test::Diff(ref.final_tree, test::TreeOf(work, "/bbs")), "") << where;
    ASSERT_EQ(test::Diff(ref.kept, Files(test::TreeOf(work, kMemBackup))), "") << "backup, " << where;
  });
}

}  // namespace
}  // namespace virelo::test
