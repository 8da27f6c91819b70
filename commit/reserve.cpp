// The reserve files a run holds its room in.
#include "commit/reserve.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <vector>

#include "base/sizes.h"
#include "base/text.h"
#include "commit/file_names.h"
#include "commit/staged_file.h"
#include "env/env.h"

namespace virelo {
namespace {

// Holds room on each filesystem by owning files there: one allocated file for bytes, and numbered
// empty files for inodes. Hold and BeforeStaging work out a target for each site and leave it to
// Set, which cuts before it grows; BeforeRenames cuts the byte file alone, and Release unlinks
// what is left. Held follows what stands on the disk, so each step starts from the last one that
// succeeded. The amounts are unsigned, hence a subtraction that stops at 0 instead of wrapping to
// a huge reserve.
std::uint64_t Less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Where the filesystem cannot allocate without writing, the reserve is written out.
int WriteOut(Env& env, int fd, std::uint64_t from, std::uint64_t to) {
  static const std::vector<std::uint8_t> zeros(1 << 16, 0);
  // With whole writes, 150000 bytes go out as 65536, 65536 and 18928; a short write just moves
  // `from` by what was taken.
  while (from < to) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), to - from));
    long w = env.WriteAt(fd, zeros.data(), n, static_cast<std::int64_t>(from));
    if (w < 0) return static_cast<int>(w);
    // A write that takes nothing would repeat forever, so it counts as a full filesystem.
    if (w == 0) return -ENOSPC;
    from += static_cast<std::uint64_t>(w);
  }
  return 0;
}

// Makes one of the reserve files, empty, exclusively as every file the tool makes; one
// that stands at the name (a killed run's) is removed first.
int MakeEmpty(Env& env, const std::string& path) {
  RecordFile file(env);
  IoStatus s = file.CreateExclusive(path, 0600);
  if (s.error == EEXIST) {
    if (int r = RemoveStaleEntry(env, path); r < 0) return r;
    s = file.CreateExclusive(path, 0600);
  }
  if (s.ok()) s = file.Close();
  // A failed status without an errno becomes EIO, since a plain 0 would read as success to the
  // caller.
  return s.ok() ? 0 : -(s.error != 0 ? s.error : EIO);
}

}  // namespace

std::string ReserveSite::Path() const { return JoinPath(dir, kReserveName); }

std::uint64_t ReserveSite::Need() const {
  // With 500 held and 120 to be freed, the first phase needs 380.
  return phases.empty() ? 0 : Less(phases.front().held, freed_first);
}

std::uint64_t ReserveSite::Margin() const {
  std::uint64_t m = 0;
  for (const ReservePhase& p : phases) m += p.margin;
  return m;
}

Reservation::Reservation(Env& env, std::vector<ReserveSite> sites)
    : env_(&env), sites_(std::move(sites)), held_(sites_.size()) {}

Reservation::~Reservation() { Release(); }

Outcome Reservation::Grow(const ReserveSite& site, Held& held, std::uint64_t bytes) {
  Env& env = *env_;
  std::string path = site.Path();
  auto failed = [&](int error) {
    // The split in brackets is the first phase's need, whichever phase is growing. The min keeps
    // the run's share at 0 when the margins of all phases add up to more than that need.
    return Failure{"UNABLE TO RESERVE " + SizeText(bytes) + " on the filesystem of " + site.shown +
                       " (" + SizeText(site.Need() - std::min(site.Need(), site.Margin())) +
                       " for the run and a margin of " + SizeText(site.Margin()) + ") in " + path,
                   error, {}};
  };
  if (!held.made) {
    held.file = std::make_unique<RecordFile>(env);
    int removed = RemoveStaleEntry(env, path);
    IoStatus s = removed < 0 ? IoStatus{IoCodeForErrno(-removed), -removed}
                             : held.file->CreateExclusive(path, 0600);
    if (!s.ok()) return failed(s.error != 0 ? s.error : EIO);
    held.made = true;
  }
  // Growing never cuts, and it asks only for the missing range: from 40 to 100 it allocates 60
  // bytes at offset 40. For 0 bytes the file still stands, empty.
  if (bytes <= held.bytes) return std::nullopt;
  int fd = held.file->descriptor();
  int r = fd < 0 ? -EBADF
                 : env.Allocate(fd, static_cast<std::int64_t>(held.bytes),
                                static_cast<std::int64_t>(bytes - held.bytes));
  if (r == -EOPNOTSUPP) r = WriteOut(env, fd, held.bytes, bytes);
  // A filesystem may put off allocating written data until it is flushed, so a lack of room can
  // show only here; held.bytes must not count the room before that.
  if (r == 0) r = env.Sync(fd);
  if (r < 0) {
    // What was allocated of it goes back: the run stops here.
    if (fd >= 0) env.Truncate(fd, static_cast<std::int64_t>(held.bytes));
    return failed(-r);
  }
  held.bytes = bytes;
  return std::nullopt;
}

