// What a run from the installation's present version will read and replace, worked out
// from the file sizes and the base lists alone (no data file is read whole): every input
// with its size and records, every target with the bytes its staged copy takes. The run
// checks it before its first step, so that an upgrade sure to fail at a later step does
// not commit the earlier ones; the preview prints it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver/config_header.h"
#include "driver/preflight.h"

namespace virelo {

struct PlannedInput {
  std::string path;
  std::uint32_t record_size = 0;  // 0 for a file read whole
  bool keeps_trailing = false;    // a lastread file keeps a trailing partial record
  bool required = false;          // its step fails when it is missing
  int error = 0;                  // 0 when it can be read, else why not (ENOENT: missing)
  std::int64_t size = 0;
  std::int64_t records() const { return record_size == 0 ? 0 : size / record_size; }
  std::int64_t trailing() const { return record_size == 0 ? 0 : size % record_size; }
};

struct PlannedTarget {
  std::string path;
  std::uint64_t staged_bytes = 0;
  // A scan file of a base that had none: a step that cannot create it passes the base
  // over ("CANNOT CREATE NEW SCAN FILE") instead of failing.
  bool may_be_skipped = false;
};

struct PlannedStep {
  const char* from;
  const char* to;
  std::vector<PlannedInput> inputs;
  std::vector<PlannedTarget> targets;
};

struct Plan {
  std::vector<PlannedStep> steps;
};

// The steps that run from the header's version on, with their inputs and targets.
Plan MakePlan(const ConfigHeader& header, const BaseStems& stems);

// A reason the run would fail, found before it starts.
struct PlanProblem {
  enum class Kind {
    kTarget,      // a target cannot be replaced
    kUnreadable,  // an input exists but cannot be read
    kMissing,     // an input its step needs is missing: the step reports that itself
  } kind;
  std::string text;  // "UNABLE TO REPLACE data/x.dfx: Is a directory"
};

// Checks every target (CheckReplaceable), every input that exists (it must be readable;
// a denied open is tried again as the conversions' retrying opens do) and every
// required input (it must exist).
std::vector<PlanProblem> CheckPlan(const Plan& plan);

// The space the largest step's staged copies take on each filesystem, against what it
// has free.
struct SpaceNeed {
  std::string dir;           // the directories on that filesystem the plan writes in
  std::uint64_t needed = 0;  // by the step that needs the most there
  std::uint64_t free = 0;
  int error = 0;             // the free-space query failed
};
std::vector<SpaceNeed> SpaceNeeds(const Plan& plan);

}  // namespace virelo
