// CRC-64: constant tables built at compile time, eight bytes per step (slicing by eight);
// on x86-64 processors with carry-less multiplication (PCLMULQDQ), long runs are folded
// 128 bytes at a time, four lanes to an instruction where the processor has VPCLMULQDQ,
// chosen once at run time.
#include "base/crc64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VIRELO_CRC64_FOLD 1
#include <immintrin.h>
#endif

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

std::uint64_t Sliced(std::uint64_t crc, const std::uint8_t* p, std::size_t length) {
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

#ifdef VIRELO_CRC64_FOLD

// The polynomials are held reflected, as the CRC itself: bit i of a 64-bit value is the
// coefficient of x^(63 - i), bit i of 16 bytes loaded from the data that of x^(127 - i),
// so the first byte holds the highest powers. XnModP(n) is x^n mod P; multiplying by x
// is a shift right, and x^64 leaves the polynomial's low terms.
constexpr std::uint64_t XnModP(int n) {
  std::uint64_t v = 1ULL << 63;
  for (int i = 0; i < n; ++i) v = (v & 1) ? (v >> 1) ^ kPoly : v >> 1;
  return v;
}
static_assert(XnModP(0) == 1ULL << 63);
static_assert(XnModP(64) == kPoly);
// The byte 1 (its lowest bit the highest power, x^7) followed by k zero bytes, from a
// register of zero, leaves x^(7 + 8k) * x^64 mod P.
static_assert(XnModP(64 + 7) == kTable[1]);
static_assert(XnModP(64 + 15) == kSlices[1][1]);
static_assert(XnModP(64 + 63) == kSlices[7][1]);

// Folding 16 bytes A*x^64 + B forward by d bits: A*x^(64+d) + B*x^d, each a product of
// 64 bits by a constant below P. A carry-less product of two reflected values carries
// one factor of x more, so the constants are x^(64+d-1) and x^(d-1) mod P; lane 0 of a
// pair multiplies A, lane 1 B.
struct FoldPair { std::uint64_t a, b; };
constexpr FoldPair Fold(int bits) { return {XnModP(64 + bits - 1), XnModP(bits - 1)}; }
constexpr FoldPair kFold16 = Fold(128);       // one block of 16 bytes on
constexpr FoldPair kFold128 = Fold(8 * 128);  // eight blocks on

__attribute__((target("pclmul,sse2"))) inline __m128i FoldBy(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Eight independent lanes of 16 bytes, each folded 128 bytes on per round, then joined
// one into the next; what is left is 16 bytes whose CRC from a register of zero is the
// CRC of all that came before (the register was folded in with the first bytes).
// The last step of both folds: what is left after the lanes, 16 bytes at a time, into the
// one lane `acc`, then that lane and the last bytes through the table.
__attribute__((target("pclmul,sse2"))) inline std::uint64_t FoldRest(__m128i acc, __m128i k16,
                                                                      const std::uint8_t* p,
                                                                      std::size_t length) {
  while (length >= 16) {
    acc = _mm_xor_si128(FoldBy(acc, k16), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    length -= 16;
  }
  std::uint8_t last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last), acc);
  return Sliced(Sliced(0, last, sizeof last), p, length);
}

__attribute__((target("pclmul,sse2"))) std::uint64_t Folded(std::uint64_t crc,
                                                             const std::uint8_t* p,
                                                             std::size_t length) {
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128.b), static_cast<long long>(kFold128.a));
  const __m128i k16 = _mm_set_epi64x(static_cast<long long>(kFold16.b), static_cast<long long>(kFold16.a));
  __m128i x[8];
  for (int i = 0; i < 8; ++i) x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
  x[0] = _mm_xor_si128(x[0], _mm_cvtsi64_si128(static_cast<long long>(crc)));
  p += 128;
  length -= 128;
  while (length >= 128) {
    for (int i = 0; i < 8; ++i)
      x[i] = _mm_xor_si128(FoldBy(x[i], k128), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)));
    p += 128;
    length -= 128;
  }
  __m128i acc = x[0];
  for (int i = 1; i < 8; ++i) acc = _mm_xor_si128(FoldBy(acc, k16), x[i]);
  return FoldRest(acc, k16, p, length);
}

