// Staged entries: made exclusively, written, finished with the flush asked for, then
// committed by rename or rolled back by removal.
#include "commit/staged_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "base/crc64.h"
#include "base/text.h"
#include "commit/kept_proof.h"
#include "env/env.h"
#include "env/interrupt.h"
#include "env/open_file.h"

namespace virelo {
namespace {
// One system write per MiB: large enough that the disk, not the calls, sets the pace.
constexpr std::size_t kBufferBytes = 1 << 20;
// A large file's writeback is started every so many bytes, so that the disk writes it
// while the rest is converted instead of all of it at the commit's flush.
constexpr std::size_t kWritebackBytes = 8 << 20;

IoStatus Errno(int error) { return IoStatus{IoCodeForErrno(error), error}; }
}  // namespace

int RemoveStaleEntry(Env& env, const std::string& path) {
  FileInfo stale;
  if (env.Lstat(path, &stale) != 0) return 0;
  int removed = env.Unlink(path);
  return removed == -ENOENT ? 0 : removed;
}

IoStatus InterruptedStatus() { return Errno(EINTR); }

int TakeDirectoryOwner(Env& env_ref, int fd, const std::string& dir) {
  // Any other user's files are its own already; only root's would shut the BBS out.
  static const bool root = ::geteuid() == 0;
  if (!root) return 0;
  Env* env = &env_ref;
  FileInfo owner;
  if (int r = env->Stat(dir.empty() ? "." : dir, &owner); r < 0) return r;
  int r = env->ChangeOwner(fd, owner.uid, owner.gid);
  return r == -EPERM ? 0 : r;  // a filesystem that keeps its own owners
}

// A link() that fails for one of these reasons cannot make a second name for the file
// on that filesystem (another filesystem, or one without hard links): a copy can.
bool LinkUnsupported(int r) {
  return r == -EXDEV || r == -EPERM || r == -EMLINK || r == -ENOTSUP || r == -EOPNOTSUPP ||
         r == -ENOSYS;
}

StagedFile::StagedFile(Env& env, std::string staged_path, std::string target_path)
    : env_(&env), staged_(std::move(staged_path)), target_(std::move(target_path)) {}

StagedFile::~StagedFile() = default;

IoStatus StagedFile::Fail(Step step, const IoStatus& s) {
  if (!s.ok() && status_.ok()) {
    status_ = s;
    failed_ = step;
  }
  return status_;
}

IoStatus StagedFile::Fail(Step step, int error) { return Fail(step, Errno(error)); }

void StagedFile::Note(const IoStatus& s) { Fail(Step::kWrite, s); }

void StagedFile::Release() {
  buffer_.reset();
  capacity_ = 0;
  used_ = 0;
}

IoStatus StagedFile::Prepare(bool clear) {
  if (interruptible_ && Interrupted()) return Fail(Step::kStop, EINTR);
  if (staged_.find('\0') != std::string::npos || target_.find('\0') != std::string::npos)
    return Fail(Step::kCreate, ENOENT);
  // The new entry lends nothing from an old one at its name, neither its permission
  // bits nor where it points.
  if (!clear) return status_;
  if (int removed = RemoveStaleEntry(*env_, staged_); removed < 0 && stale_reported_)
    return Fail(Step::kCreate, -removed);
  return status_;
}

IoStatus StagedFile::CreateFresh(unsigned mode) {
  IoStatus s = file_.CreateExclusive(staged_, mode);
  if (s.ok() || s.error != EEXIST) return s;
  if (int removed = RemoveStaleEntry(*env_, staged_); removed < 0 && stale_reported_)
    return Errno(-removed);
  return file_.CreateExclusive(staged_, mode);
}

IoStatus StagedFile::Create(Owner owner) {
  Env* env = env_;
  interruptible_ = owner == Owner::kOfTarget;
  if (owner == Owner::kOfTargetToTheEnd) owner = Owner::kOfTarget;
  if (!Prepare(false).ok()) return status_;
  FileInfo target;
  bool replacing = owner == Owner::kOfTarget && env->Stat(target_, &target) == 0;
  // A replacement may hold secrets (users.dat does): it is readable by this process
  // alone until it takes the old file's owner and mode, before any data.
  if (!Fail(Step::kCreate, CreateFresh(replacing ? 0600 : 0666)).ok())
    return status_;
  created_ = true;
  if (replacing) {
    if (int r = env->CopyOwnerAndMode(file_.descriptor(), target); r < 0) Fail(Step::kCreate, -r);
  } else if (owner == Owner::kOfTarget) {
    if (int r = TakeDirectoryOwner(*env_, file_.descriptor(), DirectoryPart(target_)); r < 0)
      Fail(Step::kCreate, -r);
  }
  // Most staged files are small (a scan file per base): the buffer grows to its full
  // size only for a file that needs it.
  buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_ = 1 << 16);
  used_ = 0;
  return status_;
}

