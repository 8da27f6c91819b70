// Who owns the files a run creates: run by root on an installation that belongs to the
// BBS's user, every new file (.dfx indexes, new scan files, the stamp in each directory
// the run converts files in) takes its directory's owner and group and keeps 0666 under the umask, and
// every replaced file keeps its own owner, group and mode. Run by the BBS's user, its
// files are its own. A refused change of owner is no failure; any other fails the step.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "records/config.h"
#include "tests/e2e_util.h"
#include "tests/in_process.h"

namespace virelo::test {
namespace {

constexpr unsigned kBbsUser = 65534;
// The message bases' directory belongs to another user than the rest, so that a new
// file shows whose directory it took its owner from.
constexpr unsigned kMsgsUser = 65533;
constexpr unsigned kMsgsGroup = 65532;
// A replaced file whose owner and mode differ from its directory's.
constexpr unsigned kUsersOwner = 1234;
constexpr unsigned kUsersGroup = 5678;
constexpr unsigned kUsersMode = 0640;

struct Owner {
  unsigned uid = 0;
  unsigned gid = 0;
  unsigned mode = 0;
  bool operator==(const Owner&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Owner& o) {
  return os << o.uid << ":" << o.gid << " mode " << std::oct << o.mode << std::dec;
}

// Every regular file under `top`, by its path relative to it.
std::map<std::string, Owner> Owners(const std::string& top) {
  std::map<std::string, Owner> owners;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(top)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    owners[fs::relative(e.path(), top).string()] = {st.st_uid, st.st_gid, st.st_mode & 07777};
  }
  return owners;
}

void ChownTree(const std::string& top, unsigned uid, unsigned gid) {
  ASSERT_EQ(::lchown(top.c_str(), uid, gid), 0) << top;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(top))
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
}

unsigned CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

bool HasSuffix(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An installation in top/bbs whose data directory, top/shared/, is named by its
// absolute path; everything belongs to the BBS's user but the message bases' directory
// (where the early steps stamp too) and users.dat.
struct OwnedInstallation {
  TempDir top;
  std::string root = top / "bbs";
  std::string data = top / "shared";
};

void MakeOwned(const std::string& version, OwnedInstallation* inst) {
  ASSERT_EQ(::mkdir(inst->root.c_str(), 0755), 0);
  sample::Options o;
  o.version = version;
  ASSERT_FALSE(sample::WriteInstallation(inst->root, o));
  fs::rename(inst->root + "/data", inst->data);
  Bytes config = ReadFile(inst->root + "/virelo.dat");
  PutString(config, layout::config::kDataPath.offset, inst->data + "/");
  WriteFile(inst->root + "/virelo.dat", config);
  ASSERT_NO_FATAL_FAILURE(ChownTree(inst->top.path(), kBbsUser, kBbsUser));
  ASSERT_NO_FATAL_FAILURE(ChownTree(inst->root + "/msgs", kMsgsUser, kMsgsGroup));
  std::string users = inst->data + "/users.dat";
  ASSERT_EQ(::chown(users.c_str(), kUsersOwner, kUsersGroup), 0);
  ASSERT_EQ(::chmod(users.c_str(), kUsersMode), 0);
}

// What every file must be after a run that created `created` (relative to top): new
// files with their directory's owner and 0666 under the umask, the others as before.
void ExpectOwners(const std::map<std::string, Owner>& before, const std::map<std::string, Owner>& after,
                  const std::string& where) {
  const unsigned new_mode = 0666 & ~CurrentUmask();
  for (const auto& [path, owner] : after) {
    auto old = before.find(path);
    if (old != before.end()) {
      EXPECT_EQ(owner, old->second) << where << ": replaced " << path;
      continue;
    }
    bool in_msgs = path.rfind("bbs/msgs/", 0) == 0;
    Owner expected{in_msgs ? kMsgsUser : kBbsUser, in_msgs ? kMsgsGroup : kBbsUser, new_mode};
    EXPECT_EQ(owner, expected) << where << ": created " << path;
  }
}

// The files a run from `version` creates, by their kind: the stamp always, the .dfx
// indexes and new scan files when its chain makes them.
std::vector<std::string> CreatedKinds(const std::string& version) {
  std::vector<std::string> kinds = {"virelo-upgrade.stamp"};
  if (version == "1.10 A11") kinds.push_back(".dfx");
  if (version != "1.12 A37") kinds.push_back(".scn");
  return kinds;
}

TEST(Ownership, FilesARootRunCreatesBelongToTheirDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the installation away";
  for (const char* version : StartVersions()) {
    OwnedInstallation inst;
    ASSERT_NO_FATAL_FAILURE(MakeOwned(version, &inst));
    std::map<std::string, Owner> before = Owners(inst.top.path());
    RunResult r = test::Run(UpgradeBinary(), inst.root, UpgradeEnv());
    ASSERT_EQ(r.exit_code, 0) << version << "\n" << r.out;
    std::map<std::string, Owner> after = Owners(inst.top.path());
    ExpectOwners(before, after, version);
    for (const std::string& kind : CreatedKinds(version)) {
      bool made = false;
      for (const auto& [path, owner] : after) made = made || (!before.contains(path) && HasSuffix(path, kind));
      EXPECT_TRUE(made) << version << ": no " << kind << " was created";
    }
  }
}

// The BBS's own user runs the upgrade: every file it creates is its own, as the system
// makes it, and the run asks for no change of owner.
TEST(Ownership, FilesTheBbsUserCreatesAreItsOwn) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0 || ::access(kSetpriv, X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv, to run as another user";
  Installation inst("1.10 A11");
  ASSERT_NO_FATAL_FAILURE(ChownTree(inst.root(), kBbsUser, kBbsUser));
  // The tree above the installation must let that user in.
  fs::permissions(fs::path(inst.root()).parent_path(), fs::perms(0755));
  std::map<std::string, Owner> before = Owners(inst.root());
  RunResult r = test::Run(kSetpriv, inst.root(), UpgradeEnv(),
                    {"--reuid=65534", "--regid=65534", "--clear-groups", UpgradeBinary()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const unsigned new_mode = 0666 & ~CurrentUmask();
  int created = 0;
  for (const auto& [path, owner] : Owners(inst.root())) {
    auto old = before.find(path);
    Owner expected = old != before.end() ? old->second : Owner{kBbsUser, kBbsUser, new_mode};
    created += old == before.end();
    EXPECT_EQ(owner, expected) << path;
  }
  EXPECT_GT(created, 0);
}

// In process as root: the change of owner that the filesystem refuses leaves the new
// file root's and the run completes; any other error is the step's failure, named.
TEST(Ownership, ARefusedChangeOfOwnerIsNoFailureAndOthersAre) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root run changes the owner of a new file";
  struct Case {
    int error;
    int exit_code;
    const char* line;  // a line the run must print
  };
  const Case kCases[] = {
      {EPERM, 0, "Complete!"},
      {EIO, 2,
       "Creating filebase list indexes           : UNABLE TO CREATE data/filebase0.dfx.upgrading: "
       "Input/output error"},
  };
  for (const Case& c : kCases) {
    std::string where = std::string("chown fails with ") + std::strerror(c.error);
    Installation inst("1.10 A11");
    ASSERT_NO_FATAL_FAILURE(ChownTree(inst.root(), kBbsUser, kBbsUser));
    FaultEnv env;
    int asked = 0;
    env.path_fault = [&](const std::string& op, const std::string&) {
      if (op != "chown") return 0;
      ++asked;
      return c.error;
    };
    InProcessRun r = RunIn(inst.root(), env);
    EXPECT_GT(asked, 0) << where;
    EXPECT_EQ(r.exit_code, c.exit_code) << where << "\n" << r.out;
    std::vector<std::string> lines = Lines(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << where << "\n" << r.out;
    if (c.exit_code != 0) continue;
    struct stat st;
    ASSERT_EQ(::stat(inst.Data("filebase0.dfx").c_str(), &st), 0) << where;
    EXPECT_EQ(st.st_uid, 0u) << where;
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~CurrentUmask()) << where;
  }
}

}  // namespace
}  // namespace virelo::test
