// Whether a journal found at the start of a run may be completed: one this tool could
// have written (its renames and removals are of the kinds the commits journal), and,
// given what the installation holds (held_names.h), one of this installation's: every
// path it names, both ends of each rename and each removal, is held as spelled; a
// restore's backup directory holds a backup of this root, and each of its renames of a
// link puts back a link the backup's records list. The roll-forward asks it before its
// first rename, whichever run (an upgrade, a restore, a preview of either) found the
// journal.
#pragma once

#include <optional>
#include <string>

#include "base/failure.h"
#include "commit/held_names.h"
#include "commit/journal_file.h"

namespace virelo {

class Env;

// What CheckJournal found wrong, with its failure.
struct JournalDoubt {
  // A rename or removal this tool never journals: every rename's staged name is its
  // target's own staging name (in a restore's, the marking of its backup's manifest
  // too, and the putting back from RemovedStagingNameFor of a file the backup's step
  // records list as removed), and every removal of a restore's is a name the tool
  // creates that the records list as created.
  bool foreign = false;
  // The first path the journal names, as it spells it, that the installation does not
  // hold: a rename's end or a removal, a restore's backup directory that holds no
  // backup of this root, or the staged end of a rename of a link the records do not
  // list as kept.
  std::optional<std::string> outside;
};

// Checks `journal`, found at `path`; held to `held` when given. Changes nothing. The
// failure names the first rename, removal or path that fails, and *doubt says how.
Outcome CheckJournal(Env& env, const std::string& path, const JournalContent& journal,
                     const HeldNames* held, JournalDoubt* doubt);

}  // namespace virelo
