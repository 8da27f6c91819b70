// The previews of an upgrade and of a restore, and the lines both runs share.
#include "driver/preview.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sizes.h"
#include "base/text.h"
#include "commit/file_names.h"
#include "driver/preview_head.h"
#include "driver/report_text.h"
#include "driver/reserve_plan.h"
#include "steps/chain.h"

namespace virelo {
namespace {

// One data file as the plan found it.
std::string Describe(const PlannedInput& in) {
  bool required = !in.declared.missing_text.empty();
  if (in.probe.error == ENOENT) return in.path() + ": missing" + (required ? " (its step needs it)" : "");
  if (in.probe.error == ENXIO)  // a FIFO, socket or device: never opened
    return in.path() + ": " + (in.probe.through_link ? "leads to " : "") + KindName(in.probe.kind) +
           ", not a data file";
  std::string text = in.path() + ": " + SizeText(static_cast<std::uint64_t>(in.probe.size));
  if (in.probe.error != 0) return text + ", cannot be read: " + std::strerror(in.probe.error);
  if (in.declared.record_size == 0) return text;
  text += ", " + Count(static_cast<std::uint64_t>(in.records()), "record", "records") + " of " +
          Count(in.declared.record_size, "byte", "bytes");
  if (in.trailing() > 0)
    text += "; " + TrailingBytesText(static_cast<std::uint64_t>(in.trailing()), in.declared.keeps_trailing);
  return text;
}

// A directory holding more files of one kind than this is shown as one line of them.
constexpr std::size_t kListedPerDirectory = 20;

// What a file of the bases is, by its extension, for the line that sums them up; null
// for a file of which there is one.
const char* KindOf(const std::string& path) {
  struct Kind {
    std::string_view extension;
    const char* name;
  };
  static constexpr Kind kKinds[] = {
      {".scn", "scan file"}, {".jlr", "lastread file"}, {".dir", "file list"}};
  for (const Kind& k : kKinds)
    if (path.size() > k.extension.size() &&
        path.compare(path.size() - k.extension.size(), k.extension.size(), k.extension) == 0)
      return k.name;
  return nullptr;
}

// What becomes of a missing input that its step can do without: the step creates the
// file (a scan file), or passes over it and the base it belongs to.
// Told of one file and of many.
struct Fate {
  const char* one;
  const char* many;
};
Fate MissingFate(const PlannedStep& step, const PlannedInput& in) {
  for (const PlannedTarget& t : step.targets)
    if (t.path == in.path()) return {"the run creates it", "the run creates them"};
  if (KindOf(in.path()) != nullptr) return {"its base is passed over", "their bases are passed over"};
  return {"the step passes it over", "the step passes them over"};
}

// Missing files of one kind in a directory beyond this many are one line of them.
constexpr std::size_t kMissingListed = 3;

// The files of one kind in one directory, as the inputs sum them up.
struct InputGroup {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  const PlannedInput* largest = nullptr;
  std::vector<const PlannedInput*> missing;
  bool shown = false, missing_shown = false;
};

// A step's inputs in the order it reads them. Where a directory holds more than
// kListedPerDirectory files of one kind that can be read, they are one line at the place
// of the first, and more than kMissingListed missing ones are one line too; a missing
// file's fate is told once for its kind (`verbose` lists each file). A file that cannot
// be read is always named.
void PrintInputs(std::FILE* out, const PlannedStep& step, bool verbose) {
  using Key = std::pair<std::string, const char*>;
  std::map<Key, InputGroup> groups;
  auto key = [](const PlannedInput& in) { return std::make_pair(DirectoryPart(in.path()), KindOf(in.path())); };
  auto summed = [&](const PlannedInput& in) { return in.probe.error == 0 && KindOf(in.path()) != nullptr; };
  auto optional_missing = [](const PlannedInput& in) {
    return in.probe.error == ENOENT && in.declared.missing_text.empty();
  };
  for (const PlannedInput& in : step.inputs) {
    InputGroup& g = groups[key(in)];
    if (optional_missing(in)) g.missing.push_back(&in);
    if (!summed(in)) continue;
    ++g.files;
    g.bytes += static_cast<std::uint64_t>(in.probe.size);
    if (g.largest == nullptr || in.probe.size > g.largest->probe.size) g.largest = &in;
  }
  std::set<std::string> fates;  // told once for each kind of file
  for (const PlannedInput& in : step.inputs) {
    auto [dir, kind] = key(in);
    InputGroup& g = groups.at({dir, kind});
    if (optional_missing(in)) {
      Fate fate = MissingFate(step, in);
      bool first = fates.insert(std::string(kind != nullptr ? kind : "") + fate.one).second;
      if (verbose || kind == nullptr || g.missing.size() <= kMissingListed) {
        WriteLine(out, "  " + Describe(in) + (first ? std::string("; ") + fate.one : ""));
      } else if (!g.missing_shown) {
        g.missing_shown = true;
        WriteLine(out, "  " + DirectoryText(dir) + ": " + Count(g.missing.size(), kind, std::string(kind) + "s") +
                           " missing, the first " + in.path() + (first ? std::string("; ") + fate.many : ""));
      }
    } else if (verbose || !summed(in) || g.files <= kListedPerDirectory) {
      WriteLine(out, "  " + Describe(in));
    } else if (!g.shown) {
      g.shown = true;
      WriteLine(out, "  " + DirectoryText(dir) + ": " + Count(g.files, kind, std::string(kind) + "s") + ", " +
                         SizeText(g.bytes) + " in all, the largest " + g.largest->path() + " with " +
                         SizeText(static_cast<std::uint64_t>(g.largest->probe.size)));
    }
  }
}

// The files an earlier run left at staging names, which the run removes first: under
// `heading`, each with its size and `tail`.
void PrintStaleFiles(std::FILE* out, const char* heading, const std::vector<StaleFile>& stale,
                     const char* tail) {
  if (stale.empty()) return;
  WriteLine(out, heading);
  for (const StaleFile& f : stale)
    WriteLine(out, "  " + f.path + ": " +
                       (f.is_link ? std::string("a link")
                                  : SizeText(static_cast<std::uint64_t>(f.size))) +
                       " left by an earlier run" + tail);
}

// The files an interrupted run left at staging names, which the upgrade removes.
void PrintStale(std::FILE* out, const CheckReport& checks, bool first) {
  if (checks.stale.empty()) return;
  if (!first) WriteLine(out, "");
  PrintStaleFiles(out, "Files at staging names:", checks.stale, "; the run removes it");
}

// The room each filesystem needs, under `heading`: at the step that needs the most there
// for an upgrade.
void PrintRoom(std::FILE* out, const char* heading, const std::vector<SpaceReport>& space) {
  if (space.empty()) return;
  WriteLine(out, heading);
  for (const SpaceReport& r : space) WriteLine(out, "  " + RoomText(r));
}

// What the run reserves, filesystem by filesystem, under `heading`.
void PrintReservation(std::FILE* out, const char* heading, const std::vector<ReserveSite>& reserve) {
  if (reserve.empty()) return;
  WriteLine(out, heading);
  for (const ReserveSite& site : reserve) {
    std::string text = "  the filesystem of " + site.shown + ": " + ReservedBytesText(site) + ", a margin of " +
                       SizeText(site.Margin()) + " included";
    WriteLine(out, text + ReservedInodesText(site));
  }
}

// "Steps that would run: v1.12 A37 -> v1.12 A39".
std::string StepsText(const Plan& plan) {
  std::string steps = "Steps that would run: v" + std::string(plan.steps.front().row->from);
  for (const PlannedStep& s : plan.steps) steps += " -> v" + std::string(s.row->to);
  return steps;
}

// The directories the plan writes in: the data directory, then the others.
void PrintDirectories(std::FILE* out, const ConfigHeader& header, const Plan& plan) {
  std::string data_path = header.DataPath();
  std::string data_dir = DataDirectory(data_path);
  WriteLine(out, "Data directory: " + DirectoryText(data_dir) + (data_dir.empty() ? " (the root)" : "") +
                     " (DataPath \"" + data_path + "\")");
  std::set<std::string> dirs;
  for (const PlannedStep& s : plan.steps)
    for (const PlannedTarget& t : s.targets) {
      std::string dir = DirectoryPart(t.path);
      if (dir != data_dir) dirs.insert(DirectoryText(dir));
    }
  if (dirs.empty()) return;
  std::string list;
  for (const std::string& d : dirs) list += (list.empty() ? "" : ", ") + d;
  WriteLine(out, "Other directories written: " + list);
}

// The details under the head: the directories, each step's inputs and what it stages,
// the files at staging names, the room of the filesystems the head did not show, what
// the run reserves, and with `verbose` every warning by itself.
void PrintDetails(std::FILE* out, const RunOptions& options, const ConfigHeader& header,
                  const Plan& plan, const CheckReport& checks, const std::vector<Finding>& warnings) {
  if (plan.steps.empty()) {
    PrintStale(out, checks, true);
    return;
  }
  PrintDirectories(out, header, plan);
  for (const PlannedStep& s : plan.steps) {
    WriteLine(out, "");
    WriteLine(out, "The step to v" + std::string(s.row->to) + " reads:");
    PrintInputs(out, s, options.verbose);
    // The run log's copy is the tool's own record, not one of the installation's files.
    std::uint64_t staged = 0;
    std::size_t files = 0;
    for (const PlannedTarget& t : s.targets)
      if (t.path != kRunLogName) {
        staged += t.staged_bytes;
        ++files;
      }
    WriteLine(out, "  and stages " + Count(files, "replacement file", "replacement files") +
                       ", " + SizeText(staged) + " in all");
  }
  PrintStale(out, checks, false);
  if (checks.space.size() > kHeadRoomLines) {
    WriteLine(out, "");
    PrintRoom(out, "Free space for the staged copies, at the step that needs the most:", checks.space);
  }
  if (!checks.reserve.empty()) {
    WriteLine(out, "");
    PrintReservation(out, "Room the run reserves before its first step, and gives back as its steps need it:",
                     checks.reserve);
  }
  if (options.verbose && !warnings.empty()) {
    WriteLine(out, "");
    WriteLine(out, "Warnings, each by itself:");
    for (const std::string& w : FindingLines(warnings)) WriteLine(out, "  " + w);
  }
}

// Files named in a warning before the rest are counted.
constexpr std::size_t kNamedPerWarning = 3;

// "From bak: 15 files put back (2 copied), 3 files the upgrade created removed".
std::string RestoreSummaryText(const RestorePlan& p) {
  std::size_t copies = 0;
  for (bool c : p.copies) copies += c ? 1 : 0;
  return "From " + p.dir + ": " + Count(p.work.puts.size(), "file", "files") + " put back (" + Grouped(copies) +
         " copied), " + Count(p.work.removals.size(), "file", "files") + " the upgrade created removed";
}

// What a restore that can go on would do: the files it puts back, those it removes, what
// it removes first and the room it needs.
void PrintRestorePlan(std::FILE* out, const RestorePlan& p, const CheckReport& checks) {
  std::size_t copies = 0;
  for (bool c : p.copies) copies += c ? 1 : 0;
  WriteLine(out, "The restore from " + p.dir + " would put back " +
                     Count(p.work.puts.size(), "file", "files") + " (" + Grouped(copies) +
                     " of them as copies):");
  for (std::size_t i = 0; i < p.work.puts.size(); ++i)
    WriteLine(out, "  " + p.work.puts[i].target + (p.work.puts[i].link ? " (a link)" : "") +
                       (p.copies[i] ? " (copied)" : ""));
  WriteLine(out, "and remove " + Count(p.work.removals.size(), "file", "files") +
                     " the upgrade created:");
  for (const std::string& path : p.work.removals) WriteLine(out, "  " + path);
  PrintStaleFiles(out, "Files at staging names, which the restore removes first:", checks.stale, "");
  if (checks.space.size() > kHeadRoomLines) PrintRoom(out, "Free space for the staged copies:", checks.space);
  PrintReservation(out, "Room the restore reserves before it stages, and gives back as it needs it:",
                   checks.reserve);
  WriteLine(out, "");
}

}  // namespace

void PrintBanner(std::FILE* out, const std::string& what) {
  WriteLine(out, "");
  WriteLine(out, "Virelo BBS Data File Updater v1.12 A39");
  WriteLine(out, what);
  WriteLine(out, "");
}

void PrintVersionLines(std::FILE* out, std::string_view version, bool latest) {
  WriteLine(out, "Current data file version.....: v" + std::string(version));
  if (latest) WriteLine(out, std::string("Latest data file revision is..: v") + LatestVersion);
  WriteLine(out, "");
}

void PrintFindings(std::FILE* out, const std::vector<Finding>& findings) {
  for (const std::string& line : FindingLines(findings)) WriteLine(out, line);
}

int PrintRefusal(std::FILE* out, const std::vector<Finding>& problems, const char* closing) {
  PrintFindings(out, problems);
  WriteLine(out, "");
  WriteLine(out, closing);
  return kExitNotUpgraded;
}

std::string BackupKeepsText(const std::string& dir, const BackupReport& b) {
  std::size_t linked = b.kept - b.copies;
  return "The backup in " + dir + " keeps " + Count(b.kept, "file", "files") + ", " + SizeText(b.kept_bytes) +
         ": " + Grouped(linked) +
         std::string(ForCount(linked, " as a hard link, which takes no room, ", " as hard links, which take no room, ")) +
         Grouped(b.copies) + " copied, which need " + SizeText(b.copy_bytes);
}

std::string CutLengthsText(const std::map<std::string, std::uint64_t>& cuts, bool verbose) {
  std::uint64_t total = 0;
  std::size_t files = 0;
  std::string named;
  for (const auto& [path, n] : cuts) {
    if (n == 0) continue;
    total += n;
    if (verbose || files < kNamedPerWarning)
      named += (files == 0 ? "" : ", ") + Grouped(n) + " in " + Printable(path);
    ++files;
  }
  if (total == 0) return "";
  std::string text = Count(total, "string length byte", "string length bytes") +
                     std::string(ForCount(total, " is larger than its field", " are larger than their fields")) +
                     std::string(ForCount(total, ": the conversions cut it (", ": the conversions cut them (")) +
                     named;
  std::size_t more = verbose || files <= kNamedPerWarning ? 0 : files - kNamedPerWarning;
  if (more > 0) text += ", and " + Count(more, "more file", "more files");
  return text + ")";
}

std::optional<Finding> CutLengthsWarning(const std::map<std::string, std::uint64_t>& cuts, bool verbose) {
  std::string line = CutLengthsText(cuts, verbose);
  if (line.empty()) return std::nullopt;
  Finding f;
  f.kind = FindingKind::kCutLengths;
  f.line = std::move(line);
  for (const auto& [path, n] : cuts)
    if (n > 0) {
      f.paths.push_back(path);
      f.count += n;
    }
  return f;
}

std::vector<Finding> CollectWarnings(const Plan& plan, const CheckReport& checks, const RunContext& run,
                                     bool verbose) {
  std::vector<Finding> warnings;
  std::set<std::string> warned;
  for (const PlannedStep& s : plan.steps)
    for (const PlannedInput& in : s.inputs)
      if (in.probe.error == 0 && in.trailing() > 0 && !in.declared.keeps_trailing &&
          warned.insert(in.path()).second) {
        auto bytes = static_cast<std::uint64_t>(in.trailing());
        Finding f = MakeFinding(FindingKind::kDroppedBytes, in.path() + ": " + TrailingBytesText(bytes, false),
                                {in.path()});
        f.count = bytes;
        warnings.push_back(std::move(f));
      }
  if (std::optional<Finding> cut = CutLengthsWarning(run.cut_lengths, verbose)) warnings.push_back(*cut);
  for (FindingKind kind : {FindingKind::kUnchecked, FindingKind::kSharedDirectory})
    for (Finding& f : FindingsOf(checks.warnings, kind)) warnings.push_back(std::move(f));
  return warnings;
}

std::string CaptureRun(const std::function<int(std::FILE*)>& rest, int* code) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* capture = open_memstream(&buffer, &size);
  *code = capture != nullptr ? rest(capture) : kExitNotUpgraded;
  if (capture != nullptr) std::fclose(capture);
  std::string text(buffer != nullptr ? buffer : "", size);
  std::free(buffer);
  return text;
}

