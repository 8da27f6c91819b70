// An upgrade that is sure to fail is refused before its first step: a configuration
// record too short for the last step, a data file a step needs that is missing, a
// directory at a staging name, too little room for the whole run counted step by step,
// a backup that cannot hold its copies, a journal name taken by a directory. Each
// refusal names its problems, closes with one line, exits 2 and leaves the tree as it
// was, and the preview shows exactly those lines. Installations that only look odd (two
// spellings of one base, hard-linked scan files, stale staged files, names with control
// bytes) upgrade.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/upgrade.h"
#include "records/config.h"
#include "records/file_base.h"
#include "records/msg_base.h"
#include "tests/e2e_util.h"
#include "tests/hostile_cases.h"
#include "tests/in_process.h"

namespace virelo::test {
namespace {

namespace fs = std::filesystem;
namespace mb = layout::msg_base_old;
namespace fb = layout::file_base_old;

const char* const kVersions[] = {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37"};
const char* const kChain[] = {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39"};

std::vector<std::string> Refusal(std::vector<std::string> problems) {
  problems.push_back("");
  problems.push_back(kNotStarted);
  return problems;
}

std::string Shown(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "  | " + l + "\n";
  return s;
}

// The preview and then the run on `inst`: both must refuse before the first step with
// exactly `problems`, and neither may change the tree.
void ExpectRefused(const Installation& inst, const std::vector<std::string>& problems,
                   const std::string& where, const std::vector<std::string>& args = {}) {
  Tree before = inst.Snapshot();
  std::vector<std::string> check_args = args;
  check_args.push_back("--check");
  RunResult check = inst.Upgrade(check_args);
  EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where << ": the preview changed the tree";
  RunResult run = inst.Upgrade(args);
  EXPECT_EQ(run.exit_code, kExitNotUpgraded) << where << "\n" << run.out;
  EXPECT_EQ(LinesAfterVersions(run.out), Refusal(problems)) << where << "\n" << run.out;
  EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where;
  EXPECT_EQ(check.exit_code, run.exit_code) << where << "\n" << check.out;
  EXPECT_EQ(PreviewedLines(check.out), LinesAfterVersions(run.out)) << where << "\n" << check.out;
}

bool Applies(const std::vector<std::string>& versions, const char* version) {
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

TEST(RefusedFirst, AConfigurationRecordTooShortForTheLastStep) {
  for (const char* version : kVersions) {
    Installation inst(version);
    Bytes config = inst.Read("virelo.dat");
    config.resize(3000);  // the 341-byte header is whole
    inst.Write("virelo.dat", config);
    ExpectRefused(inst,
                  {"Updating Base configuration to 1.12 : VIRELO.DAT IS TOO SHORT: it holds 3000 of "
                   "the 5282 bytes of the configuration record"},
                  version);
  }
}

// A data file a later step opens is missing: refused at the versions whose chain opens
// it, in that step's own words; at the others it is no problem.
TEST(RefusedFirst, AMissingDataFileThatALaterStepNeeds) {
  struct Case {
    const char* file;
    std::vector<std::string> refused_at;
    std::string problem;
  };
  const std::string scan = "Updating Msg/File scan settings to 1.12 : ";
  const std::vector<std::string> before_scan = {"1.10 A11", "1.12 A3", "1.12 A19"};
  const Case kCases[] = {
      {"theme.dat", {"1.10 A11", "1.12 A3"},
       "Updating Theme definitions: 1.10 -> 1.12 : Unable to open theme.dat: No such file or directory"},
      {"users.dat", before_scan, scan + "UNABLE TO OPEN USERS.DAT: No such file or directory"},
      {"mbases.dat", before_scan, scan + "UNABLE TO OPEN MBASES.DAT: No such file or directory"},
      {"fbases.dat", before_scan, scan + "UNABLE TO OPEN FBASES.DAT: No such file or directory"},
  };
  for (const Case& c : kCases) {
    for (const char* version : kVersions) {
      std::string where = std::string(c.file) + " missing at " + version;
      Installation inst(version);
      ASSERT_EQ(std::remove(inst.Data(c.file).c_str()), 0);
      if (Applies(c.refused_at, version)) {
        ExpectRefused(inst, {c.problem}, where);
        continue;
      }
      RunResult r = inst.Upgrade();
      EXPECT_EQ(r.exit_code, 0) << where << "\n" << r.out;
      EXPECT_EQ(GetString(inst.Read("virelo.dat"), 0), "1.12 A39") << where;
      if (std::string(c.file) != "theme.dat") {
        EXPECT_NE(r.out.find("No database found"), std::string::npos) << where << "\n" << r.out;
      }
    }
  }
}

// Each staging name of a target the chain stages: a directory there cannot be cleared,
// so the run is refused; a stale file or a link there is cleared and the run completes,
// through the link nothing is written.
TEST(RefusedFirst, ADirectoryAtAStagingName) {
  struct Case {
    const char* name;
    std::vector<std::string> versions;
  };
  const Case kCases[] = {
      {"data/users.new", {"1.10 A11", "1.12 A37"}},
      {"data/theme.new", {"1.10 A11", "1.12 A3"}},
      {"data/fbases.new", {"1.12 A19"}},
      {"data/event.new", {"1.12 A19"}},
      {"msgs/msgbase0.newscn", {"1.12 A19"}},
      {"msgs/msgbase0.jlr.upgrading", {"1.10 A11"}},
  };
  for (const Case& c : kCases) {
    for (const std::string& version : c.versions) {
      std::string where = std::string(c.name) + " at " + version;
      {
        Installation inst(version);
        ASSERT_EQ(::mkdir(inst.Path(c.name).c_str(), 0755), 0);
        ExpectRefused(inst, {std::string("UNABLE TO CREATE ") + c.name + ": Is a directory"}, where);
      }
      for (bool link : {false, true}) {
        Installation inst(version);
        TempDir outside;
        const std::string victim = outside / "victim";
        WriteFile(victim, Bytes{'k', 'e', 'e', 'p'});
        if (link)
          ASSERT_EQ(::symlink(victim.c_str(), inst.Path(c.name).c_str()), 0);
        else
          inst.Write(c.name, Record(700));
        RunResult r = inst.Upgrade();
        std::string kind = where + (link ? " (a link)" : " (a file)");
        EXPECT_EQ(r.exit_code, 0) << kind << "\n" << r.out;
        struct stat st;
        EXPECT_NE(::lstat(inst.Path(c.name).c_str(), &st), 0) << kind << ": still there";
        EXPECT_EQ(ReadFile(victim), (Bytes{'k', 'e', 'e', 'p'})) << kind;
      }
    }
  }
}

// The base directories are checked first, as before; their lines now close as every
// refusal before the first step does.
TEST(RefusedFirst, MissingDirectoriesCloseAsEveryRefusal) {
  for (const char* version : kVersions) {
    Installation inst(version);
    fs::rename(inst.Path("data"), inst.Path("moved"));
    ExpectRefused(inst, {"The data directory \"data/\" (DataPath in VIRELO.DAT) does not exist."},
                  std::string("no data directory at ") + version);
  }
  for (const char* version : {"1.10 A11", "1.12 A3", "1.12 A19"}) {
    Installation inst(version);
    Bytes msgs = inst.Read("data/mbases.dat");
    PutString(msgs, 1 * mb::kSize + mb::kPath.offset, "gone/");
    inst.Write("data/mbases.dat", msgs);
    ExpectRefused(inst, {"Message base 2 (\"gone/msgbase1\"): its directory \"gone/\" does not exist."},
                  std::string("a missing base directory at ") + version);
  }
}

TEST(RefusedFirst, AJournalNameTakenByADirectory) {
  const std::string line =
      "virelo-upgrade.jnl is a directory, not a journal of this tool; nothing was changed. Move it "
      "out of the root directory and run the upgrade again.";
  for (const char* version : {"1.10 A11", "1.12 A37"}) {
    Installation inst(version);
    ASSERT_EQ(::mkdir(inst.Path("virelo-upgrade.jnl").c_str(), 0755), 0);
    Tree before = inst.Snapshot();
    for (const char* mode : {"--check", ""}) {
      RunResult r = inst.Upgrade(*mode ? std::vector<std::string>{mode} : std::vector<std::string>{});
      std::string where = std::string(version) + " " + mode;
      EXPECT_EQ(r.exit_code, kExitNotUpgraded) << where << "\n" << r.out;
      std::vector<std::string> lines = Lines(r.out);
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << where << "\n" << r.out;
      if (!*mode) {
        EXPECT_EQ(lines.back(), line) << where;
      }
      EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where;
    }
  }
}

TEST(RefusedFirst, ABackupOptionWithoutItsDirectoryIsAUsageError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--backup", "-x"}, std::vector<std::string>{"--backup=-x"},
        std::vector<std::string>{"--backup", "--check"}}) {
    std::string where = args[0] + (args.size() > 1 ? " " + args[1] : "");
    Installation inst("1.10 A11");
    Tree before = inst.Snapshot();
    SplitRunResult r = inst.UpgradeSplit(args);
    EXPECT_EQ(r.exit_code, kExitNotUpgraded) << where << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "") << where;
    EXPECT_NE(r.err.find("Usage: virelo-upgrade "), std::string::npos) << where << "\n" << r.err;
    EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where;  // no "-x" nor "--check" made
  }
  Installation inst("1.10 A11");
  SplitRunResult r = inst.UpgradeSplit({"--backup", "./-x"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Exists(inst.Path("-x/virelo-backup"))) << r.out;
  EXPECT_EQ(GetString(inst.Read("virelo.dat"), 0), "1.12 A39");
}

// Two file bases whose names lead to one set of files: the index is made once, from the
// one file list, as for one base.
TEST(RefusedFirst, TwoSpellingsOfOneFileBase) {
  Installation ref("1.10 A11");
  ASSERT_EQ(ref.Upgrade().exit_code, 0);
  Installation inst("1.10 A11");
  ASSERT_EQ(::mkdir(inst.Path("data/sub").c_str(), 0755), 0);
  Bytes files = inst.Read("data/fbases.dat");
  PutString(files, 1 * fb::kSize + fb::kFileName.offset, "sub/../filebase0");
  inst.Write("data/fbases.dat", files);
  RunResult check = inst.Upgrade({"--check"});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  RunResult run = inst.Upgrade();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(inst.Read("data/filebase0.dfx"), ref.Read("data/filebase0.dfx"));
}

// Two message bases whose scan files are one file under two names: each name gets the
// conversion of the file it named, as if they had been two copies.
TEST(RefusedFirst, HardLinkedScanFiles) {
  auto arrange = [](const Installation& i, bool link) {
    ASSERT_EQ(std::remove(i.Path("msgs/msgbase1.scn").c_str()), 0);
    if (link)
      ASSERT_EQ(::link(i.Path("msgs/msgbase0.scn").c_str(), i.Path("msgs/msgbase1.scn").c_str()), 0);
    else
      i.Write("msgs/msgbase1.scn", i.Read("msgs/msgbase0.scn"));
  };
  Installation copies("1.12 A19");
  arrange(copies, false);
  ASSERT_EQ(copies.Upgrade().exit_code, 0);
  Installation linked("1.12 A19");
  arrange(linked, true);
  RunResult r = linked.Upgrade();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Diff(copies.Snapshot(), linked.Snapshot()), "");
  struct stat a, b;
  ASSERT_EQ(::stat(linked.Path("msgs/msgbase0.scn").c_str(), &a), 0);
  ASSERT_EQ(::stat(linked.Path("msgs/msgbase1.scn").c_str(), &b), 0);
  EXPECT_NE(a.st_ino, b.st_ino);
}

bool Printable(const std::string& line) {
  return std::all_of(line.begin(), line.end(), [](char ch) {
    auto u = static_cast<unsigned char>(ch);
    return u >= 0x20 && u <= 0x7E;
  });
}

TEST(RefusedFirst, PathsAreShownEscaped) {
  const std::string name = "x\x1b[2Jy";
  Installation inst("1.10 A11");
  Bytes msgs = inst.Read("data/mbases.dat");
  PutString(msgs, mb::kFileName.offset, name);
  inst.Write("data/mbases.dat", msgs);
  for (const char* ext : {".jlr", ".scn"})
    fs::rename(inst.Path(std::string("msgs/msgbase0") + ext), inst.Path("msgs/" + name + ext));
  SplitRunResult check = inst.UpgradeSplit({"--check"});
  SplitRunResult run = inst.UpgradeSplit({"--verbose"});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  for (const SplitRunResult* r : {&check, &run})
    for (const std::string& text : {r->out, r->err})
      for (const std::string& line : Lines(text)) EXPECT_TRUE(Printable(line)) << line;
  EXPECT_NE(check.out.find("msgs/x\\x1B[2Jy.jlr"), std::string::npos) << check.out;
  EXPECT_NE(run.err.find("msgs/x\\x1B[2Jy.jlr"), std::string::npos) << run.err;
}

// Every damaged installation at every start version: a run that is refused or fails
// leaves the tree exactly as it was, and the preview foretells it line by line.
TEST(RefusedFirst, ARunThatFailsChangesNothingAndIsPreviewed) {
  for (const HostileCase& c : kHostileCases) {
    for (const char* version : kVersions) {
      std::string where = std::string(c.name) + " at " + version;
      Installation inst(version);
      c.damage(inst);
      Tree before = inst.Snapshot();
      RunResult check = inst.Upgrade({"--check"});
      RunResult run = inst.Upgrade();
      EXPECT_EQ(check.exit_code, run.exit_code) << where << "\n" << check.out << "\n" << run.out;
      EXPECT_EQ(PreviewedLines(check.out), LinesAfterVersions(run.out)) << where << "\n" << check.out;
      if (run.exit_code == kExitNotUpgraded) {
        EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where << "\n" << run.out;
      }
    }
  }
}

// --- Room, in process: the free space and inodes the filesystem reports are faked. ---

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
    ExpectRefusedForRoom(f, "SPACE", kChain[peak + 1], "between the largest step and the whole run");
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
    ExpectRefusedForRoom(f, "SPACE", kChain[backup_peak + 1], "the run with a backup beside it");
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
    ExpectRefusedForRoom(f, "INODES", kChain[peak + 1], "inodes between the largest step and the run");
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
