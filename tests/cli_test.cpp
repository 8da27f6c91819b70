// The command lines of virelo-upgrade and virelo-sample, end to end on the real
// binaries: what each refuses (exit 2, a message and the usage line on standard error,
// nothing touched), --help and --version, and the sample writer's checked values.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/e2e_util.h"

namespace virelo::test {
namespace {

const char kUpgradeUsage[] =
    "Usage: virelo-upgrade [--check] [--to VERSION] [--backup DIR | --restore DIR [--force]] [--verbose] "
    "[--json] [--help] [--version]";

using Output = SplitRunResult;

// Runs `program` in `cwd` with the C locale (getopt's messages are translated
// otherwise), keeping standard output and standard error apart.
Output RunProgram(const std::string& program, const std::string& cwd,
                  const std::vector<std::string>& args) {
  return RunSplit(program, cwd, {"LC_ALL=C"}, args);
}

// The brackets keep an empty argument visible in a failure trace: "--backup" followed by "" prints
// as "[--backup] [] ".
std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "] ";
  return s;
}

struct Refusal {
  // The arguments after the program name; the sample test also puts its directory in front of
  // them.
  std::vector<std::string> args;
  std::string message;  // part of the line before the usage line
};

TEST(UpgradeCommandLine, RefusesWhatItDoesNotKnowBeforeTouchingAnything) {
  const std::vector<Refusal> cases = {
      {{"--frobnicate"}, "unrecognized option '--frobnicate'"},
      {{"-x"}, "invalid option -- 'x'"},
      {{"-hx"}, "invalid option -- 'x'"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"--check", "data"}, "unexpected argument 'data'"},
      {{"--help", "extra"}, "unexpected argument 'extra'"},
      {{"--version", "--bogus"}, "unrecognized option '--bogus'"},
      {{"--backup"}, "option '--backup' requires an argument"},
      {{"--backup", ""}, "--backup needs a directory"},
      {{"--backup="}, "--backup needs a directory"},
      // A value that looks like an option is no directory: "--backup --check" would
      // otherwise run a real upgrade into a directory named "--check".
      {{"--backup", "--check"}, "--backup takes a directory, not '--check'"},
      {{"--backup", "-x"}, "give a directory whose name begins with '-' as ./-x"},
      {{"--backup=-x"}, "--backup takes a directory, not '-x'"},
      {{"--restore"}, "option '--restore' requires an argument"},
      {{"--restore="}, "--restore needs a directory"},
      {{"--restore", "--force"}, "--restore takes a directory, not '--force'"},
      {{"--restore", "bk", "--backup", "bk2"}, "--restore and --backup cannot be given together"},
      {{"--force"}, "--force is only for --restore"},
      {{"--check", "--force"}, "--force is only for --restore"},
      {{"--force", "--backup", "bk"}, "--force is only for --restore"},
      {{"--verbose=yes"}, "option '--verbose' doesn't allow an argument"},
      {{"--ver"}, "option '--ver' is ambiguous"},
      {{"-"}, "unexpected argument '-'"},
      // An option is taken only as spelled in full: an abbreviation, however plain, is a
      // word the tool does not know.
      {{"--rest", "../x"}, "unrecognized option '--rest'"},
      {{"--back", "../z"}, "unrecognized option '--back'"},
      {{"--back=../z"}, "unrecognized option '--back=../z'"},
      {{"--ch"}, "unrecognized option '--ch'"},
      {{"--verb"}, "unrecognized option '--verb'"},
      {{"--forc"}, "unrecognized option '--forc'"},
      {{"--he"}, "unrecognized option '--he'"},
      // Each option once: a second one would silently win over the first.
      {{"--backup", "../b1", "--backup", "../b2"}, "--backup may be given only once"},
      {{"--backup=../b1", "--backup=../b2"}, "--backup may be given only once"},
      {{"--restore", "a", "--restore", "a"}, "--restore may be given only once"},
      {{"--check", "--check"}, "--check may be given only once"},
      {{"--restore", "a", "--force", "--force"}, "--force may be given only once"},
      {{"--verbose", "--check", "--verbose"}, "--verbose may be given only once"},
      {{"--to", "1.12 A3", "--to", "1.12 A19"}, "--to may be given only once"},
      {{"--js"}, "unrecognized option '--js'"},
      {{"--json=yes"}, "option '--json' doesn't allow an argument"},
      {{"--t", "1.12 A3"}, "unrecognized option '--t'"},
      // "--" would end the options before operands, and the tool takes none.
      {{"--"}, "unexpected argument '--'"},
      {{"--check", "--"}, "unexpected argument '--'"},
      {{"--", "--check"}, "unexpected argument '--'"},
      {{"stray", "--check"}, "unexpected argument 'stray'"},
  };
  Installation inst("1.12 A37");
  Tree before = inst.Snapshot();
  TempDir empty;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    Output r = RunProgram(UpgradeBinary(), inst.root(), c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> err = Lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_TRUE(Contains(err[0], c.message)) << err[0];
    // Started by its whole path, the tool still names itself plainly.
    EXPECT_EQ(err[0].rfind("virelo-upgrade: ", 0), 0u) << err[0];
    EXPECT_EQ(err[1], kUpgradeUsage);
    // Where virelo.dat is missing a run would end with exit code 1 and its line: the
    // refusal comes first.
    Output nowhere = RunProgram(UpgradeBinary(), empty.path(), c.args);
    EXPECT_EQ(nowhere.exit_code, 2);
    EXPECT_EQ(nowhere.out, "");
  }
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
  EXPECT_FALSE(Exists(inst.Path("virelo-upgrade.jnl")));
  EXPECT_TRUE(Snapshot(empty.path()).empty());
}

