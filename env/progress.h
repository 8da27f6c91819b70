// The sysop's view of a long conversion: a count with a rate while standard error is a
// terminal, and with --verbose one line per converted file. Both go to standard error,
// so standard output reads the same wherever it goes. Where standard output is the same
// terminal, the count follows the label that standard output shows; elsewhere standard
// error shows the label itself before the count, and takes both back when the count
// ends, leaving the cursor at the start of an empty line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace virelo {

// What a conversion does with the bytes after the file's last whole record.
enum class Trailing { kDropped, kKept };

class Progress {
 public:
  // Shows nothing and notes nothing.
  Progress() = default;
  // Shows the count on `err` only when it is a terminal, after `delay`, and after the
  // label that `out` shows when both are one terminal; notes files when `verbose`.
  Progress(std::FILE* err, bool verbose, std::FILE* out = stdout,
           std::chrono::milliseconds delay = std::chrono::milliseconds(1000));
  // A count still shown when the conversion left without its result text is taken
  // back, so the driver's next line does not follow it.
  ~Progress() { Erase(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The progress label the count belongs to, as standard output shows it: drawn before
  // the count where standard output is not on the same terminal.
  void SetLabel(std::string label) { label_ = std::move(label); }

  // Begins counting the records of a record file of `file_bytes` (negative: unknown),
  // for the display and for the file's note.
  void StartRecords(std::int64_t file_bytes, std::uint32_t record_size);
  // Begins counting `total` bases.
  void StartBases(std::size_t total);

  // One more record or base. An increment and a compare: the clock is read only every
  // so many units, so the record loops may call it freely.
  void Advance() {
    if (++done_ >= next_check_) Refresh();
  }

  // Notes that the file at `path` was converted with `records` whole records; the
  // trailing bytes are the part of the length counted by StartRecords beyond them.
  void NoteRecords(const std::string& path, std::uint64_t records);
  // Notes a converted file whose `trailing` bytes after its whole records went the way
  // `what` says.
  void Note(const std::string& path, std::uint64_t records, std::uint64_t trailing,
            Trailing what);

  // Erases the count back to where it began, so the label stands alone again for its
  // result text; where the count drew its own label, both, back to the line's start.
  void Erase();
  // Writes the notes collected since the last call, one line each, and forgets them.
  void WriteNotes();

  bool shows() const { return shows_; }
  // Whether the count draws its label itself (standard output is elsewhere).
  bool draws_label() const { return draws_label_; }

 private:
  using Clock = std::chrono::steady_clock;

  void Start(std::uint64_t total, const char* one, const char* many, std::uint64_t stride);
  void Refresh();
  void Draw(const std::string& text);

  std::FILE* err_ = nullptr;
  bool shows_ = false;
  bool draws_label_ = false;
  bool verbose_ = false;
  std::chrono::milliseconds delay_{1000};  // before the count first appears
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;  // 0: unknown
  std::uint64_t stride_ = 1;
  std::uint64_t next_check_ = std::numeric_limits<std::uint64_t>::max();
  const char* one_ = "";
  const char* many_ = "";
  std::int64_t file_bytes_ = -1;  // the length StartRecords found, or -1
  std::uint32_t record_size_ = 1;
  Clock::time_point started_;
  Clock::time_point draw_at_;  // the earliest moment of the next drawing
  std::size_t shown_ = 0;      // characters drawn now on the terminal, label included
  std::string label_;
  std::vector<std::string> notes_;
};


}  // namespace virelo
