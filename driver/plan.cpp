// The plan of a run: inputs and targets of each step from the present version on.
#include "driver/plan.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "records/event.h"
#include "records/file_base.h"
#include "records/file_list.h"
#include "records/group.h"
#include "records/last_read.h"
#include "records/msg_base.h"
#include "records/scan.h"
#include "records/server.h"
#include "records/theme.h"
#include "records/user.h"
#include "support/env.h"
#include "support/file_names.h"
#include "support/record_reader.h"
#include "support/retry.h"
#include "support/step_commit.h"
#include "support/text.h"

namespace virelo {
namespace {

namespace mb = layout::msg_base_old;
namespace fb = layout::file_base_old;

// A data file as it stands: whether it can be read, and its size.
PlannedInput Probe(const std::string& path, std::uint32_t record_size, bool required) {
  PlannedInput in;
  in.path = path;
  in.record_size = record_size;
  in.required = required;
  if (path.find('\0') != std::string::npos) {
    in.error = ENOENT;  // names no file
    return in;
  }
  Env* env = CurrentEnv();
  FileInfo info;
  int r = env->Stat(path, &info);
  if (r < 0) {
    in.error = -r;
    return in;
  }
  if (info.is_directory) {
    in.error = EISDIR;
    return in;
  }
  in.size = info.size;
  // Another program may hold the file for a moment: a denied open is tried again, as the
  // conversions' retrying open does.
  RecordFile file;
  file.Assign(path);
  if (!OpenWithRetry(file, 1, 66)) {
    in.error = LastRetryStatus().error;
    return in;
  }
  file.Close();
  TakeIoResult();
  return in;}

class StepPlanner {
 public:
  explicit StepPlanner(PlannedStep* step) : step_(step) {}

  // Adds an input once; returns it.
  const PlannedInput& Input(const std::string& path, std::uint32_t record_size, bool required,
                            bool keeps_trailing = false) {
    auto [at, fresh] = inputs_.try_emplace(path, step_->inputs.size());
    if (!fresh) return step_->inputs[at->second];
    PlannedInput in = Probe(path, record_size, required);
    in.keeps_trailing = keeps_trailing;
    step_->inputs.push_back(in);
    return step_->inputs.back();
  }
  void Target(const std::string& path, std::uint64_t bytes, bool may_be_skipped = false) {
    if (path.find('\0') != std::string::npos || !targets_.insert(path).second) return;
    step_->targets.push_back(PlannedTarget{path, bytes, may_be_skipped});
  }
  // A record file converted into a file of the same kind: its target takes the new size.
  void RecordFile(const std::string& path, std::uint32_t old_size, std::uint32_t new_size,
                  bool required = false) {
    const PlannedInput& in = Input(path, old_size, required);
    if (in.error == 0) Target(path, static_cast<std::uint64_t>(in.records()) * new_size);
  }
  void Config() {
    const PlannedInput& in = Input(kConfigFileName, 0, true);
    Target(kConfigFileName, static_cast<std::uint64_t>(in.size));
  }

