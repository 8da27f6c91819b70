// Test helpers.
#include "tests/test_util.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "steps/chain.h"

namespace virelo::test {

// mkdtemp fills in the X characters of the array it is given, so the template is a writable local
// buffer, and the finished name is then copied into path_.
TempDir::TempDir() {
  char tmpl[] = "/tmp/virelo-test-XXXXXX";
  char* p = ::mkdtemp(tmpl);
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() { RemoveTree(path_); }

// A file that cannot be opened reads as empty, so a caller that must tell a missing file from an
// empty one has to ask Exists as well.
Bytes ReadFile(const std::string& path) {
  Bytes out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  std::uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// Replaces whatever the file held. A path that cannot be opened for writing throws, so a test
// stops there instead of going on with a file that was never set up.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// access follows symbolic links, so a link whose target is gone counts as not existing here,
// although Snapshot still lists it.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The working directory belongs to the whole process, so everything that runs while the object
// lives sees the change. The old directory is read before the move, since the destructor needs it
// to go back.
InDirectory::InDirectory(const std::string& dir) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(dir.c_str()) != 0) std::abort();
  was_ = cwd;
}

InDirectory::~InDirectory() {
  if (::chdir(was_.c_str()) != 0) std::abort();
}

// Works from the leaves up, because rmdir takes only an empty directory. lstat keeps a symbolic
// link from being followed: the link is unlinked and what it points to stays. A directory is first
// made accessible to its owner, so one that a test left without permissions can still be listed
// and emptied. A path that is not there is no error.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") RemoveTree(path + "/" + name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// Copies directories, regular files and symbolic links; any other kind of entry is skipped. Links
// are made again with the same target text rather than followed, so a relative link points within
// the copy.
void CopyTree(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::mkdir(to.c_str(), st.st_mode & 07777);
    if (DIR* d = ::opendir(from.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") CopyTree(from + "/" + name, to + "/" + name);
      }
      ::closedir(d);
    }
  } else if (S_ISREG(st.st_mode)) {
    // The permission bits are set after the bytes are written: a new file gets its mode from the
    // umask, and a read-only mode set earlier could refuse the write.
    WriteFile(to, ReadFile(from));
    ::chmod(to.c_str(), st.st_mode & 07777);
  } else if (S_ISLNK(st.st_mode)) {
    char target[4096];
    // readlink does not end the text with a null, so the target is built from the returned length.
    ssize_t n = ::readlink(from.c_str(), target, sizeof target);
    if (n > 0 && ::symlink(std::string(target, static_cast<std::size_t>(n)).c_str(), to.c_str()) != 0)
      std::abort();
  }
}

namespace {
// Adds everything below root/rel to the tree, keyed by the path relative to root: with rel "msgs",
// an entry "a" becomes "msgs/a". An empty rel stands for the root, which gets no entry of its own.
void SnapshotInto(const std::string& root, const std::string& rel, Tree* tree) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::lstat((root + "/" + r).c_str(), &st) != 0) continue;
    // A new entry starts as Kind::kFile, so only directories and links set their kind below.
    Entry& entry = (*tree)[r];
    entry.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      entry.kind = Entry::Kind::kDirectory;
      SnapshotInto(root, r, tree);
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = Entry::Kind::kLink;
      // Links are compared by their target alone, so their mode is cleared.
      entry.mode = 0;
      char target[4096];
      ssize_t n = ::readlink((root + "/" + r).c_str(), target, sizeof target);
      entry.link.assign(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
      entry.bytes = ReadFile(root + "/" + r);
    } else {
      // A FIFO, socket or device is never opened (a FIFO would wait for a writer): its
      // type bits stay in its mode, which tells it from a file.
      entry.mode = st.st_mode;
    }
  }
  ::closedir(d);
}
}  // namespace