bool CpuFolds() {
  static const bool folds = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return folds;
}

// The same eight lanes, four to a 512-bit register, where the processor multiplies four
// pairs at once (VPCLMULQDQ): a quarter of the instructions per 128 bytes. The lanes are
// then joined as above.
__attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,sse2"))) std::uint64_t FoldedWide(
    std::uint64_t crc, const std::uint8_t* p, std::size_t length) {
  const auto a = static_cast<long long>(kFold128.a), b = static_cast<long long>(kFold128.b);
  const __m512i k128 = _mm512_set_epi64(b, a, b, a, b, a, b, a);
  const __m128i k16 = _mm_set_epi64x(static_cast<long long>(kFold16.b), static_cast<long long>(kFold16.a));
  __m512i low = _mm512_loadu_si512(p), high = _mm512_loadu_si512(p + 64);
  low = _mm512_xor_si512(low, _mm512_zextsi128_si512(_mm_cvtsi64_si128(static_cast<long long>(crc))));
  p += 128;
  length -= 128;
  while (length >= 128) {
    // 0x96: the exclusive or of all three.
    low = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(low, k128, 0x00),
                                    _mm512_clmulepi64_epi128(low, k128, 0x11), _mm512_loadu_si512(p), 0x96);
    high = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(high, k128, 0x00),
                                     _mm512_clmulepi64_epi128(high, k128, 0x11), _mm512_loadu_si512(p + 64), 0x96);
    p += 128;
    length -= 128;
  }
  alignas(64) std::uint8_t lanes[128];
  _mm512_store_si512(lanes, low);
  _mm512_store_si512(lanes + 64, high);
  __m128i acc = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
  for (int i = 1; i < 8; ++i)
    acc = _mm_xor_si128(FoldBy(acc, k16), _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 16 * i)));
  return FoldRest(acc, k16, p, length);
}

bool CpuFoldsWide() {
  static const bool folds = CpuFolds() && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("vpclmulqdq");
  return folds;
}

#endif

}  // namespace

std::uint64_t Crc64Update(std::uint64_t crc, const void* data, std::uint32_t length) {
  if (data == nullptr) return 0xFFFFFFFFFFFFFFFFULL;
  const auto* p = static_cast<const std::uint8_t*>(data);
#ifdef VIRELO_CRC64_FOLD
  if (length >= 256 && CpuFoldsWide()) return FoldedWide(crc, p, length);
  if (length >= 256 && CpuFolds()) return Folded(crc, p, length);
#endif
  return Sliced(crc, p, length);
}

std::uint64_t Crc64UpdateBy128BitFolds(std::uint64_t crc, const void* data, std::uint32_t length) {
  if (data == nullptr) return 0xFFFFFFFFFFFFFFFFULL;
  const auto* p = static_cast<const std::uint8_t*>(data);
#ifdef VIRELO_CRC64_FOLD
  if (length >= 256 && CpuFolds()) return Folded(crc, p, length);
#endif
  return Sliced(crc, p, length);
}

std::uint64_t Crc64UpdateByTable(std::uint64_t crc, const void* data, std::uint32_t length) {
  if (data == nullptr) return 0xFFFFFFFFFFFFFFFFULL;
  return Sliced(crc, static_cast<const std::uint8_t*>(data), length);
}

bool Crc64Folds() {
#ifdef VIRELO_CRC64_FOLD
  return CpuFolds();
#else
  return false;
#endif
}

bool Crc64FoldsWide() {
#ifdef VIRELO_CRC64_FOLD
  return CpuFoldsWide();
#else
  return false;
#endif
}

std::uint64_t StringCrc64(std::string_view s) {
  return Crc64Update(0xFFFFFFFFFFFFFFFFULL, s.data() == nullptr ? "" : s.data(),
                     static_cast<std::uint32_t>(s.size()));
}

// The mask keeps the index in range: 256 reads entry 0, -1 entry 255.
std::uint64_t Crc64TableEntry(int i) { return kTable[static_cast<std::size_t>(i) & 0xFF]; }

}  // namespace virelo
