// CRC-64: constant tables built at compile time, eight bytes per step (slicing by eight).
#include "base/crc64.h"

#include <array>

namespace virelo {
namespace {

constexpr std::uint64_t kPoly = 0x95AC9329AC4BC9B5ULL;

constexpr std::array<std::uint64_t, 256> MakeTable() {
  std::array<std::uint64_t, 256> t{};
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t v = i;
    for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ kPoly : v >> 1;
    t[i] = v;
  }
  return t;
}

constexpr auto kTable = MakeTable();
static_assert(kTable[1] == 0x7AD870C830358979ULL);
static_assert(kTable[128] == 0x95AC9329AC4BC9B5ULL);
static_assert(kTable[255] == 0x29B7D047EFEC8728ULL);

// Slicing by eight: kSlices[k][b] is the CRC of byte b followed by k zero bytes, so that
// eight bytes are taken in one step of eight independent lookups.
constexpr std::array<std::array<std::uint64_t, 256>, 8> MakeSlices() {
  std::array<std::array<std::uint64_t, 256>, 8> t{};
  t[0] = kTable;
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ kTable[t[k - 1][i] & 0xFF];
  return t;
}

constexpr auto kSlices = MakeSlices();

inline std::uint64_t Step(std::uint64_t crc, std::uint8_t b) {
  return (crc >> 8) ^ kTable[(crc ^ b) & 0xFF];
}

// Eight bytes, little-endian: the byte first in the data is the lowest.
inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::uint64_t Crc64Update(std::uint64_t crc, const void* data, std::uint32_t length) {
  if (data == nullptr) return 0xFFFFFFFFFFFFFFFFULL;
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length >= 8) {
    std::uint64_t v = crc ^ Load64(p);
    crc = kSlices[7][v & 0xFF] ^ kSlices[6][(v >> 8) & 0xFF] ^ kSlices[5][(v >> 16) & 0xFF] ^
          kSlices[4][(v >> 24) & 0xFF] ^ kSlices[3][(v >> 32) & 0xFF] ^ kSlices[2][(v >> 40) & 0xFF] ^
          kSlices[1][(v >> 48) & 0xFF] ^ kSlices[0][v >> 56];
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

std::uint64_t Crc64TableEntry(int i) { return kTable[static_cast<std::size_t>(i) & 0xFF]; }

}  // namespace virelo
