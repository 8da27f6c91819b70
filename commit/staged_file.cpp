// Staged replacement files.
#include "commit/staged_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/text.h"
#include "env/env.h"
#include "env/interrupt.h"

namespace virelo {
namespace {
// One system write per MiB: large enough that the disk, not the calls, sets the pace.
constexpr std::size_t kBufferBytes = 1 << 20;
// A large file's writeback is started every so many bytes, so that the disk writes it
// while the rest is converted instead of all of it at the commit's flush.
constexpr std::size_t kWritebackBytes = 8 << 20;
}

int RemoveStaleEntry(Env& env, const std::string& path) {
  FileInfo stale;
  if (env.Lstat(path, &stale) != 0) return 0;
  int removed = env.Unlink(path);
  return removed == -ENOENT ? 0 : removed;
}

IoStatus InterruptedStatus() { return IoStatus{IoCodeForErrno(EINTR), EINTR}; }

int TakeDirectoryOwner(Env& env_ref, int fd, const std::string& dir) {
  // Any other user's files are its own already; only root's would shut the BBS out.
  if (::geteuid() != 0) return 0;
  Env* env = &env_ref;
  FileInfo owner;
  if (int r = env->Stat(dir.empty() ? "." : dir, &owner); r < 0) return r;
  int r = env->ChangeOwner(fd, owner.uid, owner.gid);
  return r == -EPERM ? 0 : r;  // a filesystem that keeps its own owners
}

StagedFile::StagedFile(Env& env, std::string staged_path, std::string target_path)
    : env_(&env), staged_(std::move(staged_path)), target_(std::move(target_path)) {}

void StagedFile::Note(const IoStatus& s) {
  if (!s.ok() && status_.ok()) status_ = s;
}

void StagedFile::Release() {
  buffer_.reset();
  capacity_ = 0;
  used_ = 0;
}

IoStatus StagedFile::Create() {
  Env* env = env_;
  if (Interrupted()) return status_ = InterruptedStatus();
  if (staged_.find('\0') != std::string::npos || target_.find('\0') != std::string::npos)
    return status_ = IoStatus{IoCodeForErrno(ENOENT), ENOENT};
  FileInfo target;
  bool replacing = env->Stat(target_, &target) == 0;
  // The new file lends nothing from an old entry at its name, neither its permission
  // bits nor where it points.
  if (int removed = RemoveStaleEntry(*env, staged_); removed < 0)
    return status_ = IoStatus{IoCodeForErrno(-removed), -removed};
  // A replacement may hold secrets (users.dat does): it is readable by this process
  // alone until it takes the old file's owner and mode, before any data.
  Note(file_.CreateExclusive(staged_, replacing ? 0600 : 0666));
  if (!status_.ok()) return status_;
  created_ = true;
  if (replacing) {
    int r = env->CopyOwnerAndMode(file_.descriptor(), target);
    if (r < 0 && status_.ok()) status_ = IoStatus{IoCodeForErrno(-r), -r};
  } else if (int r = TakeDirectoryOwner(*env_, file_.descriptor(), DirectoryPart(target_)); r < 0) {
    status_ = IoStatus{IoCodeForErrno(-r), -r};
  }
  // Most staged files are small (a scan file per base): the buffer grows to its full
  // size only for a file that needs it.
  buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_ = 1 << 16);
  used_ = 0;
  return status_;
}

void StagedFile::Flush() {
  if (!status_.ok()) return;
  if (Interrupted()) {
    status_ = InterruptedStatus();
    return;
  }
  if (used_ == 0) return;
  Note(file_.WriteExact(buffer_.get(), static_cast<std::uint32_t>(used_)));
  CountWritten(used_);
  used_ = 0;
}

void StagedFile::CountWritten(std::size_t n) {
  unstarted_ += n;
  if (unstarted_ < kWritebackBytes || !status_.ok() || !file_.is_open()) return;
  // Whether it starts is of no consequence to the result: the commit's flush decides.
  env_->StartWriteback(file_.descriptor());
  unstarted_ = 0;
}

Bytes StagedFile::Reserve(std::size_t n) {
  if (used_ + n > capacity_) {
    if (capacity_ >= kBufferBytes || !status_.ok()) {
      Flush();
      if (!status_.ok()) used_ = 0;  // the room becomes scratch space
    }
    if (used_ + n > capacity_) {
      std::size_t grown = std::max(used_ + n, std::min(capacity_ * 4, kBufferBytes));
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
      if (used_ > 0) std::memcpy(bigger.get(), buffer_.get(), used_);
      buffer_ = std::move(bigger);
      capacity_ = grown;
    }
  }
  return Bytes(buffer_.get() + used_, n);
}

void StagedFile::Advance(std::size_t n) {
  if (status_.ok()) used_ += n;
}

void StagedFile::Append(ConstBytes data) {
  if (!status_.ok()) return;
  if (data.size() >= kBufferBytes) {
    Flush();
    if (!status_.ok()) return;
    Note(file_.WriteExact(data.data(), static_cast<std::uint32_t>(data.size())));
    CountWritten(data.size());
    return;
  }
  Bytes room = Reserve(data.size());
  if (!data.empty()) std::memcpy(room.data(), data.data(), data.size());
  Advance(data.size());
}

IoStatus StagedFile::Finish() {
  if (finished_) return status_;
  Flush();
  // The flush that makes the data durable comes in the commit, for every file of the
  // step at once; starting the writeback now lets the disk work meanwhile. Whether it
  // starts is of no consequence to the result.
  if (status_.ok() && file_.is_open()) env_->StartWriteback(file_.descriptor());
  if (file_.is_open()) Note(file_.Close());
  finished_ = status_.ok();
  Release();
  return status_;
}

void StagedFile::Discard() {
  if (file_.is_open()) file_.Close();
  // Only a file this run made is removed: a failed creation may have met an entry that
  // is not ours to remove (a directory at the staging name).
  if (created_) env_->Unlink(staged_);
  created_ = false;
  finished_ = false;
  Release();
}

}  // namespace virelo
