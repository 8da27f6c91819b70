// CRC-64: a constant table built at compile time, eight table steps per pass.
#include "base/crc64.h"

#include <array>

namespace virelo {
namespace {

// Crc64Update runs each byte through Step, which shifts the running value down eight bits and
// mixes in an entry of the table MakeTable fills at compile time. StringCrc64 starts that value at
// all ones.
constexpr std::uint64_t kPoly = 0x95AC9329AC4BC9B5ULL;

constexpr std::array<std::uint64_t, 256> MakeTable() {
  std::array<std::uint64_t, 256> t{};
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t v = i;
    // Bits leave at the low end: entry 128 is 1 after seven shifts, so the eighth leaves kPoly
    // itself, as the second assertion checks.
    for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ kPoly : v >> 1;
    t[i] = v;
  }
  return t;
}

constexpr auto kTable = MakeTable();
static_assert(kTable[1] == 0x7AD870C830358979ULL);
static_assert(kTable[128] == 0x95AC9329AC4BC9B5ULL);
static_assert(kTable[255] == 0x29B7D047EFEC8728ULL);

inline std::uint64_t Step(std::uint64_t crc, std::uint8_t b) {
  return (crc >> 8) ^ kTable[(crc ^ b) & 0xFF];
}

}  // namespace

std::uint64_t Crc64Update(std::uint64_t crc, const void* data, std::uint32_t length) {
  // Null data discards the running value, even when length is 0.
  if (data == nullptr) return 0xFFFFFFFFFFFFFFFFULL;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Length 19 takes two passes and leaves 3 bytes for the loop below.
  while (length >= 8) {
    crc = Step(crc, p[0]);
    crc = Step(crc, p[1]);
    crc = Step(crc, p[2]);
    crc = Step(crc, p[3]);
    crc = Step(crc, p[4]);
    crc = Step(crc, p[5]);
    crc = Step(crc, p[6]);
    crc = Step(crc, p[7]);
    p += 8;
    length -= 8;
  }
  while (length-- > 0) crc = Step(crc, *p++);
  return crc;
}

std::uint64_t StringCrc64(std::string_view s) {
  return Crc64Update(0xFFFFFFFFFFFFFFFFULL, s.data() == nullptr ? "" : s.data(),
                     static_cast<std::uint32_t>(s.size()));
}

// The mask keeps the index in range: 256 reads entry 0, -1 entry 255.
std::uint64_t Crc64TableEntry(int i) { return kTable[static_cast<std::size_t>(i) & 0xFF]; }

}  // namespace virelo
