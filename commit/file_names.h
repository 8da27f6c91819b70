// Every name the tool makes beside the installation's own files: the journal, the name
// each kind of target is staged under while its step runs, the stamp, and the backup's
// own names; and, for each name it makes, its inverse, which tells from a name what the
// tool made it for (ParseFileName), so that whatever the tool reads back (a listing of
// the backup directory, a journal, a tree in the tests) is read by the same rules it was
// made by. The commit, the roll-forward of an interrupted commit, the preview and the
// tests all take them from here, so a journal can be checked against what the tool
// itself could have written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace virelo {

// The configuration file, in the installation's root.
inline constexpr const char* kConfigFileName = "virelo.dat";

// The journal of a step's commit, in the installation's root.
inline constexpr const char* kJournalName = "virelo-upgrade.jnl";

// The stamp a step's commit leaves in each directory it converted files in: it names the
// version those files reached and the root of the installation that converted them, so
// that another installation reaching the same directory by another name never converts
// them again.
inline constexpr const char* kStampName = "virelo-upgrade.stamp";

// The reserve files: room a run holds on a filesystem it writes on until its steps need
// it (commit/reserve.h), in the directory it writes first there. The bytes are held by
// kReserveName; where the filesystem has a fixed count of inodes, they are held by empty
// files numbered from 1 beside it ("virelo-upgrade.reserve.1", ...), made in that order
// and removed in the other, so that the ones standing are always 1 to some n.
inline constexpr const char* kReserveName = "virelo-upgrade.reserve";
std::string ReserveInodeName(std::size_t n);
// True for the last component of `path` being one of the reserve files' names.
bool IsReserveName(std::string_view path);

// The log the tool keeps of its runs, in the installation's root: one plain-text record
// per run that changed something (driver/run_record.h). Each step's commit replaces it
// with a copy that holds the step, staged under the log's staging name; a run's other
// writes of it (its start, its end) replace it the same way, on their own.
inline constexpr const char* kRunLogName = "virelo-upgrade.log";
inline constexpr const char* kRunLogStagingName = "virelo-upgrade.log.upgrading";

// The staging name of `target`, in the target's own directory; "" when the tool never
// replaces a file of that name. The kinds, by how the target's path ends (DataPath is
// joined to names without a separator):
//   virelo.dat (the bare name)                    virelo.dat.upgrading
//   users, fbases, mbases, event, servers .dat    the same stem with .new
//   theme.dat                                     theme.new
//   groups_g.dat, groups_f.dat                    newgroups.temp, newgroups2.temp
//   <stem>.scn                                    <stem>.newscn
//   <stem>.jlr, <stem>.dfx                        the target's name with .upgrading
//   <dir>virelo-upgrade.stamp                     the target's name with .upgrading
//   virelo-upgrade.log (the bare name)            virelo-upgrade.log.upgrading
// A base's path that was cut to its maximum length no longer ends in its extension:
// such a target, exactly kMaxPath long, is staged under its name with .upgrading.
std::string StagingNameFor(const std::string& target);
// The target whose staging name is `staged`, or "" when it is no target's: the inverse
// of StagingNameFor.
std::string TargetOfStagingName(const std::string& staged);

// The names of the data files the chain replaces in the data directory (users.dat, ...).
std::vector<std::string> DataFileNames();

// A file that an upgrade with a backup removed before its first step (a file at a staging
// name) is staged by the restore that puts it back under this name beside it: its name
// with ".restoring". No target's staging name ends so.
std::string RemovedStagingNameFor(const std::string& removed);
// The removed file whose restore stages it under `staged`, or "": the inverse of
// RemovedStagingNameFor.
std::string RemovedOfStagingName(const std::string& staged);

// True for a name the tool itself creates in an installation, and so may remove when it
// puts the installation back: an index (".dfx"), a scan file (".scn") or a stamp.
bool RemovableName(const std::string& path);

// The names the backup of --backup DIR makes in DIR.
// The manifest: it names the installation the backup is of (backup_dir.h).
inline constexpr const char* kBackupManifestName = "virelo-backup";
// The manifest is written under this name, then renamed into place.
inline constexpr const char* kBackupManifestStagingName = "virelo-backup.new";
// DIR as the tool names it: the path given, without trailing slashes.
std::string BackupDirPath(std::string_view given);
// DIR's manifest, and the manifest's staging name in DIR ("bk/" gives "bk/virelo-backup"
// and "bk/virelo-backup.new"): the one rename into DIR that a restore's journal makes.
// A journal read back may name DIR as an earlier version of the tool was given it, so
// these take DIR with its trailing slashes too.
std::string BackupManifestPath(std::string_view dir);
std::string BackupManifestStagingPath(std::string_view dir);
// A copy is written under this name in the directory it goes to, then renamed to its
// own: a name that exists in the backup always holds a whole file, so a resumed run may
// trust it. No file the upgrade replaces has a name without an extension like it.
inline constexpr const char* kBackupCopyName = ".virelo-backup-copy";
// The name the copy kept at `kept` is written under: kBackupCopyName beside it.
std::string BackupCopyStagingPath(const std::string& kept);
// The record of the step that reaches `to`: "virelo-backup.step-1.12_A3".
std::string StepRecordName(std::string_view to);
// A step record is written under its name with this ending, then renamed into place.
inline constexpr const char* kStepRecordStagingSuffix = ".new";
std::string StepRecordStagingName(std::string_view to);
// True when a name in the backup directory is a step record's (or its staging name's).
bool IsStepRecordName(std::string_view name);

// What a name the tool makes is, and what it is made for: the inverse of every naming
// function above, as one parse of the name's last component (and of the path before it
// for a staging name, which keeps its target's directory).
struct ParsedName {
  enum class Kind {
    kOther,                // no name of the tool's own
    kJournal,              // kJournalName; `of` is its directory
    kStamp,                // kStampName; `of` is its directory, as joined ("data/")
    kStaged,               // StagingNameFor(of)
    kRemovedStaged,        // RemovedStagingNameFor(of)
    kBackupManifest,       // BackupManifestPath(of)
    kBackupManifestStaged, // BackupManifestStagingPath(of)
    kBackupCopy,           // BackupCopyStagingPath of a copy in the directory `of`
    kStepRecord,           // StepRecordName(of)
    kStepRecordStaged,     // StepRecordStagingName(of)
    kReserve,              // kReserveName; `of` is its directory
    kReserveInode,         // ReserveInodeName(n); `of` is its directory
  };
  Kind kind = Kind::kOther;
  std::string of;
  bool operator==(const ParsedName&) const = default;
};
// Step records are parsed from their own name, with no directory; every other name
// from the path the tool names it by.
ParsedName ParseFileName(const std::string& path);

}  // namespace virelo