Outcome Reservation::Shrink(const ReserveSite& site, Held& held, std::uint64_t bytes) {
  if (!held.made || bytes >= held.bytes) return std::nullopt;
  Env& env = *env_;
  std::string path = site.Path();
  int fd = held.file->descriptor();
  // Even a cut to 0 keeps the file and its descriptor, which a later Grow goes on using.
  int r = fd < 0 ? -EBADF : env.Truncate(fd, static_cast<std::int64_t>(bytes));
  if (r == 0) {
    held.bytes = bytes;
    return std::nullopt;
  }
  // The room goes back all the same, with the whole file; the failure is still told.
  Drop(site, held);
  return Failure{"UNABLE TO TRUNCATE " + path, -r, {}};
}

int Reservation::Drop(const ReserveSite& site, Held& held) {
  held.file.reset();  // closed first: an open file keeps its room
  int r = env_->Unlink(site.Path());
  // A file already gone counts as removed. On another error `made` stays set, so that Release
  // tries the removal again.
  if (r == 0 || r == -ENOENT) {
    held.made = false;
    held.bytes = 0;
    return 0;
  }
  return r;
}

Outcome Reservation::Set(std::size_t i, std::uint64_t bytes, std::size_t inodes) {
  const ReserveSite& site = sites_[i];
  Held& held = held_[i];
  Env& env = *env_;
  // Inodes go first, while the bytes are still free, and come back last.
  while (held.inodes > inodes) {
    // The files are numbered from 1 without gaps, so the count is also the highest number: going
    // from 5 to 3 removes 5, then 4. A failed removal leaves the count as it was.
    std::string path = JoinPath(site.dir, ReserveInodeName(held.inodes));
    if (int r = env.Unlink(path); r < 0 && r != -ENOENT) return Failure{"UNABLE TO REMOVE " + path, -r, {}};
    --held.inodes;
  }
  if (!site.holds_bytes) bytes = 0;
  if (Outcome f = Shrink(site, held, bytes)) return f;
  // The files are made after the cut and before the growth, so their entries find room before the
  // byte file takes it.
  while (held.inodes < inodes) {
    std::string path = JoinPath(site.dir, ReserveInodeName(held.inodes + 1));
    if (int r = MakeEmpty(env, path); r < 0)
      return Failure{"UNABLE TO RESERVE " + Grouped(inodes) + " inodes on the filesystem of " +
                         site.shown + " as empty files " + JoinPath(site.dir, ReserveInodeName(1)) +
                         " to " + ReserveInodeName(inodes),
                     -r, {}};
    ++held.inodes;
  }
  if (!site.holds_bytes) return std::nullopt;
  return Grow(site, held, bytes);
}

Outcome Reservation::Hold(std::size_t phase) {
  for (std::size_t i = 0; i < sites_.size(); ++i) {
    const ReserveSite& site = sites_[i];
    // A site with fewer phases than the run keeps whatever its last phase left.
    if (phase >= site.phases.size()) continue;
    const ReservePhase& p = site.phases[phase];
    std::uint64_t freed = phase == 0 ? site.freed_first : 0;
    if (Outcome f = Set(i, Less(p.held, freed), site.holds_inodes ? p.inodes_held : 0)) return f;
  }
  return std::nullopt;
}

