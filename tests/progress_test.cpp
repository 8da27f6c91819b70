// The progress count on a terminal and the --verbose notes: the real binary with its
// standard error on a pseudo-terminal, the display object on one, and verbose runs in
// process over a sample installation with trailing partial records.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "commit/step_commit.h"
#include "driver/upgrade.h"
#include "env/file_io.h"
#include "env/progress.h"
#include "tests/model_env.h"
#include "records/last_read.h"
#include "tests/e2e_util.h"
#include "tests/in_process.h"

namespace virelo::test {
namespace {

// The display objects of this process draw at once.
constexpr std::chrono::milliseconds kNoDelay{0};

// What a terminal shows after `bytes`: backspace moves left (not past the line's start),
// a carriage return to the start, a line feed to a new line; other bytes overwrite.
// Blanks at the ends of lines are not seen.
std::vector<std::string> Screen(const std::string& bytes) {
  std::vector<std::string> lines(1);
  std::size_t col = 0;
  for (char c : bytes) {
    std::string& line = lines.back();
    if (c == '\b') {
      if (col > 0) --col;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else {
      if (col >= line.size()) line.resize(col + 1, ' ');
      line[col++] = c;
    }
  }
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  if (lines.back().empty()) lines.pop_back();  // after the last line end
  return lines;
}

// Where the binary's standard output and standard error go.
enum class Streams { kPipes, kErrOnTerminal, kBothOnTerminal };

struct Capture {
  int exit_code = -1;
  std::string out;       // standard output, from its pipe (empty when on the terminal)
  std::string err;       // standard error, from its pipe or from the terminal
};

// Reads `fd` to its end (or, for a terminal, until its last writer has gone).
bool Drain(int fd, std::string* into) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into->append(buf, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && errno == EINTR;
}

// Runs the real binary in `dir` with exactly the environment `env`.
Capture RunBinary(const std::string& dir, const std::vector<std::string>& env, Streams streams,
                  const std::vector<std::string>& args = {}) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  int master = -1, slave = -1;
  if (streams != Streams::kPipes && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  std::string program = UpgradeBinary();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(streams == Streams::kBothOnTerminal ? slave : out_pipe[1], 1);
    ::dup2(streams == Streams::kPipes ? err_pipe[1] : slave, 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], master, slave})
      if (fd > 2) ::close(fd);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv{program.data()};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (slave >= 0) ::close(slave);
  if (streams != Streams::kPipes) ::close(err_pipe[0]);

  Capture c;
  // Both streams are read as they come, so neither fills and stops the binary.
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0},
                          {streams == Streams::kPipes ? err_pipe[0] : master, POLLIN, 0}};
  std::string* into[2] = {&c.out, &c.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (!Drain(fds[i].fd, into[i])) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  c.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return c;
}

// The environment of a run with the clock fixed, so two runs write the same files.
std::vector<std::string> RunEnv(const std::string& extra = "") { return UpgradeEnv({extra}); }

// Enough users for the record conversions to reach the clock, and bases for the rest.
sample::Options Busy() {
  sample::Options o;
  o.users = 3000;
  o.msg_bases = 8;
  o.file_bases = 8;
  o.files_per_base = 400;
  return o;
}

// Counts of 1,000 and more carry their separators.
const std::regex kRecordsCount(R"([\d,]+/[\d,]+ records?, [\d,]+/s)");
const std::regex kBasesCount(R"([\d,]+/[\d,]+ bases?, [\d,]+/s)");
const std::regex kLabelledCount(R"(\r(Updating|Creating) [^\r\n\b]*: [\d,]+/[\d,]+ (records?|bases?), [\d,]+/s)");

