// Chunked record reading.
#include "env/record_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace virelo {
namespace {
// Large reads: the system's cost per call, not per byte, is what a small chunk adds; but
// a chunk that stays in the processor's cache while it is copied into and read is taken
// faster than one that does not (a 15 MB file from the page cache: 2.8 ms in pieces of
// 256 KiB, 3.3 ms in pieces of 1 MiB).
constexpr std::uint32_t kChunkBytes = 1 << 18;

// Reads the rest of a file opened with a record size of 1, whatever its length: straight
// into `out`, sized by the file's length so that most files take one read (and one more
// that finds the end).
template <typename Buffer>
IoStatus ReadRest(RecordFile& file, Buffer* out) {
  out->clear();
  std::int64_t size = 0;
  if (IoStatus s = file.Size(&size); !s.ok()) return s;
  size -= file.Position();
  std::size_t want = static_cast<std::size_t>(std::clamp<std::int64_t>(size, 0, 1 << 30)) + 1;
  for (;;) {
    std::size_t at = out->size();
    out->resize(at + want);
    std::uint32_t got = 0;
    IoStatus s = file.ReadCounted(out->data() + at, static_cast<std::uint32_t>(want), &got);
    out->resize(at + got);
    if (!s.ok()) return s;
    if (got < want) return IoStatus{};
    want = kChunkBytes;  // the file grew while it was read
  }
}

template <typename Buffer>
IoStatus ReadWhole(Env& env, std::string_view path, Buffer* out, bool* open_failed,
                   InputWatch* watch, NameOf whose) {
  RecordFile file(env);
  IoStatus s = file.OpenExisting(path, 1, whose);
  *open_failed = !s.ok();
  if (!s.ok()) return s;
  if (watch != nullptr) watch->Note(file.path(), file.descriptor());
  s = ReadRest(file, out);
  IoStatus closed = file.Close();
  return s.ok() ? closed : s;
}

}  // namespace

void FileBytes::resize(std::size_t n) {
  if (n > capacity_) {
    // A file that grows while it is read grows the buffer by halves, not by chunks.
    std::size_t room = std::max(n, capacity_ + capacity_ / 2);
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(room);
    if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), size_);
    bytes_ = std::move(bigger);
    capacity_ = room;
  }
  size_ = n;
}

IoStatus ReadWholeFile(Env& env, std::string_view path, std::vector<std::uint8_t>* out,
                       bool* open_failed, InputWatch* watch, NameOf whose) {
  return ReadWhole(env, path, out, open_failed, watch, whose);
}

IoStatus ReadWholeFile(Env& env, std::string_view path, FileBytes* out, bool* open_failed,
                       InputWatch* watch, NameOf whose) {
  out->clear();  // a buffer used again holds nothing of the last file when this one fails
  return ReadWhole(env, path, out, open_failed, watch, whose);
}

IoStatus ReadRecords(RecordFile& file, std::uint32_t record_size,
                     const std::function<void(ConstBytes)>& each) {
  return ReadRecordRuns(file, record_size, [&](ConstBytes run) {
    for (std::size_t at = 0; at < run.size(); at += record_size) each(run.subspan(at, record_size));
  });
}

IoStatus ReadRecordRuns(RecordFile& file, std::uint32_t record_size,
                        const std::function<void(ConstBytes run)>& each) {
  // The file was opened with its own record size; transfers here count records of it.
  std::uint32_t per_chunk = std::max<std::uint32_t>(1, kChunkBytes / record_size);
  // A small file takes a chunk of its own size (and one record more, so that the read
  // that finds its end is the first): most data files are far smaller than a chunk, and
  // a run reads thousands of them.
  std::int64_t records = 0;
  if (file.Size(&records).ok()) {
    records -= file.Position();
    if (records >= 0 && records < per_chunk) per_chunk = static_cast<std::uint32_t>(records) + 1;
  }
  auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{per_chunk} * record_size);
  for (;;) {
    std::uint32_t got = 0;
    IoStatus s = file.ReadCounted(chunk.get(), per_chunk, &got);
    if (!s.ok()) return s;
    if (got > 0) each(ConstBytes(chunk.get(), std::size_t{got} * record_size));
    if (got < per_chunk) return IoStatus{};
  }
}

}  // namespace virelo
