// The progress count on the terminal and the per-file notes of --verbose.
#include "env/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/sizes.h"
#include "base/text.h"

namespace virelo {
namespace {

// Records between two looks at the clock: a few microseconds of work at the least, so
// reading the clock costs nothing next to the conversion. Bases take far longer each.
constexpr std::uint64_t kRecordStride = 256;
constexpr std::uint64_t kBaseStride = 1;
// At most four drawings a second: a count that changes faster only flickers.
constexpr std::chrono::milliseconds kRedrawEvery{250};

// Whether two descriptors lead to one terminal: the same character device, whichever
// names or descriptors they were opened by.
bool SameTerminal(int a, int b) {
  struct stat sa, sb;
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

}  // namespace

Progress::Progress(std::FILE* err, bool verbose, std::FILE* out, std::chrono::milliseconds delay)
    : err_(err), verbose_(verbose), delay_(delay) {
  // The label stands on standard output without a line end; the count can follow it
  // only where both meet on one terminal. Anywhere else (standard output in a file or a
  // pipe), a count alone would stand bare on the terminal, so it brings its label.
  int fd = err == nullptr ? -1 : ::fileno(err);
  shows_ = fd >= 0 && ::isatty(fd) == 1;
  int out_fd = out == nullptr ? -1 : ::fileno(out);
  draws_label_ = shows_ && (out_fd < 0 || !SameTerminal(fd, out_fd));
}

void Progress::Start(std::uint64_t total, const char* one, const char* many, std::uint64_t stride) {
  Erase();
  done_ = 0;
  total_ = total;
  one_ = one;
  many_ = many;
  stride_ = stride;
  next_check_ = shows_ ? stride : std::numeric_limits<std::uint64_t>::max();
  if (!shows_) return;
  started_ = Clock::now();
  draw_at_ = started_ + delay_;
}

void Progress::StartRecords(std::int64_t file_bytes, std::uint32_t record_size) {
  record_size_ = record_size == 0 ? 1 : record_size;
  file_bytes_ = file_bytes;
  std::uint64_t total = file_bytes_ > 0 ? static_cast<std::uint64_t>(file_bytes_) / record_size_ : 0;
  Start(total, "record", "records", kRecordStride);
}

void Progress::StartBases(std::size_t total) { Start(total, "base", "bases", kBaseStride); }

void Progress::Refresh() {
  next_check_ = done_ + stride_;
  Clock::time_point now = Clock::now();
  if (now < draw_at_) return;
  draw_at_ = now + kRedrawEvery;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - started_).count();
  std::uint64_t rate = done_ * 1000000 / static_cast<std::uint64_t>(us > 0 ? us : 1);
  std::string text = Grouped(done_);
  if (total_ > 0) text.append("/").append(Grouped(total_));
  std::string_view unit = ForCount(total_ > 0 ? total_ : done_, one_, many_);
  text.append(" ").append(unit).append(", ").append(Grouped(rate)).append("/s");
  Draw(text);
}

void Progress::Draw(const std::string& count) {
  // Back to where the count began, then over the old count; blanks cover what a
  // shorter count leaves of a longer one. After a label on the other stream a carriage
  // return would go back past it, and it cannot be written again from here; a line of
  // this stream's own starts again from its beginning, label and all.
  std::string bytes;
  std::size_t drawn = count.size();
  if (draws_label_) {
    bytes.push_back('\r');
    bytes.append(label_);
    drawn += label_.size();
  } else {
    bytes.append(shown_, '\b');
  }
  bytes.append(count);
  if (drawn < shown_) {
    std::size_t rest = shown_ - drawn;
    bytes.append(rest, ' ');
    bytes.append(rest, '\b');
  }
  shown_ = drawn;
  std::fputs(bytes.c_str(), err_);
  std::fflush(err_);
}

void Progress::Erase() {
  if (shown_ == 0) return;
  // Over everything drawn with blanks, then back to where it began.
  std::string back = draws_label_ ? std::string(1, '\r') : std::string(shown_, '\b');
  std::string bytes = back;
  bytes.append(shown_, ' ');
  bytes.append(back);
  shown_ = 0;
  std::fputs(bytes.c_str(), err_);
  std::fflush(err_);
}

void Progress::NoteRecords(const std::string& path, std::uint64_t records) {
  if (!verbose_) return;
  std::uint64_t whole = records * record_size_;
  std::uint64_t length = file_bytes_ > 0 ? static_cast<std::uint64_t>(file_bytes_) : 0;
  Note(path, records, length > whole ? length - whole : 0, Trailing::kDropped);
}

void Progress::Note(const std::string& path, std::uint64_t records, std::uint64_t trailing,
                    Trailing what) {
  if (!verbose_) return;
  std::string line = Printable(path) + ": " + Count(records, "record", "records");
  if (trailing > 0) line += "; " + TrailingBytesText(trailing, what == Trailing::kKept);
  notes_.push_back(std::move(line));
}

void Progress::WriteNotes() {
  for (const std::string& line : notes_) {
    std::fputs(line.c_str(), err_);
    std::fputc('\n', err_);
  }
  if (!notes_.empty()) std::fflush(err_);
  notes_.clear();
}

}  // namespace virelo
