// The in-memory Env against the POSIX one. A whole upgrade, at every start version, must
// end byte for byte and mode for mode the same on both; and a table of system-call
// behaviours the tool relies on runs against both Envs (the POSIX one in a temporary
// directory), so the two cannot drift apart.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "commit/file_names.h"
#include "commit/journal.h"
#include "driver/upgrade.h"
#include "env/file_io.h"
#include "tests/fault_env.h"
#include "tests/fuzz/fuzz_env.h"
#include "tests/in_process.h"
#include "tests/model_env.h"
#include "tests/test_util.h"
#include "tools/sample_installation.h"

namespace virelo::test {
namespace {

// A quiet run (RunQuietly) in a real directory.
InProcessRun RunInDirectory(const std::string& dir, Env& env) {
  // Changes the working directory of the whole process for the length of the run, because the run
  // finds its installation through the working directory and `env` gets no root of its own. The
  // old directory is put back before returning. A failed chdir aborts instead of returning an
  // error, since later relative paths would then resolve in the wrong tree.
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(dir.c_str()) != 0) std::abort();
  InProcessRun r = RunQuietly(env);
  if (::chdir(cwd) != 0) std::abort();
  return r;
}

// The listing with every stamp that names `dir`'s root taken as naming its own run's
// root (NameOwnRootInStamps): a run in memory stands in the model's working directory
// ("/bbs", which no disk holds, so it names itself), a run on the disk in its own.
// The run log's lines that name the moment and the root of its run, as one run's.
void NameOwnRunInLog(std::vector<std::uint8_t>* bytes) {
  std::string text(bytes->begin(), bytes->end()), out;
  // With "a\n" the first pass ends at 1 and moves `at` to 2, the size, so no empty line is added
  // after the last newline. Text that does not end in a newline has `end` set to the size and
  // stops after that line.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // Cuts at the first ", ", so "=== A, B, C" becomes "=== A, (the run's time)". A header line
    // without a comma is kept whole and gains the same ending.
    if (line.starts_with("=== ")) line = line.substr(0, line.find(", ")) + ", (the run's time)";
    if (line.starts_with("root: ")) line = "root: (the run's root)";
    // A stamp names its run's root: its size and CRC-64 with it.
    if (std::size_t stamp = line.find("virelo-upgrade.stamp: "); stamp != std::string::npos)
      line = line.substr(0, stamp) + "virelo-upgrade.stamp: (the run's stamp)";
    // Each line goes back with a newline, so a log whose last line lacked one gains it. Both sides
    // of a comparison pass through here, so they are changed alike.
    out += line + "\n";
    at = end + 1;
  }
  bytes->assign(out.begin(), out.end());
}

// Takes the listing by value and rewrites the copy. `dir` must be where the run really stood, not
// where the tree was later loaded: the disk run's tree is listed from "/bbs" in a model, yet is
// named with its real path. Only a log at the top of the listing is rewritten, because the name is
// compared whole.
ModelEnv::Listing NamingOwnRoot(ModelEnv::Listing listing, const std::string& dir) {
  std::string root = ResolvedRoot(dir);
  for (auto& [name, e] : listing) {
    NameOwnRootInStamp(name, root, &e.data);
    if (name == "virelo-upgrade.log") NameOwnRunInLog(&e.data);
  }
  return listing;
}

// The umask can only be read by setting it, so it is zero for a moment and then put back. A file
// made by another thread in between would get its full mode; call this while nothing else makes
// files.
unsigned ProcessUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// One line a name, such as "data/a kind K mode 0644 bytes 3", with " -> target" for a link. It
// shows sizes but not bytes, so that a failed comparison prints something readable; the tests
// follow it with `==` on the listings, which is what catches equal sizes with different bytes.
std::string Describe(const ModelEnv::Listing& l) {
  std::string out;
  for (const auto& [name, e] : l) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", e.mode);
    out += name + " kind " + std::to_string(e.kind) + " mode " + mode + " bytes " +
           std::to_string(e.data.size()) + (e.target.empty() ? "" : " -> " + e.target) + "\n";
  }
  return out;
}

// `name` appears only in failure messages; `options` is what the sample writer gets. The pointer
// is not copied, so it has to outlive the struct, as the string literals used here do.
struct Installation {
  const char* name;
  sample::Options options;
};

// `files` is the number of files in each base, not in the whole installation. `msgs_path` lets the
// bases share a directory with the data files, which the "data/" sample uses.
Installation Sample(const char* name, const char* version, int users, int files,
                    const char* msgs_path = "msgs/") {
  Installation i{name, {}};
  i.options.version = version;
  i.options.users = users;
  i.options.files_per_base = files;
  i.options.msgs_path = msgs_path;
  return i;
}

// The installation is written once into `base` and copied from there to both sides, so the two
// runs start from the same bytes. Neither run touches `base`: the disk run works in the copy under
// `real`, the other in the model's memory.
TEST(MemEnvUpgrade, EndsAsTheRealFilesystemAtEveryStartVersion) {
  const std::vector<const char*> kVersions = ChainVersions();
  for (const char* version : kVersions) {
    for (const Installation& inst :
         {Sample("default", version, 25, 12), Sample("small", version, 1, 0),
          Sample("bases in the data directory", version, 4, 3, "data/")}) {
      std::string where = std::string(version) + ", " + inst.name;
      TempDir base;
      ASSERT_FALSE(sample::WriteInstallation(base.path(), inst.options)) << where;

      TempDir real;
      CopyTree(base.path(), real.path());
      FaultEnv posix;  // the real filesystem, with the same fixed clock
      InProcessRun on_disk = RunInDirectory(real.path(), posix);

      ModelEnv mem;
      // New files get their modes from the umask, and the run on the disk uses that of this
      // process. With another umask in the model the listings would differ in the modes of files
      // the upgrade makes, although both Envs behaved the same.
      mem.umask = ProcessUmask();
      ASSERT_EQ(mem.CopyIn(base.path(), "/bbs"), 0) << where;
      ASSERT_EQ(mem.SetWorkingDirectory("/bbs"), 0) << where;
      InProcessRun in_memory = RunQuietly(mem);

      EXPECT_EQ(on_disk.exit_code, 0) << where << "\n" << on_disk.out;
      EXPECT_EQ(in_memory.exit_code, on_disk.exit_code) << where;
      EXPECT_EQ(in_memory.out, on_disk.out) << where;
      // A descriptor still open here would be one the upgrade forgot to close. The model can count
      // them, so the check is made on this side; the same code ran on the disk.
      EXPECT_EQ(mem.open_files(), 0u) << where;
      // The pauses are compared as whole records, so both runs must have asked for the same waits
      // in the same order. The model only notes them, which keeps its run from waiting.
      EXPECT_EQ(mem.sleeps(), posix.sleeps()) << where;

      // The tree left on the disk is loaded into a third model, so that both sides are listed by
      // the same List code. A difference in the comparison then comes from the trees and not from
      // two ways of walking them.
      ModelEnv result;
      ASSERT_EQ(result.CopyIn(real.path(), "/bbs"), 0) << where;
      ModelEnv::Listing expected = NamingOwnRoot(result.List("/bbs"), real.path());
      ModelEnv::Listing actual = NamingOwnRoot(mem.List("/bbs"), "/bbs");
      EXPECT_EQ(Describe(actual), Describe(expected)) << where;
      EXPECT_TRUE(actual == expected) << where << ": same names and modes, other bytes";

      // The run's lock is gone with it.
      int lock = mem.LockDirectory("");
      // A directory already locked makes LockDirectory fail with EAGAIN, as the table below shows,
      // so getting a lock now proves that the run dropped its own.
      EXPECT_GE(lock, 0) << where;
      mem.UnlockDirectory(lock);
    }
  }
}


// The journal names two renames, but only data/users.new is there to be moved. The missing
// data/mbases.new stands for a rename that was done before the stop, which the next run has to
// accept and not take for damage. The test asks that both Envs treat this start alike.
TEST(MemEnvUpgrade, ACommitLeftInItsJournalRollsForwardAsOnDisk) {
  TempDir base;
  sample::Options o;
  o.users = 3;
  ASSERT_FALSE(sample::WriteInstallation(base.path(), o));
  // A run cut short in its commit: the staged users file is written, the journal names
  // it, one rename of a file already made is gone from its staged name.
  Bytes users = ReadFile(base / "data/users.dat");
  // One changed byte makes the staged file differ from the users file in place while keeping its
  // length. If the journal were dropped on one side and carried out on the other, the byte
  // comparison at the end would show it. The file must hold more than 100 bytes for this index.
  users[100] ^= 0x55;
  WriteFile(base / "data/users.new", users);
  WriteFile(base / kJournalName,
            EncodeJournal({{"data/users.new", "data/users.dat"}, {"data/mbases.new", "data/mbases.dat"}}));

  TempDir real;
  CopyTree(base.path(), real.path());
  FaultEnv posix;
  InProcessRun on_disk = RunInDirectory(real.path(), posix);
  ModelEnv mem;
  mem.umask = ProcessUmask();
  ASSERT_EQ(mem.CopyIn(base.path(), "/bbs"), 0);
  ASSERT_EQ(mem.SetWorkingDirectory("/bbs"), 0);
  InProcessRun in_memory = RunQuietly(mem);
  // Only equality is asked here, not an exit code of 0: the test is about the two Envs agreeing,
  // whatever the upgrade says of this installation.
  EXPECT_EQ(in_memory.exit_code, on_disk.exit_code);
  EXPECT_EQ(in_memory.out, on_disk.out);
  ModelEnv result;
  ASSERT_EQ(result.CopyIn(real.path(), "/bbs"), 0);
  ModelEnv::Listing expected = NamingOwnRoot(result.List("/bbs"), real.path());
  ModelEnv::Listing actual = NamingOwnRoot(mem.List("/bbs"), "/bbs");
  EXPECT_EQ(Describe(actual), Describe(expected));
  EXPECT_TRUE(actual == expected);
  // Looked up on the disk alone. The listings were just found equal, so a journal gone from the
  // disk is gone from memory as well.
  EXPECT_FALSE(Exists(real / kJournalName));
}

// The system-call behaviours, as a transcript of results per case: "ok" for success (a
// descriptor or 0), the errno's name for a failure, and what a case chooses to show.
std::string R(long r) { return r >= 0 ? "ok" : strerrorname_np(static_cast<int>(-r)); }

// One of the Envs under the table, with what the Env itself cannot make. A case's files
// are made through base(): for an overlay, the Env under it, before the case looks.
class Subject {
 public:
  // The table test calls these in a fixed order: the files are made through base() and
  // BaseSymlink(), then Made() marks that state, then the case runs on env(), and BaseChanges()
  // comes last. A subject without a layer underneath can leave the last three at their defaults,
  // since base() is then env() itself.
  virtual ~Subject() = default;
  virtual Env& env() = 0;
  virtual int Symlink(const std::string& target, const std::string& path) = 0;
  virtual Env& base() { return env(); }
  virtual int BaseSymlink(const std::string& target, const std::string& path) {
    return Symlink(target, path);
  }
  // Called once the case's files are made.
  virtual void Made() {}
  // How the base differs from what it was when the files were made ("" for not at all).
  virtual std::string BaseChanges() { return ""; }
  // An empty directory on another filesystem than the working directory's, as the Env
  // names it; "" when there is none.
  virtual std::string OtherFilesystem() = 0;
};

// Returns 0 or the negative errno, the form in which the Env calls report, so that R() can name
// the failure whichever subject made the link.
int PosixSymlink(const std::string& target, const std::string& path) {
  return ::symlink(target.c_str(), path.c_str()) == 0 ? 0 : -errno;
}

// The POSIX Env in a fresh working directory, with the umask the table expects.
class PosixSubject : public Subject {
 public:
  PosixSubject() {
    // The cases use relative names, so the process itself has to stand in the temporary directory.
    // Only one working directory exists per process: a second subject made while this one lives
    // would move it away from these files.
    if (::getcwd(cwd_, sizeof cwd_) == nullptr || ::chdir(dir_.path().c_str()) != 0)
      std::abort();
    // With 022, a request for 0666 gives 0644 and one for 0777 gives 0755, the modes written in
    // the table. The caller's own mask is kept to be put back.
    mask_ = ::umask(022);
  }
  // This body runs before `dir_` is destroyed, so the process has left the temporary directory by
  // the time that directory is removed. `other_` was made with mkdtemp and has no owner but this
  // class, hence the removal by hand.
  ~PosixSubject() override {
    if (!other_.empty()) RemoveTree(other_);
    ::umask(mask_);
    if (::chdir(cwd_) != 0) std::abort();
  }
  Env& env() override { return *PosixEnv(); }
  int Symlink(const std::string& target, const std::string& path) override {
    return PosixSymlink(target, path);
  }
  const std::string& path() const { return dir_.path(); }
  // A directory in /dev/shm, where that is another filesystem than the temporary one.
  std::string OtherFilesystem() override {
    // Made on the first call that can make it and remembered, since one case asks more than once
    // and has to get the same directory. While none can be made the result stays "", which the
    // table test takes as the sign to skip the case.
    if (other_.empty()) {
      struct stat here, shm;
      char tmpl[] = "/dev/shm/virelo-test-XXXXXX";
      // The order of the conditions matters: mkdtemp comes last, so a directory is made only after
      // the two device numbers were found to differ. It fills in the X's of `tmpl` in place, which
      // is why that is an array and not a pointer to a literal.
      if (::stat(".", &here) == 0 && ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
          ::mkdtemp(tmpl) != nullptr)
        other_ = tmpl;
    }
    return other_;
  }

