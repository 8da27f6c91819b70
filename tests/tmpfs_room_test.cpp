// The room a run needs, on a real filesystem: the whole installation on a small tmpfs,
// given a block at a time and an inode at a time around what the preview says the run
// reserves. At
// every level the real binary either completes, or its preview and its run both refuse
// with nothing changed. Mounting needs root: the test is skipped otherwise.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e_util.h"

namespace virelo::test {
namespace {

constexpr std::uint64_t kBlock = 4096;

// A tmpfs at `dir` for as long as the object lives.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, std::uint64_t bytes, std::uint64_t inodes) : dir_(dir) {
    std::string options = "size=" + std::to_string(bytes) + ",nr_inodes=" + std::to_string(inodes);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount(dir_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

struct Used {
  std::uint64_t bytes;
  std::uint64_t inodes;
};

Used UsedOn(const std::string& dir) {
  struct statvfs v;
  if (::statvfs(dir.c_str(), &v) != 0) return {0, 0};
  return {(v.f_blocks - v.f_bfree) * v.f_frsize, v.f_files - v.f_ffree};
}

// What a preview says the run reserves on the first filesystem: "…: N bytes (…) in …, a
// margin of … included, and M inodes as empty files beside it". The run holds the N bytes
// in one file and the M inodes as empty files, so it needs M + 1 inodes.
bool PreviewedNeed(const std::string& out, Used* need) {
  std::size_t section = out.find("Room the run reserves before its first step");
  if (section == std::string::npos) return false;
  std::size_t at = out.find(": ", out.find("the filesystem of ", section));
  if (at == std::string::npos) return false;
  auto number_at = [&](std::size_t i) {
    std::string digits;
    for (; i < out.size() && (std::isdigit(static_cast<unsigned char>(out[i])) || out[i] == ','); ++i)
      if (out[i] != ',') digits += out[i];
    return digits;
  };
  std::string bytes = number_at(at + 2);
  std::size_t and_at = out.find(", and ", at);
  std::size_t line_end = out.find('\n', at);
  if (bytes.empty() || and_at == std::string::npos || and_at > line_end) return false;
  std::string inodes = number_at(and_at + 6);
  if (inodes.empty()) return false;
  *need = {std::stoull(bytes), std::stoull(inodes) + 1};
  return true;
}

class OnTmpfs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    Tmpfs probe(mount_.path(), 1 << 20, 100);
    if (!probe.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  TempDir mount_;
};

// A run at one level: a fresh tmpfs of `size` bytes and `inodes` inodes holding the
// installation; true when it completed.
bool RunAtLevel(const std::string& mount, const std::string& installation, std::uint64_t size,
                std::uint64_t inodes, const std::string& label) {
  Tmpfs fs(mount, size, inodes);
  EXPECT_TRUE(fs.mounted()) << label;
  const std::string root = mount + "/bbs";
  CopyTree(installation, root);
  Tree before = Snapshot(root);
  RunResult check = Run(UpgradeBinary(), root, UpgradeEnv(), {"--check"});
  RunResult run = Run(UpgradeBinary(), root, UpgradeEnv(), {});
  std::string at = label + " (" + std::to_string(size) + " bytes, " + std::to_string(inodes) + " inodes)";
  EXPECT_EQ(check.exit_code, run.exit_code) << at << "\n" << check.out << "\n" << run.out;
  std::vector<std::string> lines = Lines(run.out);
  bool complete = run.exit_code == 0 && std::find(lines.begin(), lines.end(), "Complete!") != lines.end();
  if (!complete) {
    EXPECT_EQ(run.exit_code, 2) << at << "\n" << run.out;
    EXPECT_FALSE(lines.empty() || lines.back() != kNotStarted) << at << "\n" << run.out;
    EXPECT_EQ(Diff(before, Snapshot(root)), "") << at;
  }
  RemoveTree(root);
  return complete;
}

TEST_F(OnTmpfs, EveryLevelAroundTheNeedCompletesOrIsRefusedUntouched) {
  sample::Options o;
  o.users = 60;
  o.msg_bases = 200;
  o.file_bases = 200;
  o.files_per_base = 3;
  TempDir written;
  ASSERT_FALSE(sample::WriteInstallation(written.path(), o));

  // What the installation takes there, and what the preview asks for beyond it.
  Used used{0, 0}, need{0, 0};
  {
    Tmpfs fs(mount_.path(), std::uint64_t{256} << 20, 1 << 20);
    ASSERT_TRUE(fs.mounted());
    CopyTree(written.path(), mount_ / "bbs");
    used = UsedOn(mount_.path());
    RunResult check = test::Run(UpgradeBinary(), mount_ / "bbs", UpgradeEnv(), {"--check"});
    ASSERT_EQ(check.exit_code, 0) << check.out;
    ASSERT_TRUE(PreviewedNeed(check.out, &need)) << check.out;
    RemoveTree(mount_ / "bbs");
  }
  for (int k = -4; k <= 4; ++k) {
    std::uint64_t size = used.bytes + need.bytes + static_cast<std::uint64_t>(k * static_cast<int>(kBlock));
    bool complete = RunAtLevel(mount_.path(), written.path(), size, 1 << 20, "bytes");
    if (k >= 0) {
      EXPECT_TRUE(complete) << "the need the preview asked for must do, at +" << k << " blocks";
    }
  }
  for (int k = -3; k <= 3; ++k) {
    // The mount's root directory takes an inode of its own.
    std::uint64_t inodes = used.inodes + need.inodes + static_cast<std::uint64_t>(k);
    bool complete = RunAtLevel(mount_.path(), written.path(), std::uint64_t{256} << 20, inodes, "inodes");
    if (k >= 0) {
      EXPECT_TRUE(complete) << "the inodes the preview asked for must do, at +" << k;
    }
  }
}

}  // namespace
}  // namespace virelo::test
