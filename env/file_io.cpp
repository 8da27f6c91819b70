// The record file layer over the Env.
#include "env/file_io.h"

#include <cerrno>
#include <fcntl.h>

#include "env/env.h"

namespace virelo {

std::uint8_t OpenFileMode = 2;

namespace {
IoStatus g_pending;

// Records a failure unless one is already pending; returns false for convenience.
bool Fail(std::uint16_t code, int error) {
  if (g_pending.code == kIoOk) g_pending = IoStatus{code, error};
  return false;
}
bool FailErrno(int error) { return Fail(IoCodeForErrno(error), error); }
bool Pending() { return g_pending.code != kIoOk; }
}  // namespace

std::uint16_t TakeIoResult() { return TakeIoStatus().code; }

IoStatus TakeIoStatus() {
  IoStatus s = g_pending;
  g_pending = IoStatus{};
  return s;
}

std::uint16_t PeekIoResult() { return g_pending.code; }


RecordFile::~RecordFile() {
  if (fd_ >= 0) CurrentEnv()->Close(fd_);
}

void RecordFile::Assign(std::string_view path) {
  path_.assign(path);
  bound_ = true;
  path_has_nul_ = path_.find('\0') != std::string::npos;
}

bool RecordFile::Usable(bool for_read, bool for_write) {
  if (Pending()) return false;
  if (fd_ < 0) return Fail(kIoNotOpen, 0);
  if (for_read && !readable_) return Fail(kIoNotOpenForInput, 0);
  if (for_write && !writable_) return Fail(kIoNotOpenForOutput, 0);
  return true;
}

void RecordFile::OpenWith(int flags, std::uint32_t record_size, unsigned mode) {
  if (Pending()) return;
  if (!bound_) {
    Fail(kIoWrongState, 0);
    return;
  }
  if (fd_ >= 0) Close();
  if (Pending()) return;
  if (path_has_nul_) {
    FailErrno(ENOENT);
    return;
  }
  // A directory opens for reading; it is refused here, as an open for writing refuses
  // it, so that the failure is the open's and gives the right cause.
  FileInfo info;
  if ((flags & O_ACCMODE) == O_RDONLY && CurrentEnv()->Stat(path_, &info) == 0 &&
      info.is_directory) {
    FailErrno(EISDIR);
    return;
  }
  int fd = CurrentEnv()->Open(path_, flags, mode);
  if (fd < 0) {
    FailErrno(-fd);
    return;
  }
  fd_ = fd;
  int access = flags & O_ACCMODE;
  readable_ = access != O_WRONLY;
  writable_ = access != O_RDONLY;
  record_size_ = record_size == 0 ? 1 : record_size;
  pos_ = 0;
  short_error_ = 0;
}

void RecordFile::OpenExisting(std::uint32_t record_size) {
  // Whatever OpenFileMode asks for, an existing file is only ever read: the tool replaces
  // files by rename and never writes into one, so a read-only file in a writable
  // directory is no obstacle, and no open can leave a half-written file behind.
  OpenWith(O_RDONLY, record_size, 0);
}

void RecordFile::Create(std::uint32_t record_size, unsigned mode) {
  OpenWith(O_RDWR | O_CREAT | O_TRUNC, record_size, mode);
}

void RecordFile::CreateExclusive(std::uint32_t record_size, unsigned mode) {
  OpenWith(O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, record_size, mode);
}

void RecordFile::Seek(std::int64_t record) {
  if (!Usable(false, false)) return;
  if (record < 0) {
    FailErrno(EINVAL);
    return;
  }
  pos_ = record * record_size_;
}

long RecordFile::Transfer(bool write, void* buf, std::uint64_t bytes) {
  Env* env = CurrentEnv();
  std::uint64_t done = 0;
  auto* p = static_cast<std::uint8_t*>(buf);
  short_error_ = 0;
  while (done < bytes) {
    long r = write ? env->WriteAt(fd_, p + done, bytes - done, pos_ + done)
                   : env->ReadAt(fd_, p + done, bytes - done, pos_ + done);
    if (r < 0) {
      if (done == 0) return r;
      short_error_ = static_cast<int>(-r);
      break;
    }
    if (r == 0) {
      // A write that moves nothing means the device took no more.
      if (write) short_error_ = ENOSPC;
      break;
    }
    done += static_cast<std::uint64_t>(r);
  }
  pos_ += static_cast<std::int64_t>(done);
  return static_cast<long>(done);
}

void RecordFile::ReadCounted(void* buf, std::uint32_t records, std::uint32_t* done) {
  *done = 0;
  if (!Usable(true, false)) return;
  std::int64_t start = pos_;
  long r = Transfer(false, buf, std::uint64_t{records} * record_size_);
  if (r < 0) {
    FailErrno(static_cast<int>(-r));
    return;
  }
  *done = static_cast<std::uint32_t>(r / record_size_);
  // The position moves by whole records only.
  pos_ = start + std::int64_t{*done} * record_size_;
}

void RecordFile::ReadExact(void* buf, std::uint32_t records) {
  std::uint32_t done = 0;
  ReadCounted(buf, records, &done);
  if (!Pending() && done < records) Fail(kIoReadPastEnd, short_error_);
}

void RecordFile::WriteCounted(const void* buf, std::uint32_t records, std::uint32_t* done) {
  *done = 0;
  if (!Usable(false, true)) return;
  std::int64_t start = pos_;
  long r = Transfer(true, const_cast<void*>(buf), std::uint64_t{records} * record_size_);
  if (r < 0) {
    FailErrno(static_cast<int>(-r));
    return;
  }
  *done = static_cast<std::uint32_t>(r / record_size_);
  pos_ = start + r;
}

void RecordFile::WriteExact(const void* buf, std::uint32_t records) {
  std::uint32_t done = 0;
  WriteCounted(buf, records, &done);
  if (!Pending() && done < records) Fail(kIoWriteFailed, short_error_ ? short_error_ : ENOSPC);
}

std::int64_t RecordFile::Position() {
  if (!Usable(false, false)) return 0;
  return pos_ / record_size_;
}

std::int64_t RecordFile::Size() {
  if (!Usable(false, false)) return 0;
  std::int64_t s = CurrentEnv()->Size(fd_);
  if (s < 0) {
    FailErrno(static_cast<int>(-s));
    return 0;
  }
  return s / record_size_;
}

bool RecordFile::AtEnd() {
  if (!Usable(false, false)) return false;
  std::int64_t size = Size();
  if (Pending()) return false;
  return Position() >= size;
}

void RecordFile::Close() {
  if (!Usable(false, false)) return;
  int r = CurrentEnv()->Close(fd_);
  fd_ = -1;
  readable_ = writable_ = false;
  if (r < 0) FailErrno(-r);
}

void RecordFile::Sync() {
  if (!Usable(false, false)) return;
  int r = CurrentEnv()->Sync(fd_);
  if (r < 0) FailErrno(-r);
}

void RecordFile::Erase() {
  if (Pending()) return;
  if (!bound_ || fd_ >= 0) {
    Fail(kIoWrongState, 0);
    return;
  }
  if (path_has_nul_) {
    FailErrno(ENOENT);
    return;
  }
  int r = CurrentEnv()->Unlink(path_);
  if (r < 0) FailErrno(-r);
}

void RecordFile::RenameTo(std::string_view new_path) {
  if (Pending()) return;
  if (!bound_ || fd_ >= 0) {
    Fail(kIoWrongState, 0);
    return;
  }
  std::string target(new_path);
  if (path_has_nul_ || target.find('\0') != std::string::npos) {
    FailErrno(ENOENT);
    return;
  }
  int r = CurrentEnv()->Rename(path_, target);
  if (r < 0) {
    FailErrno(-r);
    return;
  }
  path_ = target;
}

}  // namespace virelo