IoStatus StagedFile::CreateCopyOf(const std::string& source, const FileInfo* as) {
  Env* env = env_;
  source_ = source;
  interruptible_ = true;
  if (!Prepare().ok()) return status_;
  // A link is never followed: whoever keeps one keeps it as the link.
  FileInfo info;
  int in = OpenToRead(*env, source, NameOf::kTool, &info);
  if (in < 0) return Fail(Step::kOpenSource, -in);
  // Readable by this process alone until it takes the source's owner and mode.
  if (Fail(Step::kCreate, file_.CreateExclusive(staged_, 0600)).ok()) {
    created_ = true;
    std::vector<std::uint8_t> chunk(kBufferBytes);
    copied_crc_ = kCrc64Start;
    for (std::int64_t at = 0;;) {
      if (Interrupted()) {
        Fail(Step::kStop, EINTR);
        break;
      }
      long n = env->ReadAt(in, chunk.data(), chunk.size(), at);
      if (n < 0) {
        Fail(Step::kReadSource, static_cast<int>(-n));
        break;
      }
      if (n == 0) break;
      copied_crc_ = Crc64Update(copied_crc_, chunk.data(), static_cast<std::uint32_t>(n));
      if (!Fail(Step::kWrite, file_.WriteExact(chunk.data(), static_cast<std::uint32_t>(n))).ok())
        break;
      at += n;
      copied_size_ = at;
    }
    // Owner, mode and modification time before the finish's flush, so that it makes
    // them durable with the bytes; the time after the last write, which would move it.
    const FileInfo& taken = as != nullptr ? *as : info;
    if (status_.ok())
      if (int r = env->CopyOwnerAndMode(file_.descriptor(), taken); r < 0) Fail(Step::kWrite, -r);
    if (status_.ok())
      if (int r = env->SetModificationTime(file_.descriptor(), taken.mtime_ns); r < 0 && r != -EPERM)
        Fail(Step::kWrite, -r);
  }
  env->Close(in);
  return status_;
}

IoStatus StagedFile::CreateSymlink(const std::string& contents) {
  interruptible_ = false;
  if (!Prepare().ok()) return status_;
  if (int r = env_->Symlink(contents, staged_); r < 0) return Fail(Step::kCreate, -r);
  created_ = link_ = finished_ = true;
  return status_;
}

IoStatus StagedFile::CreateHardLink(const std::string& existing) {
  source_ = existing;
  interruptible_ = false;
  if (!Prepare().ok()) return status_;
  if (int r = env_->Link(existing, staged_); r < 0) return Fail(Step::kLink, -r);
  created_ = link_ = finished_ = true;
  return status_;
}

void StagedFile::WriteOut() {
  if (!status_.ok()) return;
  if (interruptible_ && Interrupted()) {
    Fail(Step::kStop, EINTR);
    return;
  }
  if (used_ == 0) return;
  Note(file_.WriteExact(buffer_.get(), static_cast<std::uint32_t>(used_)));
  written_crc_ = Crc64Update(written_crc_, buffer_.get(), static_cast<std::uint32_t>(used_));
  written_size_ += static_cast<std::int64_t>(used_);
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
      WriteOut();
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
    WriteOut();
    if (!status_.ok()) return;
    Note(file_.WriteExact(data.data(), static_cast<std::uint32_t>(data.size())));
    written_crc_ = Crc64Update(written_crc_, data.data(), static_cast<std::uint32_t>(data.size()));
    written_size_ += static_cast<std::int64_t>(data.size());
    CountWritten(data.size());
    return;
  }
  Bytes room = Reserve(data.size());
  if (!data.empty()) std::memcpy(room.data(), data.data(), data.size());
  Advance(data.size());
}

IoStatus StagedFile::Finish(Flush flush) {
  if (finished_) return status_;
  if (link_) return status_;
  Env* env = env_;
  if (buffer_) WriteOut();
  if (status_.ok() && file_.is_open()) {
    if (flush == Flush::kWriteback) {
      // The flush that makes the data durable comes in the commit, for every file of
      // the step at once; starting the writeback now lets the disk work meanwhile.
      // Whether it starts is of no consequence to the result.
      env->StartWriteback(file_.descriptor());
    } else if (int r = env->Sync(file_.descriptor()); r < 0) {
      Fail(Step::kWrite, -r);
    }
  }
  if (file_.is_open()) Note(file_.Close());
  if (flush == Flush::kFileAndDirectory && status_.ok())
    if (int r = env->SyncDirectory(DirectoryOf(staged_)); r < 0) Fail(Step::kWrite, -r);
  finished_ = status_.ok();
  Release();
  return status_;
}

IoStatus StagedFile::Commit() {
  if (!status_.ok()) return status_;
  if (!finished_) return Fail(Step::kWrite, EINVAL);
  if (int r = env_->Rename(staged_, target_); r < 0) {
    Fail(Step::kRename, -r);
    Discard();
    return status_;
  }
  created_ = finished_ = false;  // the entry is the target now
  return status_;
}

int StagedFile::Discard() {
  if (file_.is_open()) file_.Close();
  // Only an entry this object made is removed: a failed creation may have met an entry
  // that is not ours to remove (a directory at the staging name).
  int removed = created_ ? env_->Unlink(staged_) : 0;
  created_ = false;
  finished_ = false;
  Release();
  return removed == -ENOENT ? 0 : removed;
}

Failure StagedFile::failure() const {
  std::string what;
  switch (failed_) {
    case Step::kCreate: what = "UNABLE TO CREATE " + staged_; break;
    case Step::kNone:
    case Step::kWrite: what = "UNABLE TO WRITE " + staged_; break;
    case Step::kOpenSource: what = "UNABLE TO OPEN " + source_; break;
    case Step::kReadSource: what = "UNABLE TO READ " + source_; break;
    case Step::kLink: what = "UNABLE TO LINK " + source_ + " AS " + staged_; break;
    case Step::kRename: what = "UNABLE TO RENAME " + staged_ + " TO " + target_; break;
    case Step::kStop: return Failure{"INTERRUPTED", EINTR, {}};
  }
  return IoFailure(std::move(what), status_);
}

}  // namespace virelo
