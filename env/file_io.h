// The record file layer: file handles of fixed-size records, the process-wide open mode
// for existing files, and one process-wide I/O result code that stays pending until it
// is taken. While a code is pending, every further operation (except binding a handle
// to a path) does nothing, so a run of operations needs one check at its end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io_status.h"

namespace virelo {

// Open mode of the retrying opens (2 or 66). It no longer chooses the access: every
// existing file is opened for reading only.
extern std::uint8_t OpenFileMode;

// Takes the pending I/O result code, resetting it to 0.
std::uint16_t TakeIoResult();
// The same, with the system's error number.
IoStatus TakeIoStatus();
// The pending code, left pending.
std::uint16_t PeekIoResult();


class RecordFile {
 public:
  RecordFile() = default;
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile();  // closes the descriptor if still open, without touching the result code

  // Binds the handle to a path. A path holding a NUL byte names no file.
  void Assign(std::string_view path);
  const std::string& path() const { return path_; }

  void OpenExisting(std::uint32_t record_size);  // for reading only
  // Creates the file, or truncates an existing one; a new file gets `mode` under the umask.
  void Create(std::uint32_t record_size, unsigned mode = 0666);
  // Creates a file that must not exist yet; a symbolic link at the name is not
  // followed (the open fails with EEXIST).
  void CreateExclusive(std::uint32_t record_size, unsigned mode);
  void Seek(std::int64_t record);
  void ReadExact(void* buf, std::uint32_t records);
  void ReadCounted(void* buf, std::uint32_t records, std::uint32_t* done);
  void WriteExact(const void* buf, std::uint32_t records);
  void WriteCounted(const void* buf, std::uint32_t records, std::uint32_t* done);
  std::int64_t Position();
  std::int64_t Size();
  bool AtEnd();
  void Close();
  void Erase();
  void RenameTo(std::string_view new_path);

  // Beyond the classic layer: flushes the file's data to the disk.
  void Sync();

  bool is_open() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  // The system's error behind the last transfer that moved fewer bytes than asked
  // without failing (a counted transfer reports only the count).
  int short_transfer_error() const { return short_error_; }

 private:
  bool Usable(bool for_read, bool for_write);
  void OpenWith(int flags, std::uint32_t record_size, unsigned mode);
  long Transfer(bool write, void* buf, std::uint64_t bytes);

  std::string path_;
  bool bound_ = false;
  bool path_has_nul_ = false;
  int fd_ = -1;
  bool readable_ = false;
  bool writable_ = false;
  std::uint32_t record_size_ = 1;
  std::int64_t pos_ = 0;  // in bytes
  int short_error_ = 0;
};

}  // namespace virelo
