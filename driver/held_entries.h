// What this installation holds (commit/held_names.h): every file the upgrade of this
// installation could replace, create or remove, as the tool spells its path and by its
// directory entry (EntryKey). A journal completed at the start of a run, and a restore
// planned from a backup's records, touch nothing else: neither is trusted to say which
// files are the installation's.
#pragma once

#include "commit/held_names.h"
#include "driver/config_header.h"
#include "env/run_context.h"

namespace virelo {

// virelo.dat, the run log and a stamp in the root; the chain's data files and a stamp in the data
// directory; each base's own lastread, scan and index files and a stamp in its
// directory, as the base lists in the tree name them now; a reserve file's name in each
// of those directories; the staging name of each, and the name beside it that a restore
// stages a file kept from a staging name under. The lists are read in both layouts: a
// restore interrupted halfway may have put the old lists back under a header that still
// says the latest version.
HeldNames HeldEntries(RunContext& run, const ConfigHeader& header);

}  // namespace virelo
