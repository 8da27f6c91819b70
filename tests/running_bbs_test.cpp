// A BBS still at work on its installation: the run refuses to start while another process
// holds a file it reads or replaces open, and a step whose input another program changed
// while it was converted, up to the moment its journal is durable, commits nothing and
// can be run again once the BBS is stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commit/file_names.h"
#include "driver/upgrade.h"
#include "tests/e2e_util.h"
#include "tests/holding_process.h"
#include "tests/in_process.h"
#include "tests/model_env.h"
#include "tests/test_util.h"
#include "tools/sample_installation.h"

namespace virelo::test {
namespace {

constexpr const char* kChangedText =
    ": it changed while it was converted (is the BBS still running?)";
constexpr const char* kOpenedText =
    ": it was opened by another process while it was converted (is the BBS still running?)";

std::string HeldLine(const std::string& path, int pid, const std::string& command) {
  return path + " is open in process " + std::to_string(pid) + " (" + command +
         "); stop the BBS before the upgrade.";
}

FileId IdOf(Env& env, const std::string& path) {
  FileInfo info;
  if (env.Stat(path, &info) != 0) return {};
  return FileId{info.device, info.inode};
}

// --- Which processes hold a file open ------------------------------------------------

// The last lines of a run from `start` whose step from `failed` stopped at `line`: that
// step's work discarded, the steps before it committed, the version the files remain at.
std::vector<std::string> FailedStepEnd(const std::string& line, const std::string& start,
                                       const std::string& failed) {
  const std::vector<const char*> chain = ChainVersions();
  std::size_t from = 0, at = 0;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (start == chain[i]) from = i;
    if (failed == chain[i]) at = i;
  }
  std::vector<std::string> done;
  for (std::size_t i = from; i < at; ++i) done.push_back(std::string("v") + chain[i + 1]);
  std::string committed = "This run committed no step.";
  if (!done.empty()) {
    committed = done.size() == 1 ? "This run committed the step to " : "This run committed the steps to ";
    for (std::size_t i = 0; i < done.size(); ++i)
      committed += (i == 0 ? "" : i + 1 == done.size() ? " and " : ", ") + done[i];
    committed += ".";
  }
  return {line, "",
          std::string("The step to v") + chain[at + 1] +
              " was not committed: its lines above describe work that was discarded, and its files "
              "are as they were.",
          committed, "The upgrade stopped; the data files remain at version v" + failed + "."};
}

TEST(OpenElsewhere, FindsAnotherProcessByTheFileItHoldsNotByName) {
  TempDir dir;
  WriteFile(dir / "users.dat", Bytes(100, 1));
  WriteFile(dir / "other.dat", Bytes(10, 2));
  ASSERT_EQ(::symlink("users.dat", (dir / "link.dat").c_str()), 0);
  HoldingProcess bbs(dir / "link.dat");  // through the link: the same file
  ASSERT_TRUE(bbs.holding());
  // This process holds both files too, and is left out.
  int own = ::open((dir / "other.dat").c_str(), O_RDONLY | O_CLOEXEC);
  int own_users = ::open((dir / "users.dat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(own, 0);

  Env* env = PosixEnv();
  FileId users = IdOf(*env, dir / "users.dat"), other = IdOf(*env, dir / "other.dat");
  std::vector<Holder> holders;
  ASSERT_EQ(env->OpenElsewhere({other, users}, &holders), 0);
  ASSERT_EQ(holders.size(), 1u);  // two descriptors of one process count once
  EXPECT_EQ(holders[0].file, users);
  EXPECT_EQ(holders[0].pid, bbs.pid());
  EXPECT_EQ(holders[0].command, "bbs");

  ASSERT_EQ(env->OpenElsewhere({other}, &holders), 0);
  EXPECT_TRUE(holders.empty());
  ASSERT_EQ(env->OpenElsewhere({}, &holders), 0);
  EXPECT_TRUE(holders.empty());
  ::close(own);
  ::close(own_users);
}

TEST(OpenElsewhere, TheInMemoryEnvReportsOnlyTheHoldersATestSetForTheFilesAsked) {
  ModelEnv mem;
  ASSERT_EQ(mem.WriteFile("/a", "x"), 0);
  ASSERT_EQ(mem.WriteFile("/b", "y"), 0);
  FileId a = IdOf(mem, "/a"), b = IdOf(mem, "/b");
  std::vector<Holder> holders;
  ASSERT_EQ(mem.OpenElsewhere({a, b}, &holders), 0);
  EXPECT_TRUE(holders.empty());
  mem.holders = {Holder{a, 7, "bbs"}, Holder{b, 8, "mailer"}};
  ASSERT_EQ(mem.OpenElsewhere({b}, &holders), 0);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].pid, 8);
  EXPECT_EQ(holders[0].command, "mailer");
}

// --- The run refuses while the BBS holds its files -----------------------------------

// A small installation in memory at /bbs, the working directory.
void InstallInMemory(ModelEnv& mem, const std::string& version) {
  TempDir base;
  sample::Options o;
  o.version = version;
  o.users = 6;
  o.files_per_base = 3;
  ASSERT_FALSE(sample::WriteInstallation(base.path(), o));
  ASSERT_EQ(mem.CopyIn(base.path(), "/bbs"), 0);
  ASSERT_EQ(mem.SetWorkingDirectory("/bbs"), 0);
}

std::vector<std::string> LastLines(std::vector<std::string> lines, std::size_t n) {
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
  return lines;
}
std::vector<std::string> LastLines(const std::string& out, std::size_t n) {
  return LastLines(Lines(out), n);
}

// --- Write leases -----------------------------------------------------------------

// One sequence of lease calls on a file `a` and a directory `dir`, each result in turn:
// what the in-memory Env answers must be what the kernel answers.
std::vector<long> LeaseScript(Env& env, const std::string& a, const std::string& dir) {
  std::vector<long> r;
  int fd = env.Open(a, O_RDONLY, 0);
  r.push_back(env.LeaseHeld(fd));       // none taken
  r.push_back(env.TakeWriteLease(fd));  // taken
  r.push_back(env.LeaseHeld(fd));
  int dup = env.Duplicate(fd);
  r.push_back(env.LeaseHeld(dup));  // a dup shares it
  r.push_back(env.Close(fd));
  r.push_back(env.LeaseHeld(dup));  // still held by the dup
  // Its own second open breaks it: one that does not wait is refused.
  int second = env.Open(a, O_RDONLY | O_NONBLOCK, 0);
  r.push_back(second >= 0 ? 0 : second);
  r.push_back(env.LeaseHeld(dup));
  r.push_back(env.Close(dup));
  // While its own other descriptor is open, no lease.
  int one = env.Open(a, O_RDONLY, 0), two = env.Open(a, O_RDONLY, 0);
  r.push_back(env.TakeWriteLease(one));
  env.Close(two);
  r.push_back(env.TakeWriteLease(one));  // now alone
  r.push_back(env.ReleaseLease(one));
  r.push_back(env.LeaseHeld(one));
  int after = env.Open(a, O_RDONLY | O_NONBLOCK, 0);  // nothing to break
  r.push_back(after >= 0 ? 0 : after);
  env.Close(after);
  env.Close(one);
  int d = env.Open(dir, O_RDONLY | O_DIRECTORY, 0);
  r.push_back(env.TakeWriteLease(d));  // only files have leases
  env.Close(d);
  return r;
}

TEST(Leases, TheInMemoryEnvTakesRefusesAndBreaksThemAsTheKernelDoes) {
  TempDir dir;
  WriteFile(dir / "a.dat", Bytes(10, 1));
  std::vector<long> real = LeaseScript(*PosixEnv(), dir / "a.dat", dir.path());
  EXPECT_EQ(real, (std::vector<long>{0, 0, 1, 1, 0, 1, -EWOULDBLOCK, 0, 0, -EAGAIN, 0, 0, 0, 0, -EINVAL}));
  ModelEnv mem;
  ASSERT_EQ(mem.WriteFile("/a.dat", "0123456789"), 0);
  EXPECT_EQ(LeaseScript(mem, "/a.dat", "/"), real);
  EXPECT_EQ(mem.open_files(), 0u);
}

// What the model adds for the other processes: their holds refuse a lease, as do the
// files it may not lease, and their opens break one; the descriptor limit refuses opens.
TEST(Leases, TheModelsOtherProcessesRefuseAndBreakThem) {
  ModelEnv mem;
  ASSERT_EQ(mem.WriteFile("/a", "x"), 0);
  ASSERT_EQ(mem.WriteFile("/b", "y"), 0);
  int a = mem.Open("/a", O_RDONLY, 0), b = mem.Open("/b", O_RDONLY, 0);
  mem.holders = {Holder{IdOf(mem, "/a"), 7, "bbs"}};
  mem.lease_errors[IdOf(mem, "/b")] = EACCES;
  EXPECT_EQ(mem.TakeWriteLease(a), -EAGAIN);
  EXPECT_EQ(mem.TakeWriteLease(b), -EACCES);
  mem.holders.clear();
  mem.lease_errors.clear();
  ASSERT_EQ(mem.TakeWriteLease(a), 0);
  ASSERT_EQ(mem.OpenInAnotherProcess("/a", 8, "mailer"), 0);
  EXPECT_EQ(mem.LeaseHeld(a), 0);
  std::vector<Holder> holders;
  ASSERT_EQ(mem.OpenElsewhere({IdOf(mem, "/a")}, &holders), 0);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].pid, 8);
  mem.lease_error = EINVAL;
  EXPECT_EQ(mem.TakeWriteLease(b), -EINVAL);
  mem.descriptor_limit = 2;
  EXPECT_EQ(mem.Duplicate(a), -EMFILE);
  EXPECT_EQ(mem.Open("/b", O_RDONLY, 0), -EMFILE);
  mem.Close(a);
  mem.Close(b);
}

