// The room a run needs, swept around the need in memory: filesystems of their own (the
// whole installation, the data directory, the message directory, the backup), each
// given a fragment at a time and an inode at a time around what the preview asks for.
// At every level either the run completes, or the preview and the run both refuse with
// nothing changed: never a step committed and then a stop for room, never "can run"
// before a run that stops. The same for a restore whose backup directory is nearly full,
// and for backup directories whose names come near the longest path the system takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commit/file_names.h"
#include "driver/upgrade.h"
#include "tests/e2e_util.h"
#include "tests/in_process.h"
#include "tests/model_env.h"

namespace virelo::test {
namespace {

constexpr std::uint64_t kFragment = 4096;
constexpr std::uint64_t kPlentyBytes = std::uint64_t{1} << 28;
constexpr std::uint64_t kPlentyInodes = std::uint64_t{1} << 16;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An installation under /bbs in memory whose listed directories are filesystems of their
// own, each with plenty of room and a fragment of 4 KiB.
void LayOnMounts(const sample::Options& options, const std::vector<std::string>& mounts,
                 ModelEnv* mem) {
  TempDir written;
  ASSERT_FALSE(sample::WriteInstallation(written.path(), options));
  mem->fragment = kFragment;
  for (const std::string& m : mounts) {
    ASSERT_EQ(mem->MakeDirectories(m), 0) << m;
    ASSERT_GT(mem->Mount(m, kPlentyBytes, kPlentyInodes, true, kFragment), 0) << m;
  }
  ASSERT_EQ(mem->CopyIn(written.path(), "/bbs"), 0);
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
};

const Layout kLayouts[] = {
    {"OneFilesystem", "the whole installation on one filesystem", {"/bbs"}, "/bbs", nullptr},
    {"BackupBeside", "the backup on the installation's filesystem", {"/bbs"}, "/bbs", "bk"},
    {"DataAlone", "the data directory on its own", {"/bbs/data"}, "/bbs/data", "/bk"},
    {"MessagesAlone", "the message directory on its own", {"/bbs/msgs"}, "/bbs/msgs", "/bk"},
    {"BackupAlone", "the backup on its own", {"/bk"}, "/bk", "/bk/dir"},
};

class RoomSweptLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(RoomSweptLayouts, EveryLevelCompletesOrIsRefusedBeforeAnyChange) {
  const Layout& layout = GetParam();
  ModelEnv prepared;
  ASSERT_NO_FATAL_FAILURE(LayOnMounts(ManyBases(80), layout.mounts, &prepared));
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

// A restore whose backup directory has from nothing to 256 KiB free: it stages the
// marked manifest there, so either the restore is whole or it is refused untouched.
TEST(RoomSwept, ARestoreWhoseBackupDirectoryIsNearlyFull) {
  ModelEnv upgraded;
  ASSERT_NO_FATAL_FAILURE(LayOnMounts(ManyBases(10), {"/bk"}, &upgraded));
  ASSERT_EQ(RunQuietly(upgraded, WithBackup("/bk/dir")).exit_code, 0);
  upgraded.SyncEverything();
  RunOptions restore;
  restore.restore_dir = "/bk/dir";
  const std::string restored = "Restored: the installation is at v1.10 A11, as it was before the upgrade.";
  int complete = 0;
  for (std::uint64_t free = 0; free <= 256 * 1024; free += kFragment) {
    LevelResult o = RunAtLevel(upgraded, "/bk", {free, kPlentyInodes}, restore, restored,
                           "Nothing was restored; the installation is as it was.", "a restore");
    complete += o.complete ? 1 : 0;
    EXPECT_EQ(o.can_run, o.complete) << free;
  }
  EXPECT_GT(complete, 0) << "256 KiB must be room enough";
  for (std::uint64_t inodes = 0; inodes <= 4; ++inodes)
    RunAtLevel(upgraded, "/bk", {kPlentyBytes, inodes}, restore, restored,
               "Nothing was restored; the installation is as it was.", "a restore");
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
    EXPECT_TRUE(Has(lines[0], ": File name too long")) << at << "\n" << run.out;
    EXPECT_EQ(lines[2], kNotStarted);
    EXPECT_EQ(Diff(before, TreeOf(mem, "/")), "") << at;
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(complete, 0);
}

}  // namespace
}  // namespace virelo::test
