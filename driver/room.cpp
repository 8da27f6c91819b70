// Counting the room and the names a run will take, per filesystem and per phase.
#include "driver/room.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/sizes.h"
#include "base/text.h"
#include "commit/listed_entry.h"

namespace virelo {
namespace {

// An empty name stands for the root directory here, and the system calls take it only as ".".
std::string Shown(const std::string& dir) { return dir.empty() ? "." : dir; }

std::string List(const std::set<std::string>& dirs) {
  std::string list;
  for (const std::string& d : dirs) list += (list.empty() ? "" : ", ") + d;
  return list;
}

// The balances below are signed, as a phase that replaces large files can give back more than it
// makes; cast without this clamp, a negative sum would turn into an enormous need.
std::uint64_t AtLeastZero(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

// What a name takes of a filesystem's metadata where that is apart from its data
// (btrfs): its inode and the directory items that name it, with room to spare; and a
// file this small lives in the metadata whole.
constexpr std::int64_t kMetadataPerName = 1024;
constexpr std::uint64_t kInlineMost = 2048;
// The margin of metadata a run asks for beyond that: the filesystem copies on write
// whole nodes of its trees, and asks room for the worst case of each change.
constexpr std::uint64_t kMetadataMarginFloor = std::uint64_t{8} << 20;

// With `data` false, as for links and directories, only the name is counted. A file of 2,048 bytes
// takes 1,024 + 2,048 = 3,072, one of 2,049 bytes just 1,024, since its contents no longer fit
// inline.
std::int64_t MetadataOf(std::uint64_t bytes, bool data) {
  return kMetadataPerName + (data && bytes <= kInlineMost ? static_cast<std::int64_t>(bytes) : 0);
}

}  // namespace

// Anything that cannot be read makes the answer false, so the file counts as a copy, the larger
// need. The mounts are asked about only once the devices agree.
bool HardLinkPossible(Env& env, const std::string& file, const std::string& dir) {
  std::string at = Shown(NearestDirectory(env, dir));
  FileInfo from, to;
  std::uint64_t from_mount = 0, to_mount = 0;
  return env.Stat(file, &from) == 0 && env.Stat(at, &to) == 0 && from.device == to.device &&
         env.MountOf(file, &from_mount) == 0 && env.MountOf(at, &to_mount) == 0 &&
         from_mount == to_mount;
}

// Rounds up to whole fragments, a reported size of 0 counting as 1 to avoid dividing by zero. With
// fragments of 4,096, 5,000 bytes take 8,192, exactly 4,096 stay 4,096 and 0 take nothing.
std::uint64_t RoomModel::Filesystem::Fragments(std::uint64_t bytes) const {
  std::uint64_t f = free.fragment == 0 ? 1 : free.fragment;
  return (bytes + f - 1) / f * f;
}

// The answer for each directory is kept, a failed one too, so a directory that could not be placed
// stays null for the life of the model. The pointer stays good while other filesystems are added,
// because map nodes do not move.
RoomModel::Filesystem* RoomModel::FilesystemOf(const std::string& dir) {
  auto [it, fresh] = devices_.try_emplace(dir);
  if (fresh) {
    std::string at = NearestDirectory(*env_, dir);
    FileInfo info;
    if (env_->Stat(Shown(at), &info) == 0) {
      it->second = info.device;
      FilesystemAt(info.device, at);
    }
  }
  if (!it->second) return nullptr;
  return &filesystems_.at(*it->second);
}

RoomModel::Filesystem& RoomModel::FilesystemAt(std::uint64_t device, const std::string& at) {
  auto [fs, made] = filesystems_.try_emplace(device);
  if (made) {
    fs->second.probe = Shown(at);
    fs->second.first_dir = at;
    // A filesystem first met in a later phase gets zeroed entries for the phases already over, so
    // that an index into `phases` means the same phase on every filesystem.
    fs->second.phases.resize(phases_ended_);
    if (int r = env_->FreeSpace(fs->second.probe, &fs->second.free); r < 0) {
      fs->second.error = -r;
      fs->second.free = SpaceInfo{};
    }
  }
  return fs->second;
}

// Only the pointer is kept, and it is passed on into the reports, so the text must outlive both
// the model and the reports.
void RoomModel::BeginPhase(const char* step_to) { phase_ = step_to; }

void RoomModel::Make(const Made& listed) {
  // One listed without its filesystem is placed here, as its lister would have.
  const Made& made = listed.filesystem ? listed : landing_(listed);
  // Recorded before the return below, so that NameTooLong still checks names whose filesystem was
  // not found.
  names_.push_back(made.path);
  if (!made.renamed_to.empty()) names_.push_back(made.renamed_to);
  std::string dir = DirectoryOf(made.path);
  if (!made.filesystem) return;  // no directory above it is there: the other checks tell
  Filesystem* fs = &FilesystemAt(*made.filesystem, made.landing);
  if (!made.backup) fs->backup_only = false;
  if (!made.backup && !fs->first_own_dir) fs->first_own_dir = made.landing;
  // The backup's entries are shown under the one directory the sysop named, not under each
  // subdirectory they land in.
  fs->dirs.insert(made.backup && !backup_dir_.empty() ? backup_dir_ : DirectoryText(dir));
  std::int64_t bytes = 0, inodes = 0;
  switch (made.kind) {
    case Made::Kind::kFile:
    case Made::Kind::kSymlink:
      bytes = static_cast<std::int64_t>(fs->Fragments(made.bytes));
      inodes = 1;
      break;
    // A hard link adds no data, and takes an inode only where the filesystem counts links that
    // way.
    case Made::Kind::kHardLink: inodes = fs->free.links_take_inodes ? 1 : 0; break;
    case Made::Kind::kDirectory:
      bytes = static_cast<std::int64_t>(fs->Fragments(1));
      inodes = 1;
      break;
  }
  // A directory's first new entry may take it past its last block; it keeps that block.
  if (grown_.insert(Shown(dir)).second) {
    // Counted in what the phase leaves as well, even when the entry itself does not last, so later
    // phases carry it and it is counted once per run.
    std::int64_t block = static_cast<std::int64_t>(fs->Fragments(1));
    fs->phase_bytes += block;
    fs->left_bytes += block;
  }
  fs->phase_bytes += bytes;
  fs->phase_inodes += inodes;
  std::int64_t meta = 0;
  if (fs->free.metadata_reported)
    meta = MetadataOf(made.bytes, made.kind == Made::Kind::kFile || made.kind == Made::Kind::kSymlink);
  fs->phase_meta += meta;
  // Entries that do not last weigh on this phase's peak only; the lasting ones also weigh on the
  // phases after it.
  if (made.lasting) {
    fs->left_bytes += bytes;
    fs->left_inodes += inodes;
    fs->left_meta += meta;
  }
}

// Touches only what the phase leaves, never its peak, as the old file still takes its room while
// the new one is staged. With fragments of 4,096, replacing 5,000 bytes by a lasting 6,000 needs
// 8,192 during the phase and leaves 0.
void RoomModel::Replace(const std::string& path, std::uint64_t bytes) {
  Filesystem* fs = FilesystemOf(DirectoryOf(path));
  if (fs == nullptr) return;
  fs->left_bytes -= static_cast<std::int64_t>(fs->Fragments(bytes));
  fs->left_inodes -= 1;
  if (fs->free.metadata_reported) fs->left_meta -= MetadataOf(bytes, true);
}

// Raises what is free instead of lowering a need, so every phase gains from it. Where the free
// space could not be asked there is no figure to add to.
void RoomModel::Removed(const std::string& path, std::uint64_t bytes, bool before_reserving) {
  Filesystem* fs = FilesystemOf(DirectoryOf(path));
  if (fs == nullptr || fs->error != 0) return;
  fs->free.bytes += fs->Fragments(bytes);
  fs->free.inodes += 1;
  if (!before_reserving) fs->freed += fs->Fragments(bytes);
  if (fs->free.metadata_reported) fs->free.metadata_bytes += static_cast<std::uint64_t>(MetadataOf(bytes, true));
}

void RoomModel::EndPhase() {
  for (auto& [device, fs] : filesystems_) {
    std::uint64_t bytes = AtLeastZero(fs.carried_bytes + fs.phase_bytes);
    std::uint64_t inodes = AtLeastZero(fs.carried_inodes + fs.phase_inodes);
    // On a tie the later phase is named, and a first phase that needs nothing still sets the step.
    if (bytes >= fs.most_bytes) {
      fs.most_bytes = bytes;
      fs.most_step = phase_;
    }
    fs.most_inodes = std::max(fs.most_inodes, inodes);
    fs.most_meta = std::max(fs.most_meta, AtLeastZero(fs.carried_meta + fs.phase_meta));
    fs.carried_meta += fs.left_meta;
    fs.phase_meta = fs.left_meta = 0;
    // Pushed before the carried sums take in this phase's remains, so the entry holds what stood
    // before it. If one phase makes 10 and leaves 4, and the next makes 7, the needs are 10 and
    // then 11.
    fs.phases.push_back({fs.carried_bytes, fs.carried_inodes, fs.phase_bytes, fs.phase_inodes});
    fs.carried_bytes += fs.left_bytes;
    fs.carried_inodes += fs.left_inodes;
    fs.phase_bytes = fs.phase_inodes = fs.left_bytes = fs.left_inodes = 0;
  }
  ++phases_ended_;
}

// Covers ended phases only: what was made since the last EndPhase is not in the figures yet.
std::vector<SpaceReport> RoomModel::Reports() {
  std::vector<SpaceReport> reports;
  for (const auto& [device, fs] : filesystems_) {
    SpaceReport r;
    r.dirs = List(fs.dirs);
    r.bytes = fs.most_bytes;
    r.inodes = fs.most_inodes;
    r.step_to = fs.most_step;
    r.free = fs.free;
    r.error = fs.error;
    r.backup_only = fs.backup_only;
    r.metadata = fs.most_meta;
    // A quarter of the need, but at least the floor: a need of 40 MiB asks 10 MiB more, one of 16
    // MiB asks 8 MiB.
    r.metadata_margin = fs.free.metadata_reported ? std::max(kMetadataMarginFloor, fs.most_meta / 4) : 0;
    r.first_dir = fs.first_own_dir ? *fs.first_own_dir : fs.first_dir;
    r.freed = fs.freed;
    r.phases = fs.phases;
    reports.push_back(r);
  }
  return reports;
}

std::string FreeText(std::uint64_t free, bool inodes) {
  return (inodes ? Count(free, "inode", "inodes") : SizeText(free)) +
         std::string(ForCount(free, " is free", " are free"));
}

// One filesystem can give up to three lines, for bytes, metadata and inodes, as each shortage is
// tested by itself.
std::vector<std::string> RoomModel::Refusals() {
  std::vector<std::string> lines;
  for (const SpaceReport& r : Reports()) {
    bool restore = r.step_to == nullptr;
    std::string step = restore ? std::string() : "the step to v" + std::string(r.step_to);
    if (r.ShortOfBytes()) {
      if (r.backup_only && !restore)
        lines.push_back("NOT ENOUGH FREE SPACE for the backup in " + backup_dir_ +
                        ": its copies need " + SizeText(r.bytes) + ", and " +
                        FreeText(r.free.bytes, false));
      else
        lines.push_back("NOT ENOUGH FREE SPACE on the filesystem of " + r.dirs + ": " +
                        (restore ? "the restore's copies" : step) + " needs " +
                        SizeText(r.bytes) + " there, and " + FreeText(r.free.bytes, false));
    }
    if (r.ShortOfMetadata())
      lines.push_back("NOT ENOUGH FREE METADATA SPACE on the filesystem of " + r.dirs + ": " +
                      (restore ? "the restore" : step) + " needs " + SizeText(r.metadata) +
                      " of its metadata there and a margin of " + SizeText(r.metadata_margin) +
                      ", and " + SizeText(r.free.metadata_bytes) + " are free");
    if (r.ShortOfInodes())
      lines.push_back("NOT ENOUGH FREE INODES on the filesystem of " + r.dirs + ": " +
                      (restore ? "the restore" : step) + " needs " +
                      Count(r.inodes, "inode", "inodes") + " there, and " + FreeText(r.free.inodes, true));
  }
  return lines;
}

// Names are tried in the order they were made. A directory still to be made is judged by the
// limits of the nearest one that exists, and both lookups are cached.
std::optional<std::string> RoomModel::NameTooLong() {
  std::map<std::string, NameLimits> limits;  // by the directory asked
  std::map<std::string, std::string> existing;  // by the directory named
  for (const std::string& path : names_) {
    std::string dir = DirectoryOf(path);
    auto [named, first] = existing.try_emplace(dir);
    if (first) named->second = NearestDirectory(*env_, dir);
    const std::string& at = named->second;
    auto [it, fresh] = limits.try_emplace(at);
    if (fresh && env_->Limits(Shown(at), &it->second) < 0) it->second = NameLimits{};
    // The path limit includes the terminating null, hence the 1: with a limit of 4,096, a path of
    // 4,095 bytes passes and one of 4,096 does not. The limit on each component below has no such
    // byte.
    bool too_long = path.size() + 1 > it->second.path_max;
    for (std::size_t from = 0; !too_long && from <= path.size();) {
      std::size_t slash = path.find('/', from);
      if (slash == std::string::npos) slash = path.size();
      too_long = slash - from > it->second.name_max;
      from = slash + 1;
    }
    if (too_long) return "UNABLE TO CREATE " + path + ": " + std::strerror(ENAMETOOLONG);
  }
  return std::nullopt;
}

}  // namespace virelo
