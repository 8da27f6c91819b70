// The room a run needs, counted before the first step. In process on the disk, with the
// free space the filesystem reports faked: the whole run, not its largest step, is
// counted, inodes where the filesystem limits them, files at staging names as free room,
// a backup's copies on a filesystem of their own; the refusal and the preview name the
// filesystem that is short. Then swept around the need in memory: filesystems of their own (the
// whole installation, the data directory, the message directory, the backup), each
// given a fragment at a time and an inode at a time around what the preview asks for.
// At every level either the run completes, or the preview and the run both refuse with
// nothing changed: never a step committed and then a stop for room, never "can run"
// before a run that stops. The same for a restore whose backup directory is nearly full,
// and for backup directories whose names come near the longest path the system takes.
// And every entry the restore's commit and each step's commit and its backup list is one
// its room cannot do without.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "commit/backup_dir.h"
#include "commit/file_names.h"
#include "commit/restore.h"
#include "commit/step_commit.h"
#include "driver/checks.h"
#include "driver/config_header.h"
#include "driver/plan.h"
#include "driver/reserve_plan.h"
#include "driver/restore_plan.h"
#include "driver/room.h"
#include "driver/run.h"
#include "driver/upgrade.h"
#include "tests/e2e_util.h"
#include "tests/fault_env.h"
#include "tests/in_process.h"
#include "tests/model_env.h"

namespace virelo::test {
namespace {

constexpr std::uint64_t kFragment = 4096;
constexpr std::uint64_t kPlentyBytes = std::uint64_t{1} << 28;
constexpr std::uint64_t kPlentyInodes = std::uint64_t{1} << 16;

// An installation under /bbs in memory whose listed directories are filesystems of their
// own, each with plenty of room and a fragment of 4 KiB; with `tmpfs`, each charges an
// inode per hard link, as tmpfs does; `bound`, directories of the installation mounted
// again on their own (as by a bind mount: one filesystem, but no hard link across).
void LayOnMounts(const sample::Options& options, const std::vector<std::string>& mounts,
                 ModelEnv* mem, bool tmpfs = false, const std::vector<std::string>& bound = {}) {
  TempDir written;
  ASSERT_FALSE(sample::WriteInstallation(written.path(), options));
  mem->fragment = kFragment;
  for (const std::string& m : mounts) {
    ASSERT_EQ(mem->MakeDirectories(m), 0) << m;
    ASSERT_GT(mem->Mount(m, kPlentyBytes, kPlentyInodes, true, kFragment, tmpfs), 0) << m;
  }
  ASSERT_EQ(mem->CopyIn(written.path(), "/bbs"), 0);
  for (const std::string& b : bound) ASSERT_EQ(mem->BindMount(b), 0) << b;
  ASSERT_EQ(mem->SetWorkingDirectory("/bbs"), 0);
  mem->SyncEverything();
}

struct Level {
  std::uint64_t bytes;
  std::uint64_t inodes;
};

struct LevelResult {
  bool can_run;   // the preview said so
  bool complete;  // the run completed
};

// A preview and a run over a copy of `prepared` whose filesystem at `where` has `level`
// free; the one invariant held, with `where` and the level in every message. `done` is
// the last line of a completed run, `refused` of a refused one.
LevelResult RunAtLevel(const ModelEnv& prepared, const std::string& where, Level level,
                   const RunOptions& options, const std::string& done,
                   const std::string& refused, const std::string& label) {
  ModelEnv mem;
  mem.CopyFrom(prepared);
  EXPECT_EQ(mem.SetRoom(where, level.bytes, level.inodes), 0);
  Tree before = TreeOf(mem, "/");
  RunOptions check = options;
  check.check = true;
  InProcessRun preview = RunQuietly(mem, check);
  std::string at = label + " with " + std::to_string(level.bytes) + " bytes and " +
                   std::to_string(level.inodes) + " inodes free on " + where;
  EXPECT_EQ(Diff(before, TreeOf(mem, "/")), "") << at << ": the preview changed the tree";
  InProcessRun run = RunQuietly(mem, options);
  std::vector<std::string> lines = Lines(run.out);
  bool complete = run.exit_code == 0 && std::find(lines.begin(), lines.end(), done) != lines.end();
  EXPECT_EQ(preview.exit_code, run.exit_code) << at << "\n" << preview.out << "\n" << run.out;
  if (!complete) {
    EXPECT_EQ(run.exit_code, kExitNotUpgraded) << at << "\n" << run.out;
    EXPECT_FALSE(lines.empty() || lines.back() != refused) << at << "\n" << run.out;
    EXPECT_EQ(Diff(before, TreeOf(mem, "/")), "") << at << ": a refused run changed the tree";
  }
  return {preview.exit_code == 0, complete};
}

// The least room at `where` for which the preview says the run can go on, searched
// between 0 and `plenty` in steps of `step`: bytes when `bytes`, else inodes.
std::uint64_t Threshold(const ModelEnv& prepared, const std::string& where, bool bytes,
                        std::uint64_t plenty, std::uint64_t step, const RunOptions& options) {
  std::uint64_t lo = 0, hi = plenty / step;  // hi can run
  auto can_run = [&](std::uint64_t n) {
    ModelEnv mem;
    mem.CopyFrom(prepared);
    EXPECT_EQ(mem.SetRoom(where, bytes ? n * step : kPlentyBytes, bytes ? kPlentyInodes : n * step), 0);
    RunOptions check = options;
    check.check = true;
    return RunQuietly(mem, check).exit_code == 0;
  };
  EXPECT_TRUE(can_run(hi)) << where << ": the preview refuses even with plenty of room";
  if (can_run(0)) return 0;
  while (hi - lo > 1) {
    std::uint64_t mid = lo + (hi - lo) / 2;
    (can_run(mid) ? hi : lo) = mid;
  }
  return hi * step;
}

const std::string kComplete = "Complete!";

// Sweeps bytes a fragment at a time, then inodes one at a time, around the need at
// `where`.
void SweepAround(const ModelEnv& prepared, const std::string& where, const RunOptions& options,
                 const std::string& label) {
  std::uint64_t need = Threshold(prepared, where, true, kPlentyBytes, kFragment, options);
  ASSERT_GT(need, 0u) << label << ": the run needs room on " << where;
  for (int k = -4; k <= 4; ++k) {
    std::uint64_t bytes = need + static_cast<std::uint64_t>(static_cast<std::int64_t>(k) *
                                                            static_cast<std::int64_t>(kFragment));
    LevelResult o = RunAtLevel(prepared, where, {bytes, kPlentyInodes}, options, kComplete, kNotStarted,
                           label);
    EXPECT_EQ(o.can_run, k >= 0) << label << " at " << bytes;
    EXPECT_EQ(o.complete, k >= 0) << label << " at " << bytes << ": the need it asked for must do";
  }
  std::uint64_t inodes = Threshold(prepared, where, false, kPlentyInodes, 1, options);
  ASSERT_GT(inodes, 0u) << label;
  for (int k = -3; k <= 3; ++k) {
    LevelResult o = RunAtLevel(prepared, where,
                           {kPlentyBytes, inodes + static_cast<std::uint64_t>(static_cast<std::int64_t>(k))},
                           options, kComplete, kNotStarted, label);
    EXPECT_EQ(o.complete, k >= 0) << label << " at " << inodes + k << " inodes";
  }
}

sample::Options ManyBases(int bases) {
  sample::Options o;
  o.users = 40;
  o.msg_bases = bases;
  o.file_bases = bases;
  o.files_per_base = 4;
  return o;
}

RunOptions WithBackup(const std::string& dir) {
  RunOptions o;
  o.backup_dir = dir;
  return o;
}

struct Layout {
  const char* id;  // the test's name
  const char* name;
  std::vector<std::string> mounts;
  const char* swept;   // the filesystem given little room
  const char* backup;  // --backup DIR, or null
  bool tmpfs = false;  // its filesystems charge an inode per hard link
  std::vector<std::string> bound = {};  // directories mounted again on their own
};

const Layout kLayouts[] = {
    {"OneFilesystem", "the whole installation on one filesystem", {"/bbs"}, "/bbs", nullptr},
    {"BackupBeside", "the backup on the installation's filesystem", {"/bbs"}, "/bbs", "bk"},
    {"DataAlone", "the data directory on its own", {"/bbs/data"}, "/bbs/data", "/bk"},
    {"MessagesAlone", "the message directory on its own", {"/bbs/msgs"}, "/bbs/msgs", "/bk"},
    {"BackupAlone", "the backup on its own", {"/bk"}, "/bk", "/bk/dir"},
    {"BackupBesideOnTmpfs", "the backup on the installation's tmpfs", {"/bbs"}, "/bbs", "bk", true},
    {"DataBoundApart", "the data directory a mount of its own of the backup's tmpfs", {"/bbs"},
     "/bbs", "bk", true, {"/bbs/data"}},
    {"MessagesBoundApart", "the message directory a mount of its own of the backup's filesystem",
     {"/bbs"}, "/bbs", "bk", false, {"/bbs/msgs"}},
};

class RoomSweptLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(RoomSweptLayouts, EveryLevelCompletesOrIsRefusedBeforeAnyChange) {
  const Layout& layout = GetParam();
  ModelEnv prepared;
  ASSERT_NO_FATAL_FAILURE(LayOnMounts(ManyBases(80), layout.mounts, &prepared, layout.tmpfs, layout.bound));
  RunOptions options = layout.backup != nullptr ? WithBackup(layout.backup) : RunOptions{};
  SweepAround(prepared, layout.swept, options, layout.name);
}

INSTANTIATE_TEST_SUITE_P(Room, RoomSweptLayouts, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.id); });

