// The record file layer: a handle on one file of fixed-size records, over an Env. Every
// operation returns its result; a run of operations stops at the first that fails and
// reports that one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io_status.h"
#include "env/open_file.h"

namespace virelo {

class Env;

class RecordFile {
 public:
  explicit RecordFile(Env& env) : env_(&env) {}
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile();  // closes the descriptor if still open

  // Opens the existing file at `path` for reading only: the tool replaces files by
  // rename and never writes into one, so a read-only file in a writable directory is no
  // obstacle. A path holding a NUL byte names no file. Only a regular file is opened
  // (env/open_file.h): one of the installation's through a link, one of the tool's own
  // names never through one.
  IoStatus OpenExisting(std::string_view path, std::uint32_t record_size,
                        NameOf whose = NameOf::kInstallation);
  // Creates a file of bytes that must not exist yet; a symbolic link at the name is not
  // followed (the open fails with EEXIST). A new file gets `mode` under the umask.
  IoStatus CreateExclusive(std::string_view path, unsigned mode);
  // Reads up to `records` whole records from the position on; *done: how many. The
  // position moves by whole records only.
  IoStatus ReadCounted(void* buf, std::uint32_t records, std::uint32_t* done);
  // Writes all of `records`; a write cut short is a failure (ENOSPC when the system
  // gives no reason).
  IoStatus WriteExact(const void* buf, std::uint32_t records);
  // Records before the position.
  std::int64_t Position() const { return pos_ / record_size_; }
  // Whole records the file holds now.
  IoStatus Size(std::int64_t* records) const;
  IoStatus Close();

  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  Env& env() const { return *env_; }

 private:
  IoStatus OpenWith(std::string_view path, int flags, std::uint32_t record_size, unsigned mode,
                    NameOf whose);
  // Moves up to `bytes`; the count, or -errno when nothing moved. *short_error: the
  // system's reason when fewer bytes moved without a failure.
  long Transfer(bool write, void* buf, std::uint64_t bytes, int* short_error);

  Env* env_;
  std::string path_;
  int fd_ = -1;
  bool readable_ = false;
  bool writable_ = false;
  std::uint32_t record_size_ = 1;
  std::int64_t pos_ = 0;  // in bytes
};

}  // namespace virelo
