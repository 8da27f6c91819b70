// The head of a preview, from the checks' findings.
#include "driver/preview_head.h"

#include <cstring>
#include <map>
#include <set>

#include "base/sizes.h"
#include "driver/report_text.h"
#include "driver/run.h"

namespace virelo {
namespace {

// What a kind's count counts, in the line that tells many findings of it at once.
struct KindNoun {
  FindingKind kind;
  const char* one;
  const char* many;
};
// NounOf searches these rows by kind, so their order has no effect on the output. A kind without a
// row still gets a line, but under the vague "other problems".
constexpr KindNoun kNouns[] = {
    {FindingKind::kConfiguration, "problem with virelo.dat", "problems with virelo.dat"},
    {FindingKind::kSettingPath, "setting that names no directory", "settings that name no directory"},
    {FindingKind::kMissingDirectory, "missing directory", "missing directories"},
    {FindingKind::kMissingFile, "missing file a step needs", "missing files their steps need"},
    {FindingKind::kUnreadableFile, "file that cannot be read", "files that cannot be read"},
    {FindingKind::kNotAFile, "name that holds no regular file", "names that hold no regular file"},
    {FindingKind::kNotReplaceable, "file that cannot be replaced", "files that cannot be replaced"},
    {FindingKind::kForeignStamp, "stamp of another installation", "stamps of other installations"},
    {FindingKind::kRunLog, "problem with the run log", "problems with the run log"},
    {FindingKind::kRoom, "filesystem short of room", "filesystems short of room"},
    {FindingKind::kBackupDirectory, "problem with the backup directory", "problems with the backup directory"},
    {FindingKind::kHeldFile, "file another process holds open", "files other processes hold open"},
    {FindingKind::kJournal, "journal that cannot be trusted", "journals that cannot be trusted"},
    {FindingKind::kRestore, "problem with the backup", "problems with the backup"},
    {FindingKind::kBusy, "run in the way", "runs in the way"},
    {FindingKind::kVersion, "problem with the version", "problems with the version"},
    {FindingKind::kDroppedBytes, "file with bytes after its last whole record, left out of its new file",
     "files with bytes after their last whole record, left out of their new files"},
    {FindingKind::kCutLengths, "file with string lengths larger than their fields",
     "files with string lengths larger than their fields"},
    {FindingKind::kSharedDirectory, "directory shared beyond this installation's root",
     "directories shared beyond this installation's root"},
    {FindingKind::kUnchecked, "check that could not be made", "checks that could not be made"},
};

// The fallback is static because a reference to it is returned and must outlive the call.
const KindNoun& NounOf(FindingKind kind) {
  static constexpr KindNoun kOther{FindingKind::kOther, "other problem", "other problems"};
  for (const KindNoun& n : kNouns)
    if (n.kind == kind) return n;
  return kOther;
}

// A kind with more findings than this is told as one line.
constexpr std::size_t kFewFindings = 3;
// Files a line that tells many findings names before it counts the rest.
constexpr std::size_t kFirstFiles = 3;
// The head's shares of lines: the problems', the filesystems', the warnings'.
constexpr std::size_t kProblemLines = 10;
// The shares count the lines under a heading, not the heading itself.
constexpr std::size_t kWarningLines = 6;
constexpr std::size_t kPlanLines = 2;

// The findings of one kind as one line: how many, and the first files they name.
std::string KindLine(const std::vector<const Finding*>& findings) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  // Stays true while every finding names at least one file; a single finding without paths makes a
  // count of files too low to stand for them all.
  bool all_named = true;
  for (const Finding* f : findings) {
    all_named = all_named && !f->paths.empty();
    // Two findings may name the same file. The set keeps it from being counted twice, while the
    // vector keeps the order of first mention, which the set would lose.
    for (const std::string& p : f->paths)
      if (seen.insert(p).second) paths.push_back(p);
  }
  // Findings naming {a, b} and {b, c} count as 3 files. If one finding names a and another names
  // none, the count is 2 findings, though a is the one file listed.
  std::size_t n = all_named ? paths.size() : findings.size();
  // The caller must pass at least one finding, all of one kind: the first decides the noun for the
  // whole line.
  const KindNoun& noun = NounOf(findings.front()->kind);
  std::string line = "  " + Count(n, noun.one, noun.many);
  if (paths.empty()) return line + " (below)";
  line += ": ";
  for (std::size_t i = 0; i < paths.size() && i < kFirstFiles; ++i) line += (i == 0 ? "" : ", ") + paths[i];
  if (paths.size() > kFirstFiles) line += " and " + Grouped(paths.size() - kFirstFiles) + " more";
  return line;
}

}  // namespace

// Problems outrank the exit code, and the code outranks `nothing`. A refused restore, for which
// PreviewRestore also passes "Nothing to restore.", is therefore told as one that cannot run.
std::string VerdictText(const char* run, int code, std::size_t problems, const std::string* nothing) {
  std::string the = std::string("The ") + run;
  if (problems > 0) return the + " cannot run: " + Count(problems, "problem", "problems") + ".";
  if (code != kExitUpToDate)
    return the + " cannot run: it would stop with exit code " + std::to_string(code) +
           "; its lines below say why.";
  return nothing != nullptr ? *nothing : the + " can run.";
}

