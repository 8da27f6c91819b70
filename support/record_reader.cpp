// Chunked record reading.
#include "support/record_reader.h"

#include <algorithm>
#include <vector>

namespace virelo {
namespace {
constexpr std::uint32_t kChunkBytes = 1 << 16;

// Reads the rest of a file opened with a record size of 1, whatever its length.
IoStatus ReadRest(RecordFile& file, std::vector<std::uint8_t>* out) {
  out->clear();
  std::vector<std::uint8_t> chunk(kChunkBytes);
  TakeIoResult();
  for (;;) {
    std::uint32_t got = 0;
    file.ReadCounted(chunk.data(), kChunkBytes, &got);
    IoStatus s = TakeIoStatus();
    if (!s.ok()) return s;
    out->insert(out->end(), chunk.begin(), chunk.begin() + got);
    if (got < kChunkBytes) return IoStatus{};
  }
}

}  // namespace

IoStatus OpenExistingFile(RecordFile& file, std::string_view path, std::uint32_t record_size) {
  file.Assign(path);
  TakeIoResult();
  file.OpenExisting(record_size);
  return TakeIoStatus();
}

IoStatus ReadWholeFile(std::string_view path, std::vector<std::uint8_t>* out, bool* open_failed) {
  RecordFile file;
  IoStatus s = OpenExistingFile(file, path, 1);
  *open_failed = !s.ok();
  if (!s.ok()) return s;
  s = ReadRest(file, out);
  file.Close();
  TakeIoResult();
  return s;
}

IoStatus ReadRecords(RecordFile& file, std::uint32_t record_size,
                     const std::function<void(ConstBytes)>& each) {
  // The file was opened with its own record size; transfers here count records of it.
  std::uint32_t per_chunk = std::max<std::uint32_t>(1, kChunkBytes / record_size);
  std::vector<std::uint8_t> chunk(std::size_t{per_chunk} * record_size);
  TakeIoResult();
  for (;;) {
    std::uint32_t got = 0;
    file.ReadCounted(chunk.data(), per_chunk, &got);
    IoStatus s = TakeIoStatus();
    if (!s.ok()) return s;
    for (std::uint32_t i = 0; i < got; ++i)
      each(ConstBytes(chunk.data() + std::size_t{i} * record_size, record_size));
    if (got < per_chunk) return IoStatus{};
  }
}


}  // namespace virelo