 private:
  TempDir dir_;
  char cwd_[4096];
  mode_t mask_;
  std::string other_;
};

// The in-memory Env, its working directory below the root as a real one is.
class MemSubject : public Subject {
 public:
  MemSubject() {
    // The table's modes come out right without setting a umask here, so the model's default must
    // act on these files as 022 does. A change of that default would show up as wrong modes in
    // this subject alone.
    if (mem_.MakeDirectories("/work/dir") != 0 || mem_.SetWorkingDirectory("/work/dir") != 0)
      std::abort();
  }
  Env& env() override { return mem_; }
  int Symlink(const std::string& target, const std::string& path) override {
    return mem_.MakeSymlink(target, path);
  }
  std::string OtherFilesystem() override {
    // Exists gives 0 once the directory is there, so the mount is made on the first call only;
    // mounting on it again would not be the same filesystem with the files a case has put there.
    // The sizes, 1 MiB and 1000 inodes, are ample for the few small files of the case.
    if (mem_.Exists("/other") != 0 &&
        (mem_.MakeDirectory("/other", 0755) != 0 || mem_.Mount("/other", 1 << 20, 1000) < 0))
      std::abort();
    return "/other";
  }

 private:
  ModelEnv mem_;
};

// The overlay over the POSIX Env in a fresh working directory: the case's files on the
// disk under it, or made in memory through it. Either way the disk must not change.
class OverlaySubject : public Subject {
 public:
  // With true, a case's files are written to the disk and the overlay has to find them there. With
  // false they are made through the overlay, so the directory on the disk stays empty and the same
  // case tests names held in memory.
  explicit OverlaySubject(bool files_on_disk) : on_disk_(files_on_disk) {}
  Env& env() override { return overlay_; }
  int Symlink(const std::string& target, const std::string& path) override {
    return overlay_.MakeSymlink(target, path);
  }
  // This choice is what turns one table into two tests of the overlay. The case's `make` gets
  // base(), while its `run` gets env(), which is the overlay either way.
  Env& base() override { return on_disk_ ? real_.env() : overlay_; }
  int BaseSymlink(const std::string& target, const std::string& path) override {
    return on_disk_ ? real_.Symlink(target, path) : Symlink(target, path);
  }
  // Taken after the files are made and before the case looks at them, so that making them does not
  // count as a change. When they were made through the overlay, the snapshot is that of an empty
  // directory.
  void Made() override { made_ = Snapshot(real_.path()); }
  std::string OtherFilesystem() override { return real_.OtherFilesystem(); }
  std::string BaseChanges() override { return Diff(made_, Snapshot(real_.path())); }
  MemTools& overlay() { return overlay_; }
  const std::string& path() const { return real_.path(); }

 private:
  bool on_disk_;
  PosixSubject real_;  // first: the overlay takes the umask it sets
  MemTools overlay_{PosixEnv()};
  Tree made_;
};

// Writes a whole file through the Env; "ok" or the failure.
std::string Put(Env& e, const std::string& path, const std::string& bytes) {
  // Asks for 0666, which the umask cuts to 0644. O_TRUNC empties an existing file but leaves its
  // inode, mode and other names, so a Put on a hard link changes the file under all its names.
  int fd = e.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return R(fd);
  long w = bytes.empty() ? 0 : e.WriteAt(fd, bytes.data(), bytes.size(), 0);
  e.Close(fd);
  return R(w);
}

// A whole file's bytes (NULs shown as "."), or the failure.
std::string Get(Env& e, const std::string& path) {
  // One read of at most 256 bytes is enough because the table's files are a few bytes long; a
  // longer file would be shown only up to there. NULs become dots so that a hole is visible in the
  // transcript: four zero bytes and "xy" read '....xy'.
  int fd = e.Open(path, O_RDONLY, 0);
  if (fd < 0) return R(fd);
  char buf[256];
  long n = e.ReadAt(fd, buf, sizeof buf, 0);
  e.Close(fd);
  if (n < 0) return R(n);
  std::string s(buf, static_cast<std::size_t>(n));
  for (char& c : s) if (c == '\0') c = '.';
  return "'" + s + "'";
}

// What Stat (or Lstat) says of a path: kind, size for a file, permission bits.
std::string Info(Env& e, const std::string& path, bool lstat = false) {
  FileInfo i;
  int r = lstat ? e.Lstat(path, &i) : e.Stat(path, &i);
  if (r < 0) return R(r);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", i.mode);
  // The size is given for regular files alone, as the size of a directory depends on the
  // filesystem under it and could not stand in a fixed transcript. Examples are "file/3/0644",
  // "dir/0755" and "link/0777".
  std::string kind = i.is_link ? "link" : i.is_directory ? "dir" : i.is_regular ? "file" : "?";
  return kind + (i.is_regular ? "/" + std::to_string(i.size) : "") + "/" + mode;
}

// Looks at the name itself, not at what a link leads to. A missing name gives 0, so two results
// can be compared for identity only when both names exist.
std::uint64_t Inode(Env& e, const std::string& path) {
  FileInfo i;
  return e.Lstat(path, &i) == 0 ? i.inode : 0;
}

struct Case {
  // A case passes when the string returned by `run` equals `expected` exactly. The results stand
  // in the order of the calls, so adding a call in the middle of a case means adding its result at
  // the same place.
  const char* name;
  // May be null for a case that starts from an empty directory; the table test checks before
  // calling it.
  std::function<void(Env&, Subject&)> make;  // the files the case starts from, if any
  std::function<std::string(Env&, Subject&)> run;
  const char* expected;
  // Shown only where the subject has another filesystem.
  bool across_filesystems = false;
};

// The names in a directory, sorted, or the failure.
std::string Names(Env& e, const std::string& dir) {
  // Directories are listed in no promised order, so the names are sorted before they are joined.
  // "[" is already in `out`, which is why the comma depends on a size above 1: b and a give
  // "[a,b]", and an empty directory gives "[]".
  std::vector<std::string> names;
  int r = e.ListDirectory(dir, &names);
  if (r < 0) return R(r);
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (const std::string& n : names) out += (out.size() > 1 ? "," : "") + n;
  return out + "]";
}

// A link's contents in quotes, or the failure.
std::string Target(Env& e, const std::string& path) {
  // ReadLink gives the text stored in the link, not the path it leads to. The angle brackets tell
  // that text from file contents, which Get puts in single quotes.
  std::string target;
  int r = e.ReadLink(path, &target);
  return r < 0 ? R(r) : "<" + target + ">";
}

