// Staged replacement files.
#include "support/staged_file.h"

#include <cerrno>

#include "support/env.h"

namespace virelo {
namespace {
constexpr std::size_t kBufferBytes = 1 << 16;
}

StagedFile::StagedFile(std::string staged_path, std::string target_path)
    : staged_(std::move(staged_path)), target_(std::move(target_path)) {}

void StagedFile::Note() {
  IoStatus s = TakeIoStatus();
  if (!s.ok() && status_.ok()) status_ = s;
}

IoStatus StagedFile::Create() {
  Env* env = CurrentEnv();
  FileInfo target;
  bool replacing = target_.find('\0') == std::string::npos && env->Stat(target_, &target) == 0;
  TakeIoResult();
  file_.Assign(staged_);
  if (replacing) {
    // The replacement may hold secrets (users.dat does): it is made anew, readable by
    // this process alone, and takes the old file's owner and mode before any data, so
    // that no other process can open it under wider permissions meanwhile.
    int removed = staged_.find('\0') == std::string::npos ? env->Unlink(staged_) : 0;
    if (removed < 0 && removed != -ENOENT)
      return status_ = IoStatus{IoCodeForErrno(-removed), -removed};
    file_.Create(1, 0600);
  } else {
    file_.Create(1);
  }
  Note();
  if (!status_.ok()) return status_;
  if (replacing) {
    int r = env->CopyOwnerAndMode(file_.descriptor(), target);
    if (r < 0 && status_.ok()) status_ = IoStatus{IoCodeForErrno(-r), -r};
  }
  buffer_.reserve(kBufferBytes);
  return status_;
}

void StagedFile::Flush() {
  if (buffer_.empty() || !status_.ok()) return;
  file_.WriteExact(buffer_.data(), static_cast<std::uint32_t>(buffer_.size()));
  Note();
  buffer_.clear();
}

void StagedFile::Append(ConstBytes data) {
  if (!status_.ok()) return;
  if (buffer_.size() + data.size() > kBufferBytes) Flush();
  if (data.size() >= kBufferBytes) {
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
  if (staged_.find('\0') == std::string::npos) CurrentEnv()->Unlink(staged_);
  finished_ = false;
}

}  // namespace virelo