TEST(UpgradeCommandLine, HelpListsEveryOptionAndExitCode) {
  Installation inst("1.12 A37");
  Tree before = inst.Snapshot();
  Output help = RunProgram(UpgradeBinary(), inst.root(), {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  std::vector<std::string> lines = Lines(help.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], kUpgradeUsage);
  for (const char* part : {"--check", "--to VERSION", "--backup DIR", "--restore DIR", "--force", "--verbose", "--json", "-h, --help", "-V, --version",
                           "1.12 A39", "341-byte", "128+N", "130 SIGINT", "143 SIGTERM",
                           "129 SIGHUP"})
    EXPECT_TRUE(Contains(help.out, part)) << part;
  // One line per exit code, each starting in the code column.
  for (const char* code : {"  0  ", "  1  ", "  2  ", "  3  ", "  128+N  "}) {
    bool found = false;
    for (const std::string& l : lines) found = found || l.rfind(code, 0) == 0;
    EXPECT_TRUE(found) << code;
  }
  EXPECT_EQ(RunProgram(UpgradeBinary(), inst.root(), {"-h"}).out, help.out);
  // Help wins over --version, whatever the order, and neither runs the upgrade.
  EXPECT_EQ(RunProgram(UpgradeBinary(), inst.root(), {"--version", "--help"}).out, help.out);
  EXPECT_EQ(RunProgram(UpgradeBinary(), inst.root(), {"--check", "--help"}).out, help.out);
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
}

TEST(UpgradeCommandLine, VersionNamesTheToolAndTheDataFileVersion) {
  Installation inst("1.12 A37");
  Tree before = inst.Snapshot();
  Output v = RunProgram(UpgradeBinary(), inst.root(), {"--version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.err, "");
  // The comparison covers the whole output with its newline, so an added line or word fails.
  // VIRELO_VERSION has to be the version the tool was built with.
  EXPECT_EQ(v.out, std::string("virelo-upgrade ") + VIRELO_VERSION +
                       " (writes data-file version 1.12 A39)\n");
  EXPECT_EQ(RunProgram(UpgradeBinary(), inst.root(), {"-V"}).out, v.out);
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
}

TEST(UpgradeCommandLine, KnownOptionsReachTheRun) {
  // Whatever the run makes of them, none of these is a usage error.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--check"}, {"--backup", "bak"}, {"--backup=bak"},
                                             {"--verbose"}, {"--check", "--verbose"},
                                             {"--verbose", "--backup=bak", "--check"},
                                             {"--restore=bak", "--force", "--check"}}) {
    SCOPED_TRACE(Joined(args));
    Installation inst("1.12 A37");
    ASSERT_EQ(::mkdir(inst.Path("bak").c_str(), 0755), 0);
    Output r = RunProgram(UpgradeBinary(), inst.root(), args);
    EXPECT_FALSE(Contains(r.err, "Usage:")) << r.err;
    EXPECT_NE(r.exit_code, 1);
  }
  // With no option at all the upgrade runs.
  Installation inst("1.12 A37");
  Output r = RunProgram(UpgradeBinary(), inst.root(), {});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Complete!"));
}

std::string SampleBinary() { return VIRELO_SAMPLE_BIN; }

TEST(SampleCommandLine, RefusesBadValuesAndWritesNothing) {
  // Counts are plain decimal digits: a sign, a blank, a hex prefix or a fraction is refused, and
  // so is the first value past each limit, such as 1000001 users. The refused seed
  // 18446744073709551616 is 2^64, one more than the largest seed, which the next test passes. A
  // version must match to the letter, including case and trailing blanks.
  const std::vector<Refusal> cases = {
      {{"--users", "-5"}, "--users takes a whole number from 0 to 1000000, not '-5'"},
      {{"--users", "12x"}, "not '12x'"},
      {{"--users", ""}, "--users takes a whole number"},
      {{"--users", "+3"}, "not '+3'"},
      {{"--users", " 3"}, "not ' 3'"},
      {{"--users", "0x10"}, "not '0x10'"},
      {{"--users", "1000001"}, "not '1000001'"},
      {{"--users", "99999999999999999999"}, "not '99999999999999999999'"},
      {{"--msg-bases", "-1"}, "--msg-bases takes a whole number from 0 to 10000"},
      {{"--msg-bases", "10001"}, "--msg-bases takes"},
      {{"--file-bases", "-1"}, "--file-bases takes a whole number from 0 to 10000"},
      {{"--files", "-1"}, "--files takes a whole number from 0 to 100000"},
      {{"--files", "1.5"}, "--files takes"},
      {{"--seed", "-1"}, "--seed takes a whole number, not '-1'"},
      {{"--seed", "18446744073709551616"}, "--seed takes"},
      {{"--version", "9.9"}, "--version takes \"1.10 A11\""},
      {{"--version", "1.12 a39"}, "not '1.12 a39'"},
      {{"--version", "1.12 A39 "}, "not '1.12 A39 '"},
      {{"--version", ""}, "--version takes"},
      {{"--version"}, "option '--version' requires an argument"},
      {{"--frobnicate"}, "unrecognized option '--frobnicate'"},
      {{"extra"}, "unexpected argument 'extra'"},
  };
  TempDir dir;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    // The directory comes first, so a refusal is due to the value under test and not to a missing
    // directory.
    std::vector<std::string> args = {dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Output r = RunProgram(SampleBinary(), dir.path(), args);
    EXPECT_EQ(r.exit_code, 2);
    std::vector<std::string> err = Lines(r.err);
    // At least two lines, not exactly two as for the upgrade tool: only the message and the start
    // of the usage are pinned here.
    ASSERT_GE(err.size(), 2u) << r.err;
    EXPECT_TRUE(Contains(err[0], c.message)) << err[0];
    EXPECT_EQ(err[1].rfind("Usage: virelo-sample DIR", 0), 0u) << err[1];
  }
  Output none = RunProgram(SampleBinary(), dir.path(), {});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_TRUE(Contains(none.err, "no directory given")) << none.err;
  // Checked once for all the runs above, which share this directory.
  EXPECT_TRUE(Snapshot(dir.path()).empty());
}

TEST(SampleCommandLine, WritesEachVersionWithTheCountsAsked) {
  for (const char* version : ChainVersions()) {
    SCOPED_TRACE(version);
    TempDir dir;
    // Options may come before the directory too.
    Output r = RunProgram(SampleBinary(), dir.path(),
                          {"--users", "7", dir.path(), "--version", version, "--seed",
                           "18446744073709551615"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(GetString(ReadFile(dir / "virelo.dat"), 0), version);
    // At 1.12 A39 the writer leaves the record files out.
    if (std::string(version) != "1.12 A39") {
      EXPECT_EQ(ReadFile(dir / "data/users.dat").size(), 7 * sample::kUserRecord);
    }
  }
  TempDir dir;
  Output zero = RunProgram(SampleBinary(), dir.path(), {dir.path(), "--users", "0"});
  ASSERT_EQ(zero.exit_code, 0) << zero.err;
  EXPECT_EQ(ReadFile(dir / "data/users.dat").size(), 0u);
  Output help = RunProgram(SampleBinary(), dir.path(), {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: virelo-sample DIR", 0), 0u);
  for (const char* part : {"--version V", "--seed N", "--users N", "--msg-bases N",
                           "--file-bases N", "--files N", "-h, --help"})
    EXPECT_TRUE(Contains(help.out, part)) << part;
}

}  // namespace
}  // namespace virelo::test