TEST(RoomSwept, EveryStartVersionOnOneFilesystem) {
  for (const char* version : {"1.12 A3", "1.12 A19", "1.12 A37"}) {
    ModelEnv prepared;
    sample::Options o = ManyBases(40);
    o.version = version;
    ASSERT_NO_FATAL_FAILURE(LayOnMounts(o, {"/bbs"}, &prepared));
    SweepAround(prepared, "/bbs", WithBackup("bk"), std::string("from v") + version);
  }
}

// A filesystem that needs more than it reports, as XFS does: every file it creates takes
// 512 bytes beyond its own fragments, and a creation or a rename needs 64 KiB free. The
// room model cannot know it; the margin the run reserves covers it, so at every level the
// run still completes or is refused before it changes anything, with and without a
// backup beside the installation.
TEST(RoomSwept, AFilesystemThatNeedsMoreThanItReports) {
  for (const char* backup : {static_cast<const char*>(nullptr), "bk"}) {
    ModelEnv prepared;
    ASSERT_NO_FATAL_FAILURE(LayOnMounts(ManyBases(40), {"/bbs"}, &prepared));
    ASSERT_EQ(prepared.SetOverhead("/bbs", {512, 64 * 1024}), 0);
    SweepAround(prepared, "/bbs", backup != nullptr ? WithBackup(backup) : RunOptions{},
                backup != nullptr ? "overhead, with a backup beside it" : "overhead");
  }
}