// A file whose lease is refused while no process can be seen holding it (one of another
// user's, with the search unable to read it) is named all the same.
TEST(HeldFiles, AFileHeldByAProcessTheRunCannotSeeIsRefused) {
  ModelEnv mem;
  InstallInMemory(mem, "1.12 A37");
  mem.lease_errors[IdOf(mem, "data/users.dat")] = EAGAIN;
  mem.unseen_processes = 1;
  ModelEnv::Listing before = mem.List("/bbs");
  InProcessRun r = RunQuietly(mem);
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_EQ(LastLines(r.out, 3),
            Refusal({"data/users.dat is held open by a process this run cannot see; stop the BBS "
                     "before the upgrade."}))
      << r.out;
  EXPECT_TRUE(mem.List("/bbs") == before);
}

// Another process opens an input of a running step (msgs/msgbase0.jlr, which the first
// step reads and replaces) at the first call of the kind `op`: the step's first write, or
// the first rename of its commit, once its journal is durable.
Hook OpenInputAtFirst(const char* op, ModelEnv& mem, bool* opened) {
  return AtFirst(op, [&mem, opened] {
    *opened = true;
    EXPECT_EQ(mem.OpenInAnotherProcess("msgs/msgbase0.jlr", 77, "bbs"), 0);
  });
}

