// Taking and checking the proof of a kept file: one whole read for its CRC-64.
#include "commit/kept_proof.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>

#include "base/crc64.h"
#include "base/sizes.h"
#include "env/open_file.h"

namespace virelo {

// Compares a kept entry with its record, cheapest test first: one lstat for kind and size, then
// the link's target or a whole read of the file. The read moves through the file in chunks of 1
// MiB, so memory use does not grow with the file, and size and CRC are handed out only once the
// last read has succeeded.
int ReadFileProof(Env& env, const std::string& path, std::int64_t* size, std::uint64_t* crc) {
  int fd = OpenToRead(env, path, NameOf::kTool);
  if (fd < 0) return fd;
  constexpr std::size_t kChunk = 1 << 20;
  auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
  std::uint64_t sum = kCrc64Start;
  std::int64_t at = 0;
  long n = 0;
  while ((n = env.ReadAt(fd, chunk.get(), kChunk, at)) > 0) {
    sum = Crc64Update(sum, chunk.get(), static_cast<std::uint32_t>(n));
    at += n;
  }
  env.Close(fd);
  if (n < 0) return static_cast<int>(n);
  *size = at;
  *crc = sum;
  return 0;
}

std::string KeptFileMismatch(Env& env, const std::string& kept, const RecordedFile& recorded,
                             int form, FileInfo* info) {
  int r = env.Lstat(kept, info);
  if (r < 0) return r == -ENOENT ? "is missing" : std::strerror(-r);
  // A directory or a device fails the middle test, being neither a link nor a regular file, even
  // if its size matches.
  if (info->is_link != recorded.kept_link || (!info->is_link && !info->is_regular) ||
      info->size != recorded.kept_size)
    return "is not the file it kept (" +
           Count(static_cast<std::uint64_t>(info->size), "byte", "bytes") + ", not " +
           Grouped(static_cast<std::uint64_t>(recorded.kept_size)) + ")";
  if (form < kStepRecordFormProof) return "";
  if (info->is_link) {
    std::string target;
    if (int e = env.ReadLink(kept, &target); e < 0) return std::strerror(-e);
    return target == recorded.kept_target ? "" : "is not the file it kept (it leads elsewhere)";
  }
  std::int64_t size = 0;
  std::uint64_t crc = 0;
  if (int e = ReadFileProof(env, kept, &size, &crc); e < 0) return std::strerror(-e);
  // The size is compared again because this one counts the bytes actually read, which can differ
  // from lstat's if the file changed in between.
  if (size != recorded.kept_size || crc != recorded.kept_crc)
    return "is not the file it kept (its bytes changed)";
  return "";
}

}  // namespace virelo
