// A file written in full under another name before it replaces a data file. It is
// always made anew and exclusively (whatever stood at its name is removed, never
// followed), with the owner and permission bits of the file it will replace taken
// before any data is written (0666 under the umask for a file that did not exist, and
// when the run is root's, the owner and group of its directory), and
// written through a large buffer that conversions build their records in. Finishing
// writes the rest and closes it; its data is made durable by the step's commit, together
// with every other file of the step (step_commit.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "env/file_io.h"

namespace virelo {

class Env;

class StagedFile {
 public:
  StagedFile(Env& env, std::string staged_path, std::string target_path);
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the staged file. The status of the first failure.
  IoStatus Create();
  void Append(ConstBytes data);
  // Room for `n` bytes at the end of the buffer, written out first when it is full; the
  // caller writes its records there and then advances the buffer's end past as many
  // bytes as it wrote. After a failure the room is scratch space that is never written.
  Bytes Reserve(std::size_t n);
  void Advance(std::size_t n);
  // Writes out the buffer, starts the file's writeback and closes it. The data is not
  // yet durable: the step's commit makes it so.
  IoStatus Finish();
  // Closes and removes the staged file.
  void Discard();

  const std::string& staged_path() const { return staged_; }
  const std::string& target_path() const { return target_; }
  IoStatus status() const { return status_; }
  bool finished() const { return finished_; }

 private:
  void Flush();
  void Note(const IoStatus& s);
  void Release();
  // Counts bytes written out, and starts the writeback of a long run of them.
  void CountWritten(std::size_t n);

  Env* env_;
  std::string staged_;
  std::string target_;
  RecordFile file_{*env_};
  // Only an open file holds a buffer: a step may stage one file per base.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::size_t unstarted_ = 0;  // bytes written since the writeback was last started
  IoStatus status_;
  bool created_ = false;
  bool finished_ = false;
};

// Removes whatever stands at `path` (a file left by an earlier run, or a link planted
// there) without opening or following it, so that a file made there next with O_EXCL is
// this run's alone. 0 when nothing is left there, or -errno.
int RemoveStaleEntry(Env& env, const std::string& path);

// Gives a file this run has just created, by its descriptor `fd`, the owner and group
// of its directory `dir` ("" for the root) when the run is root's, so that the BBS's
// own user may update it as it did the files the run replaced; its permission bits stay
// as created. Anyone else's run makes files that are its own already. A change the
// system refuses (EPERM) is left at that. 0, or -errno.
int TakeDirectoryOwner(Env& env, int fd, const std::string& dir);

// The status a write or staging reports once the sysop asked the run to stop.
IoStatus InterruptedStatus();

}  // namespace virelo
