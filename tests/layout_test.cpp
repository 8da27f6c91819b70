// The source tree keeps its floors: each folder of the tool includes only its own files
// and those of the floors below it (base/, env/, commit/ and records/, steps/, driver/),
// and no file pairs anywhere in the tool include each other round a circle; the
// exclusive creation of a file is written once, in the staging primitive, among commit/,
// steps/ and driver/, and the opening of an existing file to read it once, in env/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace virelo::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = VIRELO_SOURCE_DIR;

std::string Text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The project headers a file includes ("commit/journal.h", ...).
std::vector<std::string> Includes(const fs::path& path) {
  std::vector<std::string> out;
  std::istringstream lines(Text(path));
  for (std::string line; std::getline(lines, line);) {
    const std::string head = "#include \"";
    if (line.rfind(head, 0) != 0) continue;
    std::size_t end = line.find('"', head.size());
    if (end != std::string::npos) out.push_back(line.substr(head.size(), end - head.size()));
  }
  return out;
}

// A file pair by its stem: "commit/journal.h" and "commit/journal.cpp" are "commit/journal".
std::string Unit(const std::string& path) { return path.substr(0, path.rfind('.')); }

std::vector<fs::path> Sources(const std::string& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(kSource / dir))
    if (e.path().extension() == ".h" || e.path().extension() == ".cpp") out.push_back(e.path());
  return out;
}

// Each folder of the tool, with the folders its files may include.
struct Floor {
  const char* dir;
  std::set<std::string> may_include;
};
const Floor kFloors[] = {
    {"base", {"base"}},
    {"env", {"env", "base"}},
    {"records", {"records", "base"}},
    {"commit", {"commit", "env", "base"}},
    {"steps", {"steps", "records", "commit", "env", "base"}},
    {"driver", {"driver", "steps", "records", "commit", "env", "base"}},
};

TEST(Layout, EveryFolderIncludesOnlyItsFloorsAndNoCircle) {
  std::map<std::string, std::set<std::string>> uses;  // unit -> the units it includes
  for (const Floor& floor : kFloors)
    for (const fs::path& file : Sources(floor.dir)) {
      std::string unit = Unit(std::string(floor.dir) + "/" + file.filename().string());
      uses[unit];
      for (const std::string& inc : Includes(file)) {
        std::string folder = inc.substr(0, inc.find('/'));
        EXPECT_EQ(floor.may_include.count(folder), 1u) << unit << " includes " << inc;
        if (Unit(inc) != unit) uses[unit].insert(Unit(inc));
      }
    }
  ASSERT_GT(uses.size(), 40u);
  // A depth-first walk: a unit met again while it is on the path closes a circle.
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& unit) {
    state[unit] = 1;
    path.push_back(unit);
    for (const std::string& next : uses[unit]) {
      if (state[next] == 1) {
        std::string circle;
        for (const std::string& p : path) circle += p + " -> ";
        ADD_FAILURE() << "a circle of includes: " << circle << next;
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    path.pop_back();
    state[unit] = 2;
  };
  for (const auto& [unit, next] : uses)
    if (state[unit] == 0) visit(unit);
}

TEST(Layout, OnlyTheStagingPrimitiveCreatesFilesExclusively) {
  for (const char* dir : {"commit", "steps", "driver"})
    for (const fs::path& file : Sources(dir)) {
      std::string name = std::string(dir) + "/" + file.filename().string();
      if (Unit(name) == "commit/staged_file") continue;
      EXPECT_EQ(Text(file).find("O_EXCL"), std::string::npos) << name;
    }
}

// Every existing file is opened for reading through env/open_file, which looks at it
// first and opens nothing but a regular file: an open of one's own elsewhere could wait
// on a FIFO for good. Directories (O_DIRECTORY) are opened where they are flushed.
TEST(Layout, OnlyTheSafeOpenOpensFilesToReadThem) {
  for (const char* dir : {"commit", "steps", "driver"})
    for (const fs::path& file : Sources(dir)) {
      std::string name = std::string(dir) + "/" + file.filename().string();
      std::istringstream lines(Text(file));
      int n = 0;
      for (std::string line; std::getline(lines, line);) {
        ++n;
        if (line.find("O_RDONLY") != std::string::npos && line.find("O_DIRECTORY") == std::string::npos)
          ADD_FAILURE() << name << ":" << n << ": " << line;
      }
    }
}

}  // namespace
}  // namespace virelo::test
