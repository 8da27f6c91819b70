// The record file layer over the Env.
#include "env/file_io.h"

#include <cerrno>
#include <fcntl.h>

#include "env/env.h"
#include "env/open_file.h"

namespace virelo {
namespace {
IoStatus Errno(int error) { return IoStatus{IoCodeForErrno(error), error}; }
}  // namespace

RecordFile::~RecordFile() {
  // The result of this close is dropped; a caller that must know whether it failed calls Close()
  // first.
  if (fd_ >= 0) env_->Close(fd_);
}

IoStatus RecordFile::OpenWith(std::string_view path, int flags, std::uint32_t record_size,
                              unsigned mode, NameOf whose) {
  // A handle can be reused: the file it still holds is closed first, and a failure there ends the
  // open with fd_ already -1.
  if (fd_ >= 0) {
    if (IoStatus s = Close(); !s.ok()) return s;
  }
  path_.assign(path);
  // path_ is set before this check, so path() gives the name asked for even when the open is
  // refused.
  if (path_.find('\0') != std::string::npos) return Errno(ENOENT);
  // An existing file is opened for reading only if it is a regular file (a directory
  // opens for reading, a FIFO waits for a writer, a device runs its driver): refused by
  // its kind, as an open for writing refuses a directory, so the failure gives the cause.
  FileInfo seen;
  int fd = (flags & O_ACCMODE) == O_RDONLY ? OpenToRead(*env_, path_, whose, &seen)
                                           : env_->Open(path_, flags | O_NONBLOCK, mode);
  // The kind noted in `seen` matters only for these two codes; any other failure goes out as its
  // plain errno.
  if (fd == -ENXIO || fd == -ELOOP) {
    switch (seen.kind) {
      case FileKind::kFifo: return IoStatus{kIoIsFifo, 0};
      case FileKind::kSocket: return IoStatus{kIoIsSocket, 0};
      case FileKind::kCharDevice:
      case FileKind::kBlockDevice: return IoStatus{kIoIsDevice, 0};
      case FileKind::kLink: return IoStatus{kIoIsLink, 0};
      default: break;
    }
  }
  if (fd < 0) return Errno(-fd);
  fd_ = fd;
  int access = flags & O_ACCMODE;
  readable_ = access != O_WRONLY;
  writable_ = access != O_RDONLY;
  // Position(), Size() and ReadCounted() divide by the record size, so it must never be 0.
  record_size_ = record_size == 0 ? 1 : record_size;
  pos_ = 0;
  return IoStatus{};
}

IoStatus RecordFile::OpenExisting(std::string_view path, std::uint32_t record_size, NameOf whose) {
  return OpenWith(path, O_RDONLY, record_size, 0, whose);
}

IoStatus RecordFile::CreateExclusive(std::string_view path, unsigned mode) {
  return OpenWith(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 1, mode, NameOf::kTool);
}

// Works from pos_ but leaves it alone: the callers advance it, each by its own rule. The loop
// carries on after a partial transfer until all bytes are moved, an error comes or a call moves
// nothing.
long RecordFile::Transfer(bool write, void* buf, std::uint64_t bytes, int* short_error) {
  std::uint64_t done = 0;
  auto* p = static_cast<std::uint8_t*>(buf);
  *short_error = 0;
  while (done < bytes) {
    long r = write ? env_->WriteAt(fd_, p + done, bytes - done, pos_ + static_cast<std::int64_t>(done))
                   : env_->ReadAt(fd_, p + done, bytes - done, pos_ + static_cast<std::int64_t>(done));
    if (r < 0) {
      // Once bytes have moved, the count is returned and the error goes out through *short_error,
      // so the caller can still account for them.
      if (done == 0) return r;
      *short_error = static_cast<int>(-r);
      break;
    }
    if (r == 0) {
      // A write that moves nothing means the device took no more.
      if (write) *short_error = ENOSPC;
      break;
    }
    done += static_cast<std::uint64_t>(r);
  }
  return static_cast<long>(done);
}

IoStatus RecordFile::ReadCounted(void* buf, std::uint32_t records, std::uint32_t* done) {
  *done = 0;
  if (fd_ < 0) return IoStatus{kIoNotOpen, 0};
  if (!readable_) return IoStatus{kIoNotOpenForInput, 0};
  int short_error = 0;
  long r = Transfer(false, buf, std::uint64_t{records} * record_size_, &short_error);
  if (r < 0) return Errno(static_cast<int>(-r));
  *done = static_cast<std::uint32_t>(static_cast<std::uint64_t>(r) / record_size_);
  // With records of 128 bytes, a read that gets 300 gives 2 records and moves pos_ by 256; the 44
  // bytes left over are in `buf` but uncounted, and the next read starts with them.
  pos_ += std::int64_t{*done} * record_size_;
  return IoStatus{};
}

IoStatus RecordFile::WriteExact(const void* buf, std::uint32_t records) {
  if (fd_ < 0) return IoStatus{kIoNotOpen, 0};
  if (!writable_) return IoStatus{kIoNotOpenForOutput, 0};
  std::uint64_t bytes = std::uint64_t{records} * record_size_;
  int short_error = 0;
  long r = Transfer(true, const_cast<void*>(buf), bytes, &short_error);
  if (r < 0) return Errno(static_cast<int>(-r));
  // Moves by the bytes written even when the write fell short, so pos_ may then stand inside a
  // record.
  pos_ += r;
  if (static_cast<std::uint64_t>(r) < bytes)
    return IoStatus{kIoWriteFailed, short_error != 0 ? short_error : ENOSPC};
  return IoStatus{};
}

IoStatus RecordFile::Size(std::int64_t* records) const {
  *records = 0;
  if (fd_ < 0) return IoStatus{kIoNotOpen, 0};
  // A partial record at the end is not counted: 300 bytes in records of 128 make 2.
  std::int64_t s = env_->Size(fd_);
  if (s < 0) return Errno(static_cast<int>(-s));
  *records = s / record_size_;
  return IoStatus{};
}

IoStatus RecordFile::Close() {
  if (fd_ < 0) return IoStatus{kIoNotOpen, 0};
  int r = env_->Close(fd_);
  // Forgotten even if the close failed, so that the destructor cannot close a number the system
  // may have given to another file.
  fd_ = -1;
  readable_ = writable_ = false;
  return r < 0 ? Errno(-r) : IoStatus{};
}

}  // namespace virelo
