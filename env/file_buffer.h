// TFileBuffer: a file of fixed-size records read or written forward through one memory
// buffer, so that a long run of small records costs one system transfer per buffer.
// Failures of its inner transfers are recorded (failed(), failure()) for its user to
// see; nothing fails silently. The file's length is asked once at the open and then
// followed through the transfers: a fill asks again only when it ends exactly at the
// length last known.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "env/file_io.h"

namespace virelo {

enum TFileOpenKind : std::uint8_t {
  OpenExisting = 1,
  OpenOrCreate = 2,
  OpenForAppend = 3,
  CreateEmpty = 4,
};

class TFileBuffer {
 public:
  explicit TFileBuffer(std::int32_t buffer_size);
  virtual ~TFileBuffer();
  TFileBuffer(const TFileBuffer&) = delete;
  TFileBuffer& operator=(const TFileBuffer&) = delete;

  bool Open(std::string_view path, std::int32_t record_size, std::uint8_t kind,
            std::uint8_t open_mode, std::int32_t start_position);
  bool ReadRecord(void* record);
  void ReadBlock(void* buf, std::int32_t count, std::int32_t* delivered);
  void WriteRecord(const void* record);
  void WriteBlock(const void* buf, std::int32_t count);
  bool Eof() const;
  void Close();

  bool IsOpen() const { return is_open_; }
  // The open file's descriptor (-1 when closed), to ask the system about the file.
  int descriptor() const { return file_.descriptor(); }
  bool Created() const { return created_; }
  // The first failure of an inner seek, read, write or close since Open.
  bool failed() const { return !failure_.ok(); }
  IoStatus failure() const { return failure_; }

  // Visible for tests of the fill and flush points.
  std::int32_t BufferStart() const { return buffer_start_; }
  std::int32_t BufferCount() const { return buffer_count_; }

 private:
  void FillBuffer();
  void FlushBuffer();
  void Note();  // takes the pending code, keeping the first failure
  // True when the file's position is at (or past) its end. `short_read`: the last fill
  // got less than it asked for, which only the end of the file does.
  bool AtFileEnd(bool short_read);

  std::int32_t record_size_ = 1;
  std::int32_t buffer_size_;  // cut to the file at an open for reading
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::int32_t buffer_count_ = 0;
  std::int32_t buffer_start_ = 0;
  std::int32_t data_end_ = 0;
  std::int32_t buffer_pos_ = 0;
  RecordFile file_;
  std::int64_t known_size_ = 0;  // bytes: the length at the open, or as far as written
  bool at_file_end_ = false;
  bool dirty_ = false;
  bool is_open_ = false;
  bool created_ = false;
  IoStatus failure_;
};

}  // namespace virelo