// The cases depend on the braces at the call: the items of a braced list are evaluated from left
// to right, so the Env calls inside J({...}) happen in the order written. As plain function
// arguments they could run in any order, and a transcript such as rename, then read, would no
// longer be fixed.
std::string J(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Errors are named and never numbered, and sizes, modes and contents are fixed by the cases
// themselves, so one expected string serves all four subjects. Values that differ from one
// filesystem to another, such as inode numbers and times, are turned into words like "same" or
// "kept" first.
const Case kCases[] = {
    {"open flags and errors",
     [](Env& e, Subject&) {
       e.MakeDirectory("d", 0777);
       Put(e, "f", "abc");
     },
     [](Env& e, Subject&) {
       // With O_CREAT a trailing slash gives EISDIR whether the name is new ("new/"), a file
       // ("f/") or a directory ("d/"), but a bad parent is found before that: "no/x/" gives ENOENT
       // and "f/x/" ENOTDIR. The name of 256 letters is one over the limit for a name, and 5000
       // slashes exceed the limit for a path though they lead to a file that exists.
       return J({R(e.Open("missing", O_RDONLY, 0)), R(e.Open("no/f", O_RDWR | O_CREAT, 0666)),
                 R(e.Open("f/x", O_RDONLY, 0)), R(e.Open("f", O_RDWR | O_CREAT | O_EXCL, 0666)),
                 R(e.Open("f", O_RDONLY | O_DIRECTORY, 0)), R(e.Open("d", O_WRONLY, 0)),
                 R(e.Open("d", O_RDWR, 0)), R(e.Open("d", O_RDONLY | O_CREAT, 0666)),
                 R(e.Open("f/", O_RDONLY, 0)), R(e.Open("new/", O_RDWR | O_CREAT, 0666)),
                 R(e.Open("f/", O_RDWR | O_CREAT, 0666)), R(e.Open("d/", O_RDONLY | O_CREAT, 0666)),
                 R(e.Open("no/x/", O_RDWR | O_CREAT, 0666)), R(e.Open("f/x/", O_RDWR | O_CREAT, 0666)),
                 R(e.Open("", O_RDONLY, 0)), R(e.Open(std::string(256, 'n'), O_RDONLY, 0)),
                 R(e.Open(std::string(5000, '/') + "f", O_RDONLY, 0)), Get(e, "f"),
                 Get(e, std::string("f\0/x", 4))});  // a path ends at its first NUL
     },
     "ENOENT ENOENT ENOTDIR EEXIST ENOTDIR EISDIR EISDIR EISDIR ENOTDIR EISDIR "
     "EISDIR EISDIR ENOENT ENOTDIR ENOENT "
     "ENAMETOOLONG ENAMETOOLONG 'abc' 'abc'"},
    {"O_TRUNC empties, O_CREAT keeps, O_EXCL makes a new file",
     [](Env& e, Subject&) {
       Put(e, "f", "abcdef");
     },
     [](Env& e, Subject&) {
       // The mode given to Open counts only when the file is made: opening "f" with 0600 leaves it
       // 0644 and six bytes long. "g" is new, so 0640 applies, and the umask 022 takes nothing
       // from it.
       std::string a = Info(e, "f");
       e.Close(e.Open("f", O_RDWR | O_CREAT, 0600));
       std::string b = Info(e, "f");
       e.Close(e.Open("f", O_WRONLY | O_TRUNC, 0));
       std::string c = Info(e, "f");
       int fd = e.Open("g", O_RDWR | O_CREAT | O_EXCL, 0640);
       std::string d = R(fd) + " " + Info(e, "g");
       e.Close(fd);
       return J({a, b, c, d});
     },
     "file/6/0644 file/6/0644 file/0/0644 ok file/0/0640"},
    {"descriptors: access mode, closed, directory",
     [](Env& e, Subject&) {
       Put(e, "f", "abc");
       e.MakeDirectory("d", 0777);
     },
     [](Env& e, Subject&) {
       char c = 'x';
       int ro = e.Open("f", O_RDONLY, 0), wo = e.Open("f", O_WRONLY, 0), dir = e.Open("d", O_RDONLY, 0);
       std::string out = J({R(e.WriteAt(ro, &c, 1, 0)), R(e.ReadAt(wo, &c, 1, 0)),
                            R(e.ReadAt(dir, &c, 1, 0)), R(e.Open("d", O_RDONLY | O_DIRECTORY, 0) < 0 ? -1 : 0)});
       // Nothing is opened after these three closes, so the old numbers stay unused and each later
       // call gives EBADF. An Open in between could be handed one of the same numbers, and the
       // calls would then reach a different file.
       e.Close(ro);
       e.Close(wo);
       e.Close(dir);
       return J({out, R(e.ReadAt(ro, &c, 1, 0)), R(e.WriteAt(wo, &c, 1, 0)), R(e.Close(ro)),
                 R(e.Size(ro)), R(e.Sync(ro)), R(e.SyncFilesystem(ro)), R(e.StartWriteback(ro)),
                 R(e.WaitWriteback(ro, 0, 1))});
     },
     "EBADF EBADF EISDIR ok EBADF EBADF EBADF EBADF EBADF EBADF EBADF EBADF"},
    {"reads and writes past the end; sizes",
     nullptr,
     [](Env& e, Subject&) {
       int fd = e.Open("f", O_RDWR | O_CREAT, 0666);
       // Traced: the new file is 0 bytes; two bytes at offset 4 make it 6, with four zero bytes
       // before them. A read at 3 gets the last 3 bytes, reads at 6 and 100 get 0, and an empty
       // write at 50 does not make the file longer, so the size is still 6.
       std::string out = std::to_string(e.Size(fd));
       out += " " + std::to_string(e.WriteAt(fd, "xy", 2, 4));
       out += " " + std::to_string(e.Size(fd));
       char buf[16];
       out += " " + std::to_string(e.ReadAt(fd, buf, sizeof buf, 3));
       out += " " + std::to_string(e.ReadAt(fd, buf, sizeof buf, 6));
       out += " " + std::to_string(e.ReadAt(fd, buf, sizeof buf, 100));
       out += " " + std::to_string(e.WriteAt(fd, "", 0, 50));
       out += " " + std::to_string(e.Size(fd));
       out += " " + J({R(e.Sync(fd)), R(e.SyncFilesystem(fd)), R(e.StartWriteback(fd)),
                       R(e.WaitWriteback(fd, 0, 6))});
       e.Close(fd);
       return out + " " + Get(e, "f");
     },
     "0 2 6 3 0 0 0 6 ok ok ok ok '....xy'"},
    {"rename replaces atomically, files and directories",
     [](Env& e, Subject&) {
       Put(e, "a", "new");
       Put(e, "b", "old");
       e.MakeDirectory("d", 0777);
       e.MakeDirectory("e", 0777);
       e.MakeDirectory("full", 0777);
       Put(e, "full/x", "");
     },
     [](Env& e, Subject&) {
       // The inode is noted before the rename: finding it again under "b" shows that the file
       // itself moved over the old one and was not copied into it.
       std::uint64_t ino = Inode(e, "a");
       std::string out = J({R(e.Rename("a", "b")), Get(e, "a"), Get(e, "b"),
                            Inode(e, "b") == ino ? "same-inode" : "other-inode"});
       // By now "b" is the renamed file. A file over a directory gives EISDIR, a directory over a
       // file ENOTDIR, over a full directory ENOTEMPTY, and into itself EINVAL. Only the empty "e"
       // can be replaced, after which "d" is gone. The slash in "b/" demands a directory and
       // fails; "e/" is one and may be moved.
       return J({out, R(e.Rename("b", "d")), R(e.Rename("d", "b")), R(e.Rename("d", "full")),
                 R(e.Rename("d", "d/sub")), R(e.Rename("d", "e")), Info(e, "e"), Info(e, "d"),
                 R(e.Rename("missing", "x")), R(e.Rename("b", "no/x")), R(e.Rename("b/", "c")),
                 R(e.Rename("e/", "e2")), Info(e, "e2")});
     },
     "ok ENOENT 'new' same-inode EISDIR ENOTDIR ENOTEMPTY EINVAL ok dir/0755 ENOENT ENOENT "
     "ENOENT ENOTDIR ok dir/0755"},
    {"StatOpen describes the open file; writes and truncations change its time, names do not",
     [](Env& e, Subject&) { Put(e, "f", "abc"); },
     [](Env& e, Subject&) {
       FileInfo named, open, later;
       int fd = e.Open("f", O_RDWR, 0);
       e.Stat("f", &named);
       e.StatOpen(fd, &open);
       // The descriptor and the name have to describe one file in the same way, so that code
       // holding a descriptor can tell whether a name still leads to it.
       std::string same = open.inode == named.inode && open.size == 3 &&
                                  open.mtime_ns == named.mtime_ns && open.is_regular
                              ? "same"
                              : "other";
       // A timestamp is kept to the filesystem's clock tick: each change comes later.
       auto changed = [&](const std::function<void()>& change) {
         e.SleepMs(20);
         FileInfo before;
         e.StatOpen(fd, &before);
         change();
         e.StatOpen(fd, &later);
         return later.mtime_ns != before.mtime_ns ? "changed" : "kept";
       };
       std::string wrote = changed([&] { e.WriteAt(fd, "x", 1, 1); });
       // A link and two renames touch the file's names and not its data, so the modification time
       // has to stay. The file is called "k" from here on, which is the name the truncation below
       // opens.
       std::string renamed = changed([&] { e.Link("f", "g"); e.Rename("g", "h"); e.Rename("f", "k"); });
       std::string cut = changed([&] { e.Close(e.Open("k", O_WRONLY | O_TRUNC, 0)); });
       e.Close(fd);
       // `later` still holds what the truncation left, size 0, when it is turned into text; the
       // StatOpen after it fails on the closed descriptor. The left to right order of the braces
       // is what keeps those two apart.
       return J({same, wrote, renamed, cut, std::to_string(later.size), R(e.StatOpen(fd, &later))});
     },
     "same changed kept changed 0 EBADF"},
    {"rename between two names of one file does nothing",
     [](Env& e, Subject&) {
       Put(e, "a", "x");
       e.Link("a", "b");
     },
     [](Env& e, Subject&) {
       // When both names already lead to one file, rename succeeds and removes neither, so "a" can
       // still be read afterwards. Code that renames and then expects the old name to be gone
       // cannot count on it here.
       return J({R(e.Rename("a", "b")), Get(e, "a"), Get(e, "b")});
     },
     "ok 'x' 'x'"},
    {"unlink",
     [](Env& e, Subject&) {
       e.MakeDirectory("d", 0777);
       Put(e, "f", "abc");
     },
     [](Env& e, Subject&) {
       // Opened before the removal: the name goes at once, but the data stays until the last
       // descriptor is closed, so 3 bytes can still be read. On Linux the unlink of a directory
       // reports EISDIR.
       int fd = e.Open("f", O_RDONLY, 0);
       std::string out = J({R(e.Unlink("d")), R(e.Unlink("missing")), R(e.Unlink("f/x")),
                            R(e.Unlink("f")), R(e.Exists("f"))});
       char buf[8];
       out += " " + std::to_string(e.ReadAt(fd, buf, sizeof buf, 0));  // an open file lives on
       e.Close(fd);
       return out;
     },
     "EISDIR ENOENT ENOTDIR ok ENOENT 3"},
    {"symbolic links: followed by Open and Stat, not by Lstat, Unlink, Rename",
     [](Env& e, Subject& s) {
       Put(e, "f", "abc");
       s.BaseSymlink("f", "l");
     },
     [](Env& e, Subject&) {
       // Info on "l" sees the file and, with Lstat, the link, whose mode is 0777 whatever the
       // umask is. O_NOFOLLOW refuses a link as the last name with ELOOP. The rename and the
       // unlink below act on the link, so "f" and its bytes outlast both.
       std::string out = J({Info(e, "l"), Info(e, "l", true), Get(e, "l"),
                            R(e.Open("l", O_RDONLY | O_NOFOLLOW, 0)), R(e.Exists("l"))});
       out += " " + J({R(e.Rename("l", "m")), Info(e, "m", true), Info(e, "f"), R(e.Unlink("m")),
                       Get(e, "f"), R(e.Exists("m"))});
       return out;
     },
     "file/3/0644 link/0777 'abc' ELOOP ok ok link/0777 file/3/0644 ok 'abc' ENOENT"},
    {"dangling links and loops",
     [](Env&, Subject& s) {
       s.BaseSymlink("target", "dangling");
       s.BaseSymlink("b", "a");
       s.BaseSymlink("a", "b");
     },
     [](Env& e, Subject& s) {
       // A link to nothing still takes up its name: Lstat finds it, and O_EXCL and mkdir fail with
       // EEXIST, although Stat and Exists say ENOENT. Without O_EXCL the open follows the link and
       // makes "target". "a" and "b" name each other, so following either ends in ELOOP.
       std::string out = J({Info(e, "dangling"), Info(e, "dangling", true), R(e.Exists("dangling")),
                            R(e.Open("dangling", O_WRONLY | O_CREAT | O_EXCL, 0666)),
                            R(e.MakeDirectory("dangling", 0777))});
       int fd = e.Open("dangling", O_WRONLY | O_CREAT, 0666);  // creates what it names
       e.WriteAt(fd, "t", 1, 0);
       e.Close(fd);
       return J({out, Get(e, "target"), Info(e, "a"), R(e.Open("a", O_RDONLY, 0)),
                 Info(e, "a", true), R(s.Symlink("x", "a"))});
     },
     "ENOENT link/0777 ENOENT EEXIST EEXIST 't' ELOOP ELOOP link/0777 EEXIST"},
    {"links to directories, absolute and relative",
     [](Env& e, Subject& s) {
       e.MakeDirectory("d", 0777);
       Put(e, "d/f", "in d");
       s.BaseSymlink("d", "ld");
       s.BaseSymlink("../d/f", "d/up");
       s.BaseSymlink("ld/f", "chain");
     },
     [](Env& e, Subject&) {
       // A trailing slash makes even Lstat go through the link, so "ld/" shows as a directory. In
       // "ld/../d/f" the ".." is taken from the directory the link leads to, which is "d", and so
       // arrives back in the working directory.
       return J({Get(e, "ld/f"), Info(e, "ld"), Info(e, "ld/", true), Get(e, "d/up"),
                 Get(e, "chain"), Get(e, "ld/../d/f"), R(e.Open("ld/", O_RDONLY | O_DIRECTORY, 0) < 0 ? -1 : 0),
                 R(e.Open("d/f/", O_RDONLY, 0)), R(e.Unlink("ld/"))});
     },
     "'in d' dir/0755 dir/0755 'in d' 'in d' 'in d' ok ENOTDIR ENOTDIR"},
    {"a trailing slash: the name must be a directory, a final link is not followed",
     [](Env& e, Subject& s) {
       Put(e, "f", "");
       e.MakeDirectory("d", 0777);
       s.BaseSymlink("d", "ld");
       s.BaseSymlink("nowhere", "dangling");
     },
     [](Env& e, Subject&) {
       // "dangling/" fails with EEXIST and leaves "nowhere" unmade, so mkdir does not create
       // through a link. "ld/" cannot be renamed, since the slash asks for a directory and the
       // last name is a link. A new directory name may end in a slash, hence "d/" to "d2/" works,
       // while a new name for a file may not.
       return J({R(e.Unlink("f/")), R(e.Unlink("d/")), R(e.Unlink("missing/")),
                 R(e.MakeDirectory("dangling/", 0777)), R(e.Exists("nowhere")),
                 R(e.Rename("ld/", "x")), R(e.Rename("f", "g/")), R(e.Rename("f/", "g")),
                 R(e.Link("f", "h/")), R(e.Rename("d/", "d2/")), Info(e, "d2"), Info(e, "ld", true)});
     },
     "ENOTDIR EISDIR ENOENT EEXIST ENOENT ENOTDIR ENOTDIR ENOTDIR ENOENT ok dir/0755 link/0777"},
    {"dot-dot follows a directory that moved",
     [](Env& e, Subject&) {
       e.MakeDirectory("d", 0777);
       e.MakeDirectory("d/sub", 0777);
       Put(e, "top", "t");
     },
     [](Env& e, Subject&) {
       // ".." has to mean the directory's present parent. "sub" is first below "e", then moved up,
       // and then "e" is moved into it, so "sub/e2/../../top" climbs through parents that were all
       // changed by renames. A parent remembered from the start would lead elsewhere. The last
       // rename would put "sub" below itself and gives EINVAL.
       return J({R(e.Rename("d", "e")), Get(e, "e/sub/../../top"), Get(e, "d/sub/../../top"),
                 R(e.Rename("e/sub", "sub")), Get(e, "sub/../top"), R(e.Rename("e", "sub/e2")),
                 Get(e, "sub/e2/../../top"), R(e.Rename("sub", "sub/e2/x"))});
     },
     "ok 't' ENOENT ok 't' ok 't' EINVAL"},
    {"dot, dot-dot and repeated slashes",
     [](Env& e, Subject&) {
       e.MakeDirectory("a", 0777);
       Put(e, "b", "b");
       Put(e, "file", "");
     },
     [](Env& e, Subject&) {
       // The names before ".." are really looked up: "missing/../b" gives ENOENT and "file/../b"
       // ENOTDIR, although crossing the two parts out of the text would leave "b" in both.
       return J({Get(e, "./b"), Get(e, "a/../b"), Get(e, "missing/../b"), Get(e, "file/../b"),
                 Get(e, "a//..//./b"), R(e.Exists(".")), Info(e, "a/."), R(e.Unlink(".")),
                 R(e.MakeDirectory("a/.", 0777)), R(e.Open(".", O_RDWR, 0))});
     },
     "'b' 'b' ENOENT ENOTDIR 'b' ok dir/0755 EISDIR EEXIST EISDIR"},
    {"hard links share their data",
     [](Env& e, Subject&) {
       Put(e, "f", "one");
       e.MakeDirectory("d", 0777);
     },
     [](Env& e, Subject&) {
       // A write through "g" is read through "f", and removing "f" leaves the data under "g".
       // Directories cannot be given a second name, hence EPERM for "d".
       std::string out = J({R(e.Link("f", "g")), Inode(e, "f") == Inode(e, "g") ? "same" : "other"});
       int fd = e.Open("g", O_WRONLY, 0);
       e.WriteAt(fd, "two", 3, 0);
       e.Close(fd);
       return J({out, Get(e, "f"), R(e.Unlink("f")), Get(e, "g"), R(e.Link("g", "g")),
                 R(e.Link("d", "d2")), R(e.Link("missing", "x")), R(e.Link("g", "no/x"))});
     },
     "ok same 'two' ok 'two' EEXIST EPERM ENOENT ENOENT"},
    {"modes: the umask, CopyOwnerAndMode",
     [](Env& e, Subject&) {
       e.Close(e.Open("f", O_RDWR | O_CREAT, 0666));
       e.Close(e.Open("x", O_RDWR | O_CREAT, 0777));
       e.MakeDirectory("d", 0777);
       e.MakeDirectory("p", 0700);
     },
     [](Env& e, Subject&) {
       FileInfo from;
       e.Stat("f", &from);
       // Includes the set-user-ID bit, which Linux clears when a file changes owner. The expected
       // 4751 therefore asks that the mode still holds once owner and mode have both been copied.
       from.mode = 04751;
       int fd = e.Open("x", O_RDWR, 0);
       std::string r = R(e.CopyOwnerAndMode(fd, from));
       e.Close(fd);
       return J({Info(e, "f"), Info(e, "d"), Info(e, "p"), r, Info(e, "x")});
     },
     "file/0/0644 dir/0755 dir/0700 ok file/0/4751"},
    {"modification times: SetModificationTime to the nanosecond, before 1970 too",
     [](Env& e, Subject&) {
       Put(e, "f", "x");
     },
     [](Env& e, Subject&) {
       int fd = e.Open("f", O_RDWR, 0);
       // The nine digits after the seconds are all different from zero, so rounding to a coarser
       // unit would show as "moved". The same time must be seen through the descriptor and through
       // the name.
       std::string out = R(e.SetModificationTime(fd, 1234567890123456789));
       FileInfo open, named;
       e.StatOpen(fd, &open);
       e.Stat("f", &named);
       // The second time is 1.5 seconds before 1970. As a timespec this is -2 seconds and
       // 500000000 nanoseconds, because the nanoseconds may not be negative; plain division would
       // give -1 and a negative rest.
       out = J({out, open.mtime_ns == 1234567890123456789 && named.mtime_ns == open.mtime_ns ? "kept" : "moved",
                R(e.SetModificationTime(fd, -1500000000))});
       e.Stat("f", &named);
       e.Close(fd);
       return J({out, named.mtime_ns == -1500000000 ? "kept" : "moved", R(e.SetModificationTime(-1, 0))});
     },
     "ok kept ok kept EBADF"},
    {"mkdir",
     [](Env& e, Subject&) {
       Put(e, "f", "");
     },
     [](Env& e, Subject&) {
       // An existing name gives EEXIST whether it is a directory or a file. The slash in "d/e/" is
       // allowed because what is made is a directory.
       return J({R(e.MakeDirectory("d", 0777)), R(e.MakeDirectory("d", 0777)),
                 R(e.MakeDirectory("f", 0777)), R(e.MakeDirectory("no/d", 0777)),
                 R(e.MakeDirectory("f/d", 0777)), R(e.MakeDirectory("d/e/", 0777)), Info(e, "d/e")});
     },
     "ok EEXIST EEXIST ENOENT ENOTDIR ok dir/0755"},
    {"directory locks exclude each other until dropped",
     [](Env& e, Subject&) {
       Put(e, "f", "");
       e.MakeDirectory("d", 0777);
     },
     [](Env& e, Subject&) {
       // "" and "." both name the working directory, so the second lock is refused with EAGAIN,
       // while "d" is a different directory and can be locked. After the unlock the first one can
       // be taken again.
       int a = e.LockDirectory("");
       std::string out = J({R(a), R(e.LockDirectory(".")), R(e.LockDirectory("d"))});
       e.UnlockDirectory(a);
       int b = e.LockDirectory(".");
       out += " " + J({R(b), R(e.LockDirectory("f")), R(e.LockDirectory("missing"))});
       e.UnlockDirectory(b);
       return out;
     },
     "ok EAGAIN ok ok ENOTDIR ENOENT"},
    {"directory access, free space, directory flush",
     [](Env& e, Subject&) {
       Put(e, "f", "");
     },
     [](Env& e, Subject&) {
       // An empty name stands for the working directory in these calls, unlike in Open, where it
       // gives ENOENT. A plain file is refused differently by each: CanWriteDirectory says EACCES,
       // SyncDirectory ENOTDIR.
       SpaceInfo space;
       return J({R(e.CanWriteDirectory("")), R(e.CanWriteDirectory(".")),
                 R(e.CanWriteDirectory("missing")), R(e.CanWriteDirectory("f")),
                 R(e.FreeSpace("", &space)), space.bytes > 0 ? "room" : "none",
                 R(e.FreeSpace("missing", &space)), R(e.SyncDirectory("")),
                 R(e.SyncDirectory("f")), R(e.SyncDirectory("missing"))});
     },
     "ok ok ENOENT EACCES ok room ENOENT ok ENOTDIR ENOENT"},
    {"files found, renamed and removed",
     [](Env& e, Subject&) {
       e.MakeDirectory("data", 0777);
       e.MakeDirectory("data/sub", 0777);
       Put(e, "data/a", "alpha");
       Put(e, "data/b", "beta");
     },
     [](Env& e, Subject&) {
       // This inode is still in use by "data/c" when "data/b" is made anew, so the new file cannot
       // be given the same number, and "fresh" does not depend on how a filesystem reuses them.
       std::uint64_t ino = Inode(e, "data/a");
       std::string out = J({Get(e, "data/a"), Info(e, "data/b"), R(e.Rename("data/a", "data/c")),
                            Get(e, "data/a"), Get(e, "data/c"), Inode(e, "data/c") == ino ? "same" : "other",
                            R(e.Unlink("data/b")), R(e.Exists("data/b")), R(e.Unlink("data/b")),
                            Put(e, "data/b", "new"), Get(e, "data/b"),
                            Inode(e, "data/b") == ino ? "reused" : "fresh"});
       // A name removed and then given another file shows that file, not the old one.
       return J({out, R(e.Rename("data/c", "data/sub/c")), Get(e, "data/sub/c"),
                 R(e.Rename("data/sub/c", "data/b")), Get(e, "data/b"), R(e.Rename("data/sub", "moved")),
                 Info(e, "moved"), R(e.Exists("data/sub")), R(e.Open("data/c", O_RDONLY, 0))});
     },
     "'alpha' file/4/0644 ok ENOENT 'alpha' same ok ENOENT ENOENT ok 'new' fresh ok 'alpha' ok "
     "'alpha' ok dir/0755 ENOENT ENOENT"},
    {"listings after creations, renames and removals",
     [](Env& e, Subject& s) {
       e.MakeDirectory("d", 0777);
       e.MakeDirectory("empty", 0777);
       e.MakeDirectory("full", 0777);
       Put(e, "full/only", "");
       Put(e, "x", "");
       Put(e, "y", "");
       Put(e, "d/in", "");
       s.BaseSymlink("d", "l");
     },
     [](Env& e, Subject&) {
       // The first listings are taken before anything changes, so an overlay has read the names of
       // the disk by then. The changes that follow must be added to and taken from what it read.
       std::string before = J({Names(e, "."), Names(e, "d"), Names(e, "l"), Names(e, "")});
       // The four kinds of change are mixed on purpose: "x" is removed, "z" and "new" are made,
       // "y" goes into "d" and "in" comes out of it. Hence "d" holds just "y" at the end, seen
       // also through the link "l/".
       e.Unlink("x");
       Put(e, "z", "");
       e.Rename("y", "d/y");
       e.MakeDirectory("new", 0777);
       Put(e, "new/f", "");
       e.Rename("d/in", "in");
       std::string after = J({Names(e, "."), Names(e, "d"), Names(e, "l/"), Names(e, "new"),
                              Names(e, "missing"), Names(e, "z")});
       // A directory replaced by a rename must be empty, whether its names are old or new.
       return J({before, after, R(e.Rename("empty", "d")), R(e.Rename("empty", "full")),
                 R(e.Unlink("full/only")), R(e.Rename("empty", "full")), Names(e, "."), Names(e, "full")});
     },
     "[d,empty,full,l,x,y] [in] [in] [d,empty,full,l,x,y] [d,empty,full,in,l,new,z] [y] [y] [f] "
     "ENOENT ENOTDIR ENOTEMPTY ENOTEMPTY ok ok [d,full,in,l,new,z] []"},
    {"dot-dot through links to directories, link targets from the link's directory",
     [](Env& e, Subject& s) {
       e.MakeDirectory("a", 0777);
       e.MakeDirectory("a/b", 0777);
       e.MakeDirectory("a/b/c", 0777);
       Put(e, "a/top", "A");
       Put(e, "a/b/here", "B");
       Put(e, "top", "T");
       s.BaseSymlink("a/b/c", "lc");
       s.BaseSymlink("lc", "ll");
       s.BaseSymlink("../top", "a/b/rel");
       s.BaseSymlink("b/c", "a/lc2");
     },
     [](Env& e, Subject&) {
       // "lc" leads to a/b/c, so one ".." gives a/b ('B'), two give a ('A') and three the working
       // directory ('T'). A link's own text starts from the directory that holds the link:
       // "../top" in a/b means a/top, and "b/c" in a means a/b/c.
       std::string out = J({Get(e, "lc/../here"), Get(e, "lc/../../top"), Get(e, "ll/../here"),
                            Get(e, "a/b/rel"), Get(e, "lc/../rel"), Get(e, "a/lc2/../here"),
                            Get(e, "lc/../../../top"), Info(e, "ll/..")});
       // Reading a link that is not one gives EINVAL. With a slash at the end the link is followed
       // first: "lc/" is then a directory, EINVAL again, and "a/b/rel/" a file where a directory
       // is asked for, ENOTDIR. "ll" shows only its own step, "lc", not the end of the chain.
       out += " " + J({Target(e, "lc"), Target(e, "a/b/rel"), Target(e, "a"), Target(e, "missing"),
                       Target(e, "lc/"), Target(e, "a/b/rel/"), Target(e, "ll")});
       // Moved in memory: the links name paths, the directories keep their parents.
       return J({out, R(e.Rename("a/b", "a/moved")), Get(e, "lc/../here"), Get(e, "a/moved/c/../here"),
                 Get(e, "a/moved/rel"), R(e.Rename("a/moved/c", "c2")), Get(e, "c2/../top"),
                 R(e.Rename("top", "a/top")), Get(e, "a/lc2/../../top")});
     },
     "'B' 'A' 'B' 'A' 'A' 'B' 'T' dir/0755 <a/b/c> <../top> EINVAL ENOENT EINVAL ENOTDIR <lc> ok "
     "ENOENT 'B' 'A' ok 'T' ok ENOENT"},
    {"hard links made before",
     [](Env& e, Subject&) {
       e.MakeDirectory("d", 0777);
       Put(e, "f", "one");
       e.Link("f", "d/g");
     },
     [](Env& e, Subject&) {
       // The two names existed before the case began. Over the disk, the overlay has to find out
       // that they are one file, and a write through "d/g" kept in memory must be seen through "f"
       // too.
       std::string out = J({Inode(e, "f") == Inode(e, "d/g") ? "same" : "other", Get(e, "d/g")});
       int fd = e.Open("d/g", O_WRONLY, 0);
       e.WriteAt(fd, "two", 3, 0);
       e.Close(fd);
       out += " " + J({Get(e, "f"), R(e.Unlink("f")), Get(e, "d/g"), R(e.Link("d/g", "f")),
                       Inode(e, "f") == Inode(e, "d/g") ? "same" : "other"});
       // Emptied and written through one name, read through the other. The rename that follows is
       // between two names of one file and so leaves both, which is why '3' is read twice at the
       // end.
       fd = e.Open("f", O_WRONLY | O_TRUNC, 0);
       e.WriteAt(fd, "3", 1, 0);
       e.Close(fd);
       return J({out, Get(e, "d/g"), R(e.Rename("d/g", "f")), Get(e, "f"), Get(e, "d/g")});
     },
     "same 'one' 'two' ok 'two' ok same '3' ok '3' '3'"},
    {"reading through descriptors of files that are renamed, removed and rewritten",
     [](Env& e, Subject&) { Put(e, "f", "first"); },
     [](Env& e, Subject&) {
       // Traced: the descriptor reads 5 bytes after the rename, sees the "F" written through
       // another descriptor, and after the unlink still sees the "!" added at offset 5. The last
       // read therefore gets 6 bytes, "First!", from a file that has no name left.
       char buf[16];
       int fd = e.Open("f", O_RDONLY, 0);
       e.Rename("f", "g");
       long a = e.ReadAt(fd, buf, sizeof buf, 0);
       int w = e.Open("g", O_RDWR, 0);
       e.WriteAt(w, "F", 1, 0);
       long b = e.ReadAt(fd, buf, 1, 0);
       std::string seen(buf, 1);
       e.Unlink("g");
       e.WriteAt(w, "!", 1, 5);
       long c = e.ReadAt(fd, buf, sizeof buf, 0);
       std::string out = J({std::to_string(a), std::to_string(b), seen, std::to_string(c),
                            std::string(buf, static_cast<std::size_t>(std::max(0L, c))),
                            std::to_string(e.Size(fd)), R(e.Exists("g"))});
       e.Close(fd);
       e.Close(w);
       return out;
     },
     "5 1 F 6 First! 6 ENOENT"},
    // Durability (a flush, a power cut) and the room on a filesystem cannot be shown on
    // the disk from here: the in-memory Env's own tests below hold those.
    {"names across filesystems",
     [](Env& e, Subject&) {
       Put(e, "f", "x");
       e.MakeDirectory("d", 0777);
     },
     [](Env& e, Subject& s) {
       // Link and rename cannot cross from one filesystem to another and fail with EXDEV, leaving
       // "f" as it was and nothing at the new place. Between two names on the other filesystem
       // both work, so the refusal depends on the pair and not on the place.
       std::string o = s.OtherFilesystem();
       FileInfo here, there;
       std::string apart = e.Stat(".", &here) == 0 && e.Stat(o, &there) == 0 &&
                                   here.device != there.device
                               ? "apart"
                               : "together";
       std::string out = J({R(e.Link("f", o + "/g")), R(e.Rename("f", o + "/g")),
                            R(e.Rename("d", o + "/d")), R(e.Exists(o + "/g")), Get(e, "f"), apart,
                            Put(e, o + "/h", "y"), R(e.Rename(o + "/h", o + "/i")),
                            R(e.Link(o + "/i", o + "/j")), Get(e, o + "/j")});
       int fd = e.Open(o + "/i", O_RDONLY, 0);
       out += " " + R(e.SyncFilesystem(fd));
       e.Close(fd);
       SpaceInfo space;
       return J({out, R(e.FreeSpace(o + "/i", &space)), R(e.Unlink(o + "/i")), R(e.Unlink(o + "/j"))});
     },
     "EXDEV EXDEV EXDEV ENOENT 'x' apart ok ok ok 'y' ok ok ok ok", true},

};

// Runs the whole table on four subjects. Each subject lives in a block of its own, so its
// destructor has put back the working directory and the umask before the next one is built; files
// of one case cannot be seen by another.
TEST(MemEnvBehaviour, MatchesThePosixEnvCallByCall) {
  for (const Case& c : kCases) {
    auto check = [&](Subject& s, const char* which) {
      if (c.across_filesystems && s.OtherFilesystem().empty()) {
        std::printf("[ skipped ] %s: %s, no other filesystem here\n", which, c.name);
        return;
      }
      if (c.make) c.make(s.base(), s);
      s.Made();
      // Made() must have been called before this, and BaseChanges() after it. For the overlay, the
      // check after this one is half of the test: the answers have to be right and the disk
      // unchanged.
      EXPECT_EQ(c.run(s.env(), s), c.expected) << which << ": " << c.name;
      EXPECT_EQ(s.BaseChanges(), "") << which << ": " << c.name;
    };
    {
      PosixSubject posix;
      check(posix, "POSIX Env");
    }
    {
      MemSubject mem;
      check(mem, "in-memory Env");
    }
    {
      OverlaySubject overlay(true);
      check(overlay, "overlay, files on the disk");
    }
    {
      OverlaySubject overlay(false);
      check(overlay, "overlay, files made through it");
    }
  }
}

// A base that denies as a filesystem with permissions would (the tests run as root): it
// will not open "secret" files, search "locked" directories, list "unlistable" ones, or
// let names change in "readonly" ones. It records where free space was asked, and keeps
// off the disk, recording it, every call that would change it.
class DenyingEnv : public EnvWrapper {
 public:
  DenyingEnv() : EnvWrapper(PosixEnv()) {}
  std::vector<std::string> changes;
  std::vector<std::string> free_space_asked;

  int Open(const std::string& p, int flags, unsigned mode) override {
    // O_RDONLY is zero on Linux, so this comparison holds only for an open that neither writes,
    // makes, empties nor appends. Anything else is recorded and refused even before the denied
    // names are looked at, so `changes` misses no such attempt.
    if ((flags & (O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND)) != O_RDONLY) return Change("open " + p);
    if (Locked(p)) return -EACCES;
    // A prefix test on the last name: rfind from position 0 can only match at the start. Only
    // opening is denied, so a stat of such a file still works, as it does for a real file without
    // read permission.
    if (LastName(p).rfind("secret", 0) == 0) return -EACCES;
    return EnvWrapper::Open(p, flags, mode);
  }
  long WriteAt(int, const void*, std::size_t, std::int64_t) override { return Change("write"); }
  int Sync(int) override { return Change("sync"); }
  int SyncFilesystem(int) override { return Change("syncfs"); }
  int StartWriteback(int) override { return Change("writeback"); }
  int WaitWriteback(int, std::int64_t, std::int64_t) override { return Change("writeback"); }
  int Unlink(const std::string& p) override { return Change("unlink " + p); }
  int Rename(const std::string& f, const std::string&) override { return Change("rename " + f); }
  int MakeDirectory(const std::string& p, unsigned) override { return Change("mkdir " + p); }
  int Link(const std::string& f, const std::string&) override { return Change("link " + f); }
  int CopyOwnerAndMode(int, const FileInfo&) override { return Change("chmod"); }
  int SetModificationTime(int, std::int64_t) override { return Change("utime"); }
  int SyncDirectory(const std::string& d) override { return Change("syncdir " + d); }
  int LockDirectory(const std::string& d) override { return Change("lock " + d); }
  int Exists(const std::string& p) override { return Locked(p) ? -EACCES : EnvWrapper::Exists(p); }
  int Stat(const std::string& p, FileInfo* i) override { return Locked(p) ? -EACCES : EnvWrapper::Stat(p, i); }
  int Lstat(const std::string& p, FileInfo* i) override { return Locked(p) ? -EACCES : EnvWrapper::Lstat(p, i); }
  int ReadLink(const std::string& p, std::string* t) override {
    return Locked(p) ? -EACCES : EnvWrapper::ReadLink(p, t);
  }
  int ListDirectory(const std::string& d, std::vector<std::string>* n) override {
    if (Locked(d) || LastName(d) == "unlistable") return -EACCES;
    return EnvWrapper::ListDirectory(d, n);
  }
  int CanWriteDirectory(const std::string& d) override {
    if (Locked(d) || LastName(d) == "readonly") return -EACCES;
    return EnvWrapper::CanWriteDirectory(d);
  }
  int FreeSpace(const std::string& p, SpaceInfo* s) override {
    // Recorded before the base is asked, so a question that fails is in the list as well.
    free_space_asked.push_back(p);
    return EnvWrapper::FreeSpace(p, s);
  }

 private:
  int Change(const std::string& what) {
    changes.push_back(what);
    return -EROFS;
  }
  // Matches names below a directory "locked", not the directory itself, which can still be looked
  // at from outside. The slash put in front makes a relative "locked/f" match in the same way as a
  // full path.
  static bool Locked(const std::string& p) { return ("/" + p).find("/locked/") != std::string::npos; }
  static std::string LastName(const std::string& p) {
    std::size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  }
};

// The real path of a name in the working directory.
std::string RealPath(const std::string& name) {
  // With a null buffer realpath allocates the result, which the caller has to free; free accepts
  // the null of a failure. A failure gives "".
  char* p = ::realpath(name.c_str(), nullptr);
  std::string out = p != nullptr ? p : "";
  std::free(p);
  return out;
}

// The files are made and the snapshot is taken through the plain POSIX Env, before DenyingEnv
// exists, as that would refuse to make them. The two checks at the end cover both ways of leaking:
// a changing call sent to the base, and a disk that differs.
TEST(MemEnvOverlay, TheBaseDecidesForItsNamesAndMemoryMadeNamesDenyNothing) {
  PosixSubject dir;
  Env& disk = *PosixEnv();
  for (const char* d : {"locked", "unlistable", "readonly"}) disk.MakeDirectory(d, 0777);
  // Each file holds its own path, so what is read back also tells which file it came from:
  // 'readonly/f' can only be that one. "secret" is therefore 6 bytes long.
  for (const char* f : {"secret", "locked/f", "unlistable/f", "readonly/f", "plain"}) Put(disk, f, f);
  Tree made = Snapshot(dir.path());
  DenyingEnv base;
  MemTools overlay(&base);
  Env& e = overlay;
  // A directory that cannot be searched hides its files from stat and open alike, one that cannot
  // be listed still lets a known name be opened. The overlay has to pass on these finer answers
  // and not treat a directory as wholly open or wholly closed.
  std::string denied = J({Get(e, "secret"), Info(e, "secret"), Get(e, "locked/f"), Info(e, "locked/f"),
                          Info(e, "locked"), Names(e, "unlistable"), Get(e, "unlistable/f")});
  std::string readonly = J({Put(e, "readonly/new", ""), R(e.Unlink("readonly/f")),
                            R(e.Rename("readonly/f", "moved")), R(e.Rename("plain", "readonly/p")),
                            R(e.MakeDirectory("readonly/d", 0777)), R(e.Link("plain", "readonly/l")),
                            R(e.CanWriteDirectory("readonly")), R(e.CanWriteDirectory(".")),
                            Get(e, "readonly/f")});
  // A file keeps the base's answer wherever it is moved; names made here deny nothing.
  std::string moved = J({R(e.Rename("secret", "hidden")), Get(e, "hidden"), R(e.MakeDirectory("mine", 0777)),
                         Put(e, "mine/secret", "m"), Get(e, "mine/secret"), R(e.CanWriteDirectory("mine")),
                         Put(e, "plain", "P2"), Get(e, "plain"), Names(e, ".")});
  EXPECT_EQ(denied, "EACCES file/6/0644 EACCES EACCES dir/0755 EACCES 'unlistable/f'");
  EXPECT_EQ(readonly, "EACCES EACCES EACCES EACCES EACCES EACCES EACCES ok 'readonly/f'");
  // "secret" could be moved, since that asks something of the directory and not of the file, but
  // it stays unreadable as "hidden". "mine/secret" was made in memory, so the base's rule for that
  // name does not reach it.
  EXPECT_EQ(moved, "ok EACCES ok ok 'm' ok ok 'P2' [hidden,locked,mine,plain,readonly,unlistable]");
  EXPECT_EQ(base.changes, std::vector<std::string>{});
  EXPECT_EQ(Diff(made, Snapshot(dir.path())), "");
}

// Device and inode are how the tool can tell whether two names are one file, so the overlay must
// show the base's numbers for the base's files and must not hand out one of them to a file of its
// own.
TEST(MemEnvOverlay, NamesKeepTheBaseIdentityAndNewOnesGetTheirDirectorysDevice) {
  PosixSubject dir;
  Env& disk = *PosixEnv();
  disk.MakeDirectory("data", 0777);
  Put(disk, "data/a", "a");
  Put(disk, "data/b", "b");
  ASSERT_EQ(dir.Symlink("data", "ld"), 0);
  DenyingEnv base;
  MemTools overlay(&base);
  // Puts device and inode into one string, so that one comparison covers both. `follow` chooses
  // what a link shows, itself or its target. A failure gives the errno's name, which cannot equal
  // a pair of numbers.
  auto identity = [](Env& e, const std::string& path, bool follow) {
    FileInfo i;
    int r = follow ? e.Stat(path, &i) : e.Lstat(path, &i);
    return r < 0 ? R(r) : std::to_string(i.device) + ":" + std::to_string(i.inode);
  };
  std::set<std::string> on_disk;
  for (const char* name : {".", "..", "data", "data/a", "ld"}) {
    EXPECT_EQ(identity(overlay, name, false), identity(disk, name, false)) << name;
    on_disk.insert(identity(disk, name, false));
  }
  EXPECT_EQ(identity(overlay, "ld", true), identity(disk, "data", false));
  EXPECT_EQ(identity(overlay, "ld/..", true), identity(disk, ".", false));

  ASSERT_EQ(overlay.MakeDirectory("data/m", 0777), 0);
  ASSERT_EQ(Put(overlay, "data/m/f", "f"), "ok");
  ASSERT_EQ(Put(overlay, "data/a", "rewritten"), "ok");  // a base file written keeps its identity
  EXPECT_EQ(identity(overlay, "data/a", false), identity(disk, "data/a", false));
  FileInfo data, made, file;
  ASSERT_EQ(overlay.Stat("data", &data), 0);
  ASSERT_EQ(overlay.Stat("data/m", &made), 0);
  ASSERT_EQ(overlay.Stat("data/m/f", &file), 0);
  EXPECT_EQ(made.device, data.device);
  EXPECT_EQ(file.device, data.device);
  EXPECT_NE(made.inode, file.inode);
  // The inodes for new names are made up by the overlay on a device that is the disk's, so they
  // could clash with real ones. The set holds the identities of the names looked at above, and
  // neither new name may be among them.
  EXPECT_EQ(on_disk.count(identity(overlay, "data/m", false)), 0u);
  EXPECT_EQ(on_disk.count(identity(overlay, "data/m/f", false)), 0u);
  // The disk still calls this directory "data". A rename in the overlay changes where it is found
  // and not which directory it is.
  ASSERT_EQ(overlay.Rename("data", "moved"), 0);
  EXPECT_EQ(identity(overlay, "moved", false), identity(disk, "data", false));

  // Free space: asked of the base for the nearest name it holds.
  SpaceInfo space;
  EXPECT_EQ(overlay.FreeSpace("moved/m/f", &space), 0);
  EXPECT_EQ(overlay.FreeSpace("moved/b", &space), 0);
  EXPECT_EQ(overlay.FreeSpace("missing", &space), -ENOENT);
  // "moved/m/f" was made in memory, and the nearest directory the base holds is the one it knows
  // as "data". "moved/b" is the base's own data/b under its old name. For "missing" the overlay
  // answers by itself, so the base was asked twice and not three times.
  EXPECT_EQ(base.free_space_asked, (std::vector<std::string>{RealPath("data"), RealPath("data/b")}));

  // Locks are the overlay's own: one taken on the disk does not stand in its way.
  int real = disk.LockDirectory(".");
  ASSERT_GE(real, 0);
  int mine = overlay.LockDirectory(".");
  EXPECT_GE(mine, 0);
  // The overlay's locks do exclude each other: "" is the directory just locked through ".".
  // EWOULDBLOCK and EAGAIN are one number on Linux, so this agrees with the table.
  EXPECT_EQ(overlay.LockDirectory(""), -EWOULDBLOCK);
  overlay.UnlockDirectory(mine);
  disk.UnlockDirectory(real);
  EXPECT_EQ(base.changes, std::vector<std::string>{});
}

// An overlay's listing with the bytes it could not keep taken from `expected`, once their
// sizes are found equal: what remains to compare is every name, kind, mode and link, and
// the bytes of every file it kept. Counts the files not kept.
ModelEnv::Listing WithBytesNotKept(MemTools& overlay, const std::string& dir, const ModelEnv::Listing& expected,
                                 int* not_kept) {
  ModelEnv::Listing l = overlay.List(dir);
  for (auto& [name, entry] : l) {
    auto it = expected.find(name);
    // A name that the expected tree lacks is left alone, to be reported as a difference by the
    // caller's comparison instead of being hidden here.
    if (entry.kept || it == expected.end()) continue;
    FileInfo info;
    EXPECT_EQ(overlay.Stat(dir + "/" + name, &info), 0) << name;
    EXPECT_EQ(static_cast<std::size_t>(info.size), it->second.data.size()) << name;
    // Guards the shortcut: only files above 65536 bytes may have lost their bytes. Without it, an
    // overlay that kept nothing would pass, since the bytes are borrowed from the very listing
    // they are compared with.
    EXPECT_GT(it->second.data.size(), std::size_t{1} << 16) << name << ": a small file kept no bytes";
    entry.data = it->second.data;
    entry.kept = true;
    ++*not_kept;
  }
  return l;
}

// Runs the upgrade twice from one installation: in a copy on the disk for real, and over the
// untouched original through the overlay. The overlay's view of the original must then equal the
// copy, and the original itself must be as it was.
TEST(MemEnvOverlay, AWholeUpgradeOverItEndsAsARealRunAndLeavesTheDiskAsItWas) {
  const std::vector<const char*> kVersions = ChainVersions();
  int not_kept = 0;
  for (const char* version : kVersions) {
    for (const Installation& inst : {Sample("users past 64 KiB", version, 60, 12), Sample("small", version, 1, 0)}) {
      std::string where = std::string(version) + ", " + inst.name;
      TempDir under, real;
      ASSERT_FALSE(sample::WriteInstallation(under.path(), inst.options)) << where;
      CopyTree(under.path(), real.path());
      FaultEnv posix;
      InProcessRun on_disk = RunInDirectory(real.path(), posix);

      // Taken right before the run over the overlay; the comparison with it comes first
      // afterwards, ahead of any check on the results.
      Tree before = Snapshot(under.path());
      FaultEnv base;  // the same fixed clock
      MemTools overlay(&base);
      InProcessRun over = RunInDirectory(under.path(), overlay);
      EXPECT_EQ(Diff(before, Snapshot(under.path())), "") << where;
      // Stricter than the comparison of snapshots: a change that was made and undone again would
      // leave the same tree, but it would be counted here.
      EXPECT_EQ(base.changes(), 0) << where;
      EXPECT_EQ(on_disk.exit_code, 0) << where << "\n" << on_disk.out;
      EXPECT_EQ(over.exit_code, on_disk.exit_code) << where;
      EXPECT_EQ(over.out, on_disk.out) << where;
      EXPECT_EQ(overlay.open_files(), 0u) << where;

      ModelEnv result;
      ASSERT_EQ(result.CopyIn(real.path(), "/bbs"), 0) << where;
      ModelEnv::Listing expected = NamingOwnRoot(result.List("/bbs"), real.path());
      ModelEnv::Listing actual =
          NamingOwnRoot(WithBytesNotKept(overlay, under.path(), expected, &not_kept), under.path());
      EXPECT_EQ(Describe(actual), Describe(expected)) << where;
      EXPECT_TRUE(actual == expected) << where << ": same names and modes, other bytes";
    }
  }
  // Keeps the test honest: if the samples ever became too small, WithBytesNotKept would have
  // nothing to do, and the case of files too long to keep would go untested without a sign.
  EXPECT_GT(not_kept, 0) << "no file went past what the overlay keeps";
}

TEST(MemEnvBehaviour, KeepsItsOwnClockAndPauses) {
  ModelEnv mem;
  mem.clock = 12345;
  mem.SleepMs(250);
  mem.SleepMs(0);
  // The pauses do not move the clock, so a test has the time it set however long the run claims to
  // wait. A pause of 0 is recorded too.
  EXPECT_EQ(mem.Now(), 12345);
  EXPECT_EQ(mem.sleeps(), (std::vector<unsigned>{250, 0}));
  mem.free_space = 77;
  mem.free_inodes = 5;
  SpaceInfo space;
  EXPECT_EQ(mem.FreeSpace("/", &space), 0);
  EXPECT_EQ(space.bytes, 77u);
  EXPECT_EQ(space.inodes, 5u);
}

// "g" and "y/f" are one file in `a`, and the copy has to keep them one without sharing it with
// `a`. Writing "two" through b's "g" must therefore show under b's other name, while `a` still
// reads "one".
TEST(MemEnvBehaviour, CopiesAreIndependentAndKeepHardLinks) {
  ModelEnv a;
  ASSERT_EQ(a.MakeDirectories("/x/y"), 0);
  ASSERT_EQ(a.WriteFile("/x/y/f", std::string("one")), 0);
  ASSERT_EQ(a.Link("/x/y/f", "/x/g"), 0);
  ASSERT_EQ(a.MakeSymlink("y/f", "/x/l"), 0);
  ASSERT_EQ(a.SetWorkingDirectory("/x"), 0);
  ModelEnv b;
  b.CopyFrom(a);
  EXPECT_TRUE(a.List("/") == b.List("/"));
  ASSERT_EQ(b.WriteFile("g", std::string("two")), 0);  // relative: b's working directory
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(b.ReadFile("/x/y/f", &bytes), 0);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "two");
  ASSERT_EQ(a.ReadFile("l", &bytes), 0);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "one");
  ModelEnv::Listing l = b.List("/");
  EXPECT_EQ(l["x/l"].kind, ModelEnv::Entry::kLink);
  EXPECT_EQ(l["x/l"].target, "y/f");
  EXPECT_EQ(l["x/y"].kind, ModelEnv::Entry::kDirectory);
}

