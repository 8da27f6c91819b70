// The room a run needs, on the filesystems a sysop really uses, loop-mounted: a default
// XFS, a btrfs with room in data and metadata, and an ext4 of 1 KiB blocks. Each holds an
// installation, without and with a backup on the same filesystem, and is filled to
// levels 8 KiB apart around what the preview says the run reserves. A btrfs whose
// metadata is full while its data has room takes nothing more, not even a filler: it is
// tried at the data room the filling left. At every level either the run completes, or its preview
// and its run both refuse with nothing changed: never a step committed and then a stop
// for room, never a stop inside a commit's renames. Needs root, loop devices and the
// filesystems' tools (tools/deps.sh --tests installs them): skipped, saying which is
// missing, otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e_util.h"

namespace virelo::test {
namespace {

constexpr std::uint64_t kStep = 8 * 1024;

bool Shell(const std::string& command) {
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

bool HasTool(const std::string& tool) {
  return Shell("command -v " + tool + " || test -x /usr/sbin/" + tool + " || test -x /sbin/" + tool);
}

std::uint64_t Available(const std::string& dir) {
  struct statvfs v;
  if (::statvfs(dir.c_str(), &v) != 0) return 0;
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

void Flush(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

struct Kind {
  const char* id;
  const char* tool;     // mkfs.<fs>
  std::uint64_t size;   // of the image
  const char* options;  // given to the tool
  bool metadata_full;   // btrfs: its metadata filled with small files first
};

// A loop-mounted filesystem of `kind` at `dir`, for as long as the object lives.
class LoopMount {
 public:
  LoopMount(const Kind& kind, const std::string& image, const std::string& dir) : dir_(dir) {
    std::ofstream(image).close();
    if (::truncate(image.c_str(), static_cast<off_t>(kind.size)) != 0) return;
    if (!Shell(std::string(kind.tool) + " " + kind.options + " " + image)) return;
    mounted_ = Shell("mount -o loop " + image + " " + dir);
  }
  ~LoopMount() {
    if (mounted_) Shell("umount " + dir_);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Fills btrfs's metadata: all its unallocated room goes to data in 1 MiB files, every
// other one of which is removed (data room stays in allocated chunks), then small files
// that live in the metadata are written until it takes no more.
void FillMetadata(const std::string& mnt) {
  std::string fill = mnt + "/fill", meta = mnt + "/meta";
  ::mkdir(fill.c_str(), 0755);
  ::mkdir(meta.c_str(), 0755);
  int n = 0;
  for (;; ++n) {
    int fd = ::open((fill + "/" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    bool ok = fd >= 0 && ::fallocate(fd, 0, 0, 1 << 20) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) break;
  }
  for (int i = 0; i <= n; i += 2) ::unlink((fill + "/" + std::to_string(i)).c_str());
  Flush(mnt);
  const std::string bytes(1500, 'x');
  for (int i = 0;; ++i) {
    int fd = ::open((meta + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) break;
    if (i % 4000 == 3999) Flush(mnt);
  }
  Flush(mnt);
}

// What the preview says the run reserves: the sum of the bytes of its "Room the run
// reserves" lines.
std::uint64_t ReservedBytes(const std::string& out) {
  std::size_t at = out.find("Room the run reserves before its first step");
  if (at == std::string::npos) return 0;
  std::uint64_t total = 0;
  for (std::size_t line = out.find('\n', at) + 1; line < out.size() && out.compare(line, 2, "  ") == 0;
       line = out.find('\n', line) + 1) {
    std::size_t colon = out.find(": ", line);
    std::string digits;
    for (std::size_t i = colon + 2; i < out.size() && (std::isdigit(static_cast<unsigned char>(out[i])) || out[i] == ','); ++i)
      if (out[i] != ',') digits += out[i];
    if (!digits.empty()) total += std::stoull(digits);
  }
  return total;
}

class LoopRoom : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loop mounts need root";
    if (!HasTool("losetup") || !Shell("losetup -f")) GTEST_SKIP() << "no loop device is free here";
    if (!HasTool(GetParam().tool))
      GTEST_SKIP() << GetParam().tool << " is missing (tools/deps.sh --tests installs it)";
  }
  TempDir place_;
};

// One level: the installation laid anew, the filesystem filled to leave `level` bytes
// free (no level: the tree as it stands), then the preview and the run. True when the
// run completed.
bool RunAtLevel(const std::string& mnt, const std::string& installation, std::optional<std::uint64_t> level,
                const std::vector<std::string>& args, const std::string& label) {
  const std::string root = mnt + "/bbs", filler = mnt + "/filler";
  if (level) {
    RemoveTree(root);
    RemoveTree(mnt + "/bk");
    ::unlink(filler.c_str());
    Flush(mnt);
    CopyTree(installation, root);
    Flush(mnt);
  }
  std::uint64_t available = Available(mnt);
  if (level && available > *level) {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      ::fallocate(fd, 0, 0, static_cast<off_t>(available - *level));
      ::close(fd);
    }
  }
  Flush(mnt);
  std::string at = label + " at " + std::to_string(Available(mnt)) + " bytes free";
  Tree before = Snapshot(mnt);
  std::vector<std::string> check_args = args;
  check_args.push_back("--check");
  RunResult check = Run(UpgradeBinary(), root, UpgradeEnv(), check_args);
  EXPECT_EQ(Diff(before, Snapshot(mnt)), "") << at << ": the preview changed the filesystem";
  RunResult run = Run(UpgradeBinary(), root, UpgradeEnv(), args);
  std::vector<std::string> lines = Lines(run.out);
  bool complete = run.exit_code == 0 && std::find(lines.begin(), lines.end(), "Complete!") != lines.end();
  EXPECT_EQ(check.exit_code, run.exit_code) << at << "\n" << check.out << "\n" << run.out;
  if (!complete) {
    EXPECT_EQ(run.exit_code, 2) << at << "\n" << run.out;
    EXPECT_FALSE(lines.empty() || lines.back() != kNotStarted) << at << "\n" << run.out;
    EXPECT_EQ(Diff(before, Snapshot(mnt)), "") << at << ": a refused run changed the filesystem";
  }
  return complete;
}

TEST_P(LoopRoom, EveryLevelAroundTheReservationCompletesOrIsRefusedUntouched) {
  const Kind& kind = GetParam();
  std::string image = place_ / "fs.img", mnt = place_ / "mnt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  LoopMount fs(kind, image, mnt);
  if (!fs.mounted()) GTEST_SKIP() << "a loop-mounted " << kind.id << " cannot be made here";
  sample::Options o;
  o.users = 40;
  o.msg_bases = 10;
  o.file_bases = 10;
  o.files_per_base = 4;
  TempDir written;
  ASSERT_FALSE(sample::WriteInstallation(written.path(), o));
  if (kind.metadata_full) {
    // Nothing more can be written there, not even a filler: the data room is what the
    // metadata's filling left, and a run that changes nothing leaves the next its tree.
    CopyTree(written.path(), mnt + "/bbs");
    FillMetadata(mnt);
    for (bool backup : {false, true}) {
      std::vector<std::string> args;
      if (backup) args = {"--backup", mnt + "/bk"};
      RunAtLevel(mnt, written.path(), std::nullopt, args,
                 std::string(kind.id) + (backup ? " with --backup beside it" : ""));
    }
    return;
  }

  for (bool backup : {false, true}) {
    std::vector<std::string> args;
    if (backup) args = {"--backup", mnt + "/bk"};
    std::string label = std::string(kind.id) + (backup ? " with --backup beside it" : "");
    // What the preview says the run reserves, with room to spare.
    RemoveTree(mnt + "/bbs");
    ::unlink((mnt + "/filler").c_str());
    CopyTree(written.path(), mnt + "/bbs");
    std::vector<std::string> check_args = args;
    check_args.push_back("--check");
    RunResult check = test::Run(UpgradeBinary(), mnt + "/bbs", UpgradeEnv(), check_args);
    std::uint64_t ask = ReservedBytes(check.out);
    ASSERT_GT(ask, 0u) << label << "\n" << check.out;
    int complete = 0;
    for (int k = -4; k <= 4; ++k)
      complete += RunAtLevel(mnt, written.path(), ask + static_cast<std::uint64_t>(k * static_cast<int>(kStep)),
                             args, label) ? 1 : 0;
    bool roomy = RunAtLevel(mnt, written.path(), ask + 32 * kStep, args, label);
    EXPECT_TRUE(roomy) << label << ": 256 KiB above what it reserves, the run must complete";
    EXPECT_GT(complete, 0) << label;
  }
}

const Kind kKinds[] = {
    {"xfs", "mkfs.xfs", std::uint64_t{320} << 20, "-q", false},
    {"btrfs_metadata_full", "mkfs.btrfs", std::uint64_t{256} << 20, "-q", true},
    {"btrfs", "mkfs.btrfs", std::uint64_t{256} << 20, "-q", false},
    {"ext4_1k_blocks", "mkfs.ext4", std::uint64_t{64} << 20, "-q -b 1024", false},
};

INSTANTIATE_TEST_SUITE_P(Filesystems, LoopRoom, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace virelo::test