TEST(OpenedInput, AnOpenBeforeTheJournalFailsTheStepWithNothingChangedAndARerunCompletes) {
  ModelEnv mem;
  InstallInMemory(mem, "1.10 A11");
  ModelEnv clean;
  clean.CopyFrom(mem);
  InProcessRun clean_run = RunQuietly(clean);
  ASSERT_EQ(clean_run.exit_code, 0) << clean_run.out;
  ModelEnv::Listing before = mem.List("/bbs");

  FaultEnv bbs(&mem);
  bool opened = false;
  bbs.hook = OpenInputAtFirst("write", mem, &opened);
  InProcessRun r = RunQuietly(bbs);
  ASSERT_TRUE(opened);
  EXPECT_EQ(r.exit_code, 2);
  std::vector<std::string> end = FailedStepEnd("UNABLE TO CONVERT msgs/msgbase0.jlr" + std::string(kOpenedText),
                                               "1.10 A11", "1.10 A11");
  end.insert(end.begin() + 1, HeldLine("msgs/msgbase0.jlr", 77, "bbs"));
  EXPECT_EQ(LastLines(r.out, 6), end)
      << r.out;
  EXPECT_TRUE(mem.List("/bbs") == before);
  EXPECT_EQ(mem.open_files(), 0u);
  // While it holds the file, a rerun is refused; once it is gone, the rerun completes.
  EXPECT_EQ(RunQuietly(mem).exit_code, 2);
  mem.holders.clear();
  InProcessRun rerun = RunQuietly(mem);
  EXPECT_EQ(rerun.exit_code, 0) << rerun.out;
  EXPECT_EQ(rerun.out, clean_run.out);
  EXPECT_TRUE(mem.List("/bbs") == clean.List("/bbs"));
}

TEST(OpenedInput, AnOpenAfterTheJournalCompletesTheStepNamesTheProcessAndStops) {
  ModelEnv mem;
  InstallInMemory(mem, "1.10 A11");
  ModelEnv clean;
  clean.CopyFrom(mem);
  ASSERT_EQ(RunQuietly(clean).exit_code, 0);

  FaultEnv bbs(&mem);
  bool opened = false;
  bbs.hook = OpenInputAtFirst("rename", mem, &opened);
  InProcessRun r = RunQuietly(bbs);
  ASSERT_TRUE(opened);
  EXPECT_EQ(r.exit_code, 3);  // stopped after committing a step
  EXPECT_EQ(LastLines(r.out, 5),
            (std::vector<std::string>{
                "Creating filebase list indexes           : DONE",
                "msgs/msgbase0.jlr was opened by process 77 (bbs) while its step replaced it; stop the "
                "BBS now: what it writes to the replaced file is lost.",
                "", "This run committed the step to v1.12 A3.",
                "The upgrade stopped; the data files remain at version v1.12 A3."}))
      << r.out;
  EXPECT_EQ(mem.open_files(), 0u);
  // The process holds the replaced file, which no name leads to: the rerun completes the
  // rest. The log holds both runs' records, the clean run's one.
  InProcessRun rerun = RunQuietly(mem);
  EXPECT_EQ(rerun.exit_code, 0) << rerun.out;
  EXPECT_EQ(Diff(TreeOf(clean, "/bbs"), TreeOf(mem, "/bbs")), "");
  EXPECT_EQ(RunLogDisagreementOf(mem, "/bbs"), "");
}

// Each input is read through its lease: two names of one file share it, and the backup's
// link and copy of a kept input read through it too, so the step never breaks its own.
// Past the descriptor limit, the inputs are watched by name, and --verbose says how many.
TEST(OpenedInput, TheStepNeverBreaksItsOwnLeasesAndLeasesNoMoreThanTheLimitLeaves) {
  struct Case {
    const char* name;
    bool link;        // data/filebase1.dir is a second name of data/filebase0.dir
    bool backup;
    long limit;
  };
  const Case kCases[] = {{"hard link", true, false, 1 << 20},
                         {"backup", false, true, 1 << 20},
                         {"tight descriptor limit", false, false, 10}};
  for (const Case& c : kCases) {
    ModelEnv mem;
    InstallInMemory(mem, "1.10 A11");
    if (c.link) {
      ASSERT_EQ(mem.Unlink("data/filebase1.dir"), 0);
      ASSERT_EQ(mem.Link("data/filebase0.dir", "data/filebase1.dir"), 0);
    }
    mem.descriptor_limit = c.limit;
    ModelEnv clean;
    clean.CopyFrom(mem);
    clean.descriptor_limit = 1 << 20;
    RunOptions options;
    options.verbose = true;
    if (c.backup) options.backup_dir = "/kept";
    InProcessRun clean_run = RunOver(clean, options, true);
    ASSERT_EQ(clean_run.exit_code, 0) << c.name << "\n" << clean_run.out;
    InProcessRun r = RunOver(mem, options, true);
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.out;
    EXPECT_TRUE(mem.List("/bbs") == clean.List("/bbs")) << c.name;
    bool past = r.out.find("were watched by their names only: the limit of open files left no "
                           "room to lease them.") != std::string::npos;
    EXPECT_EQ(past, c.limit < 100) << c.name << "\n" << r.out;
    EXPECT_EQ(mem.open_files(), 0u) << c.name;
  }
}