TEST(MemEnvBehaviour, ResetToUndoesARunsChanges) {
  ModelEnv base;
  ASSERT_EQ(base.MakeDirectories("/bbs/data"), 0);
  ASSERT_EQ(base.WriteFile("/bbs/data/a", std::string("a")), 0);
  ASSERT_EQ(base.WriteFile("/bbs/data/b", std::string("b")), 0);
  ASSERT_EQ(base.WriteFile("/bbs/keep", std::string("k")), 0);
  ASSERT_EQ(base.SetWorkingDirectory("/bbs"), 0);
  ModelEnv run;
  run.CopyFrom(base);
  // Changes of every kind: data, a new name, a removed one, a file where a directory
  // was, a hard link, a moved directory, a mode.
  ASSERT_EQ(run.WriteFile("data/a", std::string("changed")), 0);
  ASSERT_EQ(run.WriteFile("data/new", std::string("n")), 0);
  ASSERT_EQ(run.Unlink("data/b"), 0);
  ASSERT_EQ(run.Link("keep", "data/b"), 0);
  ASSERT_EQ(run.Rename("data", "moved"), 0);
  ASSERT_EQ(run.WriteFile("data", std::string("a file")), 0);
  ASSERT_EQ(run.Chmod("keep", 0600), 0);
  // Left open on purpose: the reset has to drop the descriptor, which the count of open files
  // checks afterwards.
  int fd = run.Open("keep", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(run.SetWorkingDirectory("/"), 0);
  run.ResetTo(base);
  EXPECT_EQ(Describe(run.List("/")), Describe(base.List("/")));
  EXPECT_TRUE(run.List("/") == base.List("/"));
  EXPECT_EQ(run.open_files(), 0u);
  // The working directory is base's again, and ".." from its directories works.
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(run.ReadFile("data/../keep", &bytes), 0);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "k");
  // No two names share an identity unless they are one file.
  FileInfo a, b, keep;
  ASSERT_EQ(run.Stat("data/a", &a), 0);
  ASSERT_EQ(run.Stat("data/b", &b), 0);
  ASSERT_EQ(run.Stat("keep", &keep), 0);
  // During the run "data/b" was a second name of "keep". After the reset they must be two files
  // again, and the write of "only b" below would show in "keep" if the link had survived under
  // restored contents.
  EXPECT_NE(a.inode, b.inode);
  EXPECT_NE(b.inode, keep.inode);
  ASSERT_EQ(run.WriteFile("data/b", std::string("only b")), 0);
  ASSERT_EQ(run.ReadFile("keep", &bytes), 0);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "k");
}

