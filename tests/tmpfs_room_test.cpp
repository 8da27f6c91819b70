// The room a run needs, on a real filesystem: the whole installation on a small tmpfs,
// given a block at a time and an inode at a time around what the preview says the run
// reserves. At
// every level the real binary either completes, or its preview and its run both refuse
// with nothing changed. The same with the backup beside it on that tmpfs (which charges
// an inode for each hard link), for the restore from there, and with the data directory
// a bind mount of the backup's tmpfs (one filesystem, two mounts: no hard link across).
// Mounting needs root: the tests are skipped otherwise.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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
  // Gives the tmpfs another size and count of inodes, its files kept.
  bool Resize(std::uint64_t bytes, std::uint64_t inodes) {
    std::string options = "size=" + std::to_string(bytes) + ",nr_inodes=" + std::to_string(inodes);
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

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

// What a preview says the run reserves on the first filesystem, or the first whose line
// names `on`: "the filesystem of …: N bytes (…) in …, a margin of … included, and M inodes
// as empty files beside it". The run holds the N bytes in one file and the M inodes as
// empty files, so it needs M + 1 inodes.
bool PreviewedNeed(const std::string& out, Used* need, const std::string& on = "") {
  std::size_t section = out.find(" reserves before ");
  if (section == std::string::npos) return false;
  const std::string head = "  the filesystem of ";
  std::size_t line = out.find('\n', section) + 1;
  for (; line != 0 && out.compare(line, head.size(), head) == 0; line = out.find('\n', line) + 1) {
    std::size_t end = out.find('\n', line);
    if (on.empty() || out.substr(line, end - line).find(on) != std::string::npos) break;
  }
  if (line == 0 || out.compare(line, head.size(), head) != 0) return false;
  std::size_t at = out.find(": ", line);
  auto number_at = [&](std::size_t i) {
    std::string digits;
    for (; i < out.size() && (std::isdigit(static_cast<unsigned char>(out[i])) || out[i] == ','); ++i)
      if (out[i] != ',') digits += out[i];
    return digits;
  };
  std::string bytes = number_at(at + 2);
  std::size_t and_at = out.find(", and ", at);
  std::size_t line_end = out.find('\n', at);
  std::string inodes = and_at != std::string::npos && and_at < line_end ? number_at(and_at + 6) : "0";
  if (bytes.empty() || inodes.empty()) return false;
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
    // tmpfs takes nothing beyond the pages the model counts: the reserve holds no margin,
    // and the levels below show that none is needed. With 256 MB free, many times the
    // need, it allocates no pages for it either; at the levels below it does.
    EXPECT_TRUE(Contains(check.out, " are free, a margin of 0 bytes included")) << check.out;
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

sample::Options Bases() {
  sample::Options o;
  o.users = 20;
  o.msg_bases = 6;
  o.file_bases = 6;
  o.files_per_base = 2;
  return o;
}

// One level of a run in `root`: the preview of `args` and the run agree, and a run that does
// not complete leaves the tree as it was. `done` is a line of a completed run, `refused`
// a refused one's last. True when it completed.
bool Agrees(const std::string& root, const std::vector<std::string>& args, const std::string& done,
            const std::string& refused, const std::string& at) {
  Tree before = Snapshot(root);
  std::vector<std::string> check = args;
  check.insert(check.begin(), "--check");
  RunResult preview = Run(UpgradeBinary(), root, UpgradeEnv(), check);
  RunResult run = Run(UpgradeBinary(), root, UpgradeEnv(), args);
  EXPECT_EQ(preview.exit_code, run.exit_code) << at << "\n" << preview.out << "\n" << run.out;
  std::vector<std::string> lines = Lines(run.out);
  bool complete = run.exit_code == 0 && std::find(lines.begin(), lines.end(), done) != lines.end();
  if (!complete) {
    EXPECT_EQ(run.exit_code, 2) << at << "\n" << run.out;
    EXPECT_FALSE(lines.empty() || lines.back() != refused) << at << "\n" << run.out;
    EXPECT_EQ(Diff(before, Snapshot(root)), "") << at;
  }
  return complete;
}

const char* const kCompleted = "Complete!";
const char* const kRestored = "Restored: the installation is at v1.10 A11, as it was before the upgrade.";
const char* const kNotRestored = "Nothing was restored; the installation is as it was.";

// The upgrade with --backup beside the installation on one tmpfs, each hard link an inode:
// inodes and bytes around the preview's need.
TEST_F(OnTmpfs, TheBackupBesideTheInstallationCountsAnInodeForEachLink) {
  TempDir written;
  ASSERT_FALSE(sample::WriteInstallation(written.path(), Bases()));
  const std::string root = mount_ / "bbs", bk = mount_ / "bk";
  Used used{0, 0}, need{0, 0};
  {
    Tmpfs fs(mount_.path(), std::uint64_t{256} << 20, 1 << 20);
    ASSERT_TRUE(fs.mounted());
    CopyTree(written.path(), root);
    used = UsedOn(mount_.path());
    RunResult check = test::Run(UpgradeBinary(), root, UpgradeEnv(), {"--check", "--backup", bk});
    ASSERT_EQ(check.exit_code, 0) << check.out;
    ASSERT_TRUE(PreviewedNeed(check.out, &need)) << check.out;
  }
  for (int k = -3; k <= 3; ++k) {
    std::uint64_t inodes = used.inodes + need.inodes + static_cast<std::uint64_t>(k);
    Tmpfs fs(mount_.path(), std::uint64_t{256} << 20, inodes);
    ASSERT_TRUE(fs.mounted());
    CopyTree(written.path(), root);
    bool complete = Agrees(root, {"--backup", bk}, kCompleted, kNotStarted,
                           std::to_string(inodes) + " inodes");
    if (k >= 0) {
      EXPECT_TRUE(complete) << "the inodes the preview asked for must do, at +" << k;
    }
  }
  for (int k = -3; k <= 3; ++k) {
    std::uint64_t size = used.bytes + need.bytes + static_cast<std::uint64_t>(k * static_cast<int>(kBlock));
    Tmpfs fs(mount_.path(), size, 1 << 20);
    ASSERT_TRUE(fs.mounted());
    CopyTree(written.path(), root);
    bool complete = Agrees(root, {"--backup", bk}, kCompleted, kNotStarted, std::to_string(size) + " bytes");
    if (k >= 0) {
      EXPECT_TRUE(complete) << "the room the preview asked for must do, at +" << k;
    }
  }
}

// The restore from a DIR on the installation's tmpfs: every level of inodes around the
// need of its preview, on the tree the upgrade left.
TEST_F(OnTmpfs, TheRestoreFromBesideTheInstallationCountsAnInodeForEachLink) {
  TempDir written;
  ASSERT_FALSE(sample::WriteInstallation(written.path(), Bases()));
  const std::string root = mount_ / "bbs", bk = mount_ / "bk";
  int complete = 0, levels = 0;
  for (int level = 0; level <= 40; ++level) {
    Tmpfs fs(mount_.path(), std::uint64_t{256} << 20, 1 << 20);
    ASSERT_TRUE(fs.mounted());
    CopyTree(written.path(), root);
    RunResult up = test::Run(UpgradeBinary(), root, UpgradeEnv(), {"--backup", bk});
    ASSERT_EQ(up.exit_code, 0) << up.out;
    Used used = UsedOn(mount_.path());
    // Each level leaves `level` inodes free, from none to more than the restore needs.
    ASSERT_TRUE(fs.Resize(std::uint64_t{256} << 20, used.inodes + static_cast<std::uint64_t>(level)));
    ++levels;
    complete += Agrees(root, {"--restore", bk}, kRestored, kNotRestored,
                       std::to_string(level) + " inodes free") ? 1 : 0;
    if (HasFailure()) break;
  }
  EXPECT_GT(complete, 0) << "40 free inodes must do";
  EXPECT_LT(complete, levels) << "no level was short";
}

// data/ a bind mount of a directory on tmpfs A, msgs/ on tmpfs B, --backup on A: the
// data files and the backup share a filesystem but not a mount, so every kept data file
// is a copy. Around the need the preview names for A, the preview and the run agree.
TEST_F(OnTmpfs, ADataDirectoryBoundFromTheBackupsFilesystemIsCopied) {
  TempDir written;
  ASSERT_FALSE(sample::WriteInstallation(written.path(), Bases()));
  TempDir on_disk;
  const std::string a = on_disk / "A", b = on_disk / "B", root = on_disk / "bbs";
  const std::string bk = a + "/bk";
  for (const std::string& d : {a, b, root + "/data", root + "/msgs"})
    std::filesystem::create_directories(d);
  // Lays A (of `bytes` and `inodes`) and B out and mounts them; runs `body`.
  auto with_mounts = [&](std::uint64_t bytes, std::uint64_t inodes, const std::function<void()>& body) {
    Tmpfs fa(a, bytes, inodes), fb(b, std::uint64_t{64} << 20, 1 << 16);
    ASSERT_TRUE(fa.mounted() && fb.mounted());
    std::filesystem::copy_file(written.path() + "/virelo.dat", root + "/virelo.dat",
                               std::filesystem::copy_options::overwrite_existing);
    CopyTree(written.path() + "/data", a + "/data");
    CopyTree(written.path() + "/msgs", b + "/msgs");
    ASSERT_EQ(::mount((a + "/data").c_str(), (root + "/data").c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount((b + "/msgs").c_str(), (root + "/msgs").c_str(), nullptr, MS_BIND, nullptr), 0);
    body();
    ::umount((root + "/msgs").c_str());
    ::umount((root + "/data").c_str());
  };
  Used used{0, 0}, need{0, 0};
  with_mounts(std::uint64_t{64} << 20, 1 << 16, [&] {
    used = UsedOn(a);
    RunResult check = test::Run(UpgradeBinary(), root, UpgradeEnv(), {"--check", "--backup", bk});
    ASSERT_EQ(check.exit_code, 0) << check.out;
    ASSERT_TRUE(PreviewedNeed(check.out, &need, bk)) << check.out;
    // Nothing kept shares a mount with the backup: not one hard link.
    EXPECT_NE(check.out.find(": 0 as hard links, which take no room, "), std::string::npos) << check.out;
  });
  ASSERT_FALSE(HasFatalFailure());
  for (int k = -3; k <= 3; ++k) {
    std::uint64_t size = used.bytes + need.bytes + static_cast<std::uint64_t>(k * static_cast<int>(kBlock));
    with_mounts(size, 1 << 16, [&] {
      bool complete = Agrees(root, {"--backup", bk}, kCompleted, kNotStarted, std::to_string(size) + " bytes on A");
      if (k >= 0) {
      EXPECT_TRUE(complete) << "the room the preview asked for must do, at +" << k;
    }
    });
  }
  for (int k = -3; k <= 3; ++k) {
    std::uint64_t inodes = used.inodes + need.inodes + static_cast<std::uint64_t>(k);
    with_mounts(std::uint64_t{64} << 20, inodes, [&] {
      bool complete = Agrees(root, {"--backup", bk}, kCompleted, kNotStarted, std::to_string(inodes) + " inodes on A");
      if (k >= 0) {
      EXPECT_TRUE(complete) << "the inodes the preview asked for must do, at +" << k;
    }
    });
  }
}

}  // namespace
}  // namespace virelo::test
