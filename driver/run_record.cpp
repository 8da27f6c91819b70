// Building a run's record and writing it into the run log.
#include "driver/run_record.h"

#include <cctype>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <pwd.h>
#include <unistd.h>

#include "base/sizes.h"
#include "base/text.h"
#include "commit/file_names.h"
#include "commit/run_log.h"
#include "commit/step_commit.h"
#include "driver/plan.h"
#include "env/env.h"
#include "steps/chain.h"

namespace virelo {
namespace {

// The numeric zone offset at the end keeps the local time unambiguous when the log is read
// elsewhere, as in "2027-01-01 03:40:12 +0000".
std::string LocalTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &tm);
  return std::string(text, n);
}

// Looked up once per process and user: a process that runs the tool many times (the
// fuzz targets) reads the user database once.
const std::string& UserName() {
  static uid_t named = static_cast<uid_t>(-1);
  static std::string name;
  uid_t uid = geteuid();
  // The cached name holds only for the effective uid it was looked up for; a process that changes
  // its uid gets a new lookup.
  if (uid == named && !name.empty()) return name;
  named = uid;
  // The bare number is set first, so a uid without an entry, or a lookup that fails or needs more
  // than the buffer, is still recorded.
  name = std::to_string(uid);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    name = std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return name;
}

// Fills from the last digit back, four bits at a time, over a string of zeros, so the width is
// always 16: 0x1F gives "000000000000001F".
std::string Hex64(std::uint64_t v) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
  return out;
}

}  // namespace

std::string QuotedCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    // An empty argument counts as not plain and is shown as '', since it would vanish from the
    // line otherwise.
    bool plain = !a.empty();
    for (char c : a)
      plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_./=:,+@%").find(c) != std::string_view::npos);
    if (!line.empty()) line += ' ';
    if (plain) {
      line += a;
      continue;
    }
    line += '\'';
    // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    for (char c : a) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return Printable(line);
}

// The stream keeps `this` as its cookie, so the object must stay at one address for as long as the
// stream is open. If fopencookie fails, file() hands out `through` and no lines are collected.
LastLineTee::LastLineTee(std::FILE* through, std::vector<std::string>* lines)
    : through_(through), lines_(lines) {
  cookie_io_functions_t io{};
  io.write = [](void* self, const char* data, std::size_t size) -> ssize_t {
    return static_cast<ssize_t>(Write(self, data, size));
  };
  file_ = fopencookie(this, "w", io);
  // Line buffering passes each finished line to Write at its newline. Text without one waits in
  // the buffer until a flush, a full buffer or the close.
  if (file_ != nullptr) setvbuf(file_, nullptr, _IOLBF, 0);
}

LastLineTee::~LastLineTee() {
  // Closing flushes what is still buffered through Write, which uses the members, so it has to
  // come before `whole_` is looked at. An unfinished last line is then kept too. `through_` stays
  // open; it belongs to the caller.
  if (file_ != nullptr) std::fclose(file_);
  if (lines_ != nullptr && !whole_.empty()) lines_->push_back(whole_);
}

// Keeps two views of the same bytes. `whole_` ends at a newline only, while `line_` also ends at a
// carriage return, so text redrawn in place does not run into what follows: "50%\rdone\n" adds one
// entry "50%\rdone" to `lines_` but leaves "done" in `last_`. Returning the count the lower stream
// took lets a short write show as an error on this stream.
long LastLineTee::Write(void* self, const char* data, std::size_t size) {
  auto* tee = static_cast<LastLineTee*>(self);
  std::size_t n = std::fwrite(data, 1, size, tee->through_);
  std::fflush(tee->through_);
  for (std::size_t i = 0; i < size; ++i) {
    char c = data[i];
    if (tee->lines_ != nullptr && c == '\n') {
      tee->lines_->push_back(tee->whole_);
      tee->whole_.clear();
    } else if (tee->lines_ != nullptr) {
      tee->whole_.push_back(c);
    }
    if (c == '\n' || c == '\r') {
      if (!tee->line_.empty() && !IsPathLine(tee->line_)) tee->last_ = tee->line_;
      tee->line_.clear();
    } else {
      tee->line_.push_back(c);
    }
  }
  // An unfinished line counts as the last one as well. `line_` is not cleared here, so the next
  // chunk extends it and replaces `last_` with the longer text.
  if (!tee->line_.empty() && !IsPathLine(tee->line_)) tee->last_ = tee->line_;
  return static_cast<long>(n);
}

// The version after starts as the version before, so a run that never calls SetAfter records that
// it stayed where it was. `before_` is declared ahead of `after_`, which the initializer relies
// on.
RunRecord::RunRecord(Env& env, const RunOptions& options, std::string kind, std::string before)
    : env_(&env), before_(std::move(before)), after_(before_) {
  std::vector<std::string> args = options.command_line;
  if (args.empty()) args.push_back("virelo-upgrade");
  // Appended part by part, as Render does.
  auto add = [this](std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) head_.append(part);
  };
  // The views may point into temporaries such as LocalTime's result; these live until the end of
  // the full statement, which is after `add` has copied them.
  add({kRecordStart, kind, ", ", LocalTime(env.Now()), "\ntool: virelo-upgrade ",
       options.tool_version.empty() ? std::string_view("(unknown)") : std::string_view(options.tool_version),
       " (data files up to v", LatestVersion, ")\nuser: ", UserName(), "\ncommand: ", QuotedCommandLine(args),
       "\n"});
  std::string root = RootDirectory(env);
  add({"root: ", root.empty() ? std::string_view("(cannot be named)") : std::string_view(Printable(root)), "\n"});
}