// The fuzz targets' model keeps only the size of a file as long as a reserve file: a reset
// puts that size back (an input that cut the file must not leave it cut for the next),
// and the file reads as what it is, bytes not kept, never as zeros.
TEST(MemEnvBehaviour, ResetToPutsBackTheSizeOfAFileKeptByItsSizeAlone) {
  FuzzEnv base;
  ASSERT_EQ(base.MakeDirectories("/bbs"), 0);
  ASSERT_EQ(base.WriteFile("/bbs/small", std::string("s")), 0);
  const std::int64_t big = 2 * static_cast<std::int64_t>(kReserveMarginFloor);
  int fd = base.Open("/bbs/big", O_CREAT | O_EXCL | O_WRONLY, 0600);
  // Allocate gives the file its length without writing any bytes, which is what makes the model
  // keep a size and nothing else. The small file beside it keeps its bytes, as the last check
  // shows.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(base.Allocate(fd, 0, big), 0);
  ASSERT_EQ(base.Close(fd), 0);
  FuzzEnv run;
  run.CopyFrom(base);
  fd = run.Open("/bbs/big", O_WRONLY, 0);
  ASSERT_GE(fd, 0);
  // Cuts the file to the floor plus 5 bytes, a size that matches neither the old length nor half
  // of it, so a reset that missed the file could not pass by chance.
  ASSERT_EQ(run.Truncate(fd, big / 2 + 5), 0);
  ASSERT_EQ(run.Close(fd), 0);
  run.ResetTo(base);
  FileInfo info;
  ASSERT_EQ(run.Stat("/bbs/big", &info), 0);
  EXPECT_EQ(info.size, big);
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(run.ReadFile("/bbs/big", &bytes), -EIO);
  ASSERT_EQ(run.ReadFile("/bbs/small", &bytes), 0);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "s");
}