TEST(ProgressOnTerminal, CountFollowsTheLabelAndIsErasedBackToIt) {
  Installation piped("1.10 A11", Busy()), on_terminal("1.10 A11", Busy()),
      shared("1.10 A11", Busy());
  Capture plain = RunBinary(piped.root(), RunEnv("VIRELO_PROGRESS_AFTER_MS=0"), Streams::kPipes);
  ASSERT_EQ(plain.exit_code, 0) << plain.out;
  EXPECT_EQ(plain.err, "") << "no terminal, no display";

  Capture term =
      RunBinary(on_terminal.root(), RunEnv("VIRELO_PROGRESS_AFTER_MS=0"), Streams::kErrOnTerminal);
  ASSERT_EQ(term.exit_code, 0) << term.out;
  EXPECT_EQ(term.out, plain.out) << "standard output is the same with a terminal on stderr";
  EXPECT_TRUE(std::regex_search(term.err, kRecordsCount)) << term.err;
  EXPECT_TRUE(std::regex_search(term.err, kBasesCount)) << term.err;
  // Standard output is not there to show the labels: every count comes after its own,
  // drawn from the start of the line.
  auto count = [&](const std::regex& re) {
    return std::distance(std::sregex_iterator(term.err.begin(), term.err.end(), re), std::sregex_iterator());
  };
  EXPECT_EQ(count(kLabelledCount), count(kRecordsCount) + count(kBasesCount)) << term.err;
  // Everything drawn is taken back, labels too, and the cursor is at the start of the
  // line: the terminal is left as blank as it was.
  EXPECT_EQ(Screen(term.err), std::vector<std::string>{}) << term.err;
  EXPECT_EQ(term.err.back(), '\r') << term.err;
  EXPECT_EQ(Diff(piped.Snapshot(), on_terminal.Snapshot()), "");

  // With both streams on one terminal, the sysop sees exactly the output's lines: every
  // count was erased back to its label before the result text.
  Capture both =
      RunBinary(shared.root(), RunEnv("VIRELO_PROGRESS_AFTER_MS=0"), Streams::kBothOnTerminal);
  ASSERT_EQ(both.exit_code, 0) << both.err;
  EXPECT_TRUE(std::regex_search(both.err, kRecordsCount)) << both.err;
  EXPECT_EQ(Screen(both.err), Lines(plain.out));
}

TEST(ProgressOnTerminal, AQuickConversionShowsNothing) {
  // Without the tests' shortening, a count waits for a second of work; a small
  // installation is done long before.
  Installation inst("1.10 A11");
  Capture term = RunBinary(inst.root(), RunEnv(), Streams::kErrOnTerminal);
  ASSERT_EQ(term.exit_code, 0) << term.out;
  EXPECT_EQ(term.err, "");
  EXPECT_NE(term.out.find("Complete!"), std::string::npos);
}

// A pseudo-terminal for the display object in this process.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(::fcntl(master_, F_SETFL, O_NONBLOCK), 0);
    err_ = ::fdopen(slave_, "w");
    ASSERT_NE(err_, nullptr);
  }
  void TearDown() override {
    if (err_ != nullptr) std::fclose(err_);
    ::close(master_);
  }
  // What the display wrote since the last call. A terminal hands bytes over a moment
  // after they were written: they are taken until none came for a while.
  std::string Written() {
    std::string bytes;
    struct pollfd fd = {master_, POLLIN, 0};
    while (::poll(&fd, 1, 50) > 0 && Drain(master_, &bytes)) {
    }
    return bytes;
  }

  int master_ = -1, slave_ = -1;
  std::FILE* err_ = nullptr;
};

TEST_F(Terminal, AShorterCountLeavesNothingOfTheLonger) {
  Progress progress(err_, false, err_, kNoDelay);  // both streams on one terminal
  ASSERT_TRUE(progress.shows());
  progress.StartBases(1000);
  progress.Advance();  // drawn at once: one base in next to no time, a high rate
  std::string first = Written();
  ASSERT_TRUE(std::regex_match(first, std::regex(R"(1/1,000 bases, [\d,]{2,}/s)"))) << first;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  progress.Advance();  // two bases in 0.3 s or more: a rate of one digit, a shorter text
  std::string screen = first + Written();
  std::vector<std::string> seen = Screen(screen);
  ASSERT_EQ(seen.size(), 1u) << screen;
  EXPECT_TRUE(std::regex_match(seen[0], std::regex(R"(2/1,000 bases, \d/s)"))) << seen[0];
  progress.Erase();
  screen += Written();
  EXPECT_EQ(Screen(screen), std::vector<std::string>{}) << screen;
  progress.Erase();  // nothing more to take back
  EXPECT_EQ(Written(), "");
}

TEST_F(Terminal, ANewCountErasesTheLastOne) {
  Progress progress(err_, false, err_, kNoDelay);  // both streams on one terminal
  progress.StartBases(5);
  progress.Advance();
  std::string screen = Written();
  ASSERT_FALSE(screen.empty());
  // The next count of the same label starts from a clean place.
  progress.StartBases(7);
  screen += Written();
  EXPECT_EQ(Screen(screen), std::vector<std::string>{}) << screen;
}

