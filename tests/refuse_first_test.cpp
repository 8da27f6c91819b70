// An upgrade that is sure to fail is refused before its first step: a configuration
// record too short for the last step, a data file a step needs that is missing, a
// directory at a staging name, a journal name taken by a directory. Each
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

const std::vector<const char*> kVersions = StartVersions();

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
                  {"Updating Base configuration to 1.12 : VIRELO.DAT IS TOO SHORT: it holds 3,000 of "
                   "the 5,282 bytes of the configuration record",
                   kShortConfigurationAdvice},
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
        ExpectRefused(inst, {c.problem, MissingFileAdvice(std::string("data/") + c.file)}, where);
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

// A base list that cannot be read hides its bases' files from the checks: the refusal
// and the preview say which files are checked once it can be read, after the problems.
TEST(RefusedFirst, AnUnreadableBaseListSaysWhatItKeptFromBeingChecked) {
  struct Case {
    const char* version;
    const char* list;
    const char* unchecked;
  };
  const Case kCases[] = {
      {"1.12 A19", "data/fbases.dat", "The files of the file bases are checked once data/fbases.dat can be read."},
      {"1.12 A19", "data/mbases.dat",
       "The files of the message bases are checked once data/mbases.dat can be read."},
      {"1.10 A11", "data/mbases.dat",
       "The files of the message bases are checked once data/mbases.dat can be read."},
  };
  for (const Case& c : kCases) {
    std::string where = std::string(c.version) + " " + c.list;
    Installation inst(c.version);
    FaultEnv env;
    env.path_fault = [&](const std::string& op, const std::string& path) {
      return op == "open" && path.ends_with(c.list) ? EIO : 0;
    };
    const std::vector<std::string> expected = {
        "UNABLE TO READ " + std::string(c.list) + ": Input/output error", c.unchecked, "",
        "The upgrade was not started; nothing was changed."};
    InProcessRun run = RunIn(inst.root(), env);
    EXPECT_EQ(run.exit_code, kExitNotUpgraded) << where << "\n" << run.out;
    EXPECT_EQ(LinesAfterVersions(run.out), expected) << where << "\n" << run.out;
    RunOptions check;
    check.check = true;
    InProcessRun preview = RunIn(inst.root(), env, check);
    EXPECT_EQ(PreviewedLines(preview.out), expected) << where << "\n" << preview.out;
  }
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

}  // namespace
}  // namespace virelo::test
