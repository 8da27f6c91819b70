// The start of every run: a journal an earlier run left is completed, whichever commit
// wrote it (a step's or a restore's), before anything else is done.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/failure.h"
#include "commit/held_names.h"

namespace virelo {

class Env;

// What the start of a run found in the journal of an earlier one.
struct RollForwardResult {
  bool found = false;   // a whole journal was there, and its commit is now complete
  Outcome failure;      // the commit could not be completed; nothing more was changed
  // With a failure: a file that stands in the way (remove or rename it, then run
  // again), or "" when the failure is of another kind.
  std::string obstacle;
  // With a failure: the journal names a pair this tool never stages, so it was not
  // written by this tool; it is left as it is.
  bool foreign = false;
  // With a failure: the first path the journal names that this installation does not
  // hold (journal_trust.h); it is left as it is.
  std::optional<std::string> outside;
  // The journal was a restore's (commit/restore.h), not a step's.
  bool restore = false;
};

// Completes a commit that a journal records. A journal that fails its checksum was
// never completed (no rename was made under it): it is removed. One that this tool could
// not have written (journal_trust.h) is left as it is, and nothing is changed. A
// restore's journal that does not rename its backup's manifest to mark it restored has
// the manifest marked once its renames and removals are made, before the journal goes.
// A journal of either format is held to what the installation holds too, when `held`
// is given (every run gives it): asked for once a whole journal is found. One that names
// anything else is left as it is too.
RollForwardResult RollForward(Env& env, const std::string& journal_path,
                              const std::function<HeldNames()>& held = {});

}  // namespace virelo