// The run's place on the count, and the flush of each step as a line of its own, taken
// back like the counts; with --to the run takes fewer steps.
TEST(ProgressOnTerminal, TellsTheStepOfTheRunAndShowsEachFlush) {
  struct Case {
    std::vector<std::string> args;
    int steps;
  };
  const Case kCases[] = {{{}, 4}, {{"--to", "1.12 A19"}, 2}};
  for (const Case& c : kCases) {
    Installation piped("1.10 A11", Busy()), on_terminal("1.10 A11", Busy());
    Capture plain = RunBinary(piped.root(), RunEnv("VIRELO_PROGRESS_AFTER_MS=0"), Streams::kPipes, c.args);
    ASSERT_EQ(plain.exit_code, 0) << plain.out;
    Capture term = RunBinary(on_terminal.root(), RunEnv("VIRELO_PROGRESS_AFTER_MS=0"),
                             Streams::kErrOnTerminal, c.args);
    ASSERT_EQ(term.exit_code, 0) << term.out;
    EXPECT_EQ(term.out, plain.out);
    std::string of = " of " + std::to_string(c.steps);
    for (int step = 1; step <= c.steps; ++step)
      EXPECT_NE(term.err.find("step " + std::to_string(step) + of), std::string::npos) << step << "\n" << term.err;
    EXPECT_EQ(term.err.find("step " + std::to_string(c.steps + 1)), std::string::npos) << term.err;
    // Each step's flush: its bytes, then the calls that wait.
    const std::regex flush(R"(\rwriting \d+(\.\d)? (bytes|kB|MB) to disk[^\r]*, flushing \(step \d)");
    auto flushes = std::distance(std::sregex_iterator(term.err.begin(), term.err.end(), flush), std::sregex_iterator());
    EXPECT_EQ(flushes, c.steps) << term.err;
    EXPECT_NE(term.err.find("replacing the files"), std::string::npos) << term.err;
    EXPECT_EQ(Screen(term.err), std::vector<std::string>{}) << term.err;
    EXPECT_EQ(Diff(piped.Snapshot(), on_terminal.Snapshot()), "");
  }
}