// Damaged installations, each damage made through the Env itself in both trees: the two
// runs must fail (or not) alike, with the same lines, and leave the same trees.
struct Damage {
  // `apply` works with names relative to the installation, so the Env it gets must already stand
  // there. Env has no call for symbolic links, hence the second argument: each side passes its own
  // way of making one.
  const char* name;
  std::function<void(Env&, const std::function<int(const std::string&, const std::string&)>&)> apply;
};

const Damage kDamages[] = {
    {"theme.dat missing", [](Env& e, auto&) { e.Unlink("data/theme.dat"); }},
    {"users.dat a directory",
     [](Env& e, auto&) {
       e.Unlink("data/users.dat");
       e.MakeDirectory("data/users.dat", 0777);
     }},
    {"the data directory behind a symbolic link",
     [](Env& e, auto& symlink) {
       e.Rename("data", "real-data");
       symlink("real-data", "data");
     }},
    {"a lastread file linked to nothing",
     [](Env& e, auto& symlink) {
       e.Unlink("msgs/msgbase0.jlr");
       symlink("nowhere", "msgs/msgbase0.jlr");
     }},
    {"a configuration cut short",
     [](Env& e, auto&) {
       char head[200];
       // Reads up to 200 bytes from the start and writes only those back after emptying the file.
       // Should the read fail, max turns the negative result into 0, and the file is left empty
       // instead of a huge length being passed on.
       int fd = e.Open("virelo.dat", O_RDWR, 0);
       long n = e.ReadAt(fd, head, sizeof head, 0);
       e.Close(fd);
       fd = e.Open("virelo.dat", O_WRONLY | O_TRUNC, 0);
       e.WriteAt(fd, head, static_cast<std::size_t>(std::max(0L, n)), 0);
       e.Close(fd);
     }},
    {"a torn journal", [](Env& e, auto&) { Put(e, kJournalName, "VUPJ\1\0\0\0\1"); }},
    {"a journal naming a staged file that is gone",
     [](Env& e, auto&) {
       // The journal is built into a string from its first and last byte, so NULs inside it are
       // kept. It names one staged file that was never made.
       std::vector<std::uint8_t> j = EncodeJournal({{"data/users.new", "data/users.dat"}});
       Put(e, kJournalName, std::string(j.begin(), j.end()));
     }},
    {"a staged file left by a stopped run", [](Env& e, auto&) { Put(e, "data/users.new", "junk"); }},
};

