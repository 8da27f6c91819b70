// TFileBuffer over the record file layer and the retrying operations.
#include "env/file_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "env/retry.h"

namespace virelo {
namespace {
// The least room a buffer for reading takes, whatever the file's length.
constexpr std::int64_t kMinReadBuffer = 4096;
}  // namespace

TFileBuffer::TFileBuffer(std::int32_t buffer_size) : buffer_size_(buffer_size) {}

TFileBuffer::~TFileBuffer() { Close(); }

void TFileBuffer::Note() {
  IoStatus s = TakeIoStatus();
  if (!s.ok() && failure_.ok()) failure_ = s;
}

bool TFileBuffer::Open(std::string_view path, std::int32_t record_size, std::uint8_t kind,
                       std::uint8_t open_mode, std::int32_t start_position) {
  record_size_ = record_size;
  created_ = false;
  if (is_open_) Close();
  failure_ = IoStatus{};
  if (kind < OpenExisting || kind > CreateEmpty || buffer_size_ <= 0) return false;
  file_.Assign(path);
  auto fail = [&] {
    failure_ = LastRetryStatus();
    return false;
  };
  switch (kind) {
    case OpenExisting:
      if (!OpenWithRetry(file_, 1, open_mode)) return fail();
      break;
    case OpenOrCreate:
    case OpenForAppend:
      if (!OpenWithRetry(file_, 1, open_mode)) {
        if (FileExists(path)) return fail();
        if (!CreateWithRetry(file_, 1, open_mode)) return fail();
        created_ = true;
      }
      break;
    case CreateEmpty:
      if (!CreateWithRetry(file_, 1, open_mode)) return fail();
      created_ = true;
      break;
  }
  if (kind == OpenForAppend) {
    std::int64_t size = file_.Size();
    Note();
    SeekWithRetry(file_, static_cast<std::int32_t>(size));
  }
  if (start_position != 0 && !SeekWithRetry(file_, start_position)) {
    IoStatus s = LastRetryStatus();
    file_.Close();
    TakeIoResult();
    failure_ = s;
    return false;
  }
  known_size_ = file_.Size();
  Note();
  // A file opened to be read needs no more room than it holds, and one byte more, so
  // that the first fill finds its end: most file lists are far smaller than the buffer,
  // and a run opens thousands of them.
  if (kind == OpenExisting && known_size_ >= 0 && known_size_ + 1 < buffer_size_)
    buffer_size_ = static_cast<std::int32_t>(std::max<std::int64_t>(known_size_ + 1, kMinReadBuffer));
  // Not cleared: only what a fill or a write put there is ever handed over.
  buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(buffer_size_));
  FillBuffer();
  dirty_ = false;
  is_open_ = true;
  return true;
}

void TFileBuffer::FillBuffer() {
  std::int64_t p = file_.Position();
  std::uint32_t got = 0;
  file_.ReadCounted(buffer_.get(), static_cast<std::uint32_t>(buffer_size_), &got);
  buffer_count_ = static_cast<std::int32_t>(got);
  buffer_start_ = static_cast<std::int32_t>(p);
  data_end_ = buffer_start_ + buffer_count_;
  buffer_pos_ = 0;
  at_file_end_ = AtFileEnd(got < static_cast<std::uint32_t>(buffer_size_));
  Note();
}

bool TFileBuffer::AtFileEnd(bool short_read) {
  std::int64_t position = file_.Position();
  if (PeekIoResult() != kIoOk) return false;
  if (short_read) {
    known_size_ = std::max(known_size_, position);
    return true;
  }
  if (position < known_size_) return false;
  // Only the file's length can tell whether a read that ended exactly here was the last.
  std::int64_t size = file_.Size();
  if (PeekIoResult() != kIoOk) return false;
  known_size_ = size;
  return position >= size;
}

void TFileBuffer::FlushBuffer() {
  file_.Seek(buffer_start_);
  std::uint32_t written = 0;
  file_.WriteCounted(buffer_.get(), static_cast<std::uint32_t>(buffer_count_), &written);
  Note();
  known_size_ = std::max(known_size_, std::int64_t{buffer_start_} + written);
  if (written != static_cast<std::uint32_t>(buffer_count_) && failure_.ok()) {
    int e = file_.short_transfer_error();
    failure_ = IoStatus{kIoWriteFailed, e != 0 ? e : ENOSPC};
  }
  dirty_ = false;
}

void TFileBuffer::ReadBlock(void* buf, std::int32_t count, std::int32_t* delivered) {
  *delivered = 0;
  if (!is_open_) {
    if (failure_.ok()) failure_ = IoStatus{kIoNotOpen, 0};
    return;
  }
  if (count <= 0) return;
  if (buffer_pos_ + count > buffer_count_) {
    if (dirty_) FlushBuffer();
    if (at_file_end_) {
      count = std::max(buffer_count_ - buffer_pos_, 0);
    } else {
      count = std::min(count, buffer_size_);
      file_.Seek(buffer_start_ + buffer_pos_);
      Note();
      FillBuffer();
      count = std::min(count, buffer_count_);
    }
  }
  std::memcpy(buf, buffer_.get() + buffer_pos_, static_cast<std::size_t>(count));
  buffer_pos_ += count;
  *delivered = count;
}

bool TFileBuffer::ReadRecord(void* record) {
  std::int32_t got = 0;
  ReadBlock(record, record_size_, &got);
  return got == record_size_;
}

void TFileBuffer::WriteBlock(const void* buf, std::int32_t count) {
  if (!is_open_) {
    if (failure_.ok()) failure_ = IoStatus{kIoNotOpen, 0};
    return;
  }
  if (count <= 0) return;
  auto* src = static_cast<const std::uint8_t*>(buf);
  bool overflowed = false;
  // A block larger than the room left goes out buffer by buffer, in order.
  while (buffer_pos_ + count > buffer_size_) {
    std::int32_t room = buffer_size_ - buffer_pos_;
    if (room > 0) std::memcpy(buffer_.get() + buffer_pos_, src, static_cast<std::size_t>(room));
    src += room;
    count -= room;
    buffer_count_ = buffer_size_;
    FlushBuffer();
    buffer_start_ += buffer_size_;
    buffer_pos_ = 0;
    buffer_count_ = 0;
    overflowed = true;
  }
  std::memcpy(buffer_.get() + buffer_pos_, src, static_cast<std::size_t>(count));
  buffer_pos_ += count;
  if (overflowed) {
    buffer_count_ = buffer_pos_;
    data_end_ = buffer_start_ + buffer_pos_;
    // What this buffer wrote is the file's length so far: the position after it is
    // the end unless the file was longer (a file opened for append or at a position).
    at_file_end_ = PeekIoResult() == kIoOk && file_.Position() >= known_size_;
    Note();
  }
  if (buffer_pos_ > buffer_count_) buffer_count_ = buffer_pos_;
  dirty_ = true;
}

void TFileBuffer::WriteRecord(const void* record) { WriteBlock(record, record_size_); }

bool TFileBuffer::Eof() const {
  return buffer_start_ + buffer_pos_ >= data_end_ && at_file_end_;
}

void TFileBuffer::Close() {
  if (is_open_) {
    if (dirty_) FlushBuffer();
    file_.Close();
    Note();
  }
  buffer_.reset();
  is_open_ = false;
}

}  // namespace virelo