TEST(RunPlace, TellsTheStepAndOnceTheRunHasWorkedTheTimeLeft) {
  RunProgress run;
  EXPECT_FALSE(run.begun());
  run.Begin(4, 1000);
  run.BeginStep(2);
  run.Read(250);
  auto at = [&](int s) { return run.started() + std::chrono::seconds(s); };
  EXPECT_EQ(run.Text(at(1)), "step 2 of 4");  // too soon to tell a pace
  EXPECT_EQ(run.Text(at(10)), "step 2 of 4, about 30 s left");
  EXPECT_EQ(run.Text(at(100)), "step 2 of 4, about 5 min left");
  run.Read(750);  // all the plan knew of: no estimate
  EXPECT_EQ(run.Text(at(10)), "step 2 of 4");

  struct Case {
    long seconds;
    const char* text;
  };
  const Case kCases[] = {{0, "1 s"},        {1, "1 s"},         {89, "89 s"},        {90, "2 min"},
                         {149, "2 min"},    {3569, "59 min"},   {3570, "1 h 0 min"}, {3 * 3600 + 1500, "3 h 25 min"}};
  for (const Case& c : kCases) EXPECT_EQ(TimeLeftText(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
}

TEST_F(Terminal, TheFlushShowsItsBytesTheWritebackAndTheCallsThatWait) {
  RunProgress run;
  run.Begin(2, 1000);
  run.BeginStep(1);
  Progress progress(err_, false, err_, kNoDelay);
  progress.set_run(&run);
  progress.StartFlush(1200000000);
  std::string screen = Written();
  EXPECT_EQ(Screen(screen), std::vector<std::string>{"writing 1.2 GB to disk (step 1 of 2)"}) << screen;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  progress.Flushed(600000000);
  screen += Written();
  EXPECT_EQ(Screen(screen), std::vector<std::string>{"writing 1.2 GB to disk: 600.0 MB written back (step 1 of 2)"})
      << screen;
  progress.Flushed(1200000000);  // within a quarter second of the last drawing: not drawn
  EXPECT_EQ(Written(), "");
  progress.FlushCall("flushing");  // drawn at once
  screen += Written();
  EXPECT_EQ(Screen(screen),
            std::vector<std::string>{"writing 1.2 GB to disk: 1.2 GB written back, flushing (step 1 of 2)"})
      << screen;
  progress.Erase();
  screen += Written();
  EXPECT_EQ(Screen(screen), std::vector<std::string>{}) << screen;
}

// A writeback wait a commit made, by the path its descriptor was opened by.
struct Wait {
  std::string path;
  std::int64_t offset, length;
};

// Where the display shows, the commit waits for each staged file's writeback in pieces
// that cover it, before its flush; elsewhere it leaves all of it to the flush.
TEST_F(Terminal, TheCommitWaitsForEachStagedFilesWritebackWhereTheDisplayShows) {
  for (bool shown : {true, false}) {
    ModelEnv mem;
    ASSERT_EQ(mem.MakeDirectory("/bbs", 0755), 0);
    ASSERT_EQ(mem.SetWorkingDirectory("/bbs"), 0);
    FaultEnv env(&mem);
    std::vector<Wait> waits;
    env.hook = [&](const Call& call) -> std::optional<int> {
      if (call.op == "waitwriteback") waits.push_back({std::string(call.path), call.offset, call.length});
      return std::nullopt;
    };
    std::FILE* elsewhere = std::tmpfile();
    Progress progress(shown ? err_ : elsewhere, false, shown ? err_ : elsewhere, kNoDelay);
    const std::size_t kSizes[] = {20u << 20, 100};
    {
      StepCommit commit(env);
      commit.set_progress(&progress);
      for (const char* target : {"users.dat", "theme.dat"}) {
        IoStatus created;
        Outcome obstacle;
        StagedFile* f = commit.Stage(target, &created, &obstacle);
        ASSERT_NE(f, nullptr) << target;
        f->Append(Bytes(kSizes[std::string(target) == "users.dat" ? 0 : 1], 0x5A));
        ASSERT_TRUE(f->Finish().ok()) << target;
      }
      ASSERT_FALSE(commit.Commit());
    }
    std::fclose(elsewhere);
    if (!shown) {
      EXPECT_TRUE(waits.empty());
      continue;
    }
    std::map<std::string, std::int64_t> covered;
    std::size_t pieces = 0;
    for (const auto& w : waits) {
      EXPECT_EQ(w.offset, covered[w.path]) << w.path;  // in order, with no gap
      covered[w.path] = w.offset + w.length;
      pieces += w.path == "users.new" ? 1 : 0;
    }
    EXPECT_EQ(covered, (std::map<std::string, std::int64_t>{{"theme.new", 100}, {"users.new", 20 << 20}}));
    EXPECT_GE(pieces, 2u);
    std::string screen = Written();
    EXPECT_NE(screen.find("writing 21.0 MB to disk"), std::string::npos) << screen;
    progress.Erase();
    screen += Written();
    EXPECT_EQ(Screen(screen), std::vector<std::string>{}) << screen;
  }
}

TEST(ProgressOffTerminal, WritesNothing) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    Progress progress(file, false, stdout, kNoDelay);
    EXPECT_FALSE(progress.shows());
    progress.StartBases(3);
    for (int i = 0; i < 3; ++i) progress.Advance();
    progress.Note("data/users.dat", 3, 0, Trailing::kDropped);  // not verbose: not noted
    progress.Erase();
    progress.WriteNotes();
  }
  EXPECT_EQ(std::ftell(file), 0);
  std::fclose(file);
}

// Runs the upgrade in this process, in `dir`, with its standard output and the verbose
// lines on one stream, as a sysop sees them.
std::string RunVerboseIn(const std::string& dir, int* exit_code) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) std::abort();
  if (::chdir(dir.c_str()) != 0) std::abort();
  RunOptions options;
  options.verbose = true;
  InProcessRun r = RunOver(*PosixEnv(), options, true);
  if (::chdir(cwd) != 0) std::abort();
  *exit_code = r.exit_code;
  return r.out;
}

std::size_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