// A filesystem that keeps its files in memory, as tmpfs does, takes nothing beyond what is
// counted, and a reserve file there takes as much memory as the writes it holds room for.
// The run reserves no margin there, and holds its bytes only where fewer than 16 times
// what it needs are free: at every level around the need it completes or is refused
// untouched, with and without a backup beside it; with room to spare it allocates nothing.
TEST(RoomSwept, AFilesystemThatKeepsItsFilesInMemory) {
  for (const char* backup : {static_cast<const char*>(nullptr), "bk"}) {
    ModelEnv prepared;
    ASSERT_NO_FATAL_FAILURE(LayOnMounts(ManyBases(40), {"/bbs"}, &prepared));
    ASSERT_EQ(prepared.KeepInMemory("/bbs"), 0);
    SweepAround(prepared, "/bbs", backup != nullptr ? WithBackup(backup) : RunOptions{},
                backup != nullptr ? "in memory, with a backup beside it" : "in memory");
  }
  // Whether the run allocates a reserve: on a disk always; in memory only where room is
  // short of 16 times the need.
  ModelEnv laid;
  ASSERT_NO_FATAL_FAILURE(LayOnMounts(ManyBases(4), {"/bbs"}, &laid));
  ModelEnv laid_in_memory;
  laid_in_memory.CopyFrom(laid);
  ASSERT_EQ(laid_in_memory.KeepInMemory("/bbs"), 0);
  std::uint64_t need = Threshold(laid_in_memory, "/bbs", true, kPlentyBytes, kFragment, RunOptions{});
  struct Case {
    bool in_memory;
    std::uint64_t free;
    bool allocates;
  } cases[] = {{false, kPlentyBytes, true}, {true, kPlentyBytes, false}, {true, need * 2, true}};
  for (const Case& c : cases) {
    ModelEnv mem;
    mem.CopyFrom(laid);
    ASSERT_EQ(mem.SetRoom("/bbs", c.free, kPlentyInodes), 0);
    if (c.in_memory) {
      ASSERT_EQ(mem.KeepInMemory("/bbs"), 0);
    }
    FaultEnv env(&mem);
    int allocations = 0;
    env.hook = [&](const Call& call) -> std::optional<int> {
      if (call.op == "allocate") ++allocations;
      return std::nullopt;
    };
    InProcessRun r = RunQuietly(env);
    std::string at = std::string(c.in_memory ? "in memory" : "on a disk") + " with " + std::to_string(c.free) + " free";
    ASSERT_EQ(r.exit_code, 0) << at << "\n" << r.out;
    EXPECT_EQ(allocations > 0, c.allocates) << at;
  }
}

// A restore whose backup directory has from nothing to 256 KiB beyond the margin it
// reserves free: it stages the marked manifest there, so either the restore is whole or
// it is refused untouched.
TEST(RoomSwept, ARestoreWhoseBackupDirectoryIsNearlyFull) {
  ModelEnv upgraded;
  ASSERT_NO_FATAL_FAILURE(LayOnMounts(ManyBases(10), {"/bk"}, &upgraded));
  ASSERT_EQ(RunQuietly(upgraded, WithBackup("/bk/dir")).exit_code, 0);
  upgraded.SyncEverything();
  RunOptions restore;
  restore.restore_dir = "/bk/dir";
  const std::string restored = "Restored: the installation is at v1.10 A11, as it was before the upgrade.";
  int complete = 0;
  for (std::uint64_t free = 0; free <= kReserveMarginFloor + 256 * 1024; free += kFragment) {
    LevelResult o = RunAtLevel(upgraded, "/bk", {free, kPlentyInodes}, restore, restored,
                           "Nothing was restored; the installation is as it was.", "a restore");
    complete += o.complete ? 1 : 0;
    EXPECT_EQ(o.can_run, o.complete) << free;
  }
  EXPECT_GT(complete, 0) << "256 KiB beyond the margin must be room enough";
  for (std::uint64_t inodes = 0; inodes <= 4; ++inodes)
    RunAtLevel(upgraded, "/bk", {kPlentyBytes, inodes}, restore, restored,
               "Nothing was restored; the installation is as it was.", "a restore");
}

// The restore's room is what its commit lists: with the backup on a filesystem of its
// own, every kept file comes back as a copy. For each listed entry that takes room, the
// filesystem that holds it is given what the list without that entry needs: the
// restore's own commit then runs out of room there (the count would have let a restore
// through that stops halfway through its staging), while what the whole list needs is
// room enough.
TEST(RoomSwept, ARestoreThatLeftOutAnyListedEntryWouldRunShort) {
  ModelEnv upgraded;
  ASSERT_NO_FATAL_FAILURE(LayOnMounts(ManyBases(3), {"/bbs", "/bk"}, &upgraded));
  ASSERT_EQ(RunQuietly(upgraded, WithBackup("/bk/dir")).exit_code, 0);
  upgraded.SyncEverything();
  ConfigHeader header;
  IoStatus status;
  std::int64_t length = 0;
  ASSERT_EQ(ReadConfigHeader(upgraded, &header, &status, &length), HeaderResult::kRead);
  RestoreSource source;
  ASSERT_EQ(ReadBackupFor(upgraded, header, "/bk/dir", false, &source).kind,
            RestoreAnswer::Kind::kGoOn);
  RunContext run{upgraded, {}};
  RestorePlan plan = PlanRestore(run, header, "/bk/dir", source);
  std::vector<ListedEntry> entries;
  ASSERT_FALSE(RestoreCommit(upgraded).List(plan.work, &entries));
  auto device_of = [&](const std::string& path) {
    FileInfo info;
    std::string dir = DirectoryOf(path);
    EXPECT_EQ(upgraded.Stat(dir.empty() ? "." : dir, &info), 0) << path;
    return info.device;
  };
  // What the listed entries on the filesystem of `on` need there, but for `left_out`.
  auto need = [&](const std::string& on, std::size_t left_out) {
    ModelEnv mem;
    mem.CopyFrom(upgraded);
    RoomModel room(mem, "/bk/dir");
    room.BeginPhase(nullptr);
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (i != left_out && device_of(entries[i].path) == device_of(on)) room.Make(entries[i]);
    room.EndPhase();
    std::vector<SpaceReport> reports = room.Reports();
    return reports.empty() ? SpaceReport{} : reports.front();
  };
  auto commits = [&](const std::string& on, const SpaceReport& room) {
    ModelEnv mem;
    mem.CopyFrom(upgraded);
    std::string dir = on.starts_with("/") ? DirectoryOf(on) : JoinPath("/bbs", DirectoryOf(on));
    EXPECT_EQ(mem.SetRoom(dir, room.bytes, room.inodes), 0) << dir;
    RestoreCommit commit(mem);
    Outcome f = commit.Stage(plan.work);
    if (!f) f = commit.Commit();
    return !f;
  };
  std::size_t taking_room = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ListedEntry& e = entries[i];
    if (e.kind == ListedEntry::Kind::kHardLink) continue;  // only a name
    ++taking_room;
    EXPECT_TRUE(commits(e.path, need(e.path, entries.size()))) << e.path << ": the whole list";
    EXPECT_FALSE(commits(e.path, need(e.path, i))) << e.path << " left out of the count";
  }
  EXPECT_GT(taking_room, 2u) << "copies, the marked manifest and the journal";
}