// Three starts with the same damage: a directory on the disk, a model in memory, and a second
// directory under an overlay. The run on the disk sets what the others must match, including
// failures, so no exit code is written down here.
TEST(MemEnvUpgrade, DamagedInstallationsEndAsOnDisk) {
  auto posix_symlink = [](const std::string& target, const std::string& path) { return PosixSymlink(target, path); };
  for (const Damage& d : kDamages) {
    TempDir base, real, under;
    sample::Options o;
    o.users = 4;
    o.files_per_base = 2;
    ASSERT_FALSE(sample::WriteInstallation(base.path(), o)) << d.name;
    CopyTree(base.path(), real.path());
    CopyTree(base.path(), under.path());
    // The damage goes to the disk through the plain POSIX Env, for `under` too, before the overlay
    // is put over it. The overlay thus meets the damage as something found on the disk and not as
    // a change of its own.
    for (const TempDir* dir : {&real, &under}) {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(dir->path().c_str()) != 0) std::abort();
      d.apply(*PosixEnv(), posix_symlink);
      if (::chdir(cwd) != 0) std::abort();
    }
    ModelEnv mem;
    mem.umask = ProcessUmask();
    ASSERT_EQ(mem.CopyIn(base.path(), "/bbs"), 0) << d.name;
    ASSERT_EQ(mem.SetWorkingDirectory("/bbs"), 0) << d.name;
    d.apply(mem, [&](const std::string& target, const std::string& path) {
      return mem.MakeSymlink(target, path);
    });

    FaultEnv posix;
    InProcessRun on_disk = RunInDirectory(real.path(), posix);
    InProcessRun in_memory = RunQuietly(mem);
    EXPECT_EQ(in_memory.exit_code, on_disk.exit_code) << d.name;
    EXPECT_EQ(in_memory.out, on_disk.out) << d.name;
    EXPECT_EQ(mem.open_files(), 0u) << d.name;
    ModelEnv result;
    ASSERT_EQ(result.CopyIn(real.path(), "/bbs"), 0) << d.name;
    ModelEnv::Listing expected = NamingOwnRoot(result.List("/bbs"), real.path());
    ModelEnv::Listing in_memory_listing = NamingOwnRoot(mem.List("/bbs"), "/bbs");
    EXPECT_EQ(Describe(in_memory_listing), Describe(expected)) << d.name;
    EXPECT_TRUE(in_memory_listing == expected) << d.name;

    // The same damage on the disk under an overlay.
    Tree before = Snapshot(under.path());
    FaultEnv under_posix;
    MemTools overlay(&under_posix);
    InProcessRun over = RunInDirectory(under.path(), overlay);
    EXPECT_EQ(over.exit_code, on_disk.exit_code) << d.name << ", over the disk";
    EXPECT_EQ(over.out, on_disk.out) << d.name << ", over the disk";
    EXPECT_EQ(overlay.open_files(), 0u) << d.name;
    // Checked for damaged starts as well, because a run that stops half way is where changes on
    // the disk would be easiest to leave behind.
    EXPECT_EQ(Diff(before, Snapshot(under.path())), "") << d.name;
    int not_kept = 0;
    ModelEnv::Listing over_listing =
        NamingOwnRoot(WithBytesNotKept(overlay, under.path(), expected, &not_kept), under.path());
    EXPECT_EQ(Describe(over_listing), Describe(expected)) << d.name << ", over the disk";
    EXPECT_TRUE(over_listing == expected) << d.name << ", over the disk";
  }
}

// The power-cut model, alone. What a tree holds, for the cases below: each name, a
// directory with "/", a file with its bytes.
std::string Contents(ModelEnv& m) {
  // Gives one line such as "d/ d/old=old m/", in the order of the listing. The cases below write
  // their expected trees in the same form, where "d/new=" is an empty file.
  std::string out;
  for (const auto& [name, e] : m.List("/")) {
    if (!out.empty()) out.push_back(' ');
    out.append(name);
    if (e.kind == ModelEnv::Entry::kDirectory) {
      out.push_back('/');
    } else {
      out.push_back('=');
      out.append(e.data.begin(), e.data.end());
    }
  }
  return out;
}

// Writes a whole file, flushing it with `sync`.
void Write(ModelEnv& m, const std::string& path, const std::string& bytes, bool sync) {
  int fd = m.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(m.WriteAt(fd, bytes.data(), bytes.size(), 0), static_cast<long>(bytes.size())) << path;
  // Flushes the file's bytes only. Its name belongs to the directory and needs SyncDirectory on
  // that one, a difference most of the cases below turn on.
  if (sync) {
    ASSERT_EQ(m.Sync(fd), 0) << path;
  }
  m.Close(fd);
}

void SyncFilesystemOf(ModelEnv& m, const std::string& path) {
  // SyncFilesystem takes a descriptor, and any file or directory on the filesystem will do. A
  // read-only open is enough and also works on a directory.
  int fd = m.Open(path, O_RDONLY, 0);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(m.SyncFilesystem(fd), 0);
  m.Close(fd);
}

// /d holding "old", and /m a filesystem of its own, all durable.
void Durable(ModelEnv* m) {
  // The ASSERT macros return from this function alone, so the tests that call it ask
  // HasFatalFailure before they go on.
  ASSERT_EQ(m->MakeDirectories("/d"), 0);
  ASSERT_EQ(m->WriteFile("/d/old", std::string("old")), 0);
  ASSERT_EQ(m->MakeDirectory("/m", 0755), 0);
  ASSERT_GT(m->Mount("/m", 1000, 100), 0);
  // Comes last, so that both directories, the file and its bytes are all on record. Whatever a
  // power cut takes away later was then done by the case itself.
  m->SyncEverything();
}

struct CutCase {
  // `run` starts from the tree made by Durable, and the test makes the cut after it returns.
  // `left` is written in the form of Contents.
  const char* name;
  std::function<void(ModelEnv&)> run;
  const char* left;  // the tree after a power cut
};

// The model keeps two things apart, a file's durable bytes and a directory's durable names, and
// the cases go through their combinations. A file is there after a cut only if its name was
// flushed, and then with the bytes of its own last flush.
const CutCase kCuts[] = {
    {"nothing changed", [](ModelEnv&) {}, "d/ d/old=old m/"},
    {"a file never flushed, in a directory never flushed",
     [](ModelEnv& m) { Write(m, "/d/new", "n", false); }, "d/ d/old=old m/"},
    {"a flushed file whose name was not", [](ModelEnv& m) { Write(m, "/d/new", "n", true); },
     "d/ d/old=old m/"},
    {"a flushed name whose bytes were not",
     [](ModelEnv& m) {
       // The name is on record but the one byte is not, so the file comes back empty. This is the
       // state that flushing a file before its directory is meant to prevent.
       Write(m, "/d/new", "n", false);
       EXPECT_EQ(m.SyncDirectory("/d"), 0);
     },
     "d/ d/new= d/old=old m/"},
    {"a flushed name and bytes",
     [](ModelEnv& m) {
       Write(m, "/d/new", "n", true);
       EXPECT_EQ(m.SyncDirectory("/d"), 0);
     },
     "d/ d/new=n d/old=old m/"},
    {"bytes written after the last flush",
     [](ModelEnv& m) {
       // The second write empties the file first, and that is undone too: the cut leaves "kept",
       // neither "lost" nor an empty file.
       Write(m, "/d/old", "kept", true);
       Write(m, "/d/old", "lost", false);
     },
     "d/ d/old=kept m/"},
    {"a rename and a removal not flushed",
     [](ModelEnv& m) {
       // "other" had its bytes flushed but never its name, so it is gone after the cut whether or
       // not it was removed. The rename is forgotten with the directory's other changes, and "old"
       // is back under its name.
       Write(m, "/d/other", "o", true);
       EXPECT_EQ(m.Rename("/d/old", "/d/moved"), 0);
       EXPECT_EQ(m.Unlink("/d/other"), 0);
     },
     "d/ d/old=old m/"},
    {"a rename over a name, flushed",
     [](ModelEnv& m) {
       Write(m, "/d/new", "n", true);
       EXPECT_EQ(m.Rename("/d/new", "/d/old"), 0);
       EXPECT_EQ(m.SyncDirectory("/d"), 0);
     },
     "d/ d/old=n m/"},
    {"a directory never flushed takes what it holds along",
     [](ModelEnv& m) {
       // The file and its name in "sub" are both flushed, but "/d" was not, so nothing leads to
       // "sub" after the cut. Flushing has to go up as far as the first directory whose name is
       // already durable.
       EXPECT_EQ(m.MakeDirectory("/d/sub", 0755), 0);
       Write(m, "/d/sub/f", "f", true);
       EXPECT_EQ(m.SyncDirectory("/d/sub"), 0);
     },
     "d/ d/old=old m/"},
    {"syncfs: every file and name of the filesystem",
     [](ModelEnv& m) {
       EXPECT_EQ(m.MakeDirectory("/d/sub", 0755), 0);
       Write(m, "/d/sub/f", "f", false);
       Write(m, "/d/old", "new", false);
       SyncFilesystemOf(m, "/d");
     },
     "d/ d/old=new d/sub/ d/sub/f=f m/"},
    {"syncfs flushes its own filesystem alone",
     [](ModelEnv& m) {
       Write(m, "/d/new", "n", false);
       Write(m, "/m/f", "f", false);
       SyncFilesystemOf(m, "/m");
     },
     "d/ d/old=old m/ m/f=f"},
    {"hard links share their durable bytes",
     [](ModelEnv& m) {
       // The new name is flushed first and the bytes later, through that name. Durable bytes
       // belong to the file, so "old" shows them as well.
       EXPECT_EQ(m.Link("/d/old", "/d/twin"), 0);
       EXPECT_EQ(m.SyncDirectory("/d"), 0);
       Write(m, "/d/twin", "both", true);
     },
     "d/ d/old=both d/twin=both m/"},
};

TEST(MemEnvPowerCut, KeepsWhatWasFlushedAndDropsTheRest) {
  ModelEnv base;
  Durable(&base);
  ASSERT_FALSE(HasFatalFailure());
  ModelEnv m;
  for (const CutCase& c : kCuts) {
    // Puts back what is durable along with the tree. Cases that flush change both, and without
    // this the next cut would return to the tree of an earlier case.
    m.ResetTo(base);
    c.run(m);
    m.PowerCut();
    EXPECT_EQ(Contents(m), c.left) << c.name;
    EXPECT_EQ(m.open_files(), 0u) << c.name;
  }
}

TEST(MemEnvPowerCut, CopiesCarryWhatIsDurableAndTheWorkingDirectoryIsFoundAgain) {
  ModelEnv base;
  Durable(&base);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(base.SetWorkingDirectory("/d"), 0);
  Write(base, "/d/lost", "l", true);  // its name never flushed
  int open = base.Open("old", O_RDONLY, 0);
  ASSERT_GE(open, 0);
  ModelEnv copied, reset;
  copied.CopyFrom(base);
  // Gives the model a durable file of its own first. The reset has to forget that as well, or it
  // would come back with the power cut.
  Write(reset, "/elsewhere", "e", true);
  reset.ResetTo(base);
  for (ModelEnv* m : {&base, &copied, &reset}) {
    m->PowerCut();
    EXPECT_EQ(Contents(*m), "d/ d/old=old m/");
    // The name is relative, so finding it shows that the working directory leads into the rebuilt
    // tree and not to the directory object from before the cut.
    EXPECT_EQ(m->Exists("old"), 0) << "the working directory is /d again";
    EXPECT_EQ(m->Rename("/m", "/n"), -EBUSY) << "the mount is kept";
  }
  EXPECT_EQ(base.Close(open), -EBADF) << "descriptors do not outlive a power cut";
  // A working directory whose name was never durable: the root.
  ASSERT_EQ(base.MakeDirectory("/d/new", 0755), 0);
  ASSERT_EQ(base.SetWorkingDirectory("/d/new"), 0);
  base.PowerCut();
  // "d/old" is found only from the root. "/d/new" was lost in the cut, since its name was never
  // flushed, and with it the place the model stood in.
  EXPECT_EQ(base.Exists("d/old"), 0);
}