TEST(Verbose, OneLinePerConvertedFileAfterItsResult) {
  sample::Options o;
  Installation inst("1.10 A11", o);
  // Trailing partial records: dropped from the user file, kept in a lastread file.
  Bytes users = inst.Read("data/users.dat");
  users.resize(users.size() + 700, 0x41);
  inst.Write("data/users.dat", users);
  Bytes last_read = inst.Read("msgs/msgbase0.jlr");
  last_read.resize(last_read.size() + 5, 0x42);
  inst.Write("msgs/msgbase0.jlr", last_read);
  Bytes scan = inst.Read("msgs/msgbase1.scn");
  scan.push_back(0x43);
  inst.Write("msgs/msgbase1.scn", scan);

  // The lastread files hold a random number of records each.
  std::vector<std::string> lastread_notes;
  for (int b = 0; b < o.msg_bases; ++b) {
    std::string path = "msgs/msgbase" + std::to_string(b) + ".jlr";
    if (!Exists(inst.Path(path))) continue;
    std::size_t size = FileSize(inst.Path(path));
    std::size_t records = size / layout::last_read::kSize;
    std::string note = path + ": " + std::to_string(records) + (records == 1 ? " record" : " records");
    if (size % layout::last_read::kSize != 0)
      note += "; the " + std::to_string(size % layout::last_read::kSize) +
              " bytes after its last whole record are kept";
    lastread_notes.push_back(note);
  }
  ASSERT_EQ(lastread_notes.size(), 2u);  // the second base has no lastread file
  ASSERT_NE(lastread_notes[0].find("; the 5 bytes after its last whole record are kept"), std::string::npos);

  int code = -1;
  std::string text = RunVerboseIn(inst.root(), &code);
  ASSERT_EQ(code, 0) << text;
  std::vector<std::string> progress = {"Updating Lastread pointers: 1.10 -> 1.12 : DONE"};
  progress.insert(progress.end(), lastread_notes.begin(), lastread_notes.end());
  for (const char* line : {"Updating group data       : 1.10 -> 1.12 : DONE",
                           "data/groups_g.dat: 4 records",
                           "data/groups_f.dat: 4 records",
                           "Creating filebase list indexes           : DONE",
                           "Updating Theme definitions: 1.10 -> 1.12 : DONE",
                           "data/theme.dat: 2 records",
                           "Updating Msg/File scan settings to 1.12 : OK",
                           // One record per user in every scan file, the missing ones too.
                           "msgs/msgbase0.scn: 25 records",
                           "msgs/msgbase1.scn: 25 records; the 1 byte after its last whole record is left out of the "
                           "new file",
                           "msgs/msgbase2.scn: 25 records",
                           "data/filebase0.scn: 25 records",
                           "data/filebase1.scn: 25 records",
                           "data/filebase2.scn: 25 records",
                           "Updating Base configuration to 1.12 : Success",
                           "Updating User records to 1.12 : Success",
                           "data/users.dat: 25 records; the 700 bytes after its last whole record are left out of the "
                           "new file",
                           "Updating File Base records to 1.12 : Success",
                           "data/fbases.dat: 3 records",
                           "Updating Message Base records to 1.12 : Success",
                           "data/mbases.dat: 3 records",
                           "Updating Server records to 1.12 : Success",
                           "data/servers.dat: 2 records",
                           "Updating Event records to 1.12 : Success",
                           "data/event.dat: 3 records"})
    progress.push_back(line);
  EXPECT_EQ(Lines(text), CompletedRun("1.10 A11", progress));
  // Kept means kept.
  Bytes after = inst.Read("msgs/msgbase0.jlr");
  ASSERT_EQ(after.size(), last_read.size());
  EXPECT_EQ(Slice(after, after.size() - 5, 5), Bytes(5, 0x42));
}

// A refused run with --verbose names, on standard error, each check that found problems
// and how many; standard output is the refusal alone, as without --verbose.
TEST(Verbose, ARefusalNamesTheChecksThatFoundProblems) {
  Installation inst("1.12 A3");
  ASSERT_EQ(::unlink(inst.Data("theme.dat").c_str()), 0);
  ASSERT_EQ(::mkdir(inst.Data("users.new").c_str(), 0755), 0);
  RunResult plain = inst.Upgrade();
  SplitRunResult verbose = inst.UpgradeSplit({"--verbose"});
  EXPECT_EQ(verbose.exit_code, 2) << verbose.out;
  EXPECT_EQ(verbose.out, plain.out);
  EXPECT_EQ(Lines(verbose.err),
            std::vector<std::string>{"The check of each step's files, in chain order found 2 problems."})
      << verbose.err;
}

}  // namespace
}  // namespace virelo::test
