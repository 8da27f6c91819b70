// Every check made before anything changes, in one place. The run refuses, before its
// first step, whatever any step of the chain would meet that can be known from the tree
// as it stands: missing directories, missing inputs its steps cannot do without, inputs
// that cannot be read, targets that cannot be replaced, stamps of another installation
// or not of this tool, too little room on any filesystem at any step, and a backup
// directory that cannot hold its copies. Only what shows while reading or writing can
// still stop a step.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/failure.h"
#include "commit/reserve.h"
#include "driver/config_header.h"
#include "driver/plan.h"
#include "driver/report.h"
#include "driver/room.h"
#include "env/env.h"
#include "env/run_context.h"

namespace virelo {

// A file at a staging name the plan will use, left by an earlier run: removed right
// before the first step, once every check has passed.
struct StaleFile {
  std::string path;
  std::int64_t size = 0;
  bool is_link = false;
  FileKind kind = FileKind::kRegular;  // a FIFO, socket or device there is refused
  bool reserve = false;  // a reserve file of a killed run: never kept by the backup
};

struct CheckReport {
  std::vector<Finding> problems;      // in the order found; empty: go on
  std::vector<StaleFile> stale;
  std::vector<SpaceReport> space;
  std::vector<ReserveSite> reserve;   // what the run reserves, filesystem by filesystem
  BackupReport backup;
  // What could not be checked (kUnchecked), said before going on, and the directories
  // another installation may use too (kSharedDirectory).
  std::vector<Finding> warnings;
};

// With `verbose`, each check that finds problems says so there, by its name.
CheckReport CheckBeforeAnyChange(RunContext& run, const ConfigHeader& header,
                                 const BaseLists& bases, const Plan& plan,
                                 const std::string& backup_dir, std::FILE* verbose = nullptr);

// The warnings of the directories another installation may use too.
std::vector<Finding> SharedDirectoryWarnings(const std::vector<SharedDirectory>& shared);

// The base stems a backup must place itself away from: the data directory's and each
// base's.
std::vector<std::string> ConvertedStems(const ConfigHeader& header, const BaseLists& bases);

// The files at the staging names of every target the whole chain names for this
// installation (its base lists read in the layout of its version when `bases` were not
// read), beyond those `known`: a run killed before its journal was whole, an upgrade's
// step or a restore (which stages under the same names), left them. Whatever the
// version, a run removes them before it changes anything. `planned` holds the steps
// still to run, planned already; only the steps before them are planned here. The
// names in `looked` were looked at already by the caller, who found no file there or
// one of those `known`: they are not looked at again.
std::vector<StaleFile> FindStaleFiles(RunContext& run, const ConfigHeader& header,
                                      const BaseLists& bases, const Plan& planned,
                                      const std::vector<StaleFile>& known,
                                      const std::set<std::string>& looked = {});

// Removes the stale files the checks found; the first failure.
Outcome RemoveStaleFiles(Env& env, const std::vector<StaleFile>& stale);

// Removes the reserve files a killed run left in this installation, for a run that ends
// without its checks (one that completed an interrupted restore, or has nothing to
// restore); the first failure.
Outcome RemoveLeftReserves(RunContext& run, const ConfigHeader& header);

// What an unreadable base list (`list`) kept from being checked: "The files of the file
// bases are checked once data/fbases.dat can be read."; `some_read`: those after the
// bases read before the failure.
std::string UncheckedBasesText(const std::string& whose, const std::string& list, bool some_read);

// The one line for the files of one directory that fail alike: "UNABLE TO READ 22 files
// in msgs/: Permission denied".
std::string UnreachedFilesText(const std::string& verb, std::size_t files, const std::string& dir,
                               const std::string& reason);

}  // namespace virelo
