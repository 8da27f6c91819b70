// A file written in full under another name before it replaces a data file. It is
// always made anew and exclusively (whatever stood at its name is removed, never
// followed), with the owner and permission bits of the file it will replace taken
// before any data is written (0666 under the umask for a file that did not exist), and
// written through a buffer. Finishing writes the rest, flushes it and closes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/file_io.h"

namespace virelo {

class StagedFile {
 public:
  StagedFile(std::string staged_path, std::string target_path);
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the staged file. The status of the first failure.
  IoStatus Create();
  void Append(ConstBytes data);
  // Writes out the buffer, flushes the file to the disk and closes it.
  IoStatus Finish();
  // Closes and removes the staged file.
  void Discard();

  const std::string& staged_path() const { return staged_; }
  const std::string& target_path() const { return target_; }
  IoStatus status() const { return status_; }
  bool finished() const { return finished_; }

 private:
  void Flush();
  void Note();

  std::string staged_;
  std::string target_;
  RecordFile file_;
  std::vector<std::uint8_t> buffer_;
  IoStatus status_;
  bool created_ = false;
  bool finished_ = false;
};

// The status a write or staging reports once the sysop asked the run to stop.
IoStatus InterruptedStatus();

}  // namespace virelo
