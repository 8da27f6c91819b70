// What a restore from DIR would do, found before anything changes, in two phases as the
// upgrade finds its own: what DIR holds (its manifest, and the answers that end the
// restore there: a backup of another installation, one restored already, an
// installation still at the backup's version), then the plan: DIR's record of each step,
// and from them what goes back where and what is removed. The restore's checks
// (restore_checks.h) refuse what the plan found wrong; nothing here writes a line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commit/backup_dir.h"
#include "commit/backup_record.h"
#include "commit/restore.h"
#include "driver/checks.h"
#include "driver/config_header.h"
#include "driver/report.h"
#include "env/run_context.h"

namespace virelo {

// How the reading of DIR ends: with its manifest, or with the restore's only line.
struct RestoreAnswer {
  enum class Kind { kGoOn, kNothing, kRefused } kind = Kind::kGoOn;
  std::string line;  // kNothing, kRefused: what the restore prints
  Finding refusal;   // kRefused: the problem, of that line
};

// What DIR holds for this installation.
struct RestoreSource {
  BackupManifest manifest;
  // The installation is at the version the backup began at: no step was committed, but
  // the upgrade may have kept and removed files at staging names, which the record of
  // its first step lists (written before it removed them).
  bool at_start = false;
  StepRecord first_record;  // when at_start
};

// Phase: what DIR holds, for the installation at `header`'s version: in *source when the
// answer is kGoOn.
RestoreAnswer ReadBackupFor(Env& env, const ConfigHeader& header, const std::string& dir,
                            bool force, RestoreSource* source);

// A record of a step that DIR should hold and does not, or holds damaged.
struct RecordGap {
  std::string to;  // the step's version
  int error = 0;   // ENOENT: missing; EINVAL: damaged; else why it cannot be read
};

// One file the records name, as the first record that names it and the last one say:
// the first change decides what the restore does, the last one what the file must still
// be.
struct RecordedTarget {
  RecordedFile first;
  RecordedFile last;
  int form = kStepRecordFormProof;  // of the record that lists it first
  std::string kept;                 // under DIR, for a file the backup keeps
  std::string same_as;  // the path of the first name of its file before the upgrade, if another
};

struct RestorePlan {
  std::string dir;  // DIR, as the sysop named it
  BackupManifest manifest;
  bool at_start = false;                 // at the version the backup began at
  std::string present;                   // the installation's version now
  std::vector<StepRecord> records;       // from the backup's version to `present`
  std::vector<RecordGap> gaps;           // the records that could not be read
  std::vector<RecordedTarget> targets;   // in the order the records first name them
  bool sizes_only = false;               // a record holds no proof of its kept files
  RestoreWork work;
  std::vector<bool> copies;              // per put: staged as a copy, not a link
  std::vector<std::string> changed;      // files written since the upgrade wrote them
  std::vector<std::string> left;         // files the upgrade created that are not removed
  bool keeps_config = false;             // the backup keeps "virelo.dat"
  std::vector<std::string> restamped;    // what the records gave back that the kept files lost
  // Left at the names the restore stages under, removed before its staging: an
  // upgrade's staging names, where a restore stopped before its journal stages removed
  // files, and the marked manifest's.
  std::vector<StaleFile> stale;
};

// Phase: DIR's records, what the restore does with each file they name, and what it
// removes first.
RestorePlan PlanRestore(RunContext& run, const ConfigHeader& header, const std::string& dir,
                        const RestoreSource& source);

// The answer a plan gives before any check: at the backup's start version, with nothing
// kept from staging names and nothing left at them, there is nothing to restore.
RestoreAnswer AnswerFromPlan(const RestorePlan& plan);

// The directories the restore writes in besides the root: where it puts files back and
// removes them.
std::vector<std::string> RestoreDirectories(const RestorePlan& plan);

}  // namespace virelo