TEST(MemEnvMounts, EachFilesystemHasItsOwnDeviceAndRoom) {
  ModelEnv m;
  ASSERT_EQ(m.MakeDirectories("/m/.."), 0);
  ASSERT_EQ(m.WriteFile("/f", std::string("x")), 0);
  ASSERT_EQ(m.MakeDirectory("/full", 0755), 0);
  ASSERT_EQ(m.WriteFile("/full/f", std::string("x")), 0);
  // A mount needs an empty directory that is not the root. On success the result is the device
  // number, above 0, and otherwise the negative errno.
  EXPECT_EQ(m.Mount("/full", 10, 3), -ENOTEMPTY);
  EXPECT_EQ(m.Mount("/", 10, 3), -EBUSY);
  EXPECT_EQ(m.Mount("/f", 10, 3), -ENOTDIR);
  int device = m.Mount("/m", 10, 3);
  ASSERT_GT(device, 0);
  FileInfo root, mount;
  ASSERT_EQ(m.Stat("/", &root), 0);
  ASSERT_EQ(m.Stat("/m", &mount), 0);
  EXPECT_EQ(mount.device, static_cast<std::uint64_t>(device));
  EXPECT_NE(mount.device, root.device);
  std::uint64_t root_bytes = m.free_space;
  // Shows free bytes and free inodes as one string, so "10/3" is the whole of the new filesystem.
  // Any path on it can be asked.
  auto room = [&](const std::string& path) {
    SpaceInfo s;
    EXPECT_EQ(m.FreeSpace(path, &s), 0) << path;
    return std::to_string(s.bytes) + "/" + std::to_string(s.inodes);
  };
  EXPECT_EQ(room("/m"), "10/3");

  // Bytes: growth takes them, a write that finds too little room writes what fits.
  int fd = m.Open("/m/a", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(room("/m"), "10/2");
  // Traced: 6 of the 10 bytes are taken, so the next 6 find room for 4, and the call returns 4 and
  // not an error. Only with no room at all does a write that needs to grow the file fail with
  // ENOSPC.
  EXPECT_EQ(m.WriteAt(fd, "123456", 6, 0), 6);
  EXPECT_EQ(m.WriteAt(fd, "abcdef", 6, 6), 4);
  EXPECT_EQ(m.WriteAt(fd, "z", 1, 10), -ENOSPC);
  EXPECT_EQ(m.WriteAt(fd, "Z", 1, 0), 1) << "no growth needs no room";
  EXPECT_EQ(room("/m"), "0/2");
  EXPECT_EQ(m.free_space, root_bytes) << "the root's filesystem gave nothing";
  // Given back once the last name and the last descriptor are gone.
  EXPECT_EQ(m.Unlink("/m/a"), 0);
  // The name is gone but the descriptor still holds the file, so neither its bytes nor its inode
  // are free yet.
  EXPECT_EQ(room("/m"), "0/2");
  EXPECT_EQ(m.Close(fd), 0);
  EXPECT_EQ(room("/m"), "10/3");

  // Inodes: one for each new file, directory or link; a second name takes none.
  EXPECT_EQ(m.WriteFile("/m/a", std::string("aa")), 0);
  EXPECT_EQ(m.MakeDirectory("/m/d", 0755), 0);
  EXPECT_EQ(m.MakeSymlink("a", "/m/l"), 0);
  // The file, the directory and the link take one inode each, which uses up all 3. Of the bytes
  // only the two of "aa" are taken; the directory and the link's text are not charged.
  EXPECT_EQ(room("/m"), "8/0");
  EXPECT_EQ(m.Open("/m/b", O_WRONLY | O_CREAT, 0644), -ENOSPC);
  EXPECT_EQ(m.MakeDirectory("/m/e", 0755), -ENOSPC);
  EXPECT_EQ(m.Link("/m/a", "/m/d/a"), 0);
  EXPECT_EQ(m.Unlink("/m/a"), 0);
  EXPECT_EQ(room("/m"), "8/0") << "the second name still holds it";
  fd = m.Open("/m/d/a", O_WRONLY | O_TRUNC, 0);
  ASSERT_GE(fd, 0);
  m.Close(fd);
  EXPECT_EQ(room("/m"), "10/0") << "a truncation gives the bytes back";

  // Names stay on their filesystem, and the mount point where it is mounted.
  EXPECT_EQ(m.Rename("/m/d/a", "/a"), -EXDEV);
  EXPECT_EQ(m.Link("/m/d/a", "/a"), -EXDEV);
  EXPECT_EQ(m.Rename("/f", "/m/f"), -EXDEV);
  // A mount point can neither be moved nor be replaced by another directory, while the rename
  // inside the mounted filesystem below goes through.
  EXPECT_EQ(m.Rename("/m", "/n"), -EBUSY);
  EXPECT_EQ(m.Rename("/full", "/m"), -EBUSY);
  EXPECT_EQ(m.Rename("/m/d", "/m/e"), 0);

  // A power cut gives back what the lost files took.
  m.SyncEverything();
  // Traced: removing the link frees an inode, and the new file takes it again. Five bytes in
  // "/m/e/a" then leave "5/0". The cut undoes all three, so the link has its inode back and the
  // bytes are free: "10/0".
  EXPECT_EQ(m.Unlink("/m/l"), 0);
  Write(m, "/m/e/lost", "", false);
  int lost = m.Open("/m/e/a", O_WRONLY | O_APPEND, 0);
  ASSERT_GE(lost, 0);
  EXPECT_EQ(m.WriteAt(lost, "12345", 5, 0), 5);
  EXPECT_EQ(room("/m"), "5/0");
  m.PowerCut();
  EXPECT_EQ(room("/m"), "10/0") << "the link is back, the new file gone";
}

// A filesystem with a fragment of 4 bytes: a file takes whole fragments, a write takes
// only what fits in the whole fragments left, and FreeSpace says the fragment.
// A directory mounted again on its own (a bind mount) stays on its filesystem, but link
// and rename across it fail with EXDEV and MountOf tells the two mounts apart; on a
// filesystem that charges an inode per hard link (tmpfs), each further name takes one and
// gives it back, and a power cut counts them anew.
TEST(MemEnvMounts, BindMountsAndLinksThatTakeInodes) {
  ModelEnv m;
  ASSERT_EQ(m.MakeDirectory("/t", 0755), 0);
  // Room for 100 bytes and 5 inodes, with a fragment of 1 so that bytes are charged one by one.
  // The last argument makes further hard links take inodes.
  int device = m.Mount("/t", 100, 5, true, 1, true);
  ASSERT_GT(device, 0);
  ASSERT_EQ(m.MakeDirectories("/t/bound/deep"), 0);
  ASSERT_EQ(m.WriteFile("/t/f", std::string("x")), 0);
  ASSERT_EQ(m.WriteFile("/t/bound/g", std::string("y")), 0);
  EXPECT_EQ(m.BindMount("/"), -EBUSY);
  EXPECT_EQ(m.BindMount("/t/none"), -ENOENT);
  ASSERT_EQ(m.BindMount("/t/bound"), 0);
  std::uint64_t top = 0, bound = 0, deep = 0, root = 0;
  ASSERT_EQ(m.MountOf("/t/f", &top), 0);
  ASSERT_EQ(m.MountOf("/t/bound/g", &bound), 0);
  ASSERT_EQ(m.MountOf("/t/bound/deep", &deep), 0);
  ASSERT_EQ(m.MountOf("/", &root), 0);
  // A filesystem's first mount is numbered by its device, while the bind mount gets a number of
  // its own. What lies below the bound directory, "deep" here, belongs to the bind mount too.
  EXPECT_EQ(top, static_cast<std::uint64_t>(device));
  EXPECT_NE(bound, top);
  EXPECT_EQ(deep, bound);
  EXPECT_NE(root, top);
  FileInfo f, g;
  ASSERT_EQ(m.Stat("/t/f", &f), 0);
  ASSERT_EQ(m.Stat("/t/bound/g", &g), 0);
  EXPECT_EQ(f.device, g.device) << "a bind mount is one filesystem";
  // Both names are on one device, so comparing devices would promise that this works. The mounts
  // have to be compared to foresee EXDEV, which is what MountOf is for.
  EXPECT_EQ(m.Link("/t/f", "/t/bound/f"), -EXDEV);
  EXPECT_EQ(m.Rename("/t/bound/g", "/t/g"), -EXDEV);
  EXPECT_EQ(m.Link("/t/bound/g", "/t/bound/deep/g"), 0);
  auto inodes = [&] {
    SpaceInfo s;
    EXPECT_EQ(m.FreeSpace("/t", &s), 0);
    EXPECT_TRUE(s.links_take_inodes);
    return s.inodes;
  };
  // Five inodes: f, g, bound and deep took four, g's second name the fifth.
  EXPECT_EQ(inodes(), 0u);
  // Fails for want of an inode and not of bytes: a second name of "f" needs one here, and none is
  // left until "g" gives up its second name below.
  EXPECT_EQ(m.Link("/t/f", "/t/f2"), -ENOSPC);
  EXPECT_EQ(m.Unlink("/t/bound/deep/g"), 0);
  EXPECT_EQ(inodes(), 1u);
  ASSERT_EQ(m.Link("/t/f", "/t/f2"), 0);
  EXPECT_EQ(inodes(), 0u);
  ASSERT_EQ(m.Rename("/t/f2", "/t/f3"), 0);
  EXPECT_EQ(inodes(), 0u) << "a rename moves a name, and takes nothing";
  m.SyncEverything();
  m.PowerCut();
  // Counted again after the cut: f, its second name f3, g, bound and deep make five. Counting
  // files alone would give four and leave one inode free that is in use.
  EXPECT_EQ(inodes(), 0u);
  ASSERT_EQ(m.MountOf("/t/bound/g", &bound), 0);
  EXPECT_NE(bound, top) << "a power cut keeps the mounts";
  EXPECT_EQ(m.Unlink("/t/f3"), 0);
  EXPECT_EQ(inodes(), 1u);
  // The root's filesystem charges nothing for a link unless told to.
  ASSERT_EQ(m.WriteFile("/r", std::string("r")), 0);
  std::uint64_t before = m.free_inodes;
  ASSERT_EQ(m.Link("/r", "/r2"), 0);
  EXPECT_EQ(m.free_inodes, before);
}

TEST(MemEnvMounts, FilesTakeWholeFragments) {
  ModelEnv m;
  ASSERT_EQ(m.MakeDirectory("/m", 0755), 0);
  // A fragment of 0 would mean dividing by zero when sizes are rounded up to whole fragments, and
  // is refused.
  EXPECT_EQ(m.Mount("/m", 10, 5, true, 0), -EINVAL);
  ASSERT_GT(m.Mount("/m", 10, 5, true, 4), 0);
  auto room = [&] {
    SpaceInfo s;
    EXPECT_EQ(m.FreeSpace("/m", &s), 0);
    EXPECT_EQ(s.fragment, 4u);
    return s.bytes;
  };
  int fd = m.Open("/m/a", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  struct Case {
    std::int64_t at;
    std::size_t n;
    long written;
    std::uint64_t left;
  };
  const Case kCases[] = {
      {0, 1, 1, 6},         // one byte takes a fragment
      {1, 3, 3, 6},         // the rest of that fragment is free
      {4, 5, 4, 2},         // 10 free: two fragments fit, then 2 bytes are no fragment
      {8, 1, -ENOSPC, 2},   // the 2 bytes left cannot take a byte
  };
  // The rows go on from each other: each writes to the same file with the room the one before it
  // left. In the third row 6 bytes are free and the 5 asked for need two fragments, 8 bytes; one
  // fits, so 4 are written and 2 remain.
  for (const Case& c : kCases) {
    EXPECT_EQ(m.WriteAt(fd, "123456789", c.n, c.at), c.written) << c.at;
    EXPECT_EQ(room(), c.left) << c.at;
  }
  EXPECT_EQ(m.Close(fd), 0);
  EXPECT_EQ(m.Unlink("/m/a"), 0);
  // The file held 8 bytes in two fragments; with the 2 that could not be used, that makes 10
  // again.
  EXPECT_EQ(room(), 10u) << "both fragments given back";
  SpaceInfo root;
  ASSERT_EQ(m.FreeSpace("/", &root), 0);
  EXPECT_EQ(root.fragment, 1u) << "the root's filesystem counts bytes unless set";
  NameLimits limits;
  ASSERT_EQ(m.Limits("/m", &limits), 0);
  EXPECT_EQ(limits.name_max, 255u);
  EXPECT_EQ(limits.path_max, 4096u);
  EXPECT_EQ(m.Limits("/none", &limits), -ENOENT);
}

}  // namespace
}  // namespace virelo::test