// A finding that covers several files counts as that many problems when its count equals the
// number of its paths. With 3 paths and a count of 3 it adds 3; with 3 paths and a count of 7,
// which then counts something other than files, it adds 1.
std::size_t ProblemCount(const std::vector<Finding>& problems) {
  std::size_t n = 0;
  for (const Finding& f : problems)
    n += f.paths.size() > 1 && f.count == f.paths.size() ? f.paths.size() : 1;
  return n;
}

// Tries the detailed form first and falls back to one line a kind when that exceeds `budget`. The
// budget must be at least 1, since the cut below waits for the line count to come one short of it.
std::vector<std::string> KindLines(const std::vector<Finding>& findings, std::size_t budget) {
  // The map sorts by enum value, so the order in which the kinds first appear is kept separately.
  std::vector<FindingKind> order;
  std::map<FindingKind, std::vector<const Finding*>> by_kind;
  for (const Finding& f : findings) {
    auto [it, fresh] = by_kind.try_emplace(f.kind);
    if (fresh) order.push_back(f.kind);
    // These pointers lead into `findings`, which must stay unchanged until the lines are built.
    it->second.push_back(&f);
  }
  // A kind of few findings by their lines, with their advice when `few_alone`.
  auto lines_of = [&](FindingKind kind, bool few_alone) {
    const std::vector<const Finding*>& of = by_kind.at(kind);
    std::vector<std::string> lines;
    // Advice can make a few findings take more lines than their number, so the budget is compared
    // with the finished lines, not with the findings.
    if (few_alone && of.size() <= kFewFindings) {
      std::vector<Finding> own;
      for (const Finding* f : of) own.push_back(*f);
      for (const std::string& l : FindingLines(own)) lines.push_back("  " + l);
    } else if (of.size() == 1) {
      lines.push_back("  " + of.front()->line);
    } else {
      lines.push_back(KindLine(of));
    }
    return lines;
  };
  std::vector<std::string> lines;
  for (FindingKind kind : order)
    for (std::string& l : lines_of(kind, true)) lines.push_back(std::move(l));
  if (lines.size() <= budget) return lines;
  // Too many for the share: one line a kind, the kinds past it counted.
  lines.clear();
  for (std::size_t i = 0; i < order.size(); ++i) {
    // The last line of the share is given up for a count only if two or more kinds remain; a
    // single one fits there itself. With a budget of 6, 8 kinds give five lines and "and 3 more
    // kinds", while 6 kinds give six lines.
    if (lines.size() + 1 == budget && order.size() - i > 1) {
      lines.push_back("  and " + Count(order.size() - i, "more kind", "more kinds") + ", below");
      break;
    }
    // Without `few_alone` a kind yields exactly one line, so front() exists and loses nothing.
    lines.push_back(lines_of(order[i], false).front());
  }
  return lines;
}

std::vector<std::string> HeadLines(const PreviewHead& head) {
  std::vector<std::string> lines = {head.verdict};
  // Plan lines past the limit are dropped without a count; both previews pass one at most.
  for (std::size_t i = 0; i < head.plan.size() && i < kPlanLines; ++i) lines.push_back(head.plan[i]);
  // A heading is written only when lines follow it, so an empty part leaves no trace in the head.
  auto part = [&](const char* heading, std::vector<std::string> of) {
    if (of.empty()) return;
    lines.push_back(heading);
    lines.insert(lines.end(), of.begin(), of.end());
  };
  part("Problems:", KindLines(head.problems, kProblemLines));
  std::vector<std::string> room;
  for (const SpaceReport& r : head.room) {
    // One filesystem over the limit hides two, because the counting line takes a place of its own.
    // PrintDetails tests the same limit and then lists them all, which is what "below" refers to.
    if (room.size() + 1 == kHeadRoomLines && head.room.size() > kHeadRoomLines) {
      room.push_back("  and " + Count(head.room.size() - room.size(), "more filesystem", "more filesystems") +
                     ", below");
      break;
    }
    room.push_back("  " + RoomText(r));
  }
  part("Room needed and free:", room);
  if (!head.backup.empty()) lines.push_back(head.backup);
  part("Warnings:", KindLines(head.warnings, kWarningLines));
  return lines;
}

// The text carries no indentation; its callers put the two blanks before it.
std::string RoomText(const SpaceReport& r) {
  std::string text = "the filesystem of " + r.dirs + ": needs " + SizeText(r.bytes) + " and " +
                     Count(r.inodes, "inode", "inodes");
  if (r.step_to != nullptr) text += " (the step to v" + std::string(r.step_to) + ")";
  // When the query failed there are no free figures to show, so the text ends before them and
  // before the verdict on shortage.
  if (r.error != 0) return text + "; the free space cannot be asked: " + std::string(std::strerror(r.error));
  text += ", " + SizeText(r.free.bytes) + " free";
  // A filesystem that sets no limit on inodes has no meaningful free count, so none is printed.
  if (r.free.inodes_limited) text += ", " + Count(r.free.inodes, "inode", "inodes") + " free";
  if (r.free.metadata_reported)
    text += "; of its metadata " + SizeText(r.metadata) + " and a margin of " + SizeText(r.metadata_margin) +
            ", " + SizeText(r.free.metadata_bytes) + " free";
  if (r.Short()) text += ": NOT ENOUGH";
  return text;
}

}  // namespace virelo
