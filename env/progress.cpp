// The progress count on the terminal and the per-file notes of --verbose.
#include "env/progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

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
// A few seconds' worth of reading tells the pace; before that an estimate is a guess.
constexpr std::chrono::seconds kEstimateAfter{2};

// Whether two descriptors lead to one terminal: the same character device, whichever
// names or descriptors they were opened by.
bool SameTerminal(int a, int b) {
  struct stat sa, sb;
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

// The first of `texts` that fits in `room` columns (0: the terminal's width is not
// known, and any fits); the last one cut to the room when none does.
std::string Fitting(const std::vector<std::string>& texts, std::size_t room) {
  for (const std::string& t : texts)
    if (room == 0 || t.size() <= room) return t;
  return texts.back().substr(0, room);
}

}  // namespace

void RunProgress::Begin(std::size_t steps, std::uint64_t planned_bytes) {
  steps_ = steps;
  step_ = 0;
  planned_ = planned_bytes;
  read_ = 0;
  started_ = Clock::now();
}

void RunProgress::Read(std::uint64_t n) {
  read_ += n;
  if (display_ != nullptr) display_->Poll();
}

std::string RunProgress::Text(Clock::time_point now) const {
  if (steps_ == 0) return "";
  std::string text = "step " + std::to_string(step_) + " of " + std::to_string(steps_);
  auto worked = std::chrono::duration<double>(now - started_);
  // Reads beyond the plan's (a backup's copies) leave no estimate to make.
  if (worked < kEstimateAfter || read_ == 0 || read_ >= planned_) return text;
  double left = worked.count() / static_cast<double>(read_) * static_cast<double>(planned_ - read_);
  return text + ", about " + TimeLeftText(std::chrono::seconds(std::llround(left))) + " left";
}

std::string TimeLeftText(std::chrono::seconds left) {
  long s = static_cast<long>(std::max<std::chrono::seconds::rep>(left.count(), 1));
  if (s < 90) return std::to_string(s) + " s";
  long min = (s + 30) / 60;
  if (min < 60) return std::to_string(min) + " min";
  return std::to_string(min / 60) + " h " + std::to_string(min % 60) + " min";
}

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
  counting_ = true;
  started_ = Clock::now();
  draw_at_ = FirstDrawing(started_);
}

Progress::Clock::time_point Progress::FirstDrawing(Clock::time_point from, bool count) const {
  // Within a run that has worked for the delay, a conversion's count waits a moment
  // more (no longer than the delay): one that is done by then would only flash.
  if (run_ != nullptr && run_->begun()) {
    auto moment = count ? std::min<Clock::duration>(kRedrawEvery, delay_) : Clock::duration::zero();
    return std::max(from + moment, run_->started() + delay_);
  }
  return from + delay_;
}

std::size_t Progress::Room() const {
  struct winsize size {};
  if (::ioctl(::fileno(err_), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 0;
  // The last column left free: a line that fills it wraps on some terminals.
  std::size_t used = flushing_ ? 0 : label_.size() + 1;
  return size.ws_col > used ? size.ws_col - used : 1;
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
  std::string count = Grouped(done_);
  if (total_ > 0) count.append("/").append(Grouped(total_));
  count.append(" ").append(ForCount(total_ > 0 ? total_ : done_, one_, many_));
  std::string with_rate = count + ", " + Grouped(rate) + "/s";
  if (run_ == nullptr || !run_->begun()) {
    Draw(with_rate);
    return;
  }
  // The run's place before the rate, where the terminal is too narrow for both.
  std::string place = run_->Text(now);
  Draw(Fitting({with_rate + ", " + place, count + ", " + place, place}, Room()));
}

void Progress::StartFlush(std::uint64_t bytes) {
  if (!shows_) return;
  Erase();
  counting_ = false;
  flushing_ = true;
  flush_bytes_ = bytes;
  flushed_ = 0;
  flush_call_ = nullptr;
  started_ = Clock::now();
  draw_at_ = FirstDrawing(started_, false);
  DrawFlush(false);
}

void Progress::Flushed(std::uint64_t bytes) {
  if (!flushing_) return;
  flushed_ = bytes;
  DrawFlush(false);
}

void Progress::FlushCall(const char* what) {
  if (!flushing_) return;
  flush_call_ = what;
  DrawFlush(true);
}

void Progress::DrawFlush(bool now_due) {
  Clock::time_point now = Clock::now();
  // The flush call is announced at once, once the display may draw at all.
  if (now < (now_due ? FirstDrawing(started_, false) : draw_at_)) return;
  draw_at_ = now + kRedrawEvery;
  std::string text = "writing " + ShortSize(flush_bytes_) + " to disk";
  if (flushed_ > 0) text += ": " + ShortSize(flushed_) + " written back";
  if (flush_call_ != nullptr) text += (flushed_ > 0 ? ", " : ": ") + std::string(flush_call_);
  std::string place = run_ != nullptr && run_->begun() ? run_->Text(now) : "";
  Draw(place.empty() ? text : Fitting({text + " (" + place + ")", text}, Room()));
}

void Progress::Draw(const std::string& count) {
  // Back to where the count began, then over the old count; blanks cover what a
  // shorter count leaves of a longer one. After a label on the other stream a carriage
  // return would go back past it, and it cannot be written again from here; a line of
  // this stream's own starts again from its beginning, label and all.
  std::string bytes;
  std::size_t drawn = count.size();
  if (flushing_) {
    bytes.push_back('\r');  // a line of its own
  } else if (draws_label_) {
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
  counting_ = false;
  bool own_line = draws_label_ || flushing_;
  flushing_ = false;
  if (shown_ == 0) return;
  // Over everything drawn with blanks, then back to where it began.
  std::string back = own_line ? std::string(1, '\r') : std::string(shown_, '\b');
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