// The room of a step is what its commit lists: the files it stages, what its backup
// keeps of the files it replaces (links, hard links, copies, the directories above them)
// and the backup's record of the step, its journal; the run's first step lists the
// backup's start as well (DIR itself, its manifest, the record of the files it removes
// first). For each step of the chain, with the backup on a filesystem of its own (every
// kept file a copy) and beside the installation on a tmpfs (every kept file a hard link
// that takes an inode), each listed entry is left out of the count in turn: the
// filesystem that holds it is given what the rest of the list needs there, and the
// step's own commit (its backup opened, each target staged with its planned bytes) then
// runs out of room, while what the whole list needs is room enough.
struct StepListing {
  ModelEnv start;  // where the step begins
  ConfigHeader header;
  BaseLists bases;
  Plan plan;
  std::vector<ListedEntry> entries;  // what the checks count of the step's phase
};

// `l->start` upgraded with --backup `dir` to the chain's version `step`, and what the next
// step lists.
void ListStepAt(const ModelEnv& installed, const std::string& dir, std::size_t step, StepListing* l) {
  l->start.CopyFrom(installed);
  if (step > 0) {
    RunOptions to = WithBackup(dir);
    to.to = ChainVersions()[step];
    ASSERT_EQ(RunQuietly(l->start, to).exit_code, 0) << to.to;
    l->start.SyncEverything();
  }
  IoStatus status;
  std::int64_t length = 0;
  ASSERT_EQ(ReadConfigHeader(l->start, &l->header, &status, &length), HeaderResult::kRead);
  RunContext run{l->start, {}};
  l->bases = BaseListsFor(run, l->header);
  l->plan = MakePlan(l->start, l->header, l->bases);
  ASSERT_FALSE(l->plan.steps.empty());
  const PlannedStep& s = l->plan.steps.front();
  BackupDir backup(l->start, dir);
  Env& env = l->start;
  backup.set_link_rule([&env](const std::string& f, const std::string& d) { return HardLinkPossible(env, f, d); });
  ASSERT_FALSE(backup.ListOpen(l->header.DataVersion(), &l->entries));
  ASSERT_FALSE(backup.ListKeepRemoved({}, s.row->to, &l->entries));
  std::vector<StepCommit::Staging> staged;
  for (const PlannedTarget& t : s.targets) staged.push_back({t.path, t.staged_bytes});
  StepCommit commit(l->start);
  commit.set_backup(&backup, s.row->to);
  std::vector<ListedEntry> listed = commit.List(staged);
  l->entries.insert(l->entries.end(), listed.begin(), listed.end());
}

// The entries that the commit gives back before it makes the last one on their
// filesystem: one renamed over by a later entry's rename (the record of the files
// removed first, by the first step's record) where more is made there after it (the
// journal). The count holds both records at once, one small file more than the commit
// ever has there; the entries are left out of the count one by one beside these.
std::vector<bool> GivenBackEarly(const std::vector<ListedEntry>& entries) {
  std::vector<bool> early(entries.size(), false);
  for (std::size_t j = 0; j < entries.size(); ++j)
    for (std::size_t k = j + 1; k < entries.size() && !early[j]; ++k) {
      if (entries[k].renamed_to.empty() || entries[k].renamed_to != entries[j].renamed_to) continue;
      for (std::size_t after = k + 1; after < entries.size(); ++after)
        early[j] = early[j] || entries[after].filesystem == entries[j].filesystem;
    }
  return early;
}

// What the entries listed on `filesystem` need there in one phase, but for `left_out`
// and those given back early.
SpaceReport NeedOf(const ModelEnv& at, const std::vector<ListedEntry>& entries,
                   std::uint64_t filesystem, std::size_t left_out) {
  ModelEnv mem;
  mem.CopyFrom(at);
  RoomModel room(mem);
  room.BeginPhase(nullptr);
  std::vector<bool> early = GivenBackEarly(entries);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (i != left_out && !early[i] && entries[i].filesystem == filesystem) room.Make(entries[i]);
  room.EndPhase();
  for (const SpaceReport& r : room.Reports())
    if (r.free.bytes > 0 || r.bytes > 0) return r;
  return SpaceReport{};
}

// The step's commit as the run makes it, without its conversions, with `room` free on
// the filesystem of `on`: whether it completes.
bool StepCommits(const StepListing& l, const std::string& dir, const std::string& on, const SpaceReport& room) {
  ModelEnv mem;
  mem.CopyFrom(l.start);
  std::string at = on.starts_with("/") ? on : JoinPath("/bbs", on);
  EXPECT_EQ(mem.SetRoom(at, room.bytes, room.inodes), 0) << at;
  const PlannedStep& step = l.plan.steps.front();
  std::unique_ptr<BackupDir> backup;
  if (OpenBackupDir(mem, dir, ConvertedStems(l.header, l.bases), l.header.DataVersion(), &backup)) return false;
  Env& env = mem;
  backup->set_link_rule([&env](const std::string& f, const std::string& d) { return HardLinkPossible(env, f, d); });
  if (backup->KeepRemoved({}, step.row->to)) return false;
  StepCommit commit(mem);
  commit.set_backup(backup.get(), step.row->to);
  for (const PlannedTarget& t : step.targets) {
    IoStatus created;
    Outcome obstacle;
    StagedFile* staged = commit.Stage(t.path, &created, &obstacle);
    if (staged == nullptr) return false;
    Bytes bytes(t.staged_bytes, 0x5a);
    staged->Append(ConstBytes(bytes.data(), bytes.size()));
    if (!staged->Finish().ok()) return false;
  }
  return !commit.Commit();
}

