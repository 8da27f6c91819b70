// The progress count when standard output is not on the terminal of standard error: the
// display object on a pseudo-terminal draws the label itself before the count, and
// takes both back to the start of the line; where standard output is that terminal
// (by any descriptor), the count follows the label that standard output shows.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <thread>
#include <unistd.h>

#include "env/progress.h"

namespace virelo::test {
namespace {

// The display in this process draws at once.
constexpr std::chrono::milliseconds kNoDelay{0};

// What one terminal line shows after `bytes`, and where its cursor stands: backspace
// moves left, a carriage return to the start, other bytes overwrite. Trailing blanks
// are not seen.
struct Line {
  std::string text;
  std::size_t cursor = 0;
};

Line Show(const std::string& bytes) {
  Line line;
  for (char c : bytes) {
    if (c == '\b') {
      if (line.cursor > 0) --line.cursor;
    } else if (c == '\r') {
      line.cursor = 0;
    } else {
      if (line.cursor >= line.text.size()) line.text.resize(line.cursor + 1, ' ');
      line.text[line.cursor++] = c;
    }
  }
  line.text.erase(line.text.find_last_not_of(' ') + 1);
  return line;
}

struct Pty {
  int master = -1, slave = -1;
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
    ::fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  // What was written to the terminal since the last call, taken until none came for a
  // while: a terminal hands bytes over a moment after they were written.
  std::string Written() {
    std::string bytes;
    char buf[4096];
    struct pollfd fd = {master, POLLIN, 0};
    while (::poll(&fd, 1, 50) > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
  }
};

// Where standard output goes, beside standard error on a terminal.
enum class Out { kSameDescriptor, kSameTerminal, kOtherTerminal, kFile };

TEST(ProgressLabel, DrawnOnlyWhereStandardOutputIsNotOnTheSameTerminal) {
  struct Case {
    Out out;
    const char* name;
    bool draws_label;
  };
  const Case kCases[] = {
      {Out::kSameDescriptor, "the same descriptor", false},
      {Out::kSameTerminal, "another descriptor of the same terminal", false},
      {Out::kOtherTerminal, "another terminal", true},
      {Out::kFile, "a file", true},
  };
  for (const Case& c : kCases) {
    Pty err_pty, other;
    std::FILE* err = ::fdopen(::dup(err_pty.slave), "w");
    std::FILE* out = nullptr;
    switch (c.out) {
      case Out::kSameDescriptor: out = err; break;
      case Out::kSameTerminal: out = ::fdopen(::open(::ttyname(err_pty.slave), O_WRONLY), "w"); break;
      case Out::kOtherTerminal: out = ::fdopen(::dup(other.slave), "w"); break;
      case Out::kFile: out = std::tmpfile(); break;
    }
    ASSERT_NE(err, nullptr);
    ASSERT_NE(out, nullptr) << c.name;
    {
      Progress progress(err, false, out, kNoDelay);
      EXPECT_TRUE(progress.shows()) << c.name;
      EXPECT_EQ(progress.draws_label(), c.draws_label) << c.name;
      progress.SetLabel("Updating Widgets : ");
      progress.StartBases(1000);
      progress.Advance();
      Line shown = Show(err_pty.Written());
      const char* pattern = c.draws_label ? R"(Updating Widgets : 1/1,000 bases, [\d,]+/s)" : R"(1/1,000 bases, [\d,]+/s)";
      EXPECT_TRUE(std::regex_match(shown.text, std::regex(pattern))) << c.name << ": " << shown.text;
    }
    if (out != err) std::fclose(out);
    std::fclose(err);
  }
}

TEST(ProgressLabel, ARedrawAndTheErasureLeaveAnEmptyLineWithTheCursorAtItsStart) {
  Pty err_pty;
  std::FILE* err = ::fdopen(::dup(err_pty.slave), "w");
  std::FILE* out = std::tmpfile();
  ASSERT_NE(err, nullptr);
  ASSERT_NE(out, nullptr);
  {
    Progress progress(err, false, out, kNoDelay);
    ASSERT_TRUE(progress.draws_label());
    progress.SetLabel("Creating filebase list indexes           : ");
    progress.StartBases(1000);
    progress.Advance();  // at once: a high rate
    std::string bytes = err_pty.Written();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    progress.Advance();  // a rate of one digit: a shorter line than the last
    bytes += err_pty.Written();
    Line shown = Show(bytes);
    EXPECT_TRUE(std::regex_match(shown.text,
                                 std::regex(R"(Creating filebase list indexes {11}: 2/1,000 bases, \d/s)")))
        << shown.text;
    EXPECT_EQ(shown.cursor, shown.text.size()) << "the cursor stands after the count";

    // A new count of the same label starts from a blank line.
    progress.StartBases(7);
    bytes += err_pty.Written();
    shown = Show(bytes);
    EXPECT_EQ(shown.text, "");
    EXPECT_EQ(shown.cursor, 0u);
    progress.Advance();
    bytes += err_pty.Written();
    ASSERT_NE(Show(bytes).text, "");
    progress.Erase();
    bytes += err_pty.Written();
    shown = Show(bytes);
    EXPECT_EQ(shown.text, "") << "the label goes with its count";
    EXPECT_EQ(shown.cursor, 0u) << "no cursor left mid-line";
    progress.Erase();  // nothing more to take back
    EXPECT_EQ(err_pty.Written(), "");
  }
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace virelo::test
