// File operations that retry while the system denies access (another program may hold
// the file for a moment), and the operations on files by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "env/file_io.h"

namespace virelo {

// Settings, with their defaults.
extern std::uint16_t RetryCount;    // attempts of each retrying operation
extern std::uint16_t RetryDelayMs;  // pause after each denied attempt
// Code of the last attempt of the last retrying operation, or of the last EraseFile.
extern std::uint32_t LastIoResult;
// The system's error number behind LastIoResult.
extern int LastIoError;

// LastIoResult and LastIoError as a status.
IoStatus LastRetryStatus();

bool OpenWithRetry(RecordFile& file, std::uint16_t record_size, std::uint8_t open_mode);
bool CreateWithRetry(RecordFile& file, std::uint16_t record_size, std::uint8_t open_mode);
bool SeekWithRetry(RecordFile& file, std::int32_t record);
bool ReadWithRetry(RecordFile& file, void* record);

// Renames a file, replacing the target atomically; a missing source leaves the target
// untouched. Returns the I/O result code (0 = success).
std::uint8_t RenameFile(std::string_view old_path, std::string_view new_path);
bool EraseFile(std::string_view path);
bool FileExists(std::string_view path);
void SleepMs(std::uint16_t ms);

}  // namespace virelo