void PrintIndented(std::FILE* out, const char* heading, const std::string& text) {
  WriteLine(out, heading);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    WriteLine(out, line.empty() ? line : "  " + line);
    start = end + 1;
  }
}

int PreviewUpgrade(std::FILE* out, const RunOptions& options, const ConfigHeader& header,
                   const Plan& plan, const CheckReport& checks, const RunContext& run,
                   const std::function<int(std::FILE*)>& rest, Report& report) {
  // The verdict is the run's exit code: the run goes first, into memory. Its counters
  // then hold what the warnings tell.
  int code = 0;
  std::string lines = CaptureRun(rest, &code);
  std::vector<Finding> warnings = CollectWarnings(plan, checks, run, options.verbose);
  report.warnings = warnings;
  std::string nothing = header.DataVersion() == LatestVersion
                            ? "Nothing to do: the data files are up to date."
                            : "Nothing to do: the data files are at v" +
                                  std::string(header.DataVersion()) + " already.";
  PreviewHead head;
  head.verdict = VerdictText("upgrade", code, ProblemCount(checks.problems), plan.steps.empty() ? &nothing : nullptr);
  if (!plan.steps.empty()) head.plan = {StepsText(plan)};
  head.problems = checks.problems;
  head.room = checks.space;
  if (!options.backup_dir.empty() && !plan.steps.empty())
    head.backup = BackupKeepsText(options.backup_dir, checks.backup);
  head.warnings = warnings;
  for (const std::string& line : HeadLines(head)) WriteLine(out, line);
  WriteLine(out, "");
  PrintDetails(out, options, header, plan, checks, warnings);
  if (!plan.steps.empty() || !checks.stale.empty()) WriteLine(out, "");
  PrintIndented(out, "The upgrade would print:", lines);
  return code;
}

int PreviewRestore(std::FILE* out, const RestorePlan* plan, const CheckReport& checks,
                   const std::function<int(std::FILE*)>& rest) {
  int code = 0;
  std::string lines = CaptureRun(rest, &code);
  bool ready = plan != nullptr && checks.problems.empty();
  const std::string nothing = "Nothing to restore.";
  PreviewHead head;
  head.verdict = VerdictText("restore", code, ProblemCount(checks.problems), ready ? nullptr : &nothing);
  if (ready) head.plan = {RestoreSummaryText(*plan)};
  head.problems = checks.problems;
  head.room = checks.space;
  head.warnings = checks.warnings;
  for (const std::string& line : HeadLines(head)) WriteLine(out, line);
  WriteLine(out, "");
  if (ready) PrintRestorePlan(out, *plan, checks);
  PrintIndented(out, "The restore would print:", lines);
  return code;
}

}  // namespace virelo
