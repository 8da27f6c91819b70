// Every check a restore makes before anything changes, as a table of named rows beside
// the upgrade's (checks.h): records that name only this installation's files, a record of
// every step, kept files that are the ones the records say, a kept virelo.dat, the files
// at staging names it removes first (found by the plan), room on every filesystem, and no
// process holding a file it puts back or removes.
#pragma once

#include "driver/checks.h"
#include "driver/config_header.h"
#include "driver/restore_plan.h"
#include "env/run_context.h"

namespace virelo {

// The problems in the order found (empty: the restore can go on), the files at staging
// names it removes first, the room it needs, and what could not be checked.
CheckReport CheckBeforeRestore(RunContext& run, const ConfigHeader& header,
                               const RestorePlan& plan);

}  // namespace virelo
