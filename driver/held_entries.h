// The directory entries this installation holds: every file the upgrade of this
// installation could replace, create or remove, by directory identity and name
// (EntryKey). A restore, planned or completed from its journal, touches nothing else:
// a backup's records are never trusted to say which files are the installation's.
#pragma once

#include <set>
#include <string>

#include "driver/config_header.h"
#include "env/run_context.h"

namespace virelo {

// virelo.dat and a stamp in the root; the chain's data files and a stamp in the data
// directory; each base's own lastread, scan and index files and a stamp in its
// directory, as the base lists in the tree name them now; a reserve file's name in each
// of those directories; and the staging name of each. The lists are read in both
// layouts: a restore interrupted halfway may have put the old lists back under a
// header that still says the latest version.
std::set<std::string> HeldEntries(RunContext& run, const ConfigHeader& header);

}  // namespace virelo
