// The plan of a run: every step's inputs and targets, from the conversions' declarations.
#include "driver/plan.h"

#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include "base/text.h"
#include "commit/file_names.h"
#include "commit/step_commit.h"
#include "env/env.h"
#include "records/config.h"

namespace virelo {

std::uint64_t RunRecordBound(std::uint64_t log_size, const std::string& root) {
  // The start line, the tool, user, command, versions, backup, warnings and end lines.
  return log_size + 8192 + root.size();
}

std::uint64_t RunRecordFileBound(const std::string& path) { return 128 + 2 * path.size(); }
namespace {


// Gives the device and inode of the directory that `path` leads to. On false `id` is left as it
// was. A path with a NUL is refused first, because a system call would read it only up to the NUL
// and answer for another name.
bool IdentityOf(Env& env, const std::string& path, FileId* id) {
  FileInfo info;
  if (path.find('\0') != std::string::npos || env.Stat(path, &info) != 0 ||
      !info.is_directory)
    return false;
  *id = {info.device, info.inode};
  return true;
}

// What the tree holds at each name the plan asks about, each name looked at once while
// the plan is made (a step's target is most often an input of it too): the name itself,
// and what a link there leads to.
class NameLooks {
 public:
  explicit NameLooks(Env& env) : env_(&env) {}
  struct Look {
    int own = 0;        // the lstat's result, 0 or -errno
    FileInfo name;      // the entry itself
    int followed = 0;   // the stat's result: the lstat's but for a link
    FileInfo leads_to;  // what a link there leads to; else the entry
  };
  const Look& At(const std::string& path) {
    auto [it, fresh] = looks_.try_emplace(path);
    Look& look = it->second;
    if (!fresh) return look;
    look.own = env_->Lstat(path, &look.name);
    if (look.own == 0 && look.name.is_link) {
      look.followed = env_->Stat(path, &look.leads_to);
    } else {
      look.followed = look.own;
      if (look.own == 0) look.leads_to = look.name;
    }
    return look;
  }
  // EntryKey's answers for the directories, while the plan is made.
  std::map<std::string, std::string>* directories() { return &directories_; }

 private:
  Env* env_;
  std::map<std::string, Look> looks_;
  std::map<std::string, std::string> directories_;
};

// A file as the tree holds it now: whether it is there, and its size.
ProbedInput Probe(NameLooks& looks, const std::string& path, std::uint32_t record_size) {
  ProbedInput in;
  in.record_size = record_size;
  if (path.find('\0') != std::string::npos) {
    in.error = ENOENT;  // names no file
    return in;
  }
  const NameLooks::Look& look = looks.At(path);
  const FileInfo& info = look.leads_to;
  int r = look.followed;
  in.kind = info.kind;
  if (r < 0) in.error = -r;
  else if (info.is_directory) in.error = EISDIR;
  else if (!info.is_regular) in.error = ENXIO;  // never opened: refused by its kind
  else in.size = info.size;
  if (r == 0 && !info.is_regular && look.own == 0) in.through_link = look.name.is_link;
  return in;
}

// Takes one step's declarations: inputs once each, targets once per directory entry.
class StepPlanner : public Declarer {
 public:
  StepPlanner(NameLooks& looks, PlannedStep* step, Env& env) : env_(&env), looks_(&looks), step_(step) {}

  // To be set before each conversion declares: every input and target recorded afterwards carries
  // this number.
  void set_conversion(std::size_t n) { conversion_ = n; }

  const ProbedInput& Reads(const InputDeclaration& input) override {
    auto [at, fresh] = inputs_.try_emplace(input.path, step_->inputs.size());
    if (!fresh) return step_->inputs[at->second].probe;
    step_->inputs.push_back(PlannedInput{input, Probe(*looks_, input.path, input.record_size), conversion_});
    return step_->inputs.back().probe;
  }