 private:
  PlannedStep* step_;
  std::map<std::string, std::size_t> inputs_;  // path -> its place in step_->inputs
  std::set<std::string> targets_;
};

void PlanStep1(const std::string& data, const BaseStems& bases, StepPlanner& p) {
  p.Input(BuildPath({data, "mbases.dat"}), mb::kSize, false);
  bool lastread_records = false;
  for (const std::string& stem : bases.msg) {
    std::string jlr = BuildPath({stem, ".jlr"});
    const PlannedInput& in = p.Input(jlr, layout::last_read::kSize, false, true);
    if (in.error == ENOENT) continue;
    lastread_records = lastread_records || in.records() > 0;
    p.Target(jlr, static_cast<std::uint64_t>(in.size));
  }
  if (lastread_records) p.Input(BuildPath({data, "users.dat"}), layout::user_old::kSize, false);
  for (const char* name : {"groups_g.dat", "groups_f.dat"})
    p.RecordFile(BuildPath({data, name}), layout::group_old::kSize, layout::group::kSize);
  p.Input(BuildPath({data, "fbases.dat"}), fb::kSize, false);
  for (const std::string& stem : bases.file) {
    const PlannedInput& in = p.Input(BuildPath({stem, ".dir"}), layout::file_list::kSize, false);
    if (in.error == 0)
      p.Target(BuildPath({stem, ".dfx"}),
               static_cast<std::uint64_t>(in.records()) * layout::file_index::kSize);
  }
}

void PlanStep3(const std::string& data, const BaseStems& bases, StepPlanner& p) {
  const PlannedInput& users = p.Input(BuildPath({data, "users.dat"}), layout::user_old::kSize, true);
  auto count = static_cast<std::uint64_t>(users.records());
  p.Input(BuildPath({data, "mbases.dat"}), mb::kSize, true);
  p.Input(BuildPath({data, "fbases.dat"}), fb::kSize, true);
  auto scan = [&](const std::string& stem, std::uint32_t old_size, std::uint32_t new_size) {
    std::string scn = BuildPath({stem, ".scn"});
    bool had = p.Input(scn, old_size, false).error != ENOENT;
    p.Target(scn, count * new_size, !had);
  };
  for (const std::string& stem : bases.msg)
    scan(stem, layout::msg_scan_old::kSize, layout::msg_scan::kSize);
  for (const std::string& stem : bases.file)
    scan(stem, layout::file_scan_old::kSize, layout::file_scan::kSize);
}

void PlanStep4(const std::string& data, StepPlanner& p) {
  p.RecordFile(BuildPath({data, "users.dat"}), layout::user_old::kSize, layout::user::kSize);
  p.RecordFile(BuildPath({data, "fbases.dat"}), fb::kSize, layout::file_base::kSize);
  p.RecordFile(BuildPath({data, "mbases.dat"}), mb::kSize, layout::msg_base::kSize);
  p.RecordFile(BuildPath({data, "servers.dat"}), layout::server_old::kSize, layout::server::kSize);
  p.RecordFile(BuildPath({data, "event.dat"}), layout::event_old::kSize, layout::event::kSize);
}

struct ChainStep {
  const char* from;
  const char* to;
};
constexpr ChainStep kSteps[] = {{kVersion110A11, kVersion112A3},
                                {kVersion112A3, kVersion112A19},
                                {kVersion112A19, kVersion112A37},
                                {kVersion112A37, LatestVersion}};

// The size a staged file takes on the disk: whole blocks.
std::uint64_t OnDisk(std::uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

}  // namespace

Plan MakePlan(const ConfigHeader& header, const BaseStems& bases) {
  Plan plan;
  std::string data = header.DataPath();
  bool running = false;
  for (const ChainStep& s : kSteps) {
    running = running || header.DataVersion() == s.from;
    if (!running) continue;
    plan.steps.push_back(PlannedStep{s.from, s.to, {}, {}});
    StepPlanner p(&plan.steps.back());
    if (s.from == std::string_view(kVersion110A11)) PlanStep1(data, bases, p);
    if (s.from == std::string_view(kVersion112A3))
      p.RecordFile(BuildPath({data, "theme.dat"}), layout::theme_old::kSize, layout::theme::kSize,
                   true);
    if (s.from == std::string_view(kVersion112A19)) PlanStep3(data, bases, p);
    if (s.from == std::string_view(kVersion112A37)) PlanStep4(data, p);
    p.Config();
  }
  return plan;
}

std::vector<PlanProblem> CheckPlan(const Plan& plan) {
  std::vector<PlanProblem> problems;
  std::set<std::string> seen;
  auto add = [&](PlanProblem::Kind kind, std::string text) {
    if (seen.insert(text).second) problems.push_back(PlanProblem{kind, std::move(text)});
  };
  for (const PlannedStep& step : plan.steps) {
    for (const PlannedInput& in : step.inputs) {
      if (in.error == ENOENT) {
        if (in.required)
          add(PlanProblem::Kind::kMissing,
              in.path + " is missing; the step to v" + std::string(step.to) + " needs it");
      } else if (in.error != 0) {
        add(PlanProblem::Kind::kUnreadable, "UNABLE TO READ " + in.path + ": " + std::strerror(in.error));
      }
    }
    for (const PlannedTarget& t : step.targets) {
      if (t.may_be_skipped) continue;
      if (Outcome f = CheckReplaceable(t.path)) add(PlanProblem::Kind::kTarget, f->Text());
    }
  }
  return problems;
}

std::vector<SpaceNeed> SpaceNeeds(const Plan& plan) {
  Env* env = CurrentEnv();
  std::map<std::uint64_t, SpaceNeed> by_device;
  std::map<std::uint64_t, std::set<std::string>> dirs;
  for (const PlannedStep& step : plan.steps) {
    std::map<std::uint64_t, std::uint64_t> step_bytes;
    for (const PlannedTarget& t : step.targets) {
      const std::string parent = DirectoryOf(t.path);
      const std::string dir = parent.empty() ? std::string(".") : parent;
      FileInfo info;
      if (env->Stat(dir, &info) != 0) continue;  // reported by CheckPlan
      step_bytes[info.device] += OnDisk(t.staged_bytes);
      dirs[info.device].insert(dir);
    }
    for (const auto& [device, bytes] : step_bytes) {
      SpaceNeed& need = by_device[device];
      need.needed = std::max(need.needed, bytes);
    }
  }
  std::vector<SpaceNeed> needs;
  for (auto& [device, need] : by_device) {
    const std::set<std::string>& on = dirs[device];
    for (const std::string& d : on) {
      if (!need.dir.empty()) need.dir.append(", ");
      need.dir.append(d);
    }
    SpaceInfo space;
    int r = env->FreeSpace(*on.begin(), &space);
    need.free = space.bytes;
    if (r < 0) need.error = -r;
    needs.push_back(need);
  }
  return needs;
}

}  // namespace virelo
