// Reading data files for a conversion: a whole file, and every whole record in large
// chunks (one system read per chunk, not per record; a trailing part shorter than a
// record is not handed over).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "env/file_io.h"
#include "env/input_watch.h"

namespace virelo {

class Env;

// A file's bytes as ReadWholeFile reads them, in a buffer that is not cleared before it
// is read into: the conversions that read whole files read every byte of them, and may
// read one file after another into the same buffer.
class FileBytes {
 public:
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  operator ConstBytes() const { return {bytes_.get(), size_}; }
  void clear() { size_ = 0; }
  // Bytes past the old size keep whatever the buffer held there.
  void resize(std::size_t n);

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Reads a whole file. Sets *open_failed when the failure (if any) was the open's, so a
// caller can tell a missing file (code 2 there) from a damaged one. With a `watch`, the
// file is noted there once it is open.
IoStatus ReadWholeFile(Env& env, std::string_view path, std::vector<std::uint8_t>* out,
                       bool* open_failed, InputWatch* watch = nullptr,
                       NameOf whose = NameOf::kInstallation);
IoStatus ReadWholeFile(Env& env, std::string_view path, FileBytes* out, bool* open_failed,
                       InputWatch* watch = nullptr, NameOf whose = NameOf::kInstallation);

// Calls `each` with every whole record from the file's current position on. Returns the
// status of the first failed read (the file then stops being read).
IoStatus ReadRecords(RecordFile& file, std::uint32_t record_size,
                     const std::function<void(ConstBytes)>& each);

// The same, a chunk's run of whole records at a time (one or more, end to end): for the
// loops that take thousands of records, one call per chunk rather than per record.
IoStatus ReadRecordRuns(RecordFile& file, std::uint32_t record_size,
                        const std::function<void(ConstBytes run)>& each);

}  // namespace virelo
