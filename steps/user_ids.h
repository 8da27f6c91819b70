// The UserId of every whole record of "users.dat" (old layout), in record order: read
// once, so that looking up a user by record number costs no file access. The ids are
// kept for the run in the driver's cache, so the second step that needs them reads
// nothing of the file (a large one: a user record is 1.5 KB, its UserId 4 bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "steps/step.h"

namespace virelo {

enum class UserIdsResult { kRead, kNotFound, kFailed };

// The ids as last read, with the identity, length and modification time of the file
// they came from: a file that was replaced or written since is read again.
struct UserIdCache {
  bool valid = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::vector<std::int32_t> ids;
  void Forget() {
    valid = false;
    std::vector<std::int32_t>().swap(ids);
  }
};

// Reads the ids, or takes them from the step's cache; either way the file is noted
// among the step's inputs as it was read. On kFailed the failure is set; on
// kNotFound `ids` is empty and the failure says that the file is missing. With `retry`,
// an open that is denied access is tried again, as the retrying open does.
UserIdsResult ReadUserIds(const Step& step, bool retry, std::vector<std::int32_t>* ids,
                          Failure* failure);

}  // namespace virelo
