// Helpers shared by the tests: temporary directories, whole-file reads and writes,
// snapshots of a tree, and running the real binary.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace virelo::test {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A fresh directory for a backup, removed with everything in it when the object goes:
// under /tmp with the installations, or on /dev/shm, a tmpfs and so another filesystem,
// where the machine has one.
class BackupPlace {
 public:
  explicit BackupPlace(bool other_filesystem);
  ~BackupPlace();
  BackupPlace(const BackupPlace&) = delete;
  BackupPlace& operator=(const BackupPlace&) = delete;
  static bool OtherFilesystemAvailable();
  // "" when no other filesystem is at hand.
  const std::string& path() const { return path_; }

 private:
  TempDir tmp_;
  std::string path_;
};

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
bool Exists(const std::string& path);
// Stands the process in `dir` while it lives, for library calls that work where the
// run would stand; back where it was after.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir);
  ~InDirectory();
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::string was_;
};

void RemoveTree(const std::string& path);
void CopyTree(const std::string& from, const std::string& to);

// A file, directory or symbolic link of a tree: its bytes (files), its permission bits
// (files and directories) and where it points (links). A FIFO, socket or device is a
// file without bytes whose mode holds its type bits too.
struct Entry {
  enum class Kind { kFile, kDirectory, kLink } kind = Kind::kFile;
  Bytes bytes;
  unsigned mode = 0;
  std::string link;
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;
// Every stamp in the tree is taken as it names the root of the run that wrote it: a
// stamp whose root line is `root` gets "root: (the run's root)" in its place, so that
// the trees of two installations, each stamped by its own run, compare equal, while a
// stamp of another root shows as it is.
void NameOwnRootInStamps(Tree* tree, const std::string& root);
// The same for one file: `bytes` of the entry `name`, when it is a stamp.
void NameOwnRootInStamp(const std::string& name, const std::string& root, Bytes* bytes);
// `dir` resolved, as a run standing in it names its root; `dir` itself when it cannot be.
std::string ResolvedRoot(const std::string& dir);
// Every file, directory and link under `root`, by path relative to it, its stamps that
// name `root` (resolved) taken as naming their own run's root; the run log in the root
// left out.
Tree Snapshot(const std::string& root);
// A readable account of how two trees differ ("" when equal).
std::string Diff(const Tree& expected, const Tree& actual);

struct RunResult {
  int exit_code = -1;  // -signal when killed
  std::string out;
};
// Runs a program in `cwd` with extra environment entries ("NAME=value").
RunResult Run(const std::string& program, const std::string& cwd,
              const std::vector<std::string>& env = {},
              const std::vector<std::string>& args = {});

struct SplitRunResult {
  int exit_code = -1;  // -signal when killed
  std::string out;
  std::string err;
};
// The same, with standard error kept apart from standard output.
SplitRunResult RunSplit(const std::string& program, const std::string& cwd,
                        const std::vector<std::string>& env = {},
                        const std::vector<std::string>& args = {});

// The environment of every run of the real binary, under the crash shim
// (tests/crash_shim.c), with `extra` settings after it (empty ones left out):
//   LD_PRELOAD=<the shim>      counts the file-changing calls, and kills, stops or
//                              signals the run at one when VIRELO_CRASH_AT,
//                              VIRELO_PAUSE_AT or VIRELO_SIGNAL asks it to
//   VIRELO_FAKE_TIME=1700000000  the clock the run sees: two runs write the same dates
//   TZ=UTC                     the zone those dates are local to
//   ASAN_OPTIONS=...           the sanitizer runtime accepts a preloaded library placed
//                              before it, and leaks of the killed are not reported
//   VIRELO_SKIP_FSYNC=1        with Flushes::kSkipped: every flush returns at once. A
//                              kill keeps what the page cache holds whatever was flushed,
//                              so a sweep over every kill point loses nothing by it and
//                              runs in a fraction of the time.
enum class Flushes { kMade, kSkipped };
std::vector<std::string> ShimEnv(const std::vector<std::string>& extra = {},
                                 Flushes flushes = Flushes::kSkipped);
// Runs the real binary in `dir` under the shim, undisturbed: a letter for each of its
// file-changing calls, in order (c create, w write, r rename, u unlink, l link,
// m mkdir, s flush, y symlink).
std::string FileChangingCalls(const std::string& dir, const std::vector<std::string>& args,
                              RunResult* result);
// Whether a sweep over every file-changing call tries the n-th: every call, or with
// VIRELO_SAMPLE_WRITES=N set, only every N-th among the writes (the other kinds all), for
// a quicker run on a slow machine. The one setting of every sweep, on the real binary
// and in process alike.
bool SampledCall(bool is_write, long n);
// The same for a call of the crash shim's kind letters (FileChangingCalls: 'w' a write).
inline bool SampledCall(char kind, long n) { return SampledCall(kind == 'w', n); }

// A test name for a data-file version: "1.12 A3" gives "1_12_A3".
std::string VersionTestName(const std::string& version);
// Every version of the chain, oldest first, as the chain's rows name them.
std::vector<const char*> ChainVersions();
// The versions a run starts from: every one of the chain but the latest.
std::vector<const char*> StartVersions();

// Whether `part` occurs in `text`.
bool Contains(const std::string& text, const std::string& part);
// `s` with every `what` in it replaced by `with`.
std::string Replace(std::string s, const std::string& what, const std::string& with);

// Paths of the built programs, given by the build.
std::string UpgradeBinary();
std::string CrashShim();

}  // namespace virelo::test