// Has to come before the first write: the log is replaced as a whole, so with `base_` still empty
// the earlier records would be lost.
Outcome RunRecord::Open() { return ReadRunLog(*env_, &base_); }

void RunRecord::NoteRemovedStale(const std::string& path, std::int64_t size) {
  removed_.push_back(Printable(path) + " (" + Grouped(static_cast<std::uint64_t>(size)) +
                     " bytes), left at a staging name by an earlier run");
}

void RunRecord::BeginStep(std::string heading, std::vector<StagedEntry> files,
                          std::vector<std::string> kept) {
  // The outcome starts empty, which Render shows as "not committed" until EndStep sets it.
  steps_.push_back(Step{std::move(heading), std::move(files), std::move(kept), {}});
}

void RunRecord::EndStep(std::string outcome) {
  if (steps_.empty()) return;
  // Stays true once set, so a later step that fails does not stop the record of an earlier commit
  // from being written.
  committed_any_ = committed_any_ || outcome == "committed";
  steps_.back().outcome = std::move(outcome);
}

// To be called before the commit's renames: whether an entry replaces a file is read from the
// target's presence on the disk, and afterwards a created file would look like a replaced one.
std::vector<RunRecord::StagedEntry> RunRecord::StagedBy(Env& env, const StepCommit& commit) {
  std::vector<StagedEntry> files;
  for (const auto& f : commit.staged()) {
    // The log cannot list its own size and CRC-64, as these would depend on the very text that
    // holds them.
    if (f->target_path() == kRunLogName) continue;
    FileInfo info;
    files.push_back(StagedEntry{f->target_path(), env.Lstat(f->target_path(), &info) == 0,
                                f->written_size(), f->written_crc()});
  }
  return files;
}

// With `committing` null, renders the record as it stands. Otherwise it points to the version the
// last step reaches, and that step is shown as committed before it is, because this text is put in
// place together with the step's files.
std::string RunRecord::Render(const std::string* committing) const {
  std::string text = head_;
  // Appended part by part: a line built by + would be a string of its own first.
  auto add = [&text](std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) text.append(part);
  };
  add({"before: v", before_, "\n"});
  for (const std::string& r : removed_) add({"removed: ", r, "\n"});
  if (!backup_.empty()) add({"backup: ", Printable(backup_), "\n"});
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const Step& s = steps_[i];
    bool last = i + 1 == steps_.size();
    std::string_view outcome = last && committing != nullptr ? std::string_view("committed") : s.outcome;
    add({s.heading, ": ", outcome.empty() ? std::string_view("not committed") : outcome, "\n"});
    if (outcome != "committed") continue;  // its files were not put in place
    for (const StagedEntry& f : s.files) {
      if (f.restored == StagedEntry::Restored::kRemoved) {
        add({"  removed ", Printable(f.target), "\n"});
        continue;
      }
      add({"  ",
           f.restored == StagedEntry::Restored::kPutBack ? "put back "
           : f.replaces                                  ? "replaced "
                                                         : "created ",
           Printable(f.target), ": ", Grouped(static_cast<std::uint64_t>(f.size)), " bytes"});
      if (f.has_crc) add({", CRC-64 ", Hex64(f.crc)});
      text += '\n';
    }
    if (!s.kept.empty() && !backup_.empty()) {
      add({"  kept in ", Printable(backup_), ": "});
      for (std::size_t k = 0; k < s.kept.size(); ++k) add({k == 0 ? "" : ", ", Printable(s.kept[k])});
      text += '\n';
    }
  }
  for (const std::string& w : warnings_) add({"warning: ", Printable(w), "\n"});
  add({"after: v", committing != nullptr ? *committing : after_, "\n"});
  // A text staged with a commit carries the "not recorded" ending even if one was set; it stays in
  // the log only when no later write replaces it.
  add({"ended: ",
       ended_.empty() || committing != nullptr
           ? std::string_view("not recorded: the run stopped before it wrote its end (killed, a "
                              "power cut, or a failure while the last step above replaced its files)")
           : std::string_view(ended_),
       "\n"});
  return text;
}

std::string RunRecord::LogText() const {
  std::string text = base_;
  // ParseRunLog finds a record only where its start mark begins a line, so a log that lacks its
  // final newline gets one first.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text.append(Render(nullptr));
  return text;
}

// Meant for the time between BeginStep and EndStep. From "step 1 of 2, v1.12 A19 to v1.12 A37" the
// text after the last " to v" is taken, "1.12 A37"; Render adds the "v" again.
std::string RunRecord::LogTextCommitting() const {
  std::string text = base_;
  if (!text.empty() && text.back() != '\n') text += '\n';
  // The step's heading names the version it reaches last: "... to vB".
  std::string to = steps_.empty() ? after_ : steps_.back().heading.substr(steps_.back().heading.rfind(" to v") + 5);
  text.append(Render(&to));
  return text;
}

Outcome RunRecord::Write() const {
  if (!worth_keeping()) return std::nullopt;
  // Each write starts from the log as Open read it, so writing several times in one run replaces
  // this record instead of repeating it.
  return ReplaceRunLog(*env_, LogText());
}

int RunReported(Report* asked, std::FILE* out, const RunOptions& options, const char* command,
                const std::function<int(std::FILE*, Report&)>& run) {
  Report own;
  Report& r = asked != nullptr ? *asked : own;
  r = Report{};
  r.tool_version = options.tool_version;
  r.command = command;
  std::optional<LastLineTee> tee;
  if (asked != nullptr) tee.emplace(out, &r.lines);
  int code = run(tee ? tee->file() : out, r);
  // Destroying the tee flushes its stream and adds an unfinished last line to `r.lines`, so it
  // must happen before the report is ended.
  tee.reset();
  EndReport(r, options.check, code);
  return code;
}

}  // namespace virelo
