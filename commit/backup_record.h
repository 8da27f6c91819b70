// The record a backup keeps of each step it was made for: the version the step reaches,
// and every file the step replaced or created, each with the identity, size and
// modification time of the staged file that took its name. A restore reads these to
// know what to put back, what to remove, and whether the BBS has written to a file
// since the upgrade.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commit/file_names.h"

namespace virelo {

struct RecordedFile {
  enum class Change {
    kReplaced,     // a file that was there before the run: the backup keeps it
    kCreated,      // a file the step created
    kReplacedNew,  // a file an earlier step of the run created: nothing of it is kept
  };
  Change change = Change::kReplaced;
  std::string path;  // as the run names it: relative to the root, or absolute
  // The staged file that took the name.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  // kReplaced: what the backup keeps under the file's backup name.
  std::int64_t kept_size = 0;
  bool kept_link = false;
  bool operator==(const RecordedFile&) const = default;
};

struct StepRecord {
  std::string to;  // the version the step reaches
  std::vector<RecordedFile> files;
  bool operator==(const StepRecord&) const = default;
};

// The record's name in the backup directory: StepRecordName (file_names.h).

// Text, one line per file, the path last on its line with '\' and newlines escaped, and
// an end line that counts the files: a record cut short does not decode.
std::string EncodeStepRecord(const StepRecord& record);
bool DecodeStepRecord(std::string_view text, StepRecord* record);

}  // namespace virelo