TEST(RoomSwept, AStepThatLeftOutAnyListedEntryWouldRunShort) {
  struct Case {
    const char* name;
    std::vector<std::string> mounts;
    const char* backup;
    bool tmpfs;
  } cases[] = {
      {"the backup on a filesystem of its own", {"/bbs", "/bk"}, "/bk/dir", false},
      {"the backup beside the installation on a tmpfs", {"/bbs"}, "bk", true},
  };
  for (const Case& c : cases) {
    ModelEnv installed;
    ASSERT_NO_FATAL_FAILURE(LayOnMounts(ManyBases(3), c.mounts, &installed, c.tmpfs));
    std::size_t copies = 0, links = 0, records = 0;
    const std::vector<const char*> versions = ChainVersions();
    for (std::size_t step = 0; step + 1 < versions.size(); ++step) {
      StepListing l;
      ASSERT_NO_FATAL_FAILURE(ListStepAt(installed, c.backup, step, &l));
      std::string label = std::string(c.name) + ", the step to v" + versions[step + 1] + ": ";
      std::vector<bool> early = GivenBackEarly(l.entries);
      for (std::size_t i = 0; i < l.entries.size(); ++i) {
        const ListedEntry& e = l.entries[i];
        ASSERT_TRUE(e.filesystem) << label << e.path;
        if (early[i]) continue;
        SpaceReport whole = NeedOf(l.start, l.entries, *e.filesystem, l.entries.size());
        SpaceReport short_of_it = NeedOf(l.start, l.entries, *e.filesystem, i);
        if (short_of_it.bytes == whole.bytes && short_of_it.inodes == whole.inodes) {
          // Only a name: a hard link where links take no inode, in a directory that
          // gains other entries.
          EXPECT_EQ(e.kind, ListedEntry::Kind::kHardLink) << label << e.path << " takes no room";
          continue;
        }
        copies += e.kept && e.kind == ListedEntry::Kind::kFile;
        links += e.kept && e.kind == ListedEntry::Kind::kHardLink;
        records += IsStepRecordName(e.path.substr(e.path.rfind('/') + 1));
        EXPECT_TRUE(StepCommits(l, c.backup, e.landing, whole)) << label << e.path << ": the whole list";
        EXPECT_FALSE(StepCommits(l, c.backup, e.landing, short_of_it)) << label << e.path << " left out of the count";
      }
    }
    EXPECT_GE(records, 4u) << c.name << ": each step's record";
    EXPECT_GT(c.tmpfs ? links : copies, 8u) << c.name << ": what the backup keeps";
  }
}

// A restore with DIR beside the installation on a filesystem that charges an inode per
// hard link (as tmpfs does): each file it puts back as a link takes one. Around the
// inodes the preview asks for, either the restore is whole or it is refused untouched.
TEST(RoomSwept, ARestoreOnAFilesystemThatChargesAnInodePerLink) {
  ModelEnv upgraded;
  ASSERT_NO_FATAL_FAILURE(LayOnMounts(ManyBases(10), {"/bbs"}, &upgraded, true));
  ASSERT_EQ(RunQuietly(upgraded, WithBackup("bk")).exit_code, 0);
  upgraded.SyncEverything();
  RunOptions restore;
  restore.restore_dir = "bk";
  const std::string restored = "Restored: the installation is at v1.10 A11, as it was before the upgrade.";
  std::uint64_t need = Threshold(upgraded, "/bbs", false, kPlentyInodes, 1, restore);
  ASSERT_GT(need, 20u) << "each link must take an inode";
  for (int k = -3; k <= 3; ++k) {
    std::uint64_t inodes = need + static_cast<std::uint64_t>(static_cast<std::int64_t>(k));
    LevelResult o = RunAtLevel(upgraded, "/bbs", {kPlentyBytes, inodes}, restore, restored,
                               "Nothing was restored; the installation is as it was.", "a restore");
    EXPECT_EQ(o.complete, k >= 0) << inodes << " inodes";
    EXPECT_EQ(o.can_run, o.complete) << inodes << " inodes";
  }
}

// Backup directories whose paths come near PATH_MAX: every name the run makes there is
// known before the first step, and one too long is refused then, with the line the run
// would have stopped at.
TEST(RoomSwept, ABackupPathNearTheLongestThePathTakes) {
  ModelEnv prepared;
  ASSERT_NO_FATAL_FAILURE(LayOnMounts(ManyBases(2), {}, &prepared));
  std::string deep = "/deep";
  while (deep.size() < 3800) deep += "/" + std::string(200, 'd');
  ASSERT_EQ(prepared.MakeDirectories(deep), 0);
  int refused = 0, complete = 0;
  for (std::size_t length = 4050; length <= 4070; ++length) {
    std::string dir = deep + "/" + std::string(length - deep.size() - 1, 'b');
    ASSERT_EQ(dir.size(), length);
    ModelEnv mem;
    mem.CopyFrom(prepared);
    Tree before = TreeOf(mem, "/");
    RunOptions options = WithBackup(dir);
    RunOptions check = options;
    check.check = true;
    InProcessRun preview = RunQuietly(mem, check);
    InProcessRun run = RunQuietly(mem, options);
    std::string at = "a backup path of " + std::to_string(length) + " bytes";
    EXPECT_EQ(preview.exit_code, run.exit_code) << at << "\n" << run.out;
    EXPECT_EQ(PreviewedLines(preview.out), LinesAfterVersions(run.out)) << at;
    if (run.exit_code == 0) {
      ++complete;
      continue;
    }
    ++refused;
    std::vector<std::string> lines = LinesAfterVersions(run.out);
    ASSERT_EQ(lines.size(), 3u) << at << "\n" << run.out;
    EXPECT_EQ(lines[0].rfind("UNABLE TO CREATE " + dir + "/", 0), 0u) << at << "\n" << run.out;
    EXPECT_TRUE(Contains(lines[0], ": File name too long")) << at << "\n" << run.out;
    EXPECT_EQ(lines[2], kNotStarted);
    EXPECT_EQ(Diff(before, TreeOf(mem, "/")), "") << at;
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(complete, 0);
}

// The one answer to link or copy: a hard link where both ends are on one filesystem and
// one mount (a directory still to be made lies where the nearest one above it does); a
// copy across filesystems, across two mounts of one (a bind mount), and wherever the
// system does not tell the mount.

TEST(RoomLinks, AHardLinkOnlyWithinOneMount) {
  ModelEnv m;
  ASSERT_EQ(m.MakeDirectories("/a"), 0);
  ASSERT_GT(m.Mount("/a", kPlentyBytes, kPlentyInodes, true, 1, true), 0);
  ASSERT_EQ(m.MakeDirectories("/a/bound"), 0);
  ASSERT_EQ(m.MakeDirectories("/a/bk"), 0);
  ASSERT_EQ(m.MakeDirectories("/other"), 0);
  ASSERT_EQ(m.WriteFile("/a/f", std::string("f")), 0);
  ASSERT_EQ(m.WriteFile("/a/bound/g", std::string("g")), 0);
  ASSERT_EQ(m.WriteFile("/r", std::string("r")), 0);
  ASSERT_EQ(m.BindMount("/a/bound"), 0);
  FaultEnv blind(&m);
  blind.Inject({1, ENOTSUP, true, "mountid"});
  struct Case {
    Env* env;
    const char* file;
    const char* dir;
    bool link;
  } cases[] = {
      {&m, "/a/f", "/a/bk", true},
      {&m, "/a/f", "/a/bk/data/deeper", true},  // to be made, under /a/bk
      {&m, "/a/bound/g", "/a/bound", true},
      {&m, "/a/bound/g", "/a/bk", false},       // one filesystem, two mounts
      {&m, "/a/f", "/a/bound", false},
      {&m, "/r", "/a/bk", false},               // two filesystems
      {&m, "/a/f", "/other", false},
      {&m, "/a/missing", "/a/bk", false},
      {&blind, "/a/f", "/a/bk", false},         // the mount cannot be read
  };
  for (const Case& c : cases)
    EXPECT_EQ(HardLinkPossible(*c.env, c.file, c.dir), c.link) << c.file << " in " << c.dir;
  // And each link made there was one the answer allowed.
  for (const Case& c : cases) {
    if (c.env != &m || std::string(c.dir).find("deeper") != std::string::npos) continue;
    std::string to = std::string(c.dir) + "/linked";
    int r = m.Link(c.file, to);
    EXPECT_EQ(r == 0, c.link) << c.file << " in " << c.dir << ": " << r;
    if (r == 0) m.Unlink(to);
  }
}

// A hard link takes an inode where the filesystem charges one per link, and none where
// it does not.
TEST(RoomLinks, AHardLinkCountsAnInodeWhereTheFilesystemChargesOne) {
  for (bool charges : {false, true}) {
    ModelEnv m;
    ASSERT_EQ(m.MakeDirectories("/a"), 0);
    ASSERT_GT(m.Mount("/a", kPlentyBytes, kPlentyInodes, true, 1, charges), 0);
    RoomModel room(m);
    room.BeginPhase("1.12 A3");
    room.Make({"/a/x", 0, Made::Kind::kHardLink});
    room.Make({"/a/y", 10});
    room.EndPhase();
    std::vector<SpaceReport> reports = room.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].inodes, charges ? 2u : 1u) << (charges ? "tmpfs" : "ext4");
  }
}

