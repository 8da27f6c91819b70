// records/scan.h - per-base scan files ("<base>.scn"): up to 1.12 A19 a record sits at
// its user's position in "users.dat"; from 1.12 A37 on each record starts with UserId.
#pragma once

#include "base/bytes.h"

namespace layout::msg_scan_old {
using virelo::Field;
inline constexpr Field kScan1{0, 1};
inline constexpr Field kScan2{1, 1};
inline constexpr std::size_t kSize = 2;
static_assert(virelo::Tiles(kSize, {kScan1, kScan2}));
}  // namespace layout::msg_scan_old

namespace layout::msg_scan {
using virelo::Field;
inline constexpr Field kUserId{0, 4};
inline constexpr Field kScan1{4, 1};
inline constexpr Field kScan2{5, 1};
inline constexpr std::size_t kSize = 6;
static_assert(virelo::Tiles(kSize, {kUserId, kScan1, kScan2}));
}  // namespace layout::msg_scan

namespace layout::file_scan_old {
using virelo::Field;
inline constexpr Field kScan{0, 1};
inline constexpr Field kScanDate{1, 4};  // dosdate32
inline constexpr std::size_t kSize = 5;
static_assert(virelo::Tiles(kSize, {kScan, kScanDate}));
}  // namespace layout::file_scan_old

namespace layout::file_scan {
using virelo::Field;
inline constexpr Field kUserId{0, 4};
inline constexpr Field kScan{4, 1};
inline constexpr Field kScanDate{5, 4};
inline constexpr std::size_t kSize = 9;
static_assert(virelo::Tiles(kSize, {kUserId, kScan, kScanDate}));
}  // namespace layout::file_scan
