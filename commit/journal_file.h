// The journal on the disk, under both commits: a step's (format 1) and a restore's
// (format 2). It is written durably through the staging primitive, read back, checked
// (journal_trust.h), narrowed to what is still pending, and applied: the renames, then
// the removals, then a flush of every directory they touched, then the journal's own
// removal and a flush of its directory. StepCommit and RestoreCommit write and apply
// their own journal through it, and the roll-forward (roll_forward.h) completes one an
// interrupted run left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "commit/journal.h"

namespace virelo {

class Env;

// A journal of either format. A step's has renames only, none of a link, and no backup
// directory.
struct JournalContent {
  bool restore = false;  // format 2
  RestoreJournal entries;
};

// The journal's bytes in its format (journal.h).
std::vector<std::uint8_t> EncodeJournalContent(const JournalContent& journal);

// Writes the journal at `path`, made anew and exclusively, and flushes it and its
// directory. On failure it is removed; *may_be_whole is set when even that failed, so
// that a later run may find it whole and act on it.
Outcome WriteJournalFile(Env& env, const std::string& path, const JournalContent& journal,
                         bool* may_be_whole);

// What stands at the journal's name.
enum class JournalFound {
  kNone,        // no journal
  kTorn,        // never completed: its checksum fails, so no rename was made under it
  kWhole,       // a whole journal, decoded
  kUnreadable,  // sealed as a restore's, but not one this tool reads
};
// Reads the journal at `path`; the failure names it and the system's reason.
Outcome ReadJournalFile(Env& env, const std::string& path, JournalContent* journal,
                        JournalFound* found);

// True when `r` is the marking of the journal's backup's manifest:
// BackupManifestStagingPath(DIR) -> BackupManifestPath(DIR), DIR its backup directory.
bool IsManifestMarking(const RestoreJournal& entries, const RestoreJournal::Rename& r);

// True when the journal's renames include the marking of its backup's manifest.
bool MarksBackupManifest(const JournalContent& journal);

// The renames and removals still to be made: a rename whose staged entry is gone was
// made before an interruption, a removal whose file is gone likewise. Each staged entry
// still there must be the kind that was staged (a link, or a regular file), each target
// replaceable, and no removal a directory; otherwise *obstacle names what stands in the
// way. Changes nothing.
Outcome PendingJournalWork(Env& env, const JournalContent& journal, JournalContent* pending,
                           std::string* obstacle);

// Makes `pending`'s renames, then its removals, flushes every directory that `all`
// touches, calls `before_removal` (when given), then removes the journal at `path` and
// flushes its directory.
Outcome ApplyJournal(Env& env, const std::string& path, const JournalContent& pending,
                     const JournalContent& all,
                     const std::function<Outcome()>& before_removal = {});

// A commit's own journal: written durably, then applied whole. *journaled is set once a
// whole journal may be on the disk: from then on the commit belongs to it, and its
// staged entries must stay where it expects them.
Outcome CommitJournal(Env& env, const std::string& path, const JournalContent& journal,
                      bool* journaled, const std::function<Outcome()>& before_removal = {});

}  // namespace virelo
