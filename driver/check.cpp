// The preview of an upgrade.
#include "driver/check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "driver/config_header.h"
#include "driver/plan.h"
#include "driver/preflight.h"
#include "driver/run_lock.h"
#include "support/env.h"
#include "support/file_io.h"
#include "support/file_names.h"
#include "support/mem_env.h"
#include "support/retry.h"
#include "support/step_commit.h"
#include "support/text.h"

namespace virelo {
namespace {

// Only exactly 1 takes the singular: 0 gives "0 bytes".
std::string ByteCount(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// One data file as the plan found it.
std::string Describe(const PlannedInput& in) {
  // A missing file is settled first because it has no size to show. The other cases build on the
  // size: an unreadable file shows its size and the reason, and a record size of 0 means no record
  // count is given.
  if (in.error == ENOENT) return in.path + ": missing" + (in.required ? " (its step needs it)" : "");
  std::string text = in.path + ": " + ByteCount(static_cast<std::uint64_t>(in.size));
  if (in.error != 0) return text + ", cannot be read: " + std::strerror(in.error);
  if (in.record_size == 0) return text;
  text += ", " + std::to_string(in.records()) + (in.records() == 1 ? " record" : " records") +
          " of " + std::to_string(in.record_size);
  if (in.trailing() > 0)
    text += ", " + ByteCount(static_cast<std::uint64_t>(in.trailing())) + " after the last whole record (" +
            (in.keeps_trailing ? "kept" : "not converted") + ")";
  return text;
}

// Runs the upgrade over `env` into a buffer: its lines and exit code.
int DryRun(Env* env, const RunOptions& options, std::string* text) {
  // RunUpgrade is given no Env, so the one to work on must be made current around the call.
  // OpenFileMode is shared state as well, and both are put back before returning so that the
  // preview goes on as before.
  Env* old = SetCurrentEnv(env);
  std::uint8_t mode = OpenFileMode;
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* capture = open_memstream(&buffer, &size);
  RunOptions inner = options;
  // The copy has the preview turned off, so that this call is the upgrade itself. The backup is
  // dropped from it too: ReportBackup tells what it would need.
  inner.check = false;
  inner.backup_dir.clear();
  // Without a capture stream nothing runs: the text stays empty and the result is
  // kExitNotUpgraded.
  int code = capture != nullptr ? RunUpgrade(capture, inner) : kExitNotUpgraded;
  // The stream must be closed before the buffer is read: open_memstream sets the pointer and the
  // size only on a flush or close. The buffer then belongs to this function, which frees it below.
  if (capture != nullptr) std::fclose(capture);
  text->assign(buffer != nullptr ? buffer : "", size);
  std::free(buffer);
  OpenFileMode = mode;
  TakeIoResult();
  // PosixEnv() is handed back as nullptr, as Restore in RunCheck does too.
  SetCurrentEnv(old == PosixEnv() ? nullptr : old);
  return code;
}

// The lines of a dry run after its banner and version lines.
std::vector<std::string> AfterVersionLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // An empty line is kept, but a final newline adds none: "a\n\nb" gives "a", "" and "b", while
  // "a\n" gives only "a".
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  auto latest = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Latest data file revision is", 0) == 0;
  });
  // Drops everything up to the version line and the one line after it. With the version line at
  // index 5 of 9 lines, indexes 0 to 6 go and two lines stay. The test for a following line keeps
  // latest + 2 within the vector.
  if (latest != lines.end() && latest + 1 != lines.end()) lines.erase(lines.begin(), latest + 2);
  else if (lines.size() > 4) lines.erase(lines.begin(), lines.begin() + 4);  // banner only
  return lines;
}

