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
#include "driver/config_header.h"
#include "env/run_context.h"

namespace virelo {

// How the reading of DIR ends: with its manifest, or with the restore's only line.
struct RestoreAnswer {
  enum class Kind { kGoOn, kNothing, kRefused } kind = Kind::kGoOn;
  std::string line;  // kNothing, kRefused: what the restore prints
};

// Phase: what DIR holds, for the installation at `header`'s version: its manifest in
// *manifest when the answer is kGoOn.
RestoreAnswer ReadBackupFor(Env& env, const ConfigHeader& header, const std::string& dir,
                            bool force, BackupManifest* manifest);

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
};

// Phase: DIR's records and what the restore does with each file they name.
RestorePlan PlanRestore(Env& env, const ConfigHeader& header, const std::string& dir,
                        const BackupManifest& manifest);

// The directories the restore writes in besides the root: where it puts files back and
// removes them.
std::vector<std::string> RestoreDirectories(const RestorePlan& plan);

}  // namespace virelo