TEST(HeldFiles, EachHoldOfAFileTheRunReadsOrReplacesIsNamedAndNothingChanges) {
  struct Case {
    const char* name;
    const char* version;
    std::vector<std::pair<std::string, int>> holds;  // path, pid (command "bbs<pid>")
    std::vector<std::string> lines;                  // before the closing lines; none: it runs
  };
  const Case kCases[] = {
      {"the users", "1.10 A11", {{"data/users.dat", 4242}},
       {HeldLine("data/users.dat", 4242, "bbs4242")}},
      {"two processes on the configuration, a lastread file",
       "1.10 A11",
       {{"virelo.dat", 30}, {"msgs/msgbase0.jlr", 12}, {"virelo.dat", 9}},
       // In the order the run reads them, each file's processes by their ids.
       {HeldLine("msgs/msgbase0.jlr", 12, "bbs12"), HeldLine("virelo.dat", 9, "bbs9"),
        HeldLine("virelo.dat", 30, "bbs30")}},
      {"a file only the last step reads", "1.12 A37", {{"data/servers.dat", 5}},
       {HeldLine("data/servers.dat", 5, "bbs5")}},
      {"a file no step of this run reads", "1.12 A37", {{"msgs/msgbase0.jlr", 5}}, {}},
  };
  for (const Case& c : kCases) {
    ModelEnv mem;
    InstallInMemory(mem, c.version);
    for (const auto& [path, pid] : c.holds)
      mem.holders.push_back(Holder{IdOf(mem, path), pid, "bbs" + std::to_string(pid)});
    ModelEnv::Listing before = mem.List("/bbs");
    InProcessRun r = RunQuietly(mem);
    EXPECT_EQ(mem.open_files(), 0u) << c.name;
    if (c.lines.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.out;
      continue;
    }
    std::vector<std::string> expected = c.lines;
    expected.push_back("");
    expected.push_back("The upgrade was not started; nothing was changed.");
    EXPECT_EQ(r.exit_code, 2) << c.name;
    EXPECT_EQ(LastLines(r.out, expected.size()), expected) << c.name << "\n" << r.out;
    EXPECT_TRUE(mem.List("/bbs") == before) << c.name;
  }
}

// Before step 1 the checks open each input once, to tell that it can be read and, on
// that descriptor, whether another process holds it; the plan only looks at them. Each
// staging name is looked at once. The files of the bases are thousands on a large
// board: each look more is a cost of every run.
TEST(HeldFiles, TheChecksOpenEachInputOnceAndTestItsHoldersOnThatDescriptor) {
  ModelEnv mem;
  InstallInMemory(mem, "1.10 A11");
  FaultEnv env(&mem);
  bool started = false;  // the run made its first file (a reserve): the checks are over
  std::map<std::string, int> opens, leases, looks;
  env.hook = [&](const Call& call) -> std::optional<int> {
    std::string path(call.path);
    if (started) return std::nullopt;
    if (call.op == "open" && (call.flags & O_CREAT) != 0) started = true;
    else if (call.op == "open" && (call.flags & O_DIRECTORY) == 0) ++opens[path];
    else if (call.op == "lease") ++leases[path];
    else if (call.op == "lstat" || call.op == "stat") ++looks[path];
    return std::nullopt;
  };
  InProcessRun r = RunQuietly(env);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ASSERT_TRUE(started);
  // Each file once; the files of the bases, which only the checks open, on that open.
  EXPECT_EQ(leases.size(), 18u);
  for (const auto& [path, n] : leases) {
    EXPECT_EQ(n, 1) << path;
    if (path.starts_with("msgs/") || path.starts_with("data/filebase")) {
      EXPECT_EQ(opens[path], 1) << path;
    }
  }
  // The staging names, and the names a restore stages the files the backup kept from
  // them under.
  std::size_t staging = 0;
  for (const auto& [path, n] : looks) {
    if (!path.ends_with(".restoring") && looks.count(path + ".restoring") == 0) continue;
    ++staging;
    EXPECT_EQ(n, 1) << path;
  }
  EXPECT_EQ(staging, 2u * 23);
}

// A system whose processes cannot be listed: the run says it could not look, and goes on
// (each step still fails when one of its inputs changes). Where the leases answer for
// every file, the processes are never searched.
TEST(HeldFiles, ARunThatCannotListTheProcessesSaysSoAndGoesOn) {
  for (bool leases : {false, true}) {
    ModelEnv mem;
    InstallInMemory(mem, "1.12 A37");
    // Another user's files: these two cannot be leased.
    if (!leases)
      for (const char* path : {"data/users.dat", "virelo.dat"}) mem.lease_errors[IdOf(mem, path)] = EACCES;
    FaultEnv env(&mem);
    env.Inject({1, EACCES, true, "holders"});
    InProcessRun r = RunQuietly(env);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::vector<std::string> lines = Lines(r.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Unable to tell whether another program holds 2 files open (virelo.dat, "
                         "data/users.dat): Permission denied; stop the BBS before the upgrade."),
              leases ? 0 : 1)
        << r.out;
    if (leases) {
      EXPECT_EQ(r.out.find("Unable to"), std::string::npos) << r.out;
    }
  }
}

