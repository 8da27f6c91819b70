// The stamps a run leaves: one in every directory a step converts files in (the root
// only when data files lie there), naming the version those files reached and the root
// that converted them; the check before the first step that reads them where the chain
// converts files, and nowhere else, and refuses a stamp this tool did not write; the
// lock on every directory that gets one; and a replaced stamp kept by --backup and put
// back by --restore, a created one removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/file.h>
#include <unistd.h>

#include "driver/upgrade.h"
#include "tests/e2e_util.h"

namespace virelo::test {
namespace {

const char kStampName[] = "virelo-upgrade.stamp";

std::string StampOf(const std::string& version, const std::string& root) {
  return "virelo-upgrade stamp\nversion: " + version + "\nroot: " + root + "\n";
}

void WriteText(const std::string& path, const std::string& text) {
  WriteFile(path, Bytes(text.begin(), text.end()));
}

std::string ReadText(const std::string& path) {
  Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

// The layouts, by where the data files and the message bases' files lie.
struct Layout {
  const char* name;
  const char* data_path;
  const char* msgs_path;
};
const Layout kDefault{"data/ and msgs/", "data/", "msgs/"};
const Layout kBasesWithData{"the bases in data/", "data/", "data/"};
const Layout kDataInRoot{"the data in the root", "", "msgs/"};

sample::Options OptionsFor(const Layout& layout) {
  sample::Options o;
  o.data_path = layout.data_path;
  o.msgs_path = layout.msgs_path;
  return o;
}

// Every stamp of the tree, by path, with its text.
std::map<std::string, std::string> StampsIn(const Tree& tree) {
  std::map<std::string, std::string> stamps;
  for (const auto& [name, entry] : tree)
    if (name == kStampName || (name.size() > sizeof kStampName &&
                               name.compare(name.size() - sizeof kStampName, std::string::npos,
                                            std::string("/") + kStampName) == 0))
      stamps[name] = std::string(entry.bytes.begin(), entry.bytes.end());
  return stamps;
}

// After a whole run, each directory a step converted files in holds one stamp, at the
// version of the last step that converted files there: the data files reach 1.12 A39,
// the message bases' lastread and scan files are last converted by the step to
// 1.12 A37. The root holds one only when the data files lie there, and a run from
// 1.12 A37 touches no message base's file.
TEST(Stamps, EveryDirectoryARunConvertsFilesInHoldsOne) {
  struct Case {
    const char* version;
    Layout layout;
    std::map<std::string, std::string> versions;  // the stamps, by path: their version
  };
  const std::string data = std::string("data/") + kStampName, msgs = std::string("msgs/") + kStampName;
  const Case kCases[] = {
      {"1.10 A11", kDefault, {{data, "1.12 A39"}, {msgs, "1.12 A37"}}},
      {"1.12 A3", kDefault, {{data, "1.12 A39"}, {msgs, "1.12 A37"}}},
      {"1.12 A19", kDefault, {{data, "1.12 A39"}, {msgs, "1.12 A37"}}},
      {"1.12 A37", kDefault, {{data, "1.12 A39"}}},
      {"1.12 A39", kDefault, {}},
      {"1.10 A11", kBasesWithData, {{data, "1.12 A39"}}},
      {"1.12 A37", kBasesWithData, {{data, "1.12 A39"}}},
      {"1.10 A11", kDataInRoot, {{kStampName, "1.12 A39"}, {msgs, "1.12 A37"}}},
      {"1.12 A19", kDataInRoot, {{kStampName, "1.12 A39"}, {msgs, "1.12 A37"}}},
      {"1.12 A37", kDataInRoot, {{kStampName, "1.12 A39"}}},
  };
  for (const Case& c : kCases) {
    std::string where = std::string(c.version) + ", " + c.layout.name;
    Installation inst(c.version, OptionsFor(c.layout));
    RunResult r = inst.Upgrade();
    ASSERT_EQ(r.exit_code, 0) << where << "\n" << r.out;
    const std::string root = fs::canonical(inst.root()).string();
    std::map<std::string, std::string> expected;
    for (const auto& [path, version] : c.versions) expected[path] = StampOf(version, root);
    std::map<std::string, std::string> found;
    for (const auto& [path, entry] : StampsIn(test::Snapshot(inst.root())))
      found[path] = ReadText(inst.Path(path));  // as written, not as the snapshot names it
    EXPECT_EQ(found, expected) << where;
  }
}

// A stamp this tool did not write, in a directory the chain converts files in, stops the
// run before anything changes; one in a directory where it converts nothing is not read,
// and a stamp at this installation's version or behind it lets the run go on.
TEST(Stamps, AStampThisToolDidNotWriteIsRefusedWhereTheChainConvertsFiles) {
  struct Case {
    const char* what;
    const char* version;
    Layout layout;
    const char* dir;   // where the stamp lies ("" for the root)
    const char* text;
    bool refused;
  };
  const char* const kNoTag = "version: 1.12 A3\nroot: /elsewhere\n";
  const char* const kNoVersion = "virelo-upgrade stamp\nroot: /elsewhere\n";
  const char* const kUnknownVersion = "virelo-upgrade stamp\nversion: 1.13 A1\nroot: /elsewhere\n";
  const char* const kTagNotFirst = "root: /elsewhere\nvirelo-upgrade stamp\nversion: 1.12 A3\n";
  const char* const kBehind = "virelo-upgrade stamp\nversion: 1.12 A3\nroot: /elsewhere\n";
  const Case kCases[] = {
      {"an empty file", "1.10 A11", kDefault, "data/", "", true},
      {"no tag line", "1.10 A11", kDefault, "data/", kNoTag, true},
      {"no version", "1.12 A37", kDefault, "data/", kNoVersion, true},
      {"a version the chain does not know", "1.12 A3", kDefault, "msgs/", kUnknownVersion, true},
      {"the tag after another line", "1.12 A19", kDefault, "msgs/", kTagNotFirst, true},
      {"no tag line, data in the root", "1.12 A37", kDataInRoot, "", kNoTag, true},
      {"no tag line, in the root beside virelo.dat alone", "1.10 A11", kDefault, "", kNoTag, false},
      {"no tag line, in msgs/ from 1.12 A37", "1.12 A37", kDefault, "msgs/", kNoTag, false},
      {"a stamp behind this installation", "1.12 A19", kDefault, "data/", kBehind, false},
  };
  for (const Case& c : kCases) {
    std::string where = std::string(c.what) + ", at " + c.version;
    Installation inst(c.version, OptionsFor(c.layout));
    const std::string stamp = inst.Path(std::string(c.dir) + kStampName);
    WriteText(stamp, c.text);
    Tree before = inst.Snapshot();
    RunResult check = inst.Upgrade({"--check"});
    RunResult r = inst.Upgrade();
    if (!c.refused) {
      EXPECT_EQ(r.exit_code, 0) << where << "\n" << r.out;
      // Replaced by the run's own stamp where the run converts files, untouched elsewhere.
      bool converted_there = std::string(c.dir) == "data/";
      EXPECT_EQ(ReadText(stamp) == c.text, !converted_there) << where;
      continue;
    }
    const std::vector<std::string> expected = {
        std::string(*c.dir == '\0' ? "./" : c.dir) + " holds " + kStampName +
            ", which this tool did not write; remove it if no other installation shares this "
            "directory, and run the upgrade again.",
        "", kNotStarted};
    EXPECT_EQ(r.exit_code, kExitNotUpgraded) << where << "\n" << r.out;
    EXPECT_EQ(LinesAfterVersions(r.out), expected) << where << "\n" << r.out;
    EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where;
    EXPECT_EQ(check.exit_code, r.exit_code) << where << "\n" << check.out;
    EXPECT_EQ(PreviewedLines(check.out), expected) << where << "\n" << check.out;
  }
}

// Each directory that gets a stamp is locked for the whole run, the base directories
// inside the root too: while another run holds msgs/, a run that converts files there
// does not start, and its preview says the same; a run from 1.12 A37 converts nothing
// there and does not lock it.
TEST(Stamps, EveryDirectoryThatGetsOneIsLocked) {
  for (const char* version : {"1.10 A11", "1.12 A19", "1.12 A37"}) {
    Installation inst(version);
    int fd = ::open(inst.Path("msgs").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    Tree before = inst.Snapshot();
    RunResult check = inst.Upgrade({"--check"});
    RunResult r = inst.Upgrade();
    ::close(fd);
    if (std::string(version) == "1.12 A37") {
      EXPECT_EQ(r.exit_code, 0) << version << "\n" << r.out;
      EXPECT_EQ(check.exit_code, 0) << version << "\n" << check.out;
      continue;
    }
    const std::string busy = "Another upgrade is running on the directory msgs/; nothing was changed.";
    EXPECT_EQ(r.exit_code, kExitNotUpgraded) << version << "\n" << r.out;
    EXPECT_EQ(LinesAfterVersions(r.out), std::vector<std::string>{busy}) << version << "\n" << r.out;
    EXPECT_EQ(check.exit_code, kExitNotUpgraded) << version << "\n" << check.out;
    EXPECT_EQ(Lines(check.out).back(), busy) << version << "\n" << check.out;
    EXPECT_EQ(Diff(before, inst.Snapshot()), "") << version;
  }
}

// The number of files "--check --backup DIR" says the backup keeps.
long KeptByTheBackup(const std::string& out) {
  const std::string keeps = " keeps ";
  for (const std::string& line : Lines(out))
    if (line.rfind("The backup in ", 0) == 0 && line.find(keeps) != std::string::npos)
      return std::stol(line.substr(line.find(keeps) + keeps.size()));
  return -1;
}

// A stamp an earlier run left, which this run replaces, is kept by --backup like any
// replaced file and counted in its estimate; --restore puts it back as it was and
// removes the stamps the run created.
TEST(Stamps, AReplacedStampIsKeptByTheBackupAndPutBackByTheRestore) {
  TempDir top;
  Installation plain("1.12 A19");
  RunResult plain_check = plain.Upgrade({"--check", "--backup", top / "plain"});
  ASSERT_EQ(plain_check.exit_code, 0) << plain_check.out;

  Installation inst("1.12 A19");
  const std::string old = StampOf("1.12 A19", fs::canonical(inst.root()).string());
  WriteText(inst.Data(kStampName), old);
  Tree before = inst.Snapshot();
  const std::string bk = top / "bk";
  RunResult check = inst.Upgrade({"--check", "--backup", bk});
  ASSERT_EQ(check.exit_code, 0) << check.out;
  EXPECT_EQ(KeptByTheBackup(check.out), KeptByTheBackup(plain_check.out) + 1) << check.out;

  RunResult r = inst.Upgrade({"--backup", bk});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(ReadText(bk + "/data/" + kStampName), old);
  EXPECT_FALSE(Exists(bk + "/msgs/" + kStampName));  // created by the run, never kept
  EXPECT_NE(ReadText(inst.Data(kStampName)), old);
  EXPECT_TRUE(Exists(inst.Path(std::string("msgs/") + kStampName)));

  RunResult restored = inst.Upgrade({"--restore", bk});
  ASSERT_EQ(restored.exit_code, 0) << restored.out;
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
  EXPECT_EQ(ReadText(inst.Data(kStampName)), old);
  EXPECT_FALSE(Exists(inst.Path(std::string("msgs/") + kStampName)));
}

}  // namespace
}  // namespace virelo::test
