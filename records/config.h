// records/config.h - "virelo.dat": the 341-byte configuration header that the driver
// reads, inside the 5282-byte configuration record (same size before and after 1.12 A39).
#pragma once

#include "base/bytes.h"

namespace layout::config {
using virelo::Field;
inline constexpr Field kDataVersion{0, 9};   // lstring 8
inline constexpr Field kField9{9, 4};        // not interpreted
inline constexpr Field kField13{13, 4};      // 32-bit, set to 0 by the 1.12 A39 step
inline constexpr Field kRootPath{17, 81};    // lstring 80
inline constexpr Field kDataPath{98, 81};    // lstring 80
inline constexpr Field kHeaderRest{179, 162};
inline constexpr std::size_t kHeaderSize = 341;
static_assert(virelo::Tiles(kHeaderSize,
                            {kDataVersion, kField9, kField13, kRootPath, kDataPath, kHeaderRest}));

// The whole record: the parts the 1.12 A39 step reads or changes, and what lies between.
inline constexpr Field kHeader{0, 341};
inline constexpr Field kGap341{341, 162};
inline constexpr Field kString503{503, 81};  // lstring (at most 80 used), copied to 4558
inline constexpr Field kGap584{584, 553};
inline constexpr Field kClear1137{1137, 21};
inline constexpr Field kGap1158{1158, 1428};
inline constexpr Field kClear2586{2586, 210};
inline constexpr Field kGap2796{2796, 1595};
inline constexpr Field kClear4391{4391, 22};
inline constexpr Field kByte4413{4413, 1};
inline constexpr Field kClear4414{4414, 22};
inline constexpr Field kGap4436{4436, 35};
inline constexpr Field kClear4471{4471, 33};
inline constexpr Field kGap4504{4504, 21};
inline constexpr Field kByte4525{4525, 1};
inline constexpr Field kGap4526{4526, 32};
inline constexpr Field kString4558{4558, 81};  // lstring 80
inline constexpr Field kClear4639{4639, 7};
inline constexpr Field kGap4646{4646, 81};
inline constexpr Field kByte4727{4727, 1};
inline constexpr Field kByte4728{4728, 1};
inline constexpr Field kGap4729{4729, 6};
inline constexpr Field kClear4735{4735, 31};
inline constexpr Field kGap4766{4766, 117};
inline constexpr Field kClear4883{4883, 399};
inline constexpr std::size_t kRecordSize = 5282;
static_assert(virelo::Tiles(kRecordSize,
                            {kHeader, kGap341, kString503, kGap584, kClear1137, kGap1158,
                             kClear2586, kGap2796, kClear4391, kByte4413, kClear4414, kGap4436,
                             kClear4471, kGap4504, kByte4525, kGap4526, kString4558, kClear4639,
                             kGap4646, kByte4727, kByte4728, kGap4729, kClear4735, kGap4766,
                             kClear4883}));
}  // namespace layout::config