// A rename that fails for want of room once the journal is durable (another process
// filled the disk meanwhile): the journal stays, and the lines say how much room the run
// that completes the step needs, and on which filesystem.
TEST(RoomSwept, ARenameShortOfRoomAfterTheJournalSaysWhatTheRerunNeeds) {
  ModelEnv mem;
  ASSERT_NO_FATAL_FAILURE(LayOnMounts(ManyBases(2), {"/bbs"}, &mem));
  FaultEnv env(&mem);
  env.Inject({1, ENOSPC, false, "rename"});
  InProcessRun r = RunQuietly(env);
  ASSERT_EQ(r.exit_code, kExitNotUpgraded) << r.out;
  EXPECT_TRUE(Contains(r.out, ": No space left on device\nThe run that completes the step needs 1,048,576 bytes "
                         "(1.0 MB) free on the filesystem of ./, data/, msgs/.\n"))
      << r.out;
  EXPECT_EQ(mem.Exists("/bbs/" + std::string(kJournalName)), 0) << r.out;
  std::vector<std::string> lines = Lines(r.out);
  EXPECT_EQ(lines.back(), "The upgrade stopped while it replaced the files of the step to v1.12 A3; run it "
                          "again to complete that step.");
  FaultEnv clean(&mem);
  EXPECT_EQ(RunQuietly(clean).exit_code, 0);
  for (const auto& [name, entry] : TreeOf(mem, "/bbs")) EXPECT_FALSE(IsReserveName(name)) << name;
}

// --- On the disk, in process: the free space and inodes the filesystem reports are
// faked, and the refusal is told and previewed as every refusal before the first step.

TEST(RoomFirst, TooLittleFreeSpaceIsFoundBeforeTheFirstStep) {
  Installation inst("1.12 A37");
  Tree before = inst.Snapshot();
  FaultEnv env;
  env.free_space = SpaceInfo{4096, 1000000, true};
  InProcessRun r = RunIn(inst.root(), env);
  EXPECT_EQ(r.exit_code, 2) << r.out;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3].rfind("NOT ENOUGH FREE SPACE on the filesystem of ", 0), 0u) << r.out;
  EXPECT_NE(lines[lines.size() - 3].find(", and 4,096 bytes (4.1 kB) are free"), std::string::npos) << r.out;
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
}

TEST(RoomFirst, ThePreviewShowsTheFilesystemThatIsShort) {
  Installation inst("1.12 A37");
  Tree before = inst.Snapshot();
  FaultEnv env;
  env.free_space = SpaceInfo{4096, 1000000, true};
  RunOptions options;
  options.check = true;
  InProcessRun r = RunIn(inst.root(), env, options);
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_NE(r.out.find(": NOT ENOUGH\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  NOT ENOUGH FREE SPACE on the filesystem of "), std::string::npos) << r.out;
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
}

std::uint64_t OnDisk(std::size_t bytes) { return (bytes + 4095) / 4096 * 4096; }

bool IsFile(const Tree& t, const std::string& name) {
  auto it = t.find(name);
  return it != t.end() && it->second.kind == Entry::Kind::kFile;
}

// What each step of a run needs on the one filesystem of the installation, as the trees
// at its step boundaries show it: the files the step writes, plus what the steps before
// it left beyond what they replaced, plus (with a backup there) the old copy of every
// file they replaced.
struct Needs {
  std::vector<std::uint64_t> staged, bytes, with_backup;   // bytes, per step
  std::vector<std::uint64_t> staged_files, inodes;         // inodes, per step
  std::size_t Largest(const std::vector<std::uint64_t>& of) const {
    return static_cast<std::size_t>(std::max_element(of.begin(), of.end()) - of.begin());
  }
};