// The name must be the stamp's alone or end in it after a slash: "b/virelo-upgrade.stamp" matches,
// "old-virelo-upgrade.stamp" does not. The root line must also be the last of the file; otherwise
// the bytes stay as they are.
void NameOwnRootInStamp(const std::string& name, const std::string& root, Bytes* bytes) {
  const std::string stamp = "virelo-upgrade.stamp";
  // The newline in front makes the match cover a whole line, not the tail of a longer one.
  const std::string own = "\nroot: " + root + "\n";
  const std::string named = "\nroot: (the run's root)\n";
  if (name.size() < stamp.size() || name.compare(name.size() - stamp.size(), stamp.size(), stamp) != 0 ||
      (name.size() > stamp.size() && name[name.size() - stamp.size() - 1] != '/'))
    return;
  std::string text(bytes->begin(), bytes->end());
  if (text.size() < own.size() || text.compare(text.size() - own.size(), own.size(), own) != 0) return;
  text.replace(text.size() - own.size(), own.size(), named);
  bytes->assign(text.begin(), text.end());
}

void NameOwnRootInStamps(Tree* tree, const std::string& root) {
  for (auto& [name, entry] : *tree)
    if (entry.kind == Entry::Kind::kFile) NameOwnRootInStamp(name, root, &entry.bytes);
}

std::string ResolvedRoot(const std::string& dir) {
  std::error_code ec;
  std::string resolved = std::filesystem::canonical(dir, ec).string();
  return ec ? dir : resolved;
}

Tree Snapshot(const std::string& root) {
  Tree t;
  SnapshotInto(root, "", &t);
  // The run log differs from run to run (its times, its records of interrupted runs):
  // RunLogDisagreement checks it on its own.
  t.erase("virelo-upgrade.log");
  // The root is resolved first because a run names it that way; with a symbolic link in the path,
  // the unresolved name would not match the stamp.
  NameOwnRootInStamps(&t, ResolvedRoot(root));
  return t;
}

// Gives at most one line per name, for the first thing that differs in the order kind, link
// target, bytes, mode. A file with other bytes and another mode is therefore reported for its
// bytes only. Names found only in the actual tree follow at the end.
std::string Diff(const Tree& expected, const Tree& actual) {
  std::string out;
  for (const auto& [name, want] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      out += "missing " + name + "\n";
      continue;
    }
    const Entry& got = it->second;
    if (got.kind != want.kind) {
      out += "differs " + name + " (another kind of entry)\n";
    } else if (got.link != want.link) {
      out += "differs " + name + " (points to " + got.link + ", expected " + want.link + ")\n";
    } else if (got.bytes != want.bytes) {
      // Stops at the first unequal byte or at the end of the shorter file: expected 1 2 3 against
      // actual 1 2 gives 2, the length of the shorter.
      std::size_t at = 0;
      while (at < want.bytes.size() && at < got.bytes.size() && want.bytes[at] == got.bytes[at]) ++at;
      out += "differs " + name + " (" + std::to_string(got.bytes.size()) + " bytes, expected " +
             std::to_string(want.bytes.size()) + "; first difference at " + std::to_string(at) + ")\n";
    } else if (got.mode != want.mode) {
      char modes[64];
      std::snprintf(modes, sizeof modes, " (mode %04o, expected %04o)\n", got.mode, want.mode);
      out += "differs " + name + modes;
    }
  }
  for (const auto& [name, entry] : actual)
    if (expected.count(name) == 0) out += "unexpected " + name + "\n";
  return out;
}

namespace {

// In a forked child: runs `program` in `cwd` with `env` added to the environment.
[[noreturn]] void ExecIn(const std::string& program, const std::string& cwd,
                         const std::vector<std::string>& env, const std::vector<std::string>& args) {
  // Failures leave through _exit, which skips the exit handlers and buffered output inherited from
  // the test process. As the directory changes before execv, a relative program path is looked up
  // from cwd.
  if (::chdir(cwd.c_str()) != 0) ::_exit(127);
  // putenv keeps the pointer instead of copying the text, so the strings must last until execv;
  // the caller's vector does.
  for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

}  // namespace

// Captures standard output only; standard error goes where the test's own goes.
RunResult Run(const std::string& program, const std::string& cwd,
              const std::vector<std::string>& env, const std::vector<std::string>& args) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ExecIn(program, cwd, env, args);
  }
  ::close(pipefd[1]);
  // The parent's write end is closed by now, or the read loop would never see the end of the
  // output. The pipe is drained before waitpid, since a child that fills it would block and never
  // exit.
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its code, and a death by signal the negated number: SIGKILL, 9, gives -9.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return r;
}

