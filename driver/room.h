// The room a run needs, known before it writes: every file, link and directory the run
// will make (an upgrade's staged files, journals, stamps and backup, or a restore's
// staged copies, journal and marked manifest), counted per filesystem and per phase (each
// step, or the restore), cumulatively, in whole fragments and in inodes, against what
// each filesystem has free; and every name it will make, against its filesystem's
// limits. The upgrade, the restore and both previews count with this one model, and its
// refusals are worded here alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commit/listed_entry.h"
#include "env/env.h"

namespace virelo {

// What one phase makes on one filesystem, on top of what the phases before it left there
// beyond what the tree held (negative: they gave back more than they made).
struct PhaseRoom {
  std::int64_t before_bytes = 0, before_inodes = 0;
  std::int64_t bytes = 0, inodes = 0;
};

// The room one filesystem needs, at the phase that needs the most there.
struct SpaceReport {
  std::string dirs;  // the directories on it the run writes in
  std::uint64_t bytes = 0;
  std::uint64_t inodes = 0;
  const char* step_to = nullptr;  // that step's version; null for a restore
  SpaceInfo free;                 // files the run removes first counted as free
  int error = 0;                  // the free space cannot be asked
  bool backup_only = false;       // only the backup's files go there
  // Where the filesystem reports its metadata (btrfs): what the phase that needs the most
  // takes of it, and the margin its bookkeeping asks for beyond that.
  std::uint64_t metadata = 0;
  std::uint64_t metadata_margin = 0;
  std::string first_dir;          // the directory there that the run writes in first, as it is now
  std::uint64_t freed = 0;        // what the files it removes first free there
  std::vector<PhaseRoom> phases;  // every phase, in order
  // Whether the filesystem has too little room for the need: of bytes, of inodes (where
  // it limits them), of metadata (where it reports it), of any. A filesystem whose room cannot be asked is never short:
  // the run will tell.
  bool ShortOfBytes() const { return error == 0 && bytes > free.bytes; }
  bool ShortOfInodes() const { return error == 0 && free.inodes_limited && inodes > free.inodes; }
  bool ShortOfMetadata() const {
    return error == 0 && free.metadata_reported && metadata + metadata_margin > free.metadata_bytes;
  }
  bool Short() const { return ShortOfBytes() || ShortOfInodes() || ShortOfMetadata(); }
};

// One thing a run makes: what the step's and the restore's commits and the backup list
// (commit/listed_entry.h), each on the filesystem it lands on.
using Made = ListedEntry;

// Whether a kept file is a hard link or a copy: a hard link to the file at `file` can be
// made in the directory `dir` (or, for one still to be made, in the nearest directory
// above it that exists) when both are on one filesystem and reached through one mount, as
// the system reports it (Env::MountOf); two mounts of one filesystem (a bind mount) are a
// copy, and so is a mount that cannot be read. The checks, the previews, the backup and
// the restore all ask this one question, so that what is counted is what is made.
bool HardLinkPossible(Env& env, const std::string& file, const std::string& dir);

// The room left at the end of a refusal: "1 byte is free", "4,096 bytes (4.1 kB) are
// free", "0 inodes are free".
std::string FreeText(std::uint64_t free, bool inodes);

class RoomModel {
 public:
  // `backup_dir`: the backup the run keeps, as the sysop named it ("" without one).
  explicit RoomModel(Env& env, std::string backup_dir = {})
      : env_(&env), backup_dir_(std::move(backup_dir)), landing_(env) {}

  // Starts the next phase; `step_to` names it (null: the restore).
  void BeginPhase(const char* step_to);
  // Something the phase makes, on the filesystem its listing found, and the names it
  // takes. Its directory, the first time it gains an entry in the run, counts a
  // fragment more.
  void Make(const Made& made);
  // A file of `bytes` that the phase replaces: its room is free once the phase is over.
  void Replace(const std::string& path, std::uint64_t bytes);
  // A file the run removes before its first phase: its room counts as free. One removed
  // before the run reserves its room (`before_reserving`) is not counted in `freed`.
  void Removed(const std::string& path, std::uint64_t bytes, bool before_reserving = false);
  // Ends the phase: what it needed on each filesystem, on top of what the phases before
  // it left there.
  void EndPhase();

  // The need of every filesystem the run writes on, at its worst phase, with what it has.
  std::vector<SpaceReport> Reports();
  // The lines of a refusal for want of room, one for each filesystem short of bytes or
  // of inodes.
  std::vector<std::string> Refusals();
  // The line the run would stop at for the first name too long for its filesystem, or
  // nothing.
  std::optional<std::string> NameTooLong();

 private:
  struct Filesystem {
    std::string probe;  // a directory on it, to ask for its room
    std::set<std::string> dirs;
    SpaceInfo free;
    int error = 0;
    bool backup_only = true;
    // What earlier phases left beyond what the tree holds now; this phase's need, and
    // what it leaves.
    std::int64_t carried_bytes = 0, carried_inodes = 0;
    std::int64_t phase_bytes = 0, phase_inodes = 0;
    std::int64_t left_bytes = 0, left_inodes = 0;
    std::int64_t carried_meta = 0, phase_meta = 0, left_meta = 0;
    std::uint64_t most_bytes = 0, most_inodes = 0, most_meta = 0;
    const char* most_step = nullptr;
    std::string first_dir;      // the first directory asked about there
    std::optional<std::string> first_own_dir;  // the first one the run makes files of its own in, not the backup's
    std::uint64_t freed = 0;
    std::vector<PhaseRoom> phases;
    std::uint64_t Fragments(std::uint64_t bytes) const;
  };
  // The filesystem that holds `dir`, or the nearest directory above it that exists; null
  // when none can be found (the other checks tell why).
  Filesystem* FilesystemOf(const std::string& dir);
  // The filesystem of `device`, first met at the directory `at`.
  Filesystem& FilesystemAt(std::uint64_t device, const std::string& at);

  Env* env_;
  std::string backup_dir_;
  EntryLanding landing_;
  const char* phase_ = nullptr;
  std::size_t phases_ended_ = 0;
  std::map<std::uint64_t, Filesystem> filesystems_;
  std::map<std::string, std::optional<std::uint64_t>> devices_;  // directory -> device
  std::set<std::string> grown_;   // directories that gained an entry in the run
  std::vector<std::string> names_;  // every name the run makes, in order
};

}  // namespace virelo
