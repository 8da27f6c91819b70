// The phases every run shares: the console writer, the locks and the completion of a
// pending journal.
#include "driver/run.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "commit/file_names.h"
#include "commit/roll_forward.h"
#include "driver/advice.h"
#include "driver/held_entries.h"
#include "driver/plan.h"
#include "env/open_file.h"
#include "steps/chain.h"

namespace virelo {

void WriteLine(std::FILE* out, const std::string& text) {
  std::string shown = Printable(text);
  std::fputs(shown.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

bool Locked(RunLock::Result result, int error, const std::string& whose, const char* what,
            std::FILE* out) {
  switch (result) {
    case RunLock::Result::kHeld: return true;
    case RunLock::Result::kBusy:
      WriteLine(out, "Another upgrade is running on " + whose + "; nothing was changed.");
      return false;
    case RunLock::Result::kFailed:
      WriteLine(out, std::string("Unable to lock ") + what + ": " + std::strerror(error));
      return false;
  }
  return false;
}

// After a lock refused for want of permission: whose the directory is, and as whom to
// run the `work` ("upgrade", "restore").
static void AdviseOwner(Env& env, const std::string& dir, int error, const char* work, std::FILE* out) {
  if (error != EACCES) return;
  FileInfo info;
  bool known = env.Stat(dir, &info) == 0;
  WriteLine(out, DirectoryOwnerAdvice(dir, known ? &info : nullptr, work));
}

bool StartRun(Env& env, bool preview, std::FILE* out, RunStart* start) {
  int error = 0;
  RunLock::Result r = start->lock.Acquire(env, &error);
  if (!Locked(r, error, "this installation", "the installation directory", out)) {
    if (r == RunLock::Result::kFailed) AdviseOwner(env, ".", error, "upgrade", out);
    return false;
  }
  start->disk = &env;
  if (preview) start->memory = std::make_unique<MemEnv>(&env);
  return true;
}

// The data directory, and a directory that can be shared, stop the run when they cannot
// be locked; another directory in the root that the run cannot open is left to the
// checks, which refuse the files in it by their own lines.
bool LockConvertedDirectories(Env& env, RunStart& start, const ConfigHeader& header,
                              const BaseLists& bases, std::FILE* out) {
  std::vector<std::string> dirs = ConvertedDirectories(env, header, bases);
  std::string data = DataDirectory(header.DataPath());
  std::vector<std::string> shared;
  for (const SharedDirectory& d : SharedDirectories(env, dirs)) shared.push_back(d.path);
  std::vector<std::string> locked = {data};
  for (const std::string& dir : dirs)
    if (dir != data) locked.push_back(dir);
  for (const std::string& dir : locked) {
    int error = 0;
    RunLock::Result r = start.lock.AcquireDataDirectory(*start.disk, dir, &error);
    bool is_data = dir == data;
    bool strict = is_data || std::find(shared.begin(), shared.end(), dir) != shared.end();
    if (r == RunLock::Result::kFailed && !strict) continue;
    if (r == RunLock::Result::kFailed) {
      WriteLine(out, "Unable to lock " + DirectoryText(dir) + ": " + std::strerror(error));
      AdviseOwner(*start.disk, dir.empty() ? std::string(".") : dir, error, "upgrade", out);
      WriteLine(out, "");
      WriteLine(out, "The upgrade was not started; nothing was changed.");
      return false;
    }
    if (!Locked(r, error, is_data ? "this installation's data directory" : "the directory " + DirectoryText(dir),
                is_data ? "the data directory" : "a directory of the bases", out))
      return false;
  }
  return true;
}

BaseLists BaseListsFor(RunContext& run, const ConfigHeader& header) {
  return BaseListsFor(run, header, ChainFrom(header.DataVersion()));
}

BaseLists BaseListsFor(RunContext& run, const ConfigHeader& header, std::span<const ChainStep> rows) {
  return NeedsBaseLists(rows) ? ReadBaseLists(run, header.DataPath()) : BaseLists{};
}

// A journal left by an interrupted commit. Its renames reach into the data directory and
// the bases' directories: they are locked first, as far as the header and the base
// lists tell them.
PendingJournal CompletePendingJournal(RunContext& run, RunStart& start, std::FILE* out,
                                      bool preview, bool restoring) {
  PendingJournal pending;
  auto stop = [&pending](int code) {
    pending.exit = code;
    return pending;
  };
  Env& env = run.env;
  FileInfo info;
  if (env.Lstat(kJournalName, &info) != 0) return pending;
  if (info.is_directory) {
    WriteLine(out, std::string(kJournalName) +
                       " is a directory, not a journal of this tool; nothing was changed. Move it "
                       "out of the root directory and run the upgrade again.");
    return stop(kExitNotUpgraded);
  }
  // A FIFO, socket or device is never opened (a FIFO would wait for a writer for good);
  // a link is never followed, and goes like a torn journal.
  if (!info.is_regular && !info.is_link) {
    WriteLine(out, KindRefusalLine(kJournalName, info.kind, NameOf::kTool));
    return stop(kExitNotUpgraded);
  }
  ConfigHeader header;
  IoStatus status;
  std::int64_t length = 0;
  // The lengths this read cuts are not the run's: it reads the lists again after.
  RunContext lists{env, run.retry};
  if (ReadConfigHeader(env, &header, &status, &length) == HeaderResult::kRead &&
      !LockConvertedDirectories(env, start, header, BaseListsFor(lists, header), out))
    return stop(kExitNotUpgraded);

  // A journal reaches only what this installation holds, as its header (read above, or
  // none) and its base lists name it, whichever commit wrote it.
  RollForwardResult rolled =
      RollForward(env, kJournalName, [&] { return HeldEntries(run, header); });
  if (rolled.outside) {
    WriteLine(out, std::string("The journal ") + kJournalName + " names " + *rolled.outside +
                       ", which this installation does not hold; nothing was changed.");
    return stop(kExitNotUpgraded);
  }
  if (rolled.failure) {
    if (rolled.foreign) {
      WriteLine(out, std::string("The journal ") + kJournalName +
                    " was not written by this tool; nothing was changed.");
      WriteLine(out, rolled.failure->Text());
      return stop(kExitNotUpgraded);
    }
    WriteLine(out, preview ? std::string("The journal ") + kJournalName +
                                 " of an interrupted step cannot be completed:"
                           : std::string("An interrupted upgrade step could not be completed:"));
    WriteLine(out, rolled.failure->Text());
    if (!rolled.obstacle.empty())
      WriteLine(out, "Remove or rename " + rolled.obstacle +
                    ", then run the upgrade again to complete that step; nothing else was changed.");
    return stop(kExitNotUpgraded);
  }
  if (rolled.found && rolled.restore) {
    if (restoring)
      WriteLine(out, preview ? "A restore was interrupted: the run completes it first."
                             : "Completed the restore that an earlier run left unfinished.");
    else
      pending.completed_restore = true;
    return pending;
  }
  if (rolled.found)
    WriteLine(out, preview ? "An upgrade step was interrupted: the run completes it first. What "
                             "follows is the installation as it will be then."
                           : "Completed the upgrade step that an earlier run left unfinished.");
  return pending;
}

}  // namespace virelo