// What --backup DIR would keep, and the room its copies need: a file on DIR's filesystem
// is kept as a hard link, one elsewhere as a copy. False when the copies do not fit.
bool ReportBackup(std::FILE* out, const Plan& plan, const std::string& dir) {
  Env* env = CurrentEnv();
  // DIR may not exist yet: the run makes it in its parent.
  std::string probe = dir;
  FileInfo info;
  // Climbs to the nearest directory that exists, since only an existing one can tell its device
  // and free space. A parent that is empty or equal to the name becomes ".", which ends the loop,
  // so a name that gets no shorter cannot spin here.
  while (env->Stat(probe, &info) != 0) {
    std::string parent = DirectoryOf(probe);
    probe = parent.empty() || parent == probe ? std::string(".") : parent;
    if (probe == ".") break;
  }
  FileInfo dir_info;
  bool known = env->Stat(probe, &dir_info) == 0;
  std::set<std::string> kept;
  std::uint64_t copied = 0, copies = 0;
  for (const PlannedStep& s : plan.steps)
    for (const PlannedTarget& t : s.targets) {
      FileInfo f;
      // The insert comes last, so only regular files that exist enter the set. A target that
      // several steps replace is counted once, and a file that a step creates is not counted.
      if (env->Stat(t.path, &f) != 0 || !f.is_regular || !kept.insert(t.path).second) continue;
      // When the directory's device is unknown, every file counts as a copy, which gives the
      // largest need.
      if (!known || f.device != dir_info.device) {
        // Rounds up to whole blocks of 4096 bytes: 1 becomes 4096, 4096 stays, 4097 becomes 8192
        // and an empty file adds 0.
        copied += (static_cast<std::uint64_t>(f.size) + 4095) / 4096 * 4096;
        ++copies;
      }
    }
  SpaceInfo space;
  int r = env->FreeSpace(probe, &space);
  std::uint64_t free = space.bytes;
  WriteLine(out, "");
  std::string text = "The backup in " + Printable(dir) + " keeps " + std::to_string(kept.size()) +
                     " files: " + std::to_string(kept.size() - copies) + " as hard links, " +
                     std::to_string(copies) + " copied, which need " + ByteCount(copied);
  // Free space that cannot be asked is reported but is not taken as a shortage.
  if (r < 0) {
    WriteLine(out, text + "; the free space cannot be asked: " + std::strerror(-r));
    return true;
  }
  WriteLine(out, text + ", " + ByteCount(free) + " free" + (copied > free ? ": NOT ENOUGH" : ""));
  return copied <= free;
}

}  // namespace

