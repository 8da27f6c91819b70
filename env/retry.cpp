// The retry loop shared by the retrying operations, and the by-name file operations.
#include "env/retry.h"

#include "env/env.h"

namespace virelo {

std::uint16_t RetryCount = 20;
std::uint16_t RetryDelayMs = 100;
std::uint32_t LastIoResult = 0;
int LastIoError = 0;

namespace {

// Repeats an operation while it is denied access, pausing after each denied attempt
// (the last one too), up to RetryCount attempts. Any other failure ends it at once.
template <typename Op>
bool RetryLoop(Op op) {
  LastIoResult = kIoAccessDenied;
  LastIoError = 0;
  for (std::uint16_t attempt = 0; attempt < RetryCount && LastIoResult == kIoAccessDenied;
       ++attempt) {
    op();
    IoStatus s = TakeIoStatus();
    LastIoResult = s.code;
    LastIoError = s.error;
    if (LastIoResult == kIoAccessDenied) SleepMs(RetryDelayMs);
  }
  return LastIoResult == kIoOk;
}

}  // namespace

IoStatus LastRetryStatus() {
  return IoStatus{static_cast<std::uint16_t>(LastIoResult), LastIoError};
}

bool OpenWithRetry(RecordFile& file, std::uint16_t record_size, std::uint8_t open_mode) {
  std::uint8_t saved = OpenFileMode;
  OpenFileMode = open_mode;
  TakeIoResult();
  bool ok = RetryLoop([&] { file.OpenExisting(record_size); });
  OpenFileMode = saved;
  return ok;
}

bool CreateWithRetry(RecordFile& file, std::uint16_t record_size, std::uint8_t open_mode) {
  OpenFileMode = open_mode;
  return RetryLoop([&] { file.Create(record_size); });
}

bool SeekWithRetry(RecordFile& file, std::int32_t record) {
  return RetryLoop([&] { file.Seek(record); });
}

bool ReadWithRetry(RecordFile& file, void* record) {
  return RetryLoop([&] { file.ReadExact(record, 1); });
}

std::uint8_t RenameFile(std::string_view old_path, std::string_view new_path) {
  // rename(2) replaces an existing target in one step, so the target is not erased
  // first: a missing source then leaves it as it was.
  RecordFile file;
  file.Assign(old_path);
  file.RenameTo(new_path);
  return static_cast<std::uint8_t>(TakeIoResult());
}

bool EraseFile(std::string_view path) {
  std::uint8_t saved = OpenFileMode;
  OpenFileMode = 66;
  RecordFile file;
  file.Assign(path);
  file.Erase();
  IoStatus s = TakeIoStatus();
  LastIoResult = s.code;
  LastIoError = s.error;
  OpenFileMode = saved;
  return LastIoResult == kIoOk;
}

bool FileExists(std::string_view path) {
  std::string p(path);
  if (p.find('\0') != std::string::npos) return false;
  return CurrentEnv()->Exists(p) == 0;
}

void SleepMs(std::uint16_t ms) { CurrentEnv()->SleepMs(ms); }

}  // namespace virelo
