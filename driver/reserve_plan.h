// What a run reserves on each filesystem it writes on (commit/reserve.h), from what the
// room model counts there phase by phase, with the margin the filesystem's own
// bookkeeping may take beyond that count; and the reserve files a killed run left.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commit/reserve.h"
#include "driver/room.h"
#include "env/env.h"

namespace virelo {

// Each phase's margin on a filesystem it writes on: an eighth of what it makes there, at
// least this much (a few megabytes in a run of four steps).
inline constexpr std::uint64_t kReserveMarginFloor = std::uint64_t{1} << 20;

// Inodes are held as empty files where the filesystem has fewer free than this many times
// what the run holds; with more, none are. So are bytes on a filesystem whose room is
// memory (tmpfs): there a reserve file costs as much as the writes it holds room for.
inline constexpr std::uint64_t kInodesPlenty = 16;
inline constexpr std::uint64_t kBytesPlenty = 16;

// The sites of a run whose room the model counted as `space` (RoomModel::Reports).
std::vector<ReserveSite> ReserveSites(const std::vector<SpaceReport>& space);

// The bytes and inodes a site holds, for the previews' lines: "N bytes (…) in DIR/virelo-upgrade.reserve"
// and ", and N inodes as empty files beside it" ("" for none), each with where that is
// so when the filesystem has plenty free now.
std::string ReservedBytesText(const ReserveSite& site);
std::string ReservedInodesText(const ReserveSite& site);

// A reserve file that stands in one of `dirs`, left by a run that was killed.
struct LeftReserve {
  std::string path;
  std::int64_t size = 0;
};
std::vector<LeftReserve> FindLeftReserves(Env& env, const std::vector<std::string>& dirs);

}  // namespace virelo
