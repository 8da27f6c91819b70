// What a run from the installation's present version will read and replace, derived
// from what each conversion of the chain declares (steps/declaration.h) and the tree as
// it stands (sizes only: no data file is read whole): every input with its size and
// records, every target with the bytes its staged copy takes (each step's stamps and
// "virelo.dat" among them), and the directories the run converts files in that may be
// shared with another installation. The checks made before the first step, the
// backup's estimate, the preview and the run's own steps all read it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/config_header.h"
#include "steps/base_lists.h"
#include "steps/chain.h"
#include "steps/declaration.h"

namespace virelo {

class Env;

struct PlannedInput {
  InputDeclaration declared;
  ProbedInput probe;
  std::size_t conversion = 0;  // which of its step's conversions declared it first
  const std::string& path() const { return declared.path; }
  std::int64_t records() const { return probe.records(); }
  std::int64_t trailing() const {
    return declared.record_size == 0 ? 0 : probe.size % declared.record_size;
  }
};

struct PlannedTarget {
  std::string path;
  std::string staged;  // its staging name
  std::uint64_t staged_bytes = 0;
  bool may_be_skipped = false;
  std::size_t conversion = 0;  // which conversion writes it; past the last: the step's own
  bool exists = false;         // it replaces a file (else the run creates one)
  bool is_regular = false;
  bool is_link = false;        // a symbolic link: its replacement leaves what it leads to
  std::int64_t link_size = 0;  // the link's own length
  std::int64_t old_size = 0;
  std::string entry;           // the directory entry it names (EntryKey)
};

struct PlannedStep {
  const ChainStep* row = nullptr;
  std::vector<PlannedInput> inputs;
  std::vector<PlannedTarget> targets;
};

// A directory the run converts files in that another installation may use too: one
// the run names by an absolute path, or one outside the root. The preview warns of
// each; every converted directory, shared or not, gets a stamp and a lock.
struct SharedDirectory {
  std::string path;  // as the run names it, with its trailing '/'
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct Plan {
  std::vector<PlannedStep> steps;
  std::vector<SharedDirectory> shared;
};

// The directories the run converts files in (the data directory's, and while steps on
// the bases' own files are to run each base's), as they are named; a directory is
// listed once however it is spelled.
std::vector<std::string> ConvertedDirectories(Env& env, const ConfigHeader& header,
                                              const BaseLists& bases);
// Those of them that can be shared.
std::vector<SharedDirectory> SharedDirectories(Env& env, const std::vector<std::string>& dirs);

// The steps that run from the header's version on, with their inputs and targets.
Plan MakePlan(Env& env, const ConfigHeader& header, const BaseLists& bases);
// The same for the chain's rows `rows`, whatever the header's version.
Plan MakePlan(Env& env, const ConfigHeader& header, const BaseLists& bases,
              std::span<const ChainStep> rows);

// The stamp a step's commit writes in every directory it converts files in: the
// version those files reach and the resolved path of the root of the installation that
// converted them. Its text is three lines: "virelo-upgrade stamp", "version: V" and
// "root: R".
struct Stamp {
  std::string version;
  std::string root;
};
std::string StampText(const Stamp& stamp);
// The stamp that `text` holds; nothing when this tool did not write it: its first line
// is not the tag, or it names no version of the chain.
std::optional<Stamp> ParseStamp(std::string_view text);
// The root's resolved path, as `env` names its working directory, or "" when it cannot
// be named.
std::string RootDirectory(Env& env);

// The directories in which `step` converts files (every directory of a target its
// conversions declare), as they are named, each once however it is spelled: the root
// ("") only when a data file other than "virelo.dat" lies there.
std::vector<std::string> StampDirectories(const PlannedStep& step);

// A file the step's commit writes itself, after its conversions' files.
struct StepOwnTarget {
  std::string path;
  std::optional<std::string> stamp;  // a stamp's text; nothing for "virelo.dat"
  bool log = false;                  // the run log (driver/run_record.h)
};
// What the commit of `step` writes of its own, in the order it stages them: a stamp in
// each of its StampDirectories, the run log with the step's record, then "virelo.dat"
// with the step's new version, last so that it is renamed last. `root` is the root's resolved path (RootDirectory(env)).
std::vector<StepOwnTarget> StepOwnTargets(const PlannedStep& step, const std::string& root);
// Bounds on the run log's copy a step stages, for the room it takes: the log as it
// stands (`log_size` bytes) with a record's fixed lines, and each line of a file a step
// stages.
std::uint64_t RunRecordBound(std::uint64_t log_size, const std::string& root);
std::uint64_t RunRecordFileBound(const std::string& path);
// The planned step that `row` runs; nullptr when the plan holds none.
const PlannedStep* PlannedStepFor(const Plan& plan, const ChainStep& row);

}  // namespace virelo