  void Writes(const OutputDeclaration& output) override {
    if (output.path.find('\0') != std::string::npos) return;  // names no file
    std::string entry = EntryKey(*env_, output.path, looks_->directories());
    if (!entries_.insert(entry).second) return;  // another base names the same file
    PlannedTarget t;
    t.path = output.path;
    t.staged = StagingNameFor(output.path);
    t.staged_bytes = output.staged_bytes;
    t.may_be_skipped = output.may_be_skipped;
    t.conversion = conversion_;
    t.entry = std::move(entry);
    const NameLooks::Look& look = looks_->At(output.path);
    if (look.own == 0) {
      const FileInfo& info = look.name;
      t.exists = true;
      t.is_regular = info.is_regular;
      t.is_link = info.is_link;
      t.link_size = info.is_link ? info.size : 0;
      t.old_size = info.size;
      if (info.is_link && look.followed == 0) {
        t.is_regular = look.leads_to.is_regular;
        t.old_size = look.leads_to.size;
      }
    }
    step_->targets.push_back(std::move(t));
  }

 private:
  Env* env_;
  NameLooks* looks_;
  PlannedStep* step_;
  std::size_t conversion_ = 0;
  std::map<std::string, std::size_t> inputs_;  // path -> its place in step_->inputs
  // the EntryKey of each target already planned
  std::set<std::string> entries_;
};

// True when `dir` is the root or lies below it, walking up through ".." by identity, so
// that links and spellings change nothing. A directory that cannot be found is taken to
// lie where it is named.
bool LiesWithinRoot(Env& env, const std::string& dir, const FileId& root) {
  std::string at = dir.empty() ? "." : dir;
  FileId id;
  if (!IdentityOf(env, at, &id)) return true;
  // With the root at /bbs, "data/msgs/" is compared as msgs, then data, then bbs, and matches on
  // the third pass. A walk that has found nothing after 1024 levels counts as outside.
  for (int depth = 0; depth < 1024; ++depth) {
    if (id == root) return true;
    at += "/..";
    FileId up;
    if (!IdentityOf(env, at, &up) || up == id) return false;  // the filesystem's root
    id = up;
  }
  return false;
}

}  // namespace

std::vector<std::string> ConvertedDirectories(Env& env, const ConfigHeader& header,
                                              const BaseLists& bases) {
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  std::set<std::string> spellings;  // each spelling is looked up once: most bases share one
  auto add = [&](const std::string& stem) {
    if (stem.find('\0') != std::string::npos) return;
    std::string dir = DirectoryPart(stem);
    if (!spellings.insert(dir).second) return;
    FileId id;
    std::string key = IdentityOf(env, dir.empty() ? "." : dir, &id)
                          ? std::to_string(id.device) + ":" + std::to_string(id.inode)
                          : "=" + dir;
    if (seen.insert(key).second) dirs.push_back(dir);
  };
  add(header.DataPath());
  for (const MsgBase& b : bases.msg.bases) add(b.stem);
  for (const FileBase& b : bases.file.bases) add(b.stem);
  return dirs;
}

std::vector<SharedDirectory> SharedDirectories(Env& env, const std::vector<std::string>& dirs) {
  std::vector<SharedDirectory> shared;
  FileId root;
  // Without the root's identity no directory can be placed inside or outside it, so none is
  // listed.
  if (!IdentityOf(env, ".", &root)) return shared;
  for (const std::string& dir : dirs) {
    FileId id;
    if (dir.empty() || !IdentityOf(env, dir, &id)) continue;  // the root, or nothing to share
    // An absolute path counts as shared even when it leads below the root. A relative one counts
    // only when the walk upwards misses the root: "../common/" does, "data/" does not.
    if (dir[0] == '/' || !LiesWithinRoot(env, dir, root))
      shared.push_back(SharedDirectory{dir, id.device, id.inode});
  }
  return shared;
}

// The first line of every stamp, with its end.
constexpr std::string_view kStampTag = "virelo-upgrade stamp\n";

std::string StampText(const Stamp& stamp) {
  return std::string(kStampTag) + "version: " + stamp.version + "\nroot: " + stamp.root + "\n";
}

std::optional<Stamp> ParseStamp(std::string_view text) {
  // The tag includes its newline, so a longer first line that merely begins with the same words
  // does not match.
  if (!text.starts_with(kStampTag)) return std::nullopt;
  auto field = [&](std::string_view name) -> std::optional<std::string> {
    // The key starts with the newline that ends the line before, so a name is found only at the
    // start of a line. For "version" that is the tag's own newline.
    std::string key(1, '\n');
    key.append(name).append(": ");
    std::size_t at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    at += key.size();
    std::size_t end = text.find('\n', at);
    // A last line without a newline is taken to the end of the text.
    return std::string(text.substr(at, end == std::string_view::npos ? end : end - at));
  };
  std::optional<std::string> version = field("version");
  if (!version || ChainPosition(*version) < 0) return std::nullopt;
  // A stamp without a root line is still accepted, with an empty root.
  return Stamp{*version, field("root").value_or("")};
}

std::string RootDirectory(Env& env) {
  std::string root;
  return env.WorkingDirectory(&root) == 0 ? root : std::string();
}

std::vector<std::string> StampDirectories(const PlannedStep& step) {
  std::vector<std::string> dirs;
  std::set<std::string> seen;  // each directory by identity (its entries' keys begin with it)
  for (const PlannedTarget& t : step.targets) {
    // The step's own targets carry a number past the last conversion. Skipping them gives the same
    // list while MakePlan is still building the step and once it is finished; otherwise
    // "virelo.dat" would add the root.
    if (t.conversion >= step.row->conversions.size()) continue;  // the step's own
    std::string dir = DirectoryPart(t.path);
    // An entry that starts with "#" is cut after its first '/', which leaves the part all entries
    // of that directory share. Other entries fall back on the directory's spelling.
    std::string key = t.entry.starts_with("#") ? t.entry.substr(0, t.entry.find('/') + 1) : "=" + dir;
    if (seen.insert(key).second) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::vector<StepOwnTarget> StepOwnTargets(const PlannedStep& step, const std::string& root) {
  std::vector<StepOwnTarget> own;
  for (const std::string& dir : StampDirectories(step))
    own.push_back(StepOwnTarget{dir + kStampName, StampText({step.row->to, root})});
  own.push_back(StepOwnTarget{kRunLogName, std::nullopt, true});
  own.push_back(StepOwnTarget{kConfigFileName, std::nullopt});
  return own;
}

// Rows are compared by address, so `row` must be the very object the plan was made from, not an
// equal copy.
const PlannedStep* PlannedStepFor(const Plan& plan, const ChainStep& row) {
  for (const PlannedStep& s : plan.steps)
    if (s.row == &row) return &s;
  return nullptr;
}

Plan MakePlan(Env& env, const ConfigHeader& header, const BaseLists& bases) {
  return MakePlan(env, header, bases, ChainFrom(header.DataVersion()));
}

Plan MakePlan(Env& env, const ConfigHeader& header, const BaseLists& bases,
              std::span<const ChainStep> rows) {
  Plan plan;
  Installation inst{header.DataPath(), &bases};
  plan.shared = SharedDirectories(env, ConvertedDirectories(env, header, bases));
  NameLooks looks(env);
  ProbedInput config = Probe(looks, kConfigFileName, 0);
  std::string root = RootDirectory(env);
  // The log's copy, at each step's commit: the log as it stands and the run's record so
  // far, which names every file each step stages.
  const NameLooks::Look& log = looks.At(kRunLogName);
  std::uint64_t log_bytes = RunRecordBound(log.own == 0 && log.name.is_regular
                                               ? static_cast<std::uint64_t>(log.name.size)
                                               : 0,
                                           root);
  for (const ChainStep& row : rows) {
    plan.steps.push_back(PlannedStep{&row, {}, {}});
    PlannedStep& step = plan.steps.back();
    StepPlanner p(looks, &step, env);
    for (std::size_t i = 0; i < row.conversions.size(); ++i) {
      p.set_conversion(i);
      row.conversions[i].declare(inst, p);
    }
    // What the step's commit writes of its own.
    p.set_conversion(row.conversions.size());
    bool rewrites_record = false;
    for (const PlannedInput& in : step.inputs)
      rewrites_record = rewrites_record || (in.path() == kConfigFileName && in.declared.min_size > 0);
    for (const PlannedTarget& t : step.targets) log_bytes += RunRecordFileBound(t.path);
    for (const StepOwnTarget& own : StepOwnTargets(step, root))
      p.Writes({own.path, own.log              ? log_bytes + RunRecordFileBound(kConfigFileName)
                          : own.stamp          ? own.stamp->size()
                          : rewrites_record    ? layout::config::kRecordSize
                                               : static_cast<std::uint64_t>(config.size)});
  }
  return plan;
}

}  // namespace virelo
