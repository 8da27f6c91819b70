// Staged replacement files.
#include "support/staged_file.h"

#include <cerrno>

#include "support/env.h"
#include "support/interrupt.h"

namespace virelo {
namespace {
constexpr std::size_t kBufferBytes = 1 << 16;
}

IoStatus InterruptedStatus() { return IoStatus{IoCodeForErrno(EINTR), EINTR}; }

StagedFile::StagedFile(std::string staged_path, std::string target_path)
    : staged_(std::move(staged_path)), target_(std::move(target_path)) {}

void StagedFile::Note() {
  IoStatus s = TakeIoStatus();
  if (!s.ok() && status_.ok()) status_ = s;
}

IoStatus StagedFile::Create() {
  Env* env = CurrentEnv();
  if (Interrupted()) return status_ = InterruptedStatus();
  if (staged_.find('\0') != std::string::npos || target_.find('\0') != std::string::npos)
    return status_ = IoStatus{IoCodeForErrno(ENOENT), ENOENT};
  FileInfo target;
  bool replacing = env->Stat(target_, &target) == 0;
  // Whatever stands at the staging name (a file left by an earlier run, or a link
  // planted there) is removed, never opened: the new file is this run's alone and lends
  // nothing from the old entry, neither its permission bits nor where it points.
  FileInfo stale;
  if (env->Lstat(staged_, &stale) == 0) {
    int removed = env->Unlink(staged_);
    if (removed < 0 && removed != -ENOENT)
      return status_ = IoStatus{IoCodeForErrno(-removed), -removed};
  }
  TakeIoResult();
  file_.Assign(staged_);
  // A replacement may hold secrets (users.dat does): it is readable by this process
  // alone until it takes the old file's owner and mode, before any data.
  file_.CreateExclusive(1, replacing ? 0600 : 0666);
  Note();
  if (!status_.ok()) return status_;
  created_ = true;
  if (replacing) {
    int r = env->CopyOwnerAndMode(file_.descriptor(), target);
    if (r < 0 && status_.ok()) status_ = IoStatus{IoCodeForErrno(-r), -r};
  }
  buffer_.reserve(kBufferBytes);
  return status_;
}

void StagedFile::Flush() {
  if (!status_.ok()) return;
  if (Interrupted()) {
    status_ = InterruptedStatus();
    return;
  }
  if (buffer_.empty()) return;
  file_.WriteExact(buffer_.data(), static_cast<std::uint32_t>(buffer_.size()));
  Note();
  buffer_.clear();
}

void StagedFile::Append(ConstBytes data) {
  if (!status_.ok()) return;
  if (buffer_.size() + data.size() > kBufferBytes) Flush();
  if (data.size() >= kBufferBytes) {
    if (!status_.ok()) return;
    file_.WriteExact(data.data(), static_cast<std::uint32_t>(data.size()));
    Note();
    return;
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
}

IoStatus StagedFile::Finish() {
  if (finished_) return status_;
  Flush();
  if (status_.ok()) {
    file_.Sync();
    Note();
  }
  if (file_.is_open()) {
    TakeIoResult();
    file_.Close();
    Note();
  }
  finished_ = status_.ok();
  // A step may stage one file per base: only the open one holds a buffer.
  std::vector<std::uint8_t>().swap(buffer_);
  return status_;
}

void StagedFile::Discard() {
  TakeIoResult();
  if (file_.is_open()) file_.Close();
  TakeIoResult();
  // Only a file this run made is removed: a failed creation may have met an entry that
  // is not ours to remove (a directory at the staging name).
  if (created_) CurrentEnv()->Unlink(staged_);
  created_ = false;
  finished_ = false;
  std::vector<std::uint8_t>().swap(buffer_);
}

}  // namespace virelo
