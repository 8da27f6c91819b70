// Completing a journal of either format at the start of a run.
#include "commit/roll_forward.h"

#include <functional>

#include "commit/backup_dir.h"
#include "commit/journal_file.h"
#include "commit/journal_trust.h"
#include "env/env.h"

namespace virelo {

RollForwardResult RollForward(Env& env, const std::string& journal_path,
                              const std::function<HeldNames()>& held) {
  RollForwardResult result;
  JournalContent journal;
  JournalFound found = JournalFound::kNone;
  if ((result.failure = ReadJournalFile(env, journal_path, &journal, &found))) return result;
  switch (found) {
    case JournalFound::kNone:
      return result;
    case JournalFound::kTorn:
      // Never completed: no rename was made under it.
      if (int u = env.Unlink(journal_path); u < 0)
        result.failure = Failure{"UNABLE TO REMOVE " + journal_path, -u, {}};
      return result;
    case JournalFound::kUnreadable:
      result.restore = result.foreign = true;
      result.failure = Failure{journal_path, 0, "a restore journal this tool cannot read"};
      return result;
    case JournalFound::kWhole:
      break;
  }
  result.restore = journal.restore;
  JournalDoubt doubt;
  std::optional<HeldNames> holds;
  if (held) holds = held();
  if ((result.failure =
           CheckJournal(env, journal_path, journal, holds ? &*holds : nullptr, &doubt))) {
    result.foreign = doubt.foreign;
    result.outside = doubt.outside;
    return result;
  }
  // Every remaining rename is checked before the first is made, so an obstacle leaves
  // the tree as it was and the next run, with the obstacle gone, completes the commit.
  JournalContent pending;
  if ((result.failure = PendingJournalWork(env, journal, &pending, &result.obstacle)))
    return result;
  result.found = true;
  std::function<Outcome()> mark;
  if (journal.restore && !MarksBackupManifest(journal))
    mark = [&] { return MarkBackupRestored(env, journal.entries.backup_dir); };
  result.failure = ApplyJournal(env, journal_path, pending, journal, mark);
  return result;
}

}  // namespace virelo