Needs NeedsOf(const std::vector<Tree>& boundaries) {
  Needs n;
  const Tree& base = boundaries[0];
  for (std::size_t k = 1; k < boundaries.size(); ++k) {
    const Tree& before = boundaries[k - 1];
    const Tree& after = boundaries[k];
    std::uint64_t staged = 0, files = 0, left = 0, created = 0, pinned = 0;
    for (const auto& [name, e] : after) {
      if (e.kind != Entry::Kind::kFile) continue;
      auto was = before.find(name);
      if (was != before.end() && was->second == e) continue;
      staged += OnDisk(e.bytes.size());
      ++files;
    }
    for (const auto& [name, e] : before) {
      if (e.kind != Entry::Kind::kFile) continue;
      std::uint64_t old = IsFile(base, name) ? OnDisk(base.at(name).bytes.size()) : 0;
      if (!IsFile(base, name)) ++created;
      if (OnDisk(e.bytes.size()) > old) left += OnDisk(e.bytes.size()) - old;
      if (IsFile(base, name) && !(base.at(name) == e)) pinned += old;
    }
    n.staged.push_back(staged);
    n.bytes.push_back(staged + left);
    n.with_backup.push_back(staged + left + pinned);
    n.staged_files.push_back(files);
    n.inodes.push_back(files + created);
  }
  return n;
}

// An installation with many file bases whose indexes the first step creates, and the
// trees at each boundary of its uninterrupted run.
struct Roomy {
  TempDir base;
  std::vector<Tree> boundaries;
};

void MakeRoomy(const std::string& version, int users, Roomy* r) {
  sample::Options o;
  o.version = version;
  o.users = users;
  o.file_bases = 20;
  o.files_per_base = 4000;
  ASSERT_FALSE(sample::WriteInstallation(r->base.path(), o));
  r->boundaries.push_back(Snapshot(r->base.path()));
  TempDir run;
  CopyTree(r->base.path(), run.path());
  FaultEnv env;
  ASSERT_EQ(RunIn(run.path(), env).exit_code, 0);
  const std::vector<std::string>& log = env.log();
  for (std::size_t i = 1; i < log.size(); ++i) {
    if (log[i] != "syncdir " || log[i - 1] != "unlink virelo-upgrade.jnl") continue;
    TempDir stop;
    CopyTree(r->base.path(), stop.path());
    FaultEnv e;
    e.FailAt(static_cast<long>(i) + 2, EIO, true);
    RunIn(stop.path(), e);
    r->boundaries.push_back(Snapshot(stop.path()));
  }
  ASSERT_EQ(r->boundaries.back(), Snapshot(run.path())) << "the last boundary is the end";
}

// A run in a fresh copy of `base` over an Env that reports `space` for every path.
struct FakedRun {
  TempDir work;
  Tree before;
  InProcessRun run, check;
};

void RunWithSpace(const std::string& base, const SpaceInfo& space, const std::string& backup,
                  FakedRun* f) {
  CopyTree(base, f->work.path());
  f->before = Snapshot(f->work.path());
  RunOptions options;
  options.backup_dir = backup;
  options.check = true;
  FaultEnv check_env;
  check_env.free_space = space;
  f->check = RunIn(f->work.path(), check_env, options);
  options.check = false;
  FaultEnv env;
  env.free_space = space;
  f->run = RunIn(f->work.path(), env, options);
}

// The run was refused for want of `what` ("SPACE", "INODES") at the step to `to`.
void ExpectRefusedForRoom(const FakedRun& f, const std::string& what, const std::string& to,
                          const std::string& where) {
  EXPECT_EQ(f.run.exit_code, kExitNotUpgraded) << where << "\n" << f.run.out;
  std::vector<std::string> lines = LinesAfterVersions(f.run.out);
  ASSERT_GE(lines.size(), 3u) << where << "\n" << f.run.out;
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), Refusal({})) << where << "\n" << f.run.out;
  bool named = false;
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("NOT ENOUGH FREE " + what + " on the filesystem of ", 0), 0u) << where << ": " << lines[i];
    named = named || lines[i].find(": the step to v" + to + " needs ") != std::string::npos;
  }
  EXPECT_TRUE(named) << where << ": no line names the step to v" << to << "\n" << Shown(lines);
  EXPECT_EQ(Diff(f.before, Snapshot(f.work.path())), "") << where;
  EXPECT_EQ(f.check.exit_code, f.run.exit_code) << where << "\n" << f.check.out;
  EXPECT_EQ(PreviewedLines(f.check.out), lines) << where << "\n" << f.check.out;
}

void ExpectCompleted(const FakedRun& f, const std::string& where) {
  EXPECT_EQ(f.run.exit_code, 0) << where << "\n" << f.run.out;
  EXPECT_EQ(f.check.exit_code, 0) << where << "\n" << f.check.out;
}

constexpr std::uint64_t kPlenty = std::uint64_t{1} << 40;

TEST(RoomFirst, IsCountedForTheWholeRunNotTheLargestStep) {
  Roomy r;
  ASSERT_NO_FATAL_FAILURE(MakeRoomy("1.10 A11", 300, &r));
  ASSERT_EQ(r.boundaries.size(), 5u);
  Needs n = NeedsOf(r.boundaries);
  const std::uint64_t largest_step = n.staged[n.Largest(n.staged)];
  const std::size_t peak = n.Largest(n.bytes);
  const std::uint64_t whole_run = n.bytes[peak];
  ASSERT_GT(whole_run, largest_step + 256 * 1024) << "the fixture must tell the two apart";

  {  // The largest step alone fits; the run as a whole does not.
    FakedRun f;
    RunWithSpace(r.base.path(), SpaceInfo{(largest_step + whole_run) / 2, kPlenty, true}, "", &f);
    ExpectRefusedForRoom(f, "SPACE", ChainVersions()[peak + 1], "between the largest step and the whole run");
  }
  {
    FakedRun f;
    RunWithSpace(r.base.path(), SpaceInfo{whole_run + 256 * 1024, kPlenty, true}, "", &f);
    ExpectCompleted(f, "room for the whole run");
  }

  // A backup on the same filesystem pins the old copy of every file replaced so far.
  const std::size_t backup_peak = n.Largest(n.with_backup);
  const std::uint64_t with_backup = n.with_backup[backup_peak];
  ASSERT_GT(with_backup, whole_run + 64 * 1024);
  const SpaceInfo between{(whole_run + with_backup) / 2, kPlenty, true};
  {
    FakedRun f;
    RunWithSpace(r.base.path(), between, "", &f);
    ExpectCompleted(f, "room for the run without a backup");
  }
  {
    TempDir beside;
    FakedRun f;
    RunWithSpace(r.base.path(), between, beside / "bk", &f);
    ExpectRefusedForRoom(f, "SPACE", ChainVersions()[backup_peak + 1], "the run with a backup beside it");
    EXPECT_FALSE(Exists(beside / "bk"));
  }
}