int RunCheck(std::FILE* out, const RunOptions& options) {
  WriteLine(out, "");
  WriteLine(out, "Virelo BBS Data File Updater v1.12 A39");
  WriteLine(out, "Preview (--check): this run reads the installation and changes no file.");
  WriteLine(out, "");

  // Held only while the tree is looked at; the dry run below takes it again itself.
  {
    RunLock lock;
    int error = 0;
    if (!Locked(lock.Acquire(&error), error, "this installation", "the installation directory", out))
      return kExitNotUpgraded;
  }

  // The tree as the run will find it: after the renames of an interrupted step.
  MemEnv look(CurrentEnv());
  // The helpers called below without an Env work on the current one, so `look` has to be installed
  // before the journal and the header are read.
  Env* old = SetCurrentEnv(&look);
  // Covers the early returns too. It is declared after `look` and so destroyed before it: the
  // current Env never points at a destroyed object.
  struct Restore {
    Env* env;
    ~Restore() { SetCurrentEnv(env == PosixEnv() ? nullptr : env); }
  } restore{old};

  // These renames happen in `look` alone. The journal on the disk stays for the real run to
  // complete.
  if (FileExists(kJournalName)) {
    RollForwardResult rolled = RollForward(kJournalName);
    if (rolled.failure) {
      WriteLine(out, std::string("The journal ") + kJournalName + " of an interrupted step cannot be completed:");
      WriteLine(out, rolled.failure->Text());
      return kExitNotUpgraded;
    }
    if (rolled.found)
      WriteLine(out, "An upgrade step was interrupted: the run completes it first. What follows is the "
                "installation as it will be then.");
  }

  ConfigHeader header;
  IoStatus status;
  std::int64_t length = 0;
  HeaderResult read = ReadConfigHeader(&header, &status, &length);
  if (read != HeaderResult::kRead) {
    WriteLine(out, HeaderFailureText(read, status, length));
    return kExitNoConfiguration;
  }
  WriteLine(out, "Current data file version.....: v" + Printable(header.DataVersion()));
  WriteLine(out, std::string("Latest data file revision is..: v") + LatestVersion);
  WriteLine(out, "");

  Plan plan = MakePlan(header, ReadBaseStems(header));
  if (!plan.steps.empty()) {
    // The first step gives the starting version and each step adds its target, so steps from a to
    // b and from b to c read "va -> vb -> vc".
    std::string steps = "Steps that would run: v" + std::string(plan.steps.front().from);
    for (const PlannedStep& s : plan.steps) steps += " -> v" + std::string(s.to);
    WriteLine(out, steps);
    std::string data_path = header.DataPath();
    std::string data_dir = DataDirectory(data_path);
    WriteLine(out, "Data directory: " + (data_dir.empty() ? std::string(". (the root)") : data_dir) +
                  " (DataPath \"" + Printable(data_path) + "\")");
    // The set names each directory once, in sorted order. The data directory is left out because
    // it has its own line above.
    std::set<std::string> dirs;
    for (const PlannedStep& s : plan.steps)
      for (const PlannedTarget& t : s.targets) {
        std::string dir = DirectoryPart(t.path);
        if (dir != data_dir) dirs.insert(dir.empty() ? "." : dir);
      }
    if (!dirs.empty()) {
      std::string list;
      for (const std::string& d : dirs) list += (list.empty() ? "" : ", ") + Printable(d);
      WriteLine(out, "Other directories written: " + list);
    }
    for (const PlannedStep& s : plan.steps) {
      WriteLine(out, "");
      WriteLine(out, "The step to v" + std::string(s.to) + " reads:");
      for (const PlannedInput& in : s.inputs) WriteLine(out, "  " + Printable(Describe(in)));
      std::uint64_t staged = 0;
      for (const PlannedTarget& t : s.targets) staged += t.staged_bytes;
      WriteLine(out, "  and stages " + std::to_string(s.targets.size()) + " replacement files, " +
                    ByteCount(staged) + " in all");
    }
    WriteLine(out, "");
    WriteLine(out, "Free space for the staged copies of the largest step:");
    for (const SpaceNeed& n : SpaceNeeds(plan)) {
      std::string text = "  the filesystem of " + Printable(n.dir) + ": needs " + ByteCount(n.needed);
      if (n.error != 0) text += "; the free space cannot be asked: " + std::string(std::strerror(n.error));
      else text += ", " + ByteCount(n.free) + " free" + (n.needed > n.free ? ": NOT ENOUGH" : "");
      WriteLine(out, text);
    }
  }

  bool backup_short = false;
  // The dry run gets no backup directory, so this flag is the only way a lack of room for the
  // copies reaches the exit code.
  if (!options.backup_dir.empty()) backup_short = !ReportBackup(out, plan, options.backup_dir);

  // The dry run: the whole chain, every change kept in memory.
  MemEnv dry(old);
  // The result is dropped so that the count taken after the dry run leaves out lengths cut while
  // the plan was made.
  TakeCutLengths();
  std::string text;
  // `dry` is layered on the original Env, not on `look`, so the upgrade meets an interrupted
  // step's journal itself, as the real run would.
  int code = DryRun(&dry, options, &text);
  std::uint64_t cut = TakeCutLengths();
  WriteLine(out, "");
  WriteLine(out, "The upgrade would print:");
  for (const std::string& l : AfterVersionLines(text)) WriteLine(out, l.empty() ? l : "  " + l);

  // Warnings are printed only and do not change the exit code.
  std::vector<std::string> warnings;
  for (const PlannedStep& s : plan.steps)
    for (const PlannedInput& in : s.inputs)
      if (in.error == 0 && in.trailing() > 0 && !in.keeps_trailing)
        warnings.push_back(Printable(in.path) + ": the " + ByteCount(static_cast<std::uint64_t>(in.trailing())) +
                           " after its last whole record are not converted");
  if (cut > 0)
    warnings.push_back(std::to_string(cut) + " string length bytes are larger than their fields: "
                       "the conversions cut them");
  if (!warnings.empty()) {
    WriteLine(out, "");
    WriteLine(out, "Warnings:");
    for (const std::string& w : warnings) WriteLine(out, "  " + w);
  }
  WriteLine(out, "");
  // A short backup overrides success alone: a dry run that failed keeps its own code.
  if (code == kExitUpToDate && backup_short) code = kExitNotUpgraded;
  if (code == kExitUpToDate) {
    // kExitUpToDate covers both an upgrade that ran to its end and one with nothing to do. The
    // plan tells them apart.
    WriteLine(out, plan.steps.empty() ? "Nothing to do: the data files are up to date."
                                 : "The upgrade can run.");
  } else {
    WriteLine(out, "The upgrade would not complete (exit code " + std::to_string(code) + "); see above.");
  }
  return code;
}

}  // namespace virelo