// A search that could not read every process (other users', to the BBS's own user) says
// how many once: the run before its steps, the preview under its warnings and, as the
// run's own line, under what the run would print; the run goes on. So does a restore.
TEST(HeldFiles, ARunThatCannotSeeSomeProcessesSaysHowManyFilesOnce) {
  const std::string line =
      "Unable to tell whether another program holds 5 files open (virelo.dat, data/users.dat, "
      "data/fbases.dat, ...); stop the BBS before the upgrade.";
  ModelEnv mem;
  InstallInMemory(mem, "1.12 A37");
  mem.unseen_processes = 3;
  // With a lease on every file, the processes it cannot see do not matter.
  ModelEnv owned;
  owned.CopyFrom(mem);
  InProcessRun leased = RunQuietly(owned);
  EXPECT_EQ(leased.exit_code, 0) << leased.out;
  EXPECT_EQ(leased.out.find("Unable to"), std::string::npos) << leased.out;
  // Five files of another user: the search for them could not see everything.
  for (const char* path : {"data/users.dat", "virelo.dat", "data/fbases.dat", "data/mbases.dat",
                           "data/event.dat"})
    mem.lease_errors[IdOf(mem, path)] = EACCES;
  RunOptions check;
  check.check = true;
  InProcessRun preview = RunQuietly(mem, check);
  EXPECT_EQ(preview.exit_code, 0) << preview.out;
  std::vector<std::string> lines = Lines(preview.out);
  auto warnings = std::find(lines.begin(), lines.end(), "Warnings:");
  ASSERT_NE(warnings, lines.end()) << preview.out;
  EXPECT_NE(std::find(warnings, lines.end(), "  " + line), lines.end()) << preview.out;
  InProcessRun r = RunQuietly(mem);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  lines = Lines(r.out);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << r.out;
  EXPECT_EQ(PreviewedLines(preview.out), LinesAfterVersions(r.out));
}

