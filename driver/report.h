// What a run found and did, as data before it is text: the checks, the plans and the
// runs of an upgrade and of a restore, their previews' too, fill one Report, and a
// printer turns it into the lines a sysop reads or into the JSON document a script
// reads. Each problem and warning carries its kind, the paths it names, its count and
// what its advice needs, so that a printer can group, order and reword them without
// asking the checks again. The progress lines of the steps are not here: the steps
// print them as they go.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commit/reserve.h"
#include "driver/room.h"

namespace virelo {

// What --backup DIR would keep, or kept: files on DIR's filesystem as hard links, others
// copied.
struct BackupReport {
  std::size_t kept = 0;
  std::size_t copies = 0;
  std::uint64_t copy_bytes = 0;
  std::uint64_t kept_bytes = 0;  // of every file kept, linked or copied
};

// The kinds of problems that stop a run before it changes anything, and of warnings
// that do not. Each has a stable name (FindingKindName) that the JSON document and its
// schema use; a printer groups the findings of one kind.
enum class FindingKind {
  // problems
  kConfiguration,      // virelo.dat missing, unreadable, short or damaged
  kSettingPath,        // a path setting that holds a NUL byte or names no directory
  kMissingDirectory,   // a directory the steps read or write in is not there
  kMissingFile,        // a data file a step cannot do without is missing
  kUnreadableFile,     // a data file that cannot be opened or read
  kNotAFile,           // a FIFO, socket or device where a file belongs
  kNotReplaceable,     // a file or directory the run cannot replace or write in
  kForeignStamp,       // a stamp of another installation, or not of this tool
  kRunLog,             // the run log cannot be read or is not the tool's
  kRoom,               // too little room on a filesystem, or a reservation refused
  kBackupDirectory,    // DIR cannot hold the backup
  kHeldFile,           // a file another process holds open
  kJournal,            // a journal the tool cannot trust or complete
  kRestore,            // DIR cannot be restored from (no manifest, files changed, ...)
  kBusy,               // another run holds the installation's lock
  kVersion,            // a version the tool does not convert, or past --to's
  kUsage,              // a command line the tool does not take
  kOther,              // a failure of its own, told by its line
  // warnings
  kDroppedBytes,       // bytes after a file's last whole record, left out of the new file
  kCutLengths,         // string lengths larger than their fields, cut by the conversions
  kSharedDirectory,    // a directory that another installation may use too
  kUnchecked,          // what could not be checked, and why
};
const char* FindingKindName(FindingKind kind);
bool IsWarning(FindingKind kind);

// One problem or warning.
struct Finding {
  FindingKind kind = FindingKind::kOther;
  std::vector<std::string> paths;  // the files or directories it names, as the run names them
  std::uint64_t count = 0;         // what its line counts (files, bytes), 0 when it counts nothing
  std::string line;                // the line the text run prints
  std::string advice;              // the line after it that says what to do; "" for none
  // What the advice needs, where it names a directory's owner or a process.
  std::string owner;               // the owner of the directory, by name or id
  std::uint32_t mode = 0;          // its mode, when owner is set
  int pid = 0;                     // the process holding the file, 0 when none is known
  std::string process;             // that process's name
};

// One step of the chain, as the plan has it and as the run ended it.
struct StepReport {
  std::string from, to;            // versions, as printed without the "v"
  // "would run" (a preview), "committed", "failed", "interrupted", "pending" (its
  // journal is durable, a rerun completes it), "not run"
  std::string outcome;
  std::vector<std::string> written;  // the files its commit replaced or created
  std::vector<std::string> kept;     // those the backup kept first
  std::vector<std::string> removed;  // the files its commit removed (a restore's)
  std::string failure;               // "failed": the last line the step printed
};

// The whole of a run's report.
struct Report {
  std::string tool_version;
  std::string command;             // "upgrade", "check", "restore", "check-restore"
  std::string version_before;      // the data files' version as the run found it ("" unknown)
  std::string version_after;       // as the run left it (a preview: as it found it)
  std::string target;              // the version the run goes to
  // "can run", "cannot run", "nothing to do", "completed", "stopped", "interrupted",
  // "refused"
  std::string verdict;
  std::vector<StepReport> steps;
  std::vector<Finding> problems;
  std::vector<Finding> warnings;
  std::vector<SpaceReport> room;
  std::vector<ReserveSite> reserve;
  std::string backup_dir;          // as the sysop named it, "" without --backup or --restore
  BackupReport backup;
  std::vector<std::string> removed;  // files at staging names the run removes first
  std::vector<std::string> lines;    // every line the text run printed on standard output
  int exit_code = 0;
};

}  // namespace virelo
