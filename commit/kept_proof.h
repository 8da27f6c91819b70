// What proves a kept file of the backup whole: its size and CRC-64, taken when it is
// kept and written in its step's record (backup_record.h), and read again before a
// restore trusts it; a kept symbolic link by its target.
#pragma once

#include <cstdint>
#include <string>

#include "commit/backup_record.h"
#include "env/env.h"

namespace virelo {

// The CRC-64 of a whole CRC run begins with all ones (base/crc64.h).
inline constexpr std::uint64_t kCrc64Start = 0xFFFFFFFFFFFFFFFFULL;

// Reads the regular file at `path` (not through a link) whole: its size and CRC-64.
// 0, or -errno.
int ReadFileProof(Env& env, const std::string& path, std::int64_t* size, std::uint64_t* crc);

// Why the entry at `kept` is not what `recorded` says the backup kept there, in the
// words of the restore's refusal after "<kept>, the kept <path>, ": "is missing", the
// system's reason, "is not the file it kept (N bytes, not M)", or, for a record of form
// 2 (`form`), "is not the file it kept (its bytes changed)" when its CRC-64 differs and
// "is not the file it kept (it leads elsewhere)" for a link whose target differs. ""
// when it is the kept file; `info` then describes it (lstat).
std::string KeptFileMismatch(Env& env, const std::string& kept, const RecordedFile& recorded,
                             int form, FileInfo* info);

}  // namespace virelo
