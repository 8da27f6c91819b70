// The record a run keeps of itself in the run log (commit/run_log.h): plain text, one
// record per run that changed something, read with `less`. The record is built as the
// run goes and the whole log (what it held at the run's start, then this record as it
// stands) is written at each point that changes the tree: the sweep of stale files, each
// step's commit (through the step's journal, so that the log says a step committed
// exactly when its renames are made), and the run's end. A record whose run was killed
// ends in the line of its last write before the kill, which says so.
//
//   === upgrade, 2027-01-01 03:40:12 +0000
//   tool: virelo-upgrade 1.4.0 (data files up to v1.12 A39)
//   user: root (uid 0)
//   command: virelo-upgrade --backup /srv/bk
//   root: /srv/bbs
//   before: v1.12 A19
//   backup: /srv/bk
//   step 1 of 2, v1.12 A19 to v1.12 A37: committed
//     replaced virelo.dat: 5,530 bytes, CRC-64 5F0A3C1BD2E49A77
//     created data/virelo-upgrade.stamp: 61 bytes, CRC-64 0B6A...
//     kept in /srv/bk: virelo.dat
//   ...
//   after: v1.12 A39
//   ended: complete (exit code 0)
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "driver/run.h"

namespace virelo {

class Env;
class StepCommit;

// The beginning of every record, and the key of its kind: "=== upgrade, DATE".
inline constexpr const char* kRecordStart = "=== ";

class RunRecord {
 public:
  // `kind`: "upgrade" or "restore". `before`: the version the run found.
  RunRecord(Env& env, const RunOptions& options, std::string kind, std::string before);

  // Reads the log as it stands, which each write keeps before this record. A failure
  // when something other than a regular file stands at its name, or it cannot be read.
  Outcome Open();

  void NoteRemovedStale(const std::string& path, std::int64_t size);
  void SetBackup(std::string dir) { backup_ = std::move(dir); }
  void AddWarning(std::string text) { warnings_.push_back(std::move(text)); }

  // The lines of a step as its commit will make it: "step 2 of 4, vA to vB", then each
  // file the commit stages (replaced or created, size and CRC-64), then the files its
  // backup keeps. `config` is "virelo.dat" as it will be staged, after the others.
  struct StagedEntry {
    std::string target;
    bool replaces = false;
    std::int64_t size = 0;
    std::uint64_t crc = 0;
    // A restore's: a file put back from the backup (its CRC-64 where it was copied,
    // not linked, and so read), or one removed.
    enum class Restored { kNo, kPutBack, kRemoved } restored = Restored::kNo;
    bool has_crc = true;
  };
  void BeginStep(std::string heading, std::vector<StagedEntry> files, std::vector<std::string> kept);
  // The step's outcome: "committed", or "failed: <the failure line>", "interrupted".
  void EndStep(std::string outcome);
  // The version the files are at now, and how the run ended ("complete (exit code 0)").
  void SetAfter(std::string version) { after_ = std::move(version); }
  void End(std::string how) { ended_ = std::move(how); }

  std::size_t steps_begun() const { return steps_.size(); }
  // Whether the run changed something the record must tell: a stale file removed, or a
  // step begun whose commit was written.
  bool worth_keeping() const { return !removed_.empty() || committed_any_; }

  // The whole log as a write now leaves it. While the run has not ended, the record
  // ends with a line that says so: a reader finds it only when the run was killed.
  std::string LogText() const;
  // The log with the current step committed, for its commit to stage.
  std::string LogTextCommitting() const;
  // Replaces the log on its own, when the record is worth keeping.
  Outcome Write() const;

  // The files a step's commit has staged, for BeginStep: each entry's size and CRC-64
  // as it was written, and whether it replaces a file.
  static std::vector<StagedEntry> StagedBy(Env& env, const StepCommit& commit);

 private:
  struct Step {
    std::string heading;
    std::vector<StagedEntry> files;
    std::vector<std::string> kept;
    std::string outcome;
  };
  std::string Render(const std::string* committing) const;

  Env* env_;
  std::string base_;  // the log as the run found it
  std::string head_;  // the lines from the start line to the command and root
  std::string before_;
  std::string after_;
  std::string backup_;
  std::vector<std::string> removed_;
  std::vector<Step> steps_;
  std::vector<std::string> warnings_;
  std::string ended_;
  bool committed_any_ = false;
};

// A stream that writes through to another and keeps the last line written, for the
// record of a step that failed: its failure line, as the run printed it; and with
// `lines`, every line written, empty ones too, for a run's report.
class LastLineTee {
 public:
  explicit LastLineTee(std::FILE* through, std::vector<std::string>* lines = nullptr);
  ~LastLineTee();
  LastLineTee(const LastLineTee&) = delete;
  LastLineTee& operator=(const LastLineTee&) = delete;
  // The stream to write to: `through` itself when the tee cannot be made.
  std::FILE* file() const { return file_ != nullptr ? file_ : through_; }
  // The last line that was not empty, without its end, a failure's path line
  // (Failure::PathLine) passed over: the failure line is the one a record keeps.
  std::string last_line() const { return last_; }

 private:
  static long Write(void* self, const char* data, std::size_t size);
  std::FILE* through_;
  std::vector<std::string>* lines_;
  std::string whole_;  // of the line being written, for `lines_`
  std::FILE* file_ = nullptr;
  std::string line_;
  std::string last_;
};

// The command line as a record shows it: each argument that the shell would split or
// expand in single quotes.
std::string QuotedCommandLine(const std::vector<std::string>& args);

// A run of `command` ("upgrade", "restore" and their previews) into the report asked
// for, or into one of its own when none is (`asked` null): the report begun, every line
// `run` writes kept in it when it was asked for, and ended with `run`'s exit code.
int RunReported(Report* asked, std::FILE* out, const RunOptions& options, const char* command,
                const std::function<int(std::FILE*, Report&)>& run);

}  // namespace virelo
