// What stands at each name the tool opens: a FIFO, a socket, a device, a directory or a
// link, at the tool's own names (the journal, staging names, stamps, the backup's
// manifest) and at the installation's (virelo.dat, a data file, a base's file). Only a
// regular file is ever opened: anything else is refused by its name before anything
// opens it, a link at one of the tool's names is never followed, and no run waits on a
// FIFO. In memory for every kind and name (the model counts every open of a FIFO,
// socket or device), and on the disk as root with real ones, each run with a deadline;
// a backup directory on a read-only filesystem is refused by the preview and the run
// alike.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "commit/file_names.h"
#include "driver/run.h"
#include "env/env.h"
#include "env/mem_env.h"
#include "env/file_io.h"
#include "env/open_file.h"
#include "tests/e2e_util.h"
#include "tests/fault_env.h"
#include "tests/in_process.h"
#include "tests/model_env.h"

namespace virelo::test {
namespace {

using namespace std::chrono_literals;

// Where a name lies, and so how a refusal of it reads.
enum class Whose { kTool, kInstallation, kConfig };

struct NameCase {
  const char* version;
  const char* name;
  Whose whose;
  const char* backup = "";   // --backup DIR
  const char* restore = "";  // --restore DIR
};

const NameCase kNames[] = {
    {"1.12 A37", "virelo-upgrade.jnl", Whose::kTool},
    {"1.12 A37", "data/users.new", Whose::kTool},
    {"1.10 A11", "data/filebase0.dfx.upgrading", Whose::kTool},
    {"1.12 A19", "msgs/msgbase0.newscn", Whose::kTool},
    {"1.12 A37", "data/virelo-upgrade.stamp", Whose::kTool},
    {"1.12 A37", "bk/virelo-backup", Whose::kTool, "bk"},
    {"1.12 A37", "bk/virelo-backup", Whose::kTool, "", "bk"},
    {"1.12 A37", "virelo.dat", Whose::kConfig},
    {"1.12 A37", "data/users.dat", Whose::kInstallation},
    {"1.10 A11", "msgs/msgbase0.jlr", Whose::kInstallation},
    {"1.12 A3", "data/theme.dat", Whose::kInstallation},
    {"1.12 A19", "data/filebase0.scn", Whose::kInstallation},
};

struct Kind {
  FileKind kind;
  const char* named;    // as a refusal names it
  const char* config;   // the reason virelo.dat's line gives
};
const Kind kSpecials[] = {
    {FileKind::kFifo, "a FIFO", "it is a FIFO, not a regular file"},
    {FileKind::kSocket, "a socket", "it is a socket, not a regular file"},
    {FileKind::kCharDevice, "a character device", "it is a device, not a regular file"},
    {FileKind::kBlockDevice, "a block device", "it is a device, not a regular file"},
};

// The line that refuses `c.name` holding `kind` (`through_link`: a link to it).
std::string RefusalOf(const NameCase& c, const Kind& kind, bool through_link) {
  std::string name = c.name;
  switch (c.whose) {
    case Whose::kTool:
      return name + " is " + kind.named + ", not a file this tool wrote; remove it and run again.";
    case Whose::kInstallation:
      return name + (through_link ? " leads to " : " is ") + kind.named +
             ", not a data file; put the file itself there and run again.";
    case Whose::kConfig: return std::string("Error reading VIRELO.DAT: ") + kind.config;
  }
  return "";
}

std::string Where(const NameCase& c) {
  std::string w = std::string(c.name) + " at " + c.version;
  if (*c.backup) w += " --backup " + std::string(c.backup);
  if (*c.restore) w += " --restore " + std::string(c.restore);
  return w;
}

// A line of the output, or of what a preview shows the run would print.
bool HasLine(const std::string& out, const std::string& line) {
  for (const std::string& l : Lines(out))
    if (l == line || l == "  " + line) return true;
  return false;
}

RunOptions OptionsFor(const NameCase& c, bool check) {
  RunOptions o;
  o.check = check;
  o.backup_dir = c.backup;
  o.restore_dir = c.restore;
  return o;
}

TEST(FileKinds, AFifoSocketOrDeviceAtAnyNameIsRefusedByNameAndNeverOpened) {
  for (const NameCase& c : kNames)
    for (const Kind& kind : kSpecials)
      for (bool through_link : {false, true}) {
        if (through_link && c.whose == Whose::kTool) continue;  // a link there is not followed
        std::string where = Where(c) + ": " + kind.named + (through_link ? " through a link" : "");
        ModelEnv env;
        MemInstallation(c.version, &env);
        if (*c.backup || *c.restore) {
          ASSERT_EQ(env.MakeDirectories("bk"), 0);
        }
        int removed = env.Unlink(c.name);
        ASSERT_TRUE(removed == 0 || removed == -ENOENT) << where;
        if (through_link) {
          ASSERT_EQ(env.MakeDirectories("/elsewhere"), 0);
          ASSERT_EQ(env.MakeSpecial("/elsewhere/node", kind.kind), 0);
          ASSERT_EQ(env.MakeSymlink("/elsewhere/node", c.name), 0);
        } else {
          ASSERT_EQ(env.MakeSpecial(c.name, kind.kind), 0) << where;
        }
        FileInfo info;
        ASSERT_EQ(env.Stat(c.name, &info), 0);
        ASSERT_EQ(info.kind, kind.kind) << where;
        Tree before = TreeOf(env, "/");
        std::string line = RefusalOf(c, kind, through_link);
        int exit = c.whose == Whose::kConfig ? kExitNoConfiguration : kExitNotUpgraded;
        for (bool check : {true, false}) {
          InProcessRun r = RunQuietly(env, OptionsFor(c, check));
          std::string run = where + (check ? " (--check)" : "");
          EXPECT_EQ(r.exit_code, exit) << run << "\n" << r.out;
          EXPECT_TRUE(HasLine(r.out, line)) << run << ": no line\n  " << line << "\n" << r.out;
          EXPECT_EQ(env.special_opens(), 0) << run << ": opened\n" << r.out;
          EXPECT_EQ(Diff(before, TreeOf(env, "/")), "") << run;
          EXPECT_EQ(env.open_files(), 0u) << run;
        }
        ASSERT_EQ(env.Lstat(c.name, &info), 0);
        EXPECT_EQ(info.kind, through_link ? FileKind::kLink : kind.kind) << where;
      }
}

// The backup's own files beyond its manifest: a kept file a resumed run finds, a step
// record and a kept file the restore reads.
TEST(FileKinds, AtTheBackupsFilesNothingButARegularFileIsOpened) {
  // An upgrade from 1.10 A11 with --backup bk that stopped after its first step: its
  // second step's journal could not be created.
  ModelEnv stopped;
  MemInstallation("1.10 A11", &stopped);
  {
    FaultEnv faulty(&stopped);
    int journals = 0;
    faulty.path_fault = [&](const std::string& op, const std::string& path) {
      return op == "open" && path == kJournalName && ++journals == 2 ? EIO : 0;
    };
    RunOptions o;
    o.backup_dir = "bk";
    InProcessRun r = RunQuietly(faulty, o);
    ASSERT_EQ(r.exit_code, kExitStoppedPartway) << r.out;
    ASSERT_EQ(GetString(TreeOf(stopped)["virelo.dat"].bytes, 0), "1.12 A3") << r.out;
  }
  // The upgrade with the whole chain kept, for the restore.
  ModelEnv upgraded;
  MemInstallation("1.12 A37", &upgraded);
  RunOptions backup;
  backup.backup_dir = "bk";
  ASSERT_EQ(RunQuietly(upgraded, backup).exit_code, kExitUpToDate);
  struct Case {
    ModelEnv* from;
    const char* name;
    RunOptions options;
    const char* line;  // "" when the problem line is not the kind's
  };
  RunOptions restore;
  restore.restore_dir = "bk";
  const Case cases[] = {
      // The resumed run keeps virelo.dat before its second step: bk's is none of its.
      {&stopped, "bk/virelo.dat", backup, " not a file this tool wrote; remove it and run again."},
      {&upgraded, "bk/virelo-backup.step-1.12_A39", restore,
       " not a file this tool wrote; remove it and run again."},
      {&upgraded, "bk/data/users.dat", restore, ""},
  };
  for (const Case& c : cases)
    for (const Kind& kind : kSpecials) {
      std::string where = std::string(c.name) + ": " + kind.named;
      ModelEnv env;
      env.CopyFrom(*c.from);
      ASSERT_EQ(env.Unlink(c.name), 0) << where;
      ASSERT_EQ(env.MakeSpecial(c.name, kind.kind), 0) << where;
      Tree before = TreeOf(env, "/");
      for (bool check : {true, false}) {
        RunOptions o = c.options;
        o.check = check;
        InProcessRun r = RunQuietly(env, o);
        std::string run = where + (check ? " (--check)" : "");
        EXPECT_EQ(r.exit_code, kExitNotUpgraded) << run << "\n" << r.out;
        if (*c.line) {
          EXPECT_TRUE(HasLine(r.out, std::string(c.name) + " is " + kind.named + "," + c.line))
              << run << "\n" << r.out;
        } else {
          EXPECT_NE(r.out.find(c.name), std::string::npos) << run << "\n" << r.out;
        }
        EXPECT_EQ(env.special_opens(), 0) << run << ": opened\n" << r.out;
        if (check) {
          EXPECT_EQ(Diff(before, TreeOf(env, "/")), "") << run;
        }
      }
      // Nothing of the step that met it was committed.
      EXPECT_EQ(GetString(TreeOf(env)["virelo.dat"].bytes, 0),
                c.from == &stopped ? "1.12 A3" : "1.12 A39")
          << where;
    }
}

// The POSIX Env and the overlay over it say what kind of file a name holds, and the
// safe open refuses each kind but a regular file without opening it.
TEST(FileKinds, EachEnvSaysTheKindAndOnlyARegularFileOpens) {
  TempDir dir;
  const std::string fifo = dir / "fifo", sock = dir / "sock", file = dir / "file",
                    link = dir / "link", sub = dir / "sub";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  WriteFile(file, Bytes{1, 2, 3});
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  struct Case {
    std::string path;
    FileKind lstat_kind, stat_kind;
    int tool_open, installation_open;  // OpenToRead's result: 0 for a descriptor
  };
  const Case cases[] = {
      {fifo, FileKind::kFifo, FileKind::kFifo, -ENXIO, -ENXIO},
      {sock, FileKind::kSocket, FileKind::kSocket, -ENXIO, -ENXIO},
      {file, FileKind::kRegular, FileKind::kRegular, 0, 0},
      {link, FileKind::kLink, FileKind::kFifo, -ELOOP, -ENXIO},
      {sub, FileKind::kDirectory, FileKind::kDirectory, -EISDIR, -EISDIR},
      {"/dev/null", FileKind::kCharDevice, FileKind::kCharDevice, -ENXIO, -ENXIO},
  };
  MemEnv overlay(PosixEnv());
  for (Env* env : {PosixEnv(), static_cast<Env*>(&overlay)})
    for (const Case& c : cases) {
      std::string where = c.path + (env == PosixEnv() ? "" : " (overlay)");
      FileInfo info;
      ASSERT_EQ(env->Lstat(c.path, &info), 0) << where;
      EXPECT_EQ(info.kind, c.lstat_kind) << where;
      EXPECT_EQ(info.is_link, c.lstat_kind == FileKind::kLink) << where;
      ASSERT_EQ(env->Stat(c.path, &info), 0) << where;
      EXPECT_EQ(info.kind, c.stat_kind) << where;
      EXPECT_EQ(info.is_regular, c.stat_kind == FileKind::kRegular) << where;
      EXPECT_EQ(info.is_directory, c.stat_kind == FileKind::kDirectory) << where;
      for (NameOf whose : {NameOf::kTool, NameOf::kInstallation}) {
        int fd = OpenToRead(*env, c.path, whose, &info);
        int want = whose == NameOf::kTool ? c.tool_open : c.installation_open;
        if (want == 0) {
          EXPECT_GE(fd, 0) << where;
          if (fd >= 0) env->Close(fd);
        } else {
          EXPECT_EQ(fd, want) << where;
        }
      }
    }
}

// A file replaced between the look and the open is not the file looked at: the open
// is given back and fails, whatever took its place.
TEST(FileKinds, AFileReplacedBetweenTheLookAndTheOpenIsRefused) {
  for (NameOf whose : {NameOf::kTool, NameOf::kInstallation}) {
    ModelEnv mem;
    ASSERT_EQ(mem.WriteFile("victim", Bytes{1}), 0);
    ASSERT_EQ(mem.WriteFile("other", Bytes{2}), 0);
    FaultEnv env(&mem);
    env.hook = [&](const Call& call) -> std::optional<int> {
      if (call.op == "open" && call.path == "victim") mem.Rename("other", "victim");  // after the look
      return std::nullopt;
    };
    EXPECT_EQ(OpenToRead(env, "victim", whose), -EAGAIN);
    EXPECT_EQ(mem.open_files(), 0u);
    RecordFile file(env);
    ASSERT_EQ(mem.WriteFile("other", Bytes{3}), 0);
    EXPECT_FALSE(file.OpenExisting("victim", 1, whose).ok());
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(mem.open_files(), 0u);
  }
}

// On the disk, as root: real FIFOs, sockets, devices, directories and links. -----------

// A run of the real binary that must end by itself: past the deadline it is sent
// SIGINT, then killed.
struct BoundedRun {
  int exit_code = -1;
  std::string out;
  bool ended_by_itself = false;
};

BoundedRun RunBounded(const std::string& cwd, const std::vector<std::string>& args,
                      int signal_at_start = 0) {
  BoundedRun result;
  std::FILE* out = std::tmpfile();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(out), 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::setenv("LC_ALL", "C", 1);
    std::string bin = UpgradeBinary();
    std::vector<char*> argv = {bin.data()};
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  if (signal_at_start != 0) {
    std::this_thread::sleep_for(5ms);
    ::kill(pid, signal_at_start);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  result.ended_by_itself = done == pid;
  if (done != pid) {
    ::kill(pid, SIGINT);
    std::this_thread::sleep_for(2s);
    if (::waitpid(pid, &status, WNOHANG) != pid) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  std::fflush(out);
  std::rewind(out);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) result.out.append(buf, n);
  std::fclose(out);
  return result;
}

enum class Real { kFifo, kSocket, kDevice, kDirectory, kLinkToFifo };

const char* Named(Real kind) {
  switch (kind) {
    case Real::kFifo: return "a FIFO";
    case Real::kSocket: return "a socket";
    case Real::kDevice: return "a character device";
    case Real::kDirectory: return "a directory";
    case Real::kLinkToFifo: return "a link to a FIFO outside";
  }
  return "";
}

// Makes `kind` at `path`; `outside` holds the FIFO a link leads to.
void Make(Real kind, const std::string& path, const std::string& outside) {
  switch (kind) {
    case Real::kFifo: ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0) << path; break;
    case Real::kDevice:
      // The null device's numbers: had the tool opened it, nothing would have happened.
      ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << path;
      break;
    case Real::kSocket: {
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(s, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof addr.sun_path) << path;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
      ::close(s);  // the socket's name stays
      break;
    }
    case Real::kDirectory: ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; break;
    case Real::kLinkToFifo:
      ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0) << path;
      break;
  }
}

// What a run and its preview end with when `c.name` holds `kind`: refused (exit 2, or
// 1 for virelo.dat), or, where a link at one of the tool's names is removed or replaced
// without being followed, completed.
int ExpectedExit(const NameCase& c, Real kind) {
  std::string name = c.name;
  if (c.whose == Whose::kConfig) return kExitNoConfiguration;
  if (kind == Real::kLinkToFifo && c.whose == Whose::kTool && name != "bk/virelo-backup")
    return kExitUpToDate;
  return kExitNotUpgraded;
}

TEST(FileKindsOnDisk, EveryKindAtEveryNameEndsTheRunWithoutWaitingAndChangesNothingOutside) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes devices: needs root";
  for (const NameCase& c : kNames)
    for (Real kind : {Real::kFifo, Real::kSocket, Real::kDevice, Real::kDirectory, Real::kLinkToFifo}) {
      std::string where = Where(c) + ": " + Named(kind);
      Installation inst(c.version);
      TempDir outside;
      std::string fifo = outside / "fifo";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
      if (*c.backup || *c.restore) {
        ASSERT_EQ(::mkdir(inst.Path("bk").c_str(), 0755), 0);
      }
      ::unlink(inst.Path(c.name).c_str());
      Make(kind, inst.Path(c.name), fifo);
      ASSERT_FALSE(HasFatalFailure()) << where;
      Tree before = inst.Snapshot();
      std::vector<std::string> args;
      if (*c.backup) args = {"--backup", c.backup};
      if (*c.restore) args = {"--restore", c.restore};
      int expected = ExpectedExit(c, kind);
      std::vector<std::string> check_args = args;
      check_args.push_back("--check");
      for (const std::vector<std::string>& a : {check_args, args}) {
        bool check = a.size() > args.size();
        std::string run = where + (check ? " (--check)" : "");
        BoundedRun r = RunBounded(inst.root(), a);
        ASSERT_TRUE(r.ended_by_itself) << run << ": still running after 30 s\n" << r.out;
        EXPECT_EQ(r.exit_code, expected) << run << "\n" << r.out;
        if (expected != kExitUpToDate || check) {
          EXPECT_EQ(Diff(before, inst.Snapshot()), "") << run;
        }
        struct stat st;
        ASSERT_EQ(::lstat(fifo.c_str(), &st), 0) << run;
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << run;
      }
      if (expected == kExitUpToDate) {
        // The link went with its name, or was replaced: never followed.
        struct stat st;
        EXPECT_TRUE(::lstat(inst.Path(c.name).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) << where;
      }
    }
}

TEST(FileKindsOnDisk, ASignalAtTheStartEndsARunFacingAFifo) {
  // A run never waits on a FIFO; one that the sysop stops at once ends at once too,
  // by its refusal or by the signal.
  for (const char* name : {"virelo-upgrade.jnl", "data/users.dat", "data/users.new"})
    for (int sig : {SIGINT, SIGTERM}) {
      std::string where = std::string(name) + ", signal " + std::to_string(sig);
      Installation inst("1.12 A37");
      ::unlink(inst.Path(name).c_str());
      ASSERT_EQ(::mkfifo(inst.Path(name).c_str(), 0666), 0);
      Tree before = inst.Snapshot();
      BoundedRun r = RunBounded(inst.root(), {}, sig);
      ASSERT_TRUE(r.ended_by_itself) << where << ": still running after 30 s\n" << r.out;
      EXPECT_TRUE(r.exit_code == kExitNotUpgraded || r.exit_code == kExitSignalBase + sig ||
                  r.exit_code == -sig)
          << where << ": exit " << r.exit_code << "\n" << r.out;
      EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where;
    }
}

// A backup directory on a read-only filesystem: the preview says what the run says,
// before anything changes, with the run's exit code.
TEST(FileKindsOnDisk, ABackupDirectoryOnAReadOnlyFilesystemIsRefusedByThePreviewAndTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a filesystem: needs root";
  TempDir mount_point;
  if (::mount("tmpfs", mount_point.path().c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a read-only tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount(at.c_str()); }
  } unmount{mount_point.path()};
  struct Case {
    std::string dir;   // --backup DIR
    std::string line;  // the refusal
  };
  const std::string ro = mount_point.path();
  const Case cases[] = {
      // DIR is to be made in a directory that may not be written.
      {ro + "/bk", "UNABLE TO CREATE " + ro + "/bk: Read-only file system"},
      // DIR is there and empty, but its manifest cannot be made.
      {ro, "UNABLE TO CREATE " + ro + "/virelo-backup.new: Read-only file system"},
  };
  for (const Case& c : cases)
    for (const char* version : {"1.10 A11", "1.12 A37"}) {
      std::string where = c.dir + " at " + version;
      Installation inst(version);
      Tree before = inst.Snapshot();
      RunResult check = inst.Upgrade({"--check", "--backup", c.dir});
      RunResult run = inst.Upgrade({"--backup", c.dir});
      EXPECT_EQ(run.exit_code, kExitNotUpgraded) << where << "\n" << run.out;
      EXPECT_EQ(LinesAfterVersions(run.out), Refusal({c.line})) << where << "\n" << run.out;
      EXPECT_EQ(check.exit_code, run.exit_code) << where << "\n" << check.out;
      EXPECT_EQ(PreviewedLines(check.out), LinesAfterVersions(run.out)) << where << "\n" << check.out;
      EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where;
    }
}

// A backup directory the run's user may not write: the same, run as the BBS's user.
TEST(FileKindsOnDisk, ABackupDirectoryTheRunMayNotWriteIsRefusedByThePreviewAndTheRun) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0 || ::access(kSetpriv, X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv, to run as another user";
  constexpr unsigned kBbsUser = 65534;
  Installation inst("1.12 A37");
  for (const std::filesystem::directory_entry& e :
       std::filesystem::recursive_directory_iterator(inst.root()))
    ASSERT_EQ(::lchown(e.path().c_str(), kBbsUser, kBbsUser), 0) << e.path();
  ASSERT_EQ(::chown(inst.root().c_str(), kBbsUser, kBbsUser), 0);
  std::filesystem::permissions(std::filesystem::path(inst.root()).parent_path(),
                               std::filesystem::perms(0755));
  // root's, in the installation's root, which its user may read but not write.
  ASSERT_EQ(::mkdir(inst.Path("locked").c_str(), 0755), 0);
  auto as_bbs = [&](std::vector<std::string> args) {
    std::vector<std::string> command = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                        UpgradeBinary()};
    command.insert(command.end(), args.begin(), args.end());
    return test::Run(kSetpriv, inst.root(), UpgradeEnv(), command);
  };
  struct Case {
    const char* dir;
    const char* line;
  };
  const Case cases[] = {
      {"locked/bk", "UNABLE TO CREATE locked/bk: Permission denied"},
      {"locked", "UNABLE TO CREATE locked/virelo-backup.new: Permission denied"},
  };
  for (const Case& c : cases) {
    Tree before = inst.Snapshot();
    RunResult check = as_bbs({"--check", "--backup", c.dir});
    RunResult run = as_bbs({"--backup", c.dir});
    EXPECT_EQ(run.exit_code, kExitNotUpgraded) << c.dir << "\n" << run.out;
    // After the note that other users' processes could not be searched, whose count
    // is the machine's.
    std::vector<std::string> refusal = Refusal({c.line});
    auto tail = [&](const std::vector<std::string>& lines) {
      return lines.size() < refusal.size()
                 ? lines
                 : std::vector<std::string>(lines.end() - static_cast<long>(refusal.size()), lines.end());
    };
    EXPECT_EQ(tail(LinesAfterVersions(run.out)), refusal) << c.dir << "\n" << run.out;
    EXPECT_EQ(check.exit_code, run.exit_code) << c.dir << "\n" << check.out;
    EXPECT_EQ(tail(PreviewedLines(check.out)), refusal) << c.dir << "\n" << check.out;
    EXPECT_EQ(Diff(before, inst.Snapshot()), "") << c.dir;
  }
}

}  // namespace
}  // namespace virelo::test