SplitRunResult RunSplit(const std::string& program, const std::string& cwd,
                        const std::vector<std::string>& env, const std::vector<std::string>& args) {
  // The two streams go to files rather than pipes, so neither has to be drained while the child
  // runs; they are read once it has ended.
  TempDir capture;
  const std::string out_path = capture / "out", err_path = capture / "err";
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ExecIn(program, cwd, env, args);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  SplitRunResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  Bytes out = ReadFile(out_path), err = ReadFile(err_path);
  r.out.assign(out.begin(), out.end());
  r.err.assign(err.begin(), err.end());
  return r;
}

std::string VersionTestName(const std::string& version) {
  std::string name = version;
  for (char& c : name)
    if (c == ' ' || c == '.') c = '_';
  return name;
}

// Takes the start of each row and then the end of the last: rows A to B and B to C give A, B, C.
// The chain must have at least one row.
std::vector<const char*> ChainVersions() {
  std::vector<const char*> versions = StartVersions();
  versions.push_back(Chain().back().to);
  return versions;
}

std::vector<const char*> StartVersions() {
  std::vector<const char*> versions;
  for (const ChainStep& row : Chain()) versions.push_back(row.from);
  return versions;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each search begins again at the front, so a match formed by a replacement is replaced too: "aab"
// with "ab" turned into "b" becomes "ab", then "b". The loop ends only once no match is left, so
// `with` must not contain `what`.
std::string Replace(std::string s, const std::string& what, const std::string& with) {
  for (std::size_t at; (at = s.find(what)) != std::string::npos;) s.replace(at, what.size(), with);
  return s;
}

BackupPlace::BackupPlace(bool other_filesystem) {
  if (!other_filesystem) {
    path_ = tmp_.path();
    return;
  }
  char name[] = "/dev/shm/virelo-backup-test-XXXXXX";
  // path_ stays empty when there is no other filesystem or the directory cannot be made, which
  // callers must check before using it.
  if (OtherFilesystemAvailable() && ::mkdtemp(name) != nullptr) path_ = name;
}

BackupPlace::~BackupPlace() {
  // The directory under /tmp is left to tmp_, whose own destructor removes it.
  if (!path_.empty() && path_ != tmp_.path()) RemoveTree(path_);
}

// Differing device numbers show that the two directories lie on separate filesystems.
bool BackupPlace::OtherFilesystemAvailable() {
  struct stat shm, tmp;
  return ::stat("/dev/shm", &shm) == 0 && ::stat("/tmp", &tmp) == 0 &&
         shm.st_dev != tmp.st_dev && ::access("/dev/shm", W_OK) == 0;
}

std::string UpgradeBinary() { return VIRELO_UPGRADE_BIN; }
std::string CrashShim() { return VIRELO_CRASH_SHIM; }

// The extra settings come last and ExecIn puts them in order, so one that repeats a name given
// here wins.
std::vector<std::string> ShimEnv(const std::vector<std::string>& extra, Flushes flushes) {
  std::vector<std::string> env = {"LD_PRELOAD=" + CrashShim(), "VIRELO_FAKE_TIME=1700000000",
                                  "TZ=UTC", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
  if (flushes == Flushes::kSkipped) env.push_back("VIRELO_SKIP_FSYNC=1");
  for (const std::string& e : extra)
    if (!e.empty()) env.push_back(e);
  return env;
}

std::string FileChangingCalls(const std::string& dir, const std::vector<std::string>& args,
                              RunResult* result) {
  // The count file lies beside the directory, not in it, so it does not show up in a snapshot of
  // the installation. What follows its first line is returned, or "" when it has no newline.
  std::string count_file = dir + ".calls";
  *result = Run(UpgradeBinary(), dir, ShimEnv({"VIRELO_CRASH_COUNT_FILE=" + count_file}), args);
  Bytes counted = ReadFile(count_file);
  std::remove(count_file.c_str());
  std::string text(counted.begin(), counted.end());
  std::size_t newline = text.find('\n');
  return newline == std::string::npos ? std::string() : text.substr(newline + 1);
}

bool SampledCall(bool is_write, long n) {
  const char* every = std::getenv("VIRELO_SAMPLE_WRITES");
  // With the variable at 10, write 20 is tried and write 25 is not. A value of 0 or one that is no
  // number counts as 1, which tries every write and avoids a division by zero.
  return !is_write || every == nullptr || n % std::max(1L, std::atol(every)) == 0;
}

}  // namespace virelo::test