Outcome Reservation::BeforeStaging(std::size_t phase) {
  for (std::size_t i = 0; i < sites_.size(); ++i) {
    const ReserveSite& site = sites_[i];
    if (phase >= site.phases.size()) continue;
    const ReservePhase& p = site.phases[phase];
    std::uint64_t freed = phase == 0 ? site.freed_first : 0;
    std::size_t inodes = site.holds_inodes ? Less(p.inodes_held, p.inodes_made) : 0;
    // With held 100, writes 60, margin 9 and nothing freed, this leaves 100 - (60 + 4) = 36, and
    // BeforeRenames then leaves 31: the odd byte of the margin goes with the second half. After a
    // successful Hold of the same phase both targets are at or below what is held, so Set only
    // cuts.
    if (Outcome f = Set(i, Less(p.held, p.writes + p.margin / 2 + freed), inodes))
      return f;
  }
  return std::nullopt;
}

void Reservation::BeforeRenames(std::size_t phase) {
  // Each phase starts clean, so a failure from the phase before must be read before this call.
  after_commit_.reset();
  for (std::size_t i = 0; i < sites_.size(); ++i) {
    const ReserveSite& site = sites_[i];
    if (phase >= site.phases.size()) continue;
    const ReservePhase& p = site.phases[phase];
    std::uint64_t freed = phase == 0 ? site.freed_first : 0;
    // A failure does not end the loop: the other filesystems still get their margin back, and the
    // first failure is the one kept.
    if (Outcome f = Shrink(site, held_[i], Less(p.held, p.writes + p.margin + freed)); f && !after_commit_)
      after_commit_ = f;
  }
}

Outcome Reservation::Release() {
  Env& env = *env_;
  Outcome first;
  // Tells whether the name is gone. A failure does not stop the release, and the inode count stays
  // at the file that would not go, so a second Release, such as the destructor's, starts there;
  // after a complete one it finds nothing to do.
  auto remove = [&](const std::string& path) {
    int r = env.Unlink(path);
    if (r == 0 || r == -ENOENT) return true;
    if (!first) first = Failure{"UNABLE TO REMOVE " + path, -r, {}};
    return false;
  };
  for (std::size_t i = 0; i < sites_.size(); ++i) {
    Held& held = held_[i];
    if (held.made) {
      if (int r = Drop(sites_[i], held); r < 0 && !first)
        first = Failure{"UNABLE TO REMOVE " + sites_[i].Path(), -r, {}};
    }
    while (held.inodes > 0 && remove(JoinPath(sites_[i].dir, ReserveInodeName(held.inodes)))) --held.inodes;
    held.bytes = 0;
  }
  return first;
}

std::vector<std::string> Reservation::RerunNeeds(std::size_t phase) const {
  std::vector<std::string> lines;
  for (const ReserveSite& site : sites_) {
    // Where the filesystem takes nothing beyond what is counted, there is no margin, and
    // the renames and removals need no room.
    if (phase >= site.phases.size() || site.phases[phase].writes == 0 || site.phases[phase].margin == 0)
      continue;
    lines.push_back("The run that completes the step needs " + SizeText(site.phases[phase].margin) +
                    " free on the filesystem of " + site.shown + ".");
  }
  return lines;
}

Outcome TryReservation(Env& env, const std::vector<ReserveSite>& sites) {
  // Where a killed run's reserve stands, the run removes it and counts its room as free;
  // the trial leaves it, and that filesystem, alone.
  std::vector<ReserveSite> free_sites;
  for (const ReserveSite& site : sites) {
    FileInfo info;
    // Looking for the first inode file is enough, because files are removed from the highest
    // number down and it goes last.
    if (env.Lstat(site.Path(), &info) == 0 || env.Lstat(JoinPath(site.dir, ReserveInodeName(1)), &info) == 0)
      continue;
    free_sites.push_back(site);
  }
  Reservation trial(env, std::move(free_sites));
  // The trial's destructor removes its files on return, also when Hold stopped halfway through the
  // sites.
  return trial.Hold(0);
}

}  // namespace virelo
