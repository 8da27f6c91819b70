// Every directory the steps read and write in must be there before any step looks for
// files: the data directory at every start version (missing, not a directory, holding a
// NUL byte; a DataPath without a directory part names the root), and each base's
// directory while the steps on the bases' own files are still to run. Each missing one is
// named with its base, the refusal closes as every refusal before the first step, and
// nothing changes; stems that name no file and missing base lists are left to the steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/upgrade.h"
#include "records/file_base.h"
#include "records/msg_base.h"
#include "tests/e2e_util.h"

namespace virelo::test {
namespace {

const std::vector<const char*> kVersions = StartVersions();

// Moves every file of "data/" into the root under `prefix` + its name, and removes
// "data/": the layout of a DataPath without a directory part.
void MoveDataIntoRoot(const Installation& inst, const std::string& prefix) {
  for (const fs::directory_entry& e : fs::directory_iterator(inst.Path("data")))
    fs::rename(e.path(), inst.Path(prefix + e.path().filename().string()));
  fs::remove(inst.Path("data"));
}

// The lines after the banner and the two version lines.
std::vector<std::string> AfterVersionLines(const RunResult& r) {
  std::vector<std::string> lines = Lines(r.out);
  return lines.size() > 7 ? std::vector<std::string>(lines.begin() + 7, lines.end())
                          : std::vector<std::string>{};
}

TEST(Directories, DataDirectoryThatIsNoDirectoryAtEveryStartVersion) {
  struct Case {
    const char* name;
    std::string data_path;
    std::function<void(const Installation&)> arrange;
    std::string problem;  // "" when the run goes ahead
    std::string advice;   // the line after it
  };
  const Case kCases[] = {
      {"missing", "data/", [](const Installation& i) { fs::rename(i.Path("data"), i.Path("moved")); },
       "The data directory \"data/\" (DataPath in VIRELO.DAT) does not exist.", kMissingDataDirectoryAdvice},
      {"missing below an existing one", "data/old/", nullptr,
       "The data directory \"data/old/\" (DataPath in VIRELO.DAT) does not exist.", kMissingDataDirectoryAdvice},
      {"absolute and missing", "/nonexistent-virelo-data/", nullptr,
       "The data directory \"/nonexistent-virelo-data/\" (DataPath in VIRELO.DAT) does not exist.",
       kMissingDataDirectoryAdvice},
      {"a file", "virelo.dat/", nullptr,
       "The data directory \"virelo.dat/\" (DataPath in VIRELO.DAT) is not a directory.", kDataPathAdvice},
      {"a NUL byte", std::string("da\0ta/", 6), nullptr,
       "The data directory \"da\\x00ta/\" (DataPath in VIRELO.DAT) holds a NUL byte and names no "
       "directory.",
       kDataPathAdvice},
      {"the path part of the file names", "xy", [](const Installation& i) { MoveDataIntoRoot(i, "xy"); },
       "", ""},
      {"the root itself", "./", [](const Installation& i) { MoveDataIntoRoot(i, ""); }, "", ""},
  };
  for (const Case& c : kCases) {
    for (const char* version : kVersions) {
      std::string where = std::string(c.name) + " at " + version;
      Installation inst(version);
      if (c.arrange) c.arrange(inst);
      SetDataPath(inst.root(), c.data_path);
      Tree before = inst.Snapshot();
      RunResult r = inst.Upgrade();
      if (c.problem.empty()) {
        EXPECT_EQ(r.exit_code, 0) << where << "\n" << r.out;
        EXPECT_EQ(Lines(r.out).back(), CompletedRun(version, {}).back()) << where;
        continue;
      }
      EXPECT_EQ(r.exit_code, kExitNotUpgraded) << where;
      EXPECT_EQ(AfterVersionLines(r), Refusal({c.problem, c.advice})) << where << "\n" << r.out;
      EXPECT_EQ(Diff(before, inst.Snapshot()), "") << where;
    }
  }
}

TEST(Directories, MissingBaseDirectoriesAreNamedWhileTheBasesAreStillToConvert) {
  for (const char* version : kVersions) {
    Installation inst(version);
    Bytes msgs = inst.Read("data/mbases.dat");
    PutString(msgs, 0 * mb::kSize + mb::kPath.offset, "virelo.dat/");
    PutString(msgs, 1 * mb::kSize + mb::kPath.offset, "gone/");
    PutString(msgs, 2 * mb::kSize + mb::kPath.offset, "gone/");  // each base is named
    inst.Write("data/mbases.dat", msgs);
    Bytes files = inst.Read("data/fbases.dat");
    PutString(files, 2 * fb::kSize + fb::kFileName.offset, "sub/filebase2");
    files.resize(files.size() + fb::kSize - 1, 0);  // a partial record is no base
    inst.Write("data/fbases.dat", files);
    Tree before = inst.Snapshot();
    RunResult r = inst.Upgrade();
    if (std::string(version) == "1.12 A37") {
      // The last step converts the base records only: their directories do not matter.
      EXPECT_EQ(r.exit_code, 0) << r.out;
      continue;
    }
    EXPECT_EQ(r.exit_code, kExitNotUpgraded) << version;
    EXPECT_EQ(AfterVersionLines(r),
              Refusal({
                  "Message base 1 (\"virelo.dat/msgbase0\"): its directory \"virelo.dat/\" is not "
                  "a directory.",
                  "Message base 2 (\"gone/msgbase1\"): its directory \"gone/\" does not exist.",
                  "Message base 3 (\"gone/msgbase2\"): its directory \"gone/\" does not exist.",
                  BaseDirectoriesAdvice(true),
                  "File base 3 (\"data/sub/filebase2\"): its directory \"data/sub/\" does not "
                  "exist.",
                  BaseDirectoriesAdvice(false),
              }))
        << version << "\n" << r.out;
    EXPECT_EQ(Diff(before, inst.Snapshot()), "") << version;
  }
}

TEST(Directories, StemsThatNameNoFileAndBaseListsThatAreMissingAreLeftToTheSteps) {
  for (const char* version : {"1.10 A11", "1.12 A19"}) {
    // A stem holding a NUL byte names no file: there is no directory to ask about.
    Installation nul(version);
    Bytes msgs = nul.Read("data/mbases.dat");
    PutString(msgs, mb::kPath.offset, std::string("gone\0/", 6));
    nul.Write("data/mbases.dat", msgs);
    RunResult r = nul.Upgrade();
    EXPECT_EQ(r.exit_code, 0) << version << "\n" << r.out;
    EXPECT_EQ(r.out.find("Message base 1"), std::string::npos) << r.out;

    // Without "mbases.dat" its bases cannot be checked; the step says what is missing.
    Installation missing(version);
    std::remove(missing.Data("mbases.dat").c_str());
    Bytes files = missing.Read("data/fbases.dat");
    PutString(files, fb::kFileName.offset, "sub/filebase0");
    missing.Write("data/fbases.dat", files);
    r = missing.Upgrade();
    EXPECT_EQ(AfterVersionLines(r),
              Refusal({"File base 1 (\"data/sub/filebase0\"): its directory \"data/sub/\" "
                            "does not exist.",
                       BaseDirectoriesAdvice(false)}))
        << r.out;
  }
}

TEST(Directories, MissingOnesCloseAsEveryRefusal) {
  for (const char* version : kVersions) {
    Installation inst(version);
    fs::rename(inst.Path("data"), inst.Path("moved"));
    ExpectRefused(inst, {"The data directory \"data/\" (DataPath in VIRELO.DAT) does not exist.",
                         kMissingDataDirectoryAdvice},
                  std::string("no data directory at ") + version);
  }
  for (const char* version : {"1.10 A11", "1.12 A3", "1.12 A19"}) {
    Installation inst(version);
    Bytes msgs = inst.Read("data/mbases.dat");
    PutString(msgs, 1 * mb::kSize + mb::kPath.offset, "gone/");
    inst.Write("data/mbases.dat", msgs);
    ExpectRefused(inst, {"Message base 2 (\"gone/msgbase1\"): its directory \"gone/\" does not exist.",
                         BaseDirectoriesAdvice(true)},
                  std::string("a missing base directory at ") + version);
  }
}

}  // namespace
}  // namespace virelo::test
