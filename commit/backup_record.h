// The record a backup keeps of each step it was made for: the version the step reaches,
// and every file the step replaced, created or removed, each with the identity, size and
// modification time of the staged file that took its name. Of each file the backup
// keeps, the record holds what proves it whole: its size and CRC-64, or for a symbolic
// link its target, and which kept entries were names of one file (hard links) before
// the upgrade, and of each kept file (not a link) the owner, group, permission bits and
// modification time it had. A restore reads these to know what to put back, what to remove, whether
// the backup still holds what it kept, and whether the BBS has written to a file since
// the upgrade.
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
    kRemoved,      // a file the run removed before its first step (one at a staging
                   // name): the backup keeps it, and nothing takes its name
  };
  Change change = Change::kReplaced;
  std::string path;  // as the run names it: relative to the root, or absolute
  // The staged file that took the name (none for kRemoved).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  // kReplaced, kRemoved: what the backup keeps under the file's backup name.
  std::int64_t kept_size = 0;
  bool kept_link = false;
  // Records of form 2 only. The CRC-64 (base/crc64.h, from all ones) of a kept file's
  // bytes; a kept link's target.
  std::uint64_t kept_crc = 0;
  std::string kept_target;
  // The index, in the same record, of the first kept file that was the same file as
  // this one (another name of its inode) before the upgrade; -1 when none was.
  int same_file_as = -1;
  // Records of form 3 only, of a kept file that is not a link: the owner, group,
  // permission bits and modification time it had when it was kept, which the restore
  // gives back.
  unsigned kept_uid = 0;
  unsigned kept_gid = 0;
  unsigned kept_mode = 0;
  std::int64_t kept_mtime_ns = 0;
  bool operator==(const RecordedFile&) const = default;
};

// The forms a record is written in: 1 holds no proof of the kept files (size only),
// 2 holds their CRC-64, link targets and hard links, 3 their owners, groups, modes and
// modification times too. The tool writes form 3.
inline constexpr int kStepRecordFormSizes = 1;
inline constexpr int kStepRecordFormProof = 2;
inline constexpr int kStepRecordFormMetadata = 3;

struct StepRecord {
  std::string to;  // the version the step reaches
  std::vector<RecordedFile> files;
  int form = kStepRecordFormMetadata;
  bool operator==(const StepRecord&) const = default;
};

// The record's name in the backup directory: StepRecordName (file_names.h).

// Text, one line per file, the path last on its line with '\' and newlines escaped (a
// link target, which is not last, with spaces too), and an end line that counts the
// files: a record cut short does not decode. Form 1 begins "virelo-upgrade step
// record", form 2 "virelo-upgrade step record 2", form 3 "virelo-upgrade step record 3"
// (a kept file's mode in four octal digits). Every number and word has one
// spelling, so a record that decodes encodes to the same bytes.
std::string EncodeStepRecord(const StepRecord& record);
bool DecodeStepRecord(std::string_view text, StepRecord* record);

}  // namespace virelo