TEST(HeldFiles, ARunBesideAProcessHoldingTheUsersOpenIsRefusedUntilItEnds) {
  Installation inst("1.10 A11");
  Tree before = inst.Snapshot();
  {
    HoldingProcess bbs(inst.Data("users.dat"));
    ASSERT_TRUE(bbs.holding());
    RunResult r = inst.Upgrade();
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_EQ(LastLines(r.out, 3),
              (std::vector<std::string>{HeldLine("data/users.dat", bbs.pid(), "bbs"), "",
                                        "The upgrade was not started; nothing was changed."}))
        << r.out;
    EXPECT_EQ(Diff(before, inst.Snapshot()), "");
    // The preview says the same, and changes nothing either.
    RunResult check = inst.Upgrade({"--check"});
    EXPECT_EQ(check.exit_code, 2) << check.out;
    EXPECT_NE(check.out.find(HeldLine("data/users.dat", bbs.pid(), "bbs")), std::string::npos)
        << check.out;
    EXPECT_EQ(Diff(before, inst.Snapshot()), "");
  }
  RunResult r = inst.Upgrade();
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

// The restore puts files back where the BBS works as well: it waits for the BBS too.
TEST(HeldFiles, ARestoreBesideAProcessHoldingTheUsersOpenIsRefusedUntilItEnds) {
  Installation inst("1.12 A37");
  TempDir beside;
  std::string dir = beside / "bk";
  ASSERT_EQ(inst.Upgrade({"--backup", dir}).exit_code, 0);
  Tree upgraded = inst.Snapshot();
  Tree kept = Snapshot(dir);
  {
    HoldingProcess bbs(inst.Data("users.dat"));
    ASSERT_TRUE(bbs.holding());
    std::string held = "data/users.dat is open in process " + std::to_string(bbs.pid()) +
                       " (bbs); stop the BBS before the restore.";
    for (const char* check : {"--check", ""}) {
      std::vector<std::string> args = {"--restore", dir};
      if (*check != '\0') args.insert(args.begin(), check);
      RunResult r = inst.Upgrade(args);
      EXPECT_EQ(r.exit_code, 2) << r.out;
      EXPECT_NE(r.out.find(held), std::string::npos) << r.out;
      EXPECT_EQ(Diff(upgraded, inst.Snapshot()), "");
      EXPECT_EQ(Diff(kept, Snapshot(dir)), "");
    }
  }
  RunResult r = inst.Upgrade({"--restore", dir});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(Diff(upgraded, inst.Snapshot()), "");
}

// --- A step whose input changed commits nothing --------------------------------------

void Append(ModelEnv& mem, const std::string& path, std::size_t n) {
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(mem.ReadFile(path, &bytes), 0);
  bytes.insert(bytes.end(), n, 0x41);
  ASSERT_EQ(mem.WriteFile(path, bytes), 0);
}

// Writes the file's own bytes back into it: only its modification time changes.
void Rewrite(ModelEnv& mem, const std::string& path) {
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(mem.ReadFile(path, &bytes), 0);
  int fd = mem.Open(path, O_WRONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(mem.WriteAt(fd, bytes.data(), bytes.size(), 0), static_cast<long>(bytes.size()));
  mem.Close(fd);
}

// Puts a new file with the same bytes in the place of the old one.
void Replace(ModelEnv& mem, const std::string& path) {
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(mem.ReadFile(path, &bytes), 0);
  ASSERT_EQ(mem.WriteFile(path + ".bbs", bytes), 0);
  ASSERT_EQ(mem.Rename(path + ".bbs", path), 0);
}

// Each change once where leases are held (the change opens the file, which breaks the
// step's lease, unless it only removes the name) and once on a filesystem without leases,
// where the look by name alone sees it.
TEST(ChangedInput, AStepWhoseInputChangedBeforeItsJournalCommitsNothingAndARerunConvertsItAsItIs) {
  struct Case {
    const char* version;  // the failing step is the first of the run
    std::string path;
    std::function<void(ModelEnv&, const std::string&)> change;
    bool opens = true;  // the change opens the file
  };
  const Case kCases[] = {
      {"1.10 A11", "data/users.dat", [](ModelEnv& m, const std::string& p) { Append(m, p, 1536); }},
      {"1.10 A11", "data/filebase1.dir", [](ModelEnv& m, const std::string& p) { Append(m, p, 7); }},
      {"1.10 A11", "msgs/msgbase2.jlr", Rewrite},
      {"1.12 A3", "data/theme.dat", Rewrite},
      {"1.12 A19", "msgs/msgbase1.scn", Replace},
      {"1.12 A19", "data/users.dat", Replace},
      {"1.12 A37", "virelo.dat", Rewrite},
      {"1.12 A37", "data/event.dat", [](ModelEnv& m, const std::string& p) { ASSERT_EQ(m.Unlink(p), 0); },
       false},
  };
  for (const Case& c : kCases)
  for (bool leases : {true, false}) {
    std::string where = std::string(c.version) + ", " + c.path + (leases ? "" : ", no leases");
    ModelEnv mem;
    InstallInMemory(mem, c.version);
    // What the installation is with the change made before the run.
    ModelEnv changed;
    changed.CopyFrom(mem);
    c.change(changed, c.path);
    ModelEnv clean;
    clean.CopyFrom(changed);
    InProcessRun clean_run = RunQuietly(clean);
    ASSERT_EQ(clean_run.exit_code, 0) << where << "\n" << clean_run.out;

    mem.lease_error = leases ? 0 : EINVAL;
    // The change comes at the first flush of a commit, before its journal is written.
    FaultEnv bbs(&mem);
    bbs.hook = AtFirst("syncfs", [&] { c.change(mem, c.path); });
    InProcessRun r = RunQuietly(bbs);
    EXPECT_EQ(r.exit_code, 2) << where;
    EXPECT_EQ(LastLines(r.out, 5), FailedStepEnd("UNABLE TO CONVERT " + c.path +
                                                     (leases && c.opens ? kOpenedText : kChangedText),
                                                 c.version, c.version))
        << where << "\n" << r.out;
    // Nothing staged is left, and the step is undone: the tree is the changed one.
    EXPECT_TRUE(mem.List("/bbs") == changed.List("/bbs")) << where;
    EXPECT_EQ(mem.open_files(), 0u) << where;

    InProcessRun rerun = RunQuietly(mem);
    EXPECT_EQ(rerun.exit_code, 0) << where << "\n" << rerun.out;
    EXPECT_EQ(rerun.out, clean_run.out) << where;
    EXPECT_TRUE(mem.List("/bbs") == clean.List("/bbs")) << where;
  }
}

// Writes into data/users.dat, an input of the step, while its journal is written and
// flushed: at the journal's write, at its flush, or at the flush of its directory that
// follows; sets *changed then. With `keep_journal`, the journal's removal fails as well.
enum class Moment { kWrite, kSync, kDirectory };
Hook ChangeAtTheJournal(ModelEnv& mem, Moment moment, bool* changed, bool keep_journal = false) {
  return [&mem, moment, changed, keep_journal, written = false](const Call& call) mutable -> std::optional<int> {
    bool journal = call.path == kJournalName;
    bool at = moment == Moment::kWrite       ? call.op == "write" && journal
              : moment == Moment::kSync      ? call.op == "sync" && journal
                                             : written && call.op == "syncdir" && call.path.empty();
    written = written || (call.op == "sync" && journal);
    if (at && !*changed) {
      *changed = true;
      Append(mem, "data/users.dat", 1536);
    }
    if (keep_journal && *changed && call.op == "unlink" && journal) return -EIO;
    return std::nullopt;
  };
}

// The last look at the inputs comes after the journal is durable, right before the
// first rename: a write into data/users.dat while the journal is written or flushed
// fails the step with nothing renamed, the journal and every staged file removed; a
// rerun converts the file as it then is.
TEST(ChangedInput, AWriteWhileTheJournalIsWrittenFailsTheStepWithNothingRenamed) {
  for (Moment moment : {Moment::kWrite, Moment::kSync, Moment::kDirectory})
  for (bool leases : {true, false}) {
    std::string where = "moment " + std::to_string(static_cast<int>(moment)) + (leases ? "" : ", no leases");
    ModelEnv mem;
    InstallInMemory(mem, "1.10 A11");
    ModelEnv changed;
    changed.CopyFrom(mem);
    Append(changed, "data/users.dat", 1536);
    ModelEnv clean;
    clean.CopyFrom(changed);
    InProcessRun clean_run = RunQuietly(clean);
    ASSERT_EQ(clean_run.exit_code, 0) << clean_run.out;

    mem.lease_error = leases ? 0 : EINVAL;
    FaultEnv bbs(&mem);
    bool written_into = false;
    bbs.hook = ChangeAtTheJournal(mem, moment, &written_into);
    InProcessRun r = RunQuietly(bbs);
    ASSERT_TRUE(written_into) << where;
    EXPECT_EQ(r.exit_code, 2) << where;
    EXPECT_EQ(LastLines(r.out, 5), FailedStepEnd("UNABLE TO CONVERT data/users.dat" +
                                                     std::string(leases ? kOpenedText : kChangedText),
                                                 "1.10 A11", "1.10 A11"))
        << where << "\n" << r.out;
    EXPECT_EQ(Diff(TreeOf(changed, "/bbs"), TreeOf(mem, "/bbs")), "") << where;
    EXPECT_EQ(mem.open_files(), 0u) << where;
    // The journal's removal is durable: a power cut now finds none.
    ModelEnv cut;
    cut.CopyFrom(mem);
    cut.PowerCut();
    FileInfo journal;
    EXPECT_EQ(cut.Lstat(std::string("/bbs/") + kJournalName, &journal), -ENOENT) << where;

    InProcessRun rerun = RunQuietly(mem);
    EXPECT_EQ(rerun.exit_code, 0) << where << "\n" << rerun.out;
    EXPECT_EQ(rerun.out, clean_run.out) << where;
    EXPECT_TRUE(mem.List("/bbs") == clean.List("/bbs")) << where;
  }
}

// Where the journal cannot be removed, the run says so, and that it must be removed
// before the next run: nothing is renamed, and once the sysop removes it the next run
// converts the changed file.
TEST(ChangedInput, AJournalThatCannotBeRemovedIsNamedWithTheChangedFile) {
  ModelEnv mem;
  InstallInMemory(mem, "1.10 A11");
  ModelEnv changed;
  changed.CopyFrom(mem);
  Append(changed, "data/users.dat", 1536);
  ModelEnv clean;
  clean.CopyFrom(changed);
  ASSERT_EQ(RunQuietly(clean).exit_code, 0);

  FaultEnv bbs(&mem);
  bool written_into = false;
  bbs.hook = ChangeAtTheJournal(mem, Moment::kSync, &written_into, true);
  InProcessRun r = RunQuietly(bbs);
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_EQ(LastLines(r.out, 5),
            FailedStepEnd(std::string("UNABLE TO REMOVE ") + kJournalName +
                              ": Input/output error; data/users.dat changed while it was converted: remove "
                              "the journal before the next run, or that change is lost.",
                          "1.10 A11", "1.10 A11"))
      << r.out;
  std::vector<std::uint8_t> users, changed_users;
  ASSERT_EQ(mem.ReadFile("/bbs/data/users.dat", &users), 0);
  ASSERT_EQ(changed.ReadFile("/bbs/data/users.dat", &changed_users), 0);
  EXPECT_EQ(users, changed_users) << "a file was renamed";
  FileInfo info;
  EXPECT_EQ(mem.Lstat(std::string("/bbs/") + kJournalName, &info), 0);
  EXPECT_EQ(mem.open_files(), 0u);

  ASSERT_EQ(mem.Unlink(std::string("/bbs/") + kJournalName), 0);
  InProcessRun rerun = RunQuietly(mem);
  EXPECT_EQ(rerun.exit_code, 0) << rerun.out;
  // The rerun's record names the staged files it cleared, which the clean run's lacks.
  EXPECT_EQ(Diff(TreeOf(clean, "/bbs"), TreeOf(mem, "/bbs")), "");
  EXPECT_EQ(RunLogDisagreementOf(mem, "/bbs"), "");
}

// This process's command, as the search of the processes names it.
std::string OwnCommand() {
  Bytes comm = ReadFile("/proc/self/comm");
  std::string command(comm.begin(), comm.end());
  while (!command.empty() && command.back() == '\n') command.pop_back();
  return command;
}

// A writer that opens a file while a step holds its lease: the open that does not wait
// is refused and starts the lease's break at once (broke()); a thread then opens it as a
// program would, waiting until the step lets the lease go, writes with `write`, and holds
// the file open until the object goes.
class LeaseBreaker {
 public:
  LeaseBreaker(const std::string& path, int flags, std::function<bool(int)> write) {
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    broke_ = fd < 0 && errno == EWOULDBLOCK;
    if (fd >= 0) ::close(fd);
    thread_ = std::thread([this, path, flags, write = std::move(write)] {
      int held = ::open(path.c_str(), flags | O_CLOEXEC);
      written_.set_value(held >= 0 && write(held));
      done_.get_future().wait();
      if (held >= 0) ::close(held);
    });
  }
  ~LeaseBreaker() {
    done_.set_value();
    thread_.join();
  }
  LeaseBreaker(const LeaseBreaker&) = delete;
  LeaseBreaker& operator=(const LeaseBreaker&) = delete;
  bool broke() const { return broke_; }
  // Whether the writer opened the file and wrote, once it has.
  bool Wait() { return written_.get_future().get(); }

 private:
  bool broke_ = false;
  std::promise<bool> written_;
  std::promise<void> done_;
  std::thread thread_;
};

// The real binary under the shim, stopped by SIGSTOP just before its n-th file-changing
// call; `act` runs while it stands still, then it goes on to its end.
RunResult RunStoppedAt(const std::string& dir, long n, const std::function<void()>& act) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> env =
      ShimEnv({"VIRELO_CRASH_AT=" + std::to_string(n), "VIRELO_SIGNAL=" + std::to_string(SIGSTOP)});
  std::string program = UpgradeBinary();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    char* argv[] = {program.data(), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  ::close(out[1]);
  RunResult r;
  int status = 0;
  ::waitpid(pid, &status, WUNTRACED);
  bool stopped = WIFSTOPPED(status);
  if (stopped) {
    act();
    ::kill(pid, SIGCONT);
  }
  char buf[4096];
  ssize_t got;
  while ((got = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(got));
  ::close(out[0]);
  if (stopped) ::waitpid(pid, &status, 0);
  r.exit_code = !stopped ? -1000 : WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return r;
}

// Where each step of an undisturbed run lies in its file-changing calls (1-based): its
// first creation (the first staged file, its first input already open) and its flush
// (the first call of its commit).
struct StepCalls {
  long first_create = 0;
  long flush = 0;
};

std::vector<StepCalls> StepsOf(const std::string& calls) {
  std::vector<StepCalls> steps;
  std::size_t at = 0;
  while (at < calls.size()) {
    std::size_t create = calls.find('c', at), flush = calls.find('s', at);
    std::size_t renamed = calls.find('r', flush);
    std::size_t end = calls.find("us", renamed);  // the journal removed, its directory flushed
    if (create == std::string::npos || flush == std::string::npos || end == std::string::npos) break;
    steps.push_back({static_cast<long>(create) + 1, static_cast<long>(flush) + 1});
    at = end + 2;
  }
  return steps;
}

TEST(ChangedInput, AWriterDuringEachStepOfTheRealBinaryFailsThatStepAtItsBoundary) {
  Reference ref;
  MakeReference("1.10 A11", &ref);
  ASSERT_EQ(ref.boundaries.size(), 5u);
  TempDir probe;
  CopyTree(ref.base.path(), probe.path());
  RunResult undisturbed;
  std::vector<StepCalls> steps = StepsOf(FileChangingCalls(probe.path(), {}, &undisturbed));
  ASSERT_EQ(undisturbed.exit_code, 0) << undisturbed.out;
  ASSERT_EQ(steps.size(), 4u);

  enum class At { kFirstCreate, kFlush };
  enum class Change { kAppendUser, kRewrite, kReplace };
  struct Case {
    int step;  // 1 to 4
    At at;
    const char* path;
    Change change;
  };
  const Case kCases[] = {
      {1, At::kFlush, "data/users.dat", Change::kRewrite},  // read for the lastread ids
      {1, At::kFirstCreate, "data/mbases.dat", Change::kReplace},
      {2, At::kFlush, "data/theme.dat", Change::kReplace},
      {3, At::kFirstCreate, "data/users.dat", Change::kAppendUser},
      {4, At::kFirstCreate, "data/users.dat", Change::kAppendUser},
      {4, At::kFlush, "virelo.dat", Change::kRewrite},
  };
  const std::vector<const char*> kFrom = StartVersions();
  for (const Case& c : kCases) {
    std::string where = "step " + std::to_string(c.step) + ", " + c.path;
    TempDir work;
    CopyTree(ref.base.path(), work.path());
    const StepCalls& s = steps[static_cast<std::size_t>(c.step - 1)];
    std::string path = work / c.path;
    // The file as the step read it, without opening the one it holds.
    const Bytes bytes = ref.boundaries[static_cast<std::size_t>(c.step - 1)][c.path].bytes;
    std::unique_ptr<LeaseBreaker> writer;
    RunResult r = RunStoppedAt(work.path(), c.at == At::kFlush ? s.flush : s.first_create, [&] {
      switch (c.change) {
        case Change::kAppendUser:
          writer = std::make_unique<LeaseBreaker>(path, O_WRONLY | O_APPEND, [](int fd) {
            Bytes user = Record(sample::kUserRecord);
            return ::write(fd, user.data(), user.size()) == static_cast<ssize_t>(user.size());
          });
          break;
        case Change::kRewrite:
          writer = std::make_unique<LeaseBreaker>(path, O_WRONLY, [&](int fd) {
            // The same bytes in place: without a lease, only the modification time tells.
            // A filesystem keeps it to a clock tick, so the write comes a few ticks after
            // the step's read.
            ::usleep(30000);
            return ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
          });
          break;
        case Change::kReplace:
          WriteFile(path + ".bbs", bytes);
          ASSERT_EQ(::rename((path + ".bbs").c_str(), path.c_str()), 0);
          break;
      }
    });
    std::vector<std::string> lines = Lines(r.out);
    if (writer) {
      ASSERT_TRUE(writer->broke()) << where << ": the step held no lease on " << c.path;
      ASSERT_TRUE(writer->Wait()) << where;
      // The writer is named where it held the file when the step failed.
      std::erase(lines, HeldLine(c.path, ::getpid(), OwnCommand()));
    }
    EXPECT_EQ(r.exit_code, c.step == 1 ? 2 : 3) << where << "\n" << r.out;  // 3: steps committed first
    EXPECT_EQ(LastLines(lines, 5), FailedStepEnd(std::string("UNABLE TO CONVERT ") + c.path +
                                                     (writer ? kOpenedText : kChangedText),
                                                 "1.10 A11", kFrom[c.step - 1]))
        << where << "\n" << r.out;
    writer.reset();
    // The tree is the step boundary, with the writer's change.
    Tree expected = ref.boundaries[static_cast<std::size_t>(c.step - 1)];
    expected[c.path].bytes = ReadFile(path);
    EXPECT_EQ(Diff(expected, Snapshot(work.path())), "") << where;

    RunResult rerun = test::Run(UpgradeBinary(), work.path(), ShimEnv());
    EXPECT_EQ(rerun.exit_code, 0) << where << "\n" << rerun.out;
    if (c.change == Change::kAppendUser) {
      // The user the writer added is converted too.
      std::size_t users = ref.final_tree["data/users.dat"].bytes.size();
      EXPECT_EQ(ReadFile(work / "data/users.dat").size(), users + users / 6) << where;
    }
  }
}

}  // namespace
}  // namespace virelo::test
