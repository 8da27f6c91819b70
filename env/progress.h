// The sysop's view of a long conversion: a count with a rate while standard error is a
// terminal, and with --verbose one line per converted file. Both go to standard error,
// so standard output reads the same wherever it goes. Where standard output is the same
// terminal, the count follows the label that standard output shows; elsewhere standard
// error shows the label itself before the count, and takes both back when the count
// ends, leaving the cursor at the start of an empty line.
// Within a run, the count also tells the step's place in the run ("step 2 of 4") and,
// once the run has worked a few seconds, the time it has left, from the bytes read so far
// against the bytes its plan will read (RunProgress). A step's flush shows as a line of
// its own while it lasts: the bytes it writes to disk, how much of them is written back,
// and then the one flush call that waits for the rest. Nothing of it is drawn where
// standard error is not a terminal.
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

class Progress;

// The whole run's place, which the display of each of its steps shows: the step at work
// and how many the run takes, and the bytes read since the first step against the bytes
// the plan knows the steps read, for an estimate of the time left. The run's reads are
// counted as they are made (ReadMeter); a long one redraws the display at work.
class RunProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // At the first step: the steps the run takes and the bytes their inputs hold.
  void Begin(std::size_t steps, std::uint64_t planned_bytes);
  // The step at work, from 1.
  void BeginStep(std::size_t step) { step_ = step; }
  // `n` more bytes read; the display at work may redraw.
  void Read(std::uint64_t n);

  // The display at work, or none.
  void set_display(Progress* display) { display_ = display; }
  bool begun() const { return steps_ > 0; }
  Clock::time_point started() const { return started_; }
  // "step 2 of 4", and once the run has worked a few seconds ", about 3 min left".
  std::string Text(Clock::time_point now) const;

 private:
  std::size_t steps_ = 0;
  std::size_t step_ = 0;
  std::uint64_t planned_ = 0;
  std::uint64_t read_ = 0;
  Clock::time_point started_{};
  Progress* display_ = nullptr;
};

// The time left as the display shows it: "40 s", "3 min", "1 h 5 min".
std::string TimeLeftText(std::chrono::seconds left);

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
  // The run this display belongs to: its count tells the run's place, and appears once
  // the run (not each conversion) has worked for the delay.
  void set_run(RunProgress* run) { run_ = run; }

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

  // Redraws the count if it is due: for a read that takes long between two units.
  void Poll() {
    if (shows_ && counting_) Refresh();
  }

  // The flush of a step, on a line of its own (the progress lines before it are ended):
  // "writing 1.2 GB to disk", then as `Flushed` tells how much of it is written back,
  // then, at `FlushCall`, the calls that wait and cannot be counted: "flushing", then
  // "replacing the files". Erase takes it back.
  void StartFlush(std::uint64_t bytes);
  void Flushed(std::uint64_t bytes);
  void FlushCall(const char* what);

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
  // The flush's line, drawn at once with `now` (once the display may draw at all).
  void DrawFlush(bool now);
  void Draw(const std::string& text);
  // The earliest moment the display may first draw, from `from`; a count waits a moment
  // more than the flush's line.
  Clock::time_point FirstDrawing(Clock::time_point from, bool count = true) const;
  // Columns the count may take after the label: the terminal's width, less the label.
  std::size_t Room() const;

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
  bool counting_ = false;      // a count was started, and not erased
  bool flushing_ = false;      // the flush's line is shown, or due
  std::uint64_t flush_bytes_ = 0;
  std::uint64_t flushed_ = 0;
  const char* flush_call_ = nullptr;
  RunProgress* run_ = nullptr;
  std::string label_;
  std::vector<std::string> notes_;
};


}  // namespace virelo
