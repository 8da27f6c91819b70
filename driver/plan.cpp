// The plan of a run: every step's inputs and targets, from the conversions' declarations.
#include "driver/plan.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/text.h"
#include "commit/file_names.h"
#include "commit/step_commit.h"
#include "env/env.h"
#include "records/config.h"

namespace virelo {
namespace {


bool IdentityOf(Env& env, const std::string& path, FileId* id) {
  FileInfo info;
  if (path.find('\0') != std::string::npos || env.Stat(path, &info) != 0 ||
      !info.is_directory)
    return false;
  *id = {info.device, info.inode};
  return true;
}

// A file as the tree holds it now: whether it is there, and its size.
ProbedInput Probe(Env& env, const std::string& path, std::uint32_t record_size) {
  ProbedInput in;
  in.record_size = record_size;
  if (path.find('\0') != std::string::npos) {
    in.error = ENOENT;  // names no file
    return in;
  }
  FileInfo info;
  int r = env.Stat(path, &info);
  if (r < 0) in.error = -r;
  else if (info.is_directory) in.error = EISDIR;
  else in.size = info.size;
  return in;
}

// Takes one step's declarations: inputs once each, targets once per directory entry.
class StepPlanner : public Declarer {
 public:
  StepPlanner(Env& env, PlannedStep* step) : env_(&env), step_(step) {}

  void set_conversion(std::size_t n) { conversion_ = n; }

  const ProbedInput& Reads(const InputDeclaration& input) override {
    auto [at, fresh] = inputs_.try_emplace(input.path, step_->inputs.size());
    if (!fresh) return step_->inputs[at->second].probe;
    step_->inputs.push_back(PlannedInput{input, Probe(*env_, input.path, input.record_size), conversion_});
    return step_->inputs.back().probe;
  }

  void Writes(const OutputDeclaration& output) override {
    if (output.path.find('\0') != std::string::npos) return;  // names no file
    std::string entry = EntryKey(*env_, output.path);
    if (!entries_.insert(entry).second) return;  // another base names the same file
    PlannedTarget t;
    t.path = output.path;
    t.staged = StagingNameFor(output.path);
    t.staged_bytes = output.staged_bytes;
    t.may_be_skipped = output.may_be_skipped;
    t.conversion = conversion_;
    t.entry = std::move(entry);
    FileInfo info;
    if (env_->Lstat(output.path, &info) == 0) {
      t.exists = true;
      t.is_regular = info.is_regular;
      t.is_link = info.is_link;
      t.link_size = info.is_link ? info.size : 0;
      if (info.is_link && env_->Stat(output.path, &info) == 0) t.is_regular = info.is_regular;
      t.old_size = info.size;
    }
    step_->targets.push_back(std::move(t));
  }

 private:
  Env* env_;
  PlannedStep* step_;
  std::size_t conversion_ = 0;
  std::map<std::string, std::size_t> inputs_;  // path -> its place in step_->inputs
  std::set<std::string> entries_;
};

// True when `dir` is the root or lies below it, walking up through ".." by identity, so
// that links and spellings change nothing. A directory that cannot be found is taken to
// lie where it is named.
bool LiesWithinRoot(Env& env, const std::string& dir, const FileId& root) {
  std::string at = dir.empty() ? "." : dir;
  FileId id;
  if (!IdentityOf(env, at, &id)) return true;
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
  auto add = [&](const std::string& stem) {
    if (stem.find('\0') != std::string::npos) return;
    std::string dir = DirectoryPart(stem);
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
  if (!IdentityOf(env, ".", &root)) return shared;
  for (const std::string& dir : dirs) {
    FileId id;
    if (dir.empty() || !IdentityOf(env, dir, &id)) continue;  // the root, or nothing to share
    if (dir[0] == '/' || !LiesWithinRoot(env, dir, root))
      shared.push_back(SharedDirectory{dir, id.device, id.inode});
  }
  return shared;
}

std::string StampText(std::string_view version, const std::string& root) {
  return "virelo-upgrade stamp\nversion: " + std::string(version) + "\nroot: " + root + "\n";
}

std::string RootDirectory() {
  std::error_code ec;
  std::string root = std::filesystem::current_path(ec).string();
  return ec ? std::string() : root;
}

Plan MakePlan(Env& env, const ConfigHeader& header, const BaseLists& bases) {
  Plan plan;
  Installation inst{header.DataPath(), &bases};
  plan.shared = SharedDirectories(env, ConvertedDirectories(env, header, bases));
  ProbedInput config = Probe(env, kConfigFileName, 0);
  for (const ChainStep& row : ChainFrom(header.DataVersion())) {
    plan.steps.push_back(PlannedStep{&row, {}, {}});
    PlannedStep& step = plan.steps.back();
    StepPlanner p(env, &step);
    for (std::size_t i = 0; i < row.conversions.size(); ++i) {
      p.set_conversion(i);
      row.conversions[i].declare(inst, p);
    }
    // What every step's commit writes: a stamp in each shared directory it converts
    // files in, then "virelo.dat" with the step's new version.
    p.set_conversion(row.conversions.size());
    std::vector<std::string> stamps;
    for (const SharedDirectory& dir : plan.shared)
      for (const PlannedTarget& t : step.targets)
        if (t.entry.rfind(DirectoryKey(dir.device, dir.inode), 0) == 0) {
          stamps.push_back(dir.path + kStampName);
          break;
        }
    std::string root = RootDirectory();
    for (const std::string& s : stamps) {
      p.Writes({s, StampText(row.to, root).size()});
      if (step.targets.back().path == s) step.targets.back().stamp = true;
    }
    bool rewrites_record = false;
    for (const PlannedInput& in : step.inputs)
      rewrites_record = rewrites_record || (in.path() == kConfigFileName && in.declared.min_size > 0);
    p.Writes({kConfigFileName, rewrites_record ? layout::config::kRecordSize
                                               : static_cast<std::uint64_t>(config.size)});
  }
  return plan;
}

}  // namespace virelo