TEST(RoomFirst, InodesAreCountedWhereTheFilesystemLimitsThem) {
  Roomy r;
  ASSERT_NO_FATAL_FAILURE(MakeRoomy("1.10 A11", 25, &r));
  Needs n = NeedsOf(r.boundaries);
  const std::uint64_t largest_step = n.staged_files[n.Largest(n.staged_files)];
  const std::size_t peak = n.Largest(n.inodes);
  ASSERT_GT(n.inodes[peak], largest_step + 12) << "the fixture must tell the two apart";
  const std::uint64_t between = (largest_step + n.inodes[peak]) / 2;
  {
    FakedRun f;
    RunWithSpace(r.base.path(), SpaceInfo{kPlenty, between, true}, "", &f);
    ExpectRefusedForRoom(f, "INODES", ChainVersions()[peak + 1], "inodes between the largest step and the run");
  }
  {
    FakedRun f;
    RunWithSpace(r.base.path(), SpaceInfo{kPlenty, n.inodes[peak] + 40, true}, "", &f);
    ExpectCompleted(f, "inodes for the whole run");
  }
  {
    FakedRun f;
    RunWithSpace(r.base.path(), SpaceInfo{kPlenty, 0, false}, "", &f);
    ExpectCompleted(f, "a filesystem that does not limit inodes");
  }
}

// A file left at a staging name by a killed run is removed by the run before it stages:
// its room counts as free. So is one at the staging name of a target of a step that no
// longer runs: a restore, or a run killed before its journal, may have left it.
TEST(RoomFirst, AStaleStagedFileCountsAsFreeSpace) {
  Roomy r;
  ASSERT_NO_FATAL_FAILURE(MakeRoomy("1.12 A37", 3000, &r));
  Needs n = NeedsOf(r.boundaries);
  ASSERT_EQ(n.bytes.size(), 1u);
  ASSERT_GT(n.bytes[0], 1024u * 1024);
  const Bytes stale(1024 * 1024, 0x33);
  WriteFile(r.base / "data/users.new", stale);
  WriteFile(r.base / "data/theme.new", stale);

  FakedRun f;
  RunWithSpace(r.base.path(), SpaceInfo{n.bytes[0] - 512 * 1024, kPlenty, true}, "", &f);
  ExpectCompleted(f, "short of the need but for the stale file");
  EXPECT_FALSE(Exists(f.work / "data/users.new"));
  EXPECT_FALSE(Exists(f.work / "data/theme.new"));
  std::vector<std::string> lines = Lines(f.check.out);
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.size() >= text.size() && l.compare(l.size() - text.size(), std::string::npos, text) == 0 &&
             l.find_first_not_of(' ') == l.size() - text.size();
    });
  };
  EXPECT_TRUE(has("data/users.new: 1,048,576 bytes (1.0 MB) left by an earlier run; the run removes it")) << f.check.out;
  EXPECT_TRUE(has("data/theme.new: 1,048,576 bytes (1.0 MB) left by an earlier run; the run removes it")) << f.check.out;
}

// Another filesystem for the backup: link() across to it fails with EXDEV, its files
// have a device of their own, and it has little room.
class SmallBackupFilesystem : public EnvWrapper {
 public:
  SmallBackupFilesystem(Env* target, std::string top) : EnvWrapper(target), top_(std::move(top)) {}
  int FreeSpace(const std::string& p, SpaceInfo* s) override {
    if (!Under(p)) return EnvWrapper::FreeSpace(p, s);
    *s = SpaceInfo{64 * 1024, kPlenty, true};
    return 0;
  }
  int Stat(const std::string& p, FileInfo* info) override { return Moved(p, EnvWrapper::Stat(p, info), info); }
  int Lstat(const std::string& p, FileInfo* info) override { return Moved(p, EnvWrapper::Lstat(p, info), info); }
  int Link(const std::string& from, const std::string& to) override {
    if (Under(from) != Under(to)) return -EXDEV;
    return EnvWrapper::Link(from, to);
  }

 private:
  bool Under(const std::string& p) const { return p.rfind(top_, 0) == 0; }
  int Moved(const std::string& p, int r, FileInfo* info) const {
    if (r == 0 && Under(p)) info->device ^= 0x5a5a0000u;
    return r;
  }
  std::string top_;
};

TEST(RoomFirst, ABackupThatCannotHoldItsCopies) {
  Installation inst("1.10 A11");
  TempDir beside;
  const std::string dir = beside / "bk";
  Tree before = inst.Snapshot();
  FaultEnv faults;
  faults.free_space = SpaceInfo{kPlenty, kPlenty, true};
  SmallBackupFilesystem env(&faults, beside.path());
  RunOptions options;
  options.backup_dir = dir;
  options.check = true;
  InProcessRun check = RunIn(inst.root(), env, options);
  EXPECT_EQ(check.exit_code, kExitNotUpgraded) << check.out;
  EXPECT_FALSE(Exists(dir));
  options.check = false;
  InProcessRun run = RunIn(inst.root(), env, options);
  EXPECT_EQ(run.exit_code, kExitNotUpgraded) << run.out;
  std::vector<std::string> lines = LinesAfterVersions(run.out);
  ASSERT_GE(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0].rfind("NOT ENOUGH FREE SPACE for the backup in " + dir, 0), 0u) << run.out;
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), Refusal({})) << run.out;
  EXPECT_FALSE(Exists(dir));
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
  EXPECT_EQ(PreviewedLines(check.out), lines) << check.out;
}

}  // namespace
}  // namespace virelo::test
