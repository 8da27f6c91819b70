// The progress count on the terminal and the per-file notes of --verbose.
#include "env/progress.h"

#include <unistd.h>

#include "base/text.h"

namespace virelo {
namespace {

// Records between two looks at the clock: a few microseconds of work at the least, so
// reading the clock costs nothing next to the conversion. Bases take far longer each.
constexpr std::uint64_t kRecordStride = 256;
constexpr std::uint64_t kBaseStride = 1;
// At most four drawings a second: a count that changes faster only flickers.
constexpr std::chrono::milliseconds kRedrawEvery{250};

std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Progress::Progress(std::FILE* err, bool verbose, std::chrono::milliseconds delay)
    : err_(err), verbose_(verbose), delay_(delay) {
  // The label stands on standard output without a line end; the count can follow it
  // only where both meet on one screen, and a terminal on standard error is the sign.
  int fd = err == nullptr ? -1 : ::fileno(err);
  shows_ = fd >= 0 && ::isatty(fd) == 1;
}

void Progress::Start(std::uint64_t total, const char* unit, std::uint64_t stride) {
  Erase();
  done_ = 0;
  total_ = total;
  unit_ = unit;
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
  Start(total, "records", kRecordStride);
}

void Progress::StartBases(std::size_t total) { Start(total, "bases", kBaseStride); }

void Progress::Refresh() {
  next_check_ = done_ + stride_;
  Clock::time_point now = Clock::now();
  if (now < draw_at_) return;
  draw_at_ = now + kRedrawEvery;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - started_).count();
  std::uint64_t rate = done_ * 1000000 / static_cast<std::uint64_t>(us > 0 ? us : 1);
  std::string text = std::to_string(done_);
  if (total_ > 0) text.append("/").append(std::to_string(total_));
  text.append(" ").append(unit_).append(", ").append(std::to_string(rate)).append("/s");
  Draw(text);
}

void Progress::Draw(const std::string& text) {
  // Back to where the count began, then over the old count; blanks cover what a
  // shorter count leaves of a longer one. A carriage return would go back past the
  // label, which is on the other stream and cannot be written again from here.
  std::string bytes(shown_, '\b');
  bytes += text;
  if (text.size() < shown_) {
    std::size_t rest = shown_ - text.size();
    bytes.append(rest, ' ');
    bytes.append(rest, '\b');
  }
  shown_ = text.size();
  std::fputs(bytes.c_str(), err_);
  std::fflush(err_);
}

void Progress::Erase() {
  if (shown_ == 0) return;
  std::string bytes(shown_, '\b');
  bytes.append(shown_, ' ');
  bytes.append(shown_, '\b');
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
  std::string line = Printable(path) + ": " + Plural(records, "record", "records");
  if (trailing > 0)
    line += ", " + Plural(trailing, "trailing byte", "trailing bytes") +
            (what == Trailing::kKept ? " kept" : " dropped");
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
