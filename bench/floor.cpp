// virelo-floor f1|f0 ROOT MANIFEST: the least work any safe upgrade of an installation
// must do on the disk, to time the tool against. The manifest, relative to ROOT, names
// what the upgrade reads and writes, one file a line, grouped by step:
//   in STEP PATH          a file the step reads
//   out STEP SIZE PATH    a file the step leaves behind, SIZE bytes long
// Steps run in increasing order; each reads its inputs (every file once in the whole
// run) and then writes its outputs, each under another name that is renamed over it.
//   f1 (flush per file): each output is flushed before its rename; at the end each
//      directory written in is flushed once.
//   f0 (flush per step): no output is flushed alone; one flush of the whole file system
//      (syncfs) ends each step.
// The bytes written are a fixed pattern: the disk does not care what they say.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kChunk = 1 << 20;

struct Entry {
  bool output = false;
  int step = 0;
  unsigned long long size = 0;
  std::string path;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "virelo-floor: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::vector<Entry> ReadManifest(const char* name) {
  std::ifstream in(name);
  if (!in) Die(std::string("cannot open ") + name);
  std::vector<Entry> entries;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    Entry e;
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    fields >> kind >> e.step;
    e.output = kind == "out";
    if (e.output) fields >> e.size;
    fields >> e.path;
    if (!fields || (kind != "in" && kind != "out")) {
      errno = EINVAL;
      Die("bad manifest line: " + line);
    }
    entries.push_back(e);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.step < b.step; });
  return entries;
}

void ReadWhole(const std::string& path, std::vector<char>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0 && errno != EINTR) Die("read " + path);
  }
  ::close(fd);
}

void WriteStaged(const std::string& path, unsigned long long size, const std::vector<char>& pattern,
                 bool flush) {
  const std::string staged = path + ".floor";
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) Die("create " + staged);
  unsigned long long done = 0;
  while (done < size) {
    std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(size - done, pattern.size()));
    ssize_t n = ::write(fd, pattern.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("write " + staged);
    done += static_cast<unsigned long long>(n);
  }
  if (flush && ::fsync(fd) != 0) Die("fsync " + staged);
  if (::close(fd) != 0) Die("close " + staged);
  if (::rename(staged.c_str(), path.c_str()) != 0) Die("rename " + staged);
}

void FlushDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) Die("fsync " + dir);
  ::close(fd);
}

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "f1") != 0 && std::strcmp(argv[1], "f0") != 0)) {
    std::fputs("usage: virelo-floor f1|f0 ROOT MANIFEST\n", stderr);
    return 2;
  }
  const bool per_file = std::strcmp(argv[1], "f1") == 0;
  const std::vector<Entry> entries = ReadManifest(argv[3]);
  if (::chdir(argv[2]) != 0) Die(std::string("chdir ") + argv[2]);
  int root = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) Die("open root");

  std::vector<char> buffer(kChunk);
  std::vector<char> pattern(kChunk);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 131 + 7);
  std::set<std::string> read, directories;
  for (std::size_t i = 0; i < entries.size();) {
    const int step = entries[i].step;
    std::size_t end = i;
    while (end < entries.size() && entries[end].step == step) ++end;
    for (std::size_t k = i; k < end; ++k)
      if (!entries[k].output && read.insert(entries[k].path).second) ReadWhole(entries[k].path, buffer);
    for (std::size_t k = i; k < end; ++k)
      if (entries[k].output) {
        WriteStaged(entries[k].path, entries[k].size, pattern, per_file);
        directories.insert(DirectoryOf(entries[k].path));
      }
    if (!per_file && ::syncfs(root) != 0) Die("syncfs");
    i = end;
  }
  if (per_file)
    for (const std::string& dir : directories) FlushDirectory(dir);
  ::close(root);
  return 0;
}
