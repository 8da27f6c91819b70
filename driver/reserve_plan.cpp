// The reservation a run makes, planned from the room model's count.
#include "driver/reserve_plan.h"

#include <algorithm>
#include <set>

#include "base/sizes.h"
#include "base/text.h"
#include "commit/file_names.h"

namespace virelo {
namespace {

std::uint64_t AtLeastZero(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

// A phase's margin for what it makes on a filesystem, in whole fragments: none where it
// makes nothing, nor where the filesystem takes nothing beyond what the model counts
// (there a reserve of bytes held for the margin would only be memory taken and given back).
std::uint64_t MarginFor(const PhaseRoom& p, const SpaceInfo& free) {
  if (p.bytes <= 0 && p.inodes <= 0) return 0;
  if (free.in_memory) return 0;
  std::uint64_t fragment = free.fragment;
  std::uint64_t m = std::max(kReserveMarginFloor, AtLeastZero(p.bytes) / 8);
  std::uint64_t f = fragment == 0 ? 1 : fragment;
  return (m + f - 1) / f * f;
}

std::uint64_t InodeMarginFor(const PhaseRoom& p) {
  if (p.inodes <= 0) return 0;
  return std::max<std::uint64_t>(4, AtLeastZero(p.inodes) / 8);
}

}  // namespace

std::vector<ReserveSite> ReserveSites(const std::vector<SpaceReport>& space) {
  std::vector<ReserveSite> sites;
  for (const SpaceReport& r : space) {
    if (r.phases.empty()) continue;
    ReserveSite site;
    site.dir = r.first_dir;
    site.shown = r.dirs;
    site.freed_first = r.freed;
    // Inodes are held as files only where their count is fixed; where the filesystem
    // makes them as it needs them the margin covers them.
    bool fixed_inodes = r.free.inodes_limited && !r.free.inodes_dynamic;
    std::size_t n = r.phases.size();
    site.phases.resize(n);
    // From the last phase back: what is still to come from each phase on, beyond what
    // the phases before it leave.
    std::int64_t most_bytes = 0, most_inodes = 0;
    std::uint64_t margins = 0, inode_margins = 0;
    for (std::size_t k = n; k-- > 0;) {
      const PhaseRoom& p = r.phases[k];
      ReservePhase& out = site.phases[k];
      most_bytes = std::max(most_bytes, p.before_bytes + p.bytes);
      most_inodes = std::max(most_inodes, p.before_inodes + p.inodes);
      out.writes = AtLeastZero(p.bytes);
      out.margin = MarginFor(p, r.free);
      margins += out.margin;
      out.held = AtLeastZero(most_bytes - p.before_bytes) + margins;
      if (fixed_inodes) {
        std::uint64_t im = InodeMarginFor(p);
        inode_margins += im;
        out.inodes_made = AtLeastZero(p.inodes) + im;
        out.inodes_held = AtLeastZero(most_inodes - p.before_inodes) + inode_margins;
      }
    }
    // Holding inodes costs a file made and removed for each: where the filesystem has
    // many times more free than the run holds, no other process takes them all meanwhile.
    site.holds_inodes = r.free.inodes / kInodesPlenty <= site.phases.front().inodes_held;
    // Holding bytes where the filesystem's room is memory takes and gives back as many
    // pages as the run writes: where many times more are free, likewise none are held.
    site.holds_bytes = !r.free.in_memory || r.free.bytes / kBytesPlenty <= site.Need();
    if (site.Need() == 0 && site.phases.front().inodes_held == 0) continue;
    sites.push_back(std::move(site));
  }
  return sites;
}

std::string ReservedBytesText(const ReserveSite& site) {
  std::string text = SizeText(site.Need()) + " in " + site.Path();
  if (!site.holds_bytes) text += " where fewer than " + SizeText(site.Need() * kBytesPlenty) + " are free";
  return text;
}

std::string ReservedInodesText(const ReserveSite& site) {
  std::uint64_t n = site.phases.empty() ? 0 : site.phases.front().inodes_held;
  if (n == 0) return "";
  std::string text = ", and " + Grouped(n) + " inodes as empty files beside it";
  if (!site.holds_inodes) text += " where fewer than " + Grouped(n * kInodesPlenty) + " are free";
  return text;
}

std::vector<LeftReserve> FindLeftReserves(Env& env, const std::vector<std::string>& dirs) {
  std::vector<LeftReserve> left;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;  // directories, by identity
  for (const std::string& dir : dirs) {
    FileInfo info;
    if (env.Stat(dir.empty() ? "." : dir, &info) != 0 || !info.is_directory ||
        !seen.insert({info.device, info.inode}).second)
      continue;
    auto found = [&](const std::string& path) {
      FileInfo f;
      if (env.Lstat(path, &f) != 0 || !(f.is_regular || f.is_link)) return false;
      left.push_back({path, f.is_link ? 0 : f.size});
      return true;
    };
    found(JoinPath(dir, kReserveName));
    // The empty ones are made from 1 up and removed from the top down.
    for (std::size_t n = 1; found(JoinPath(dir, ReserveInodeName(n))); ++n) {
    }
  }
  return left;
}

}  // namespace virelo
