// The backup that --backup DIR keeps: every file the upgrade replaces, as it was before
// the run, under DIR in its path relative to the installation's root ("data/users.dat");
// a file named by an absolute path lies under DIR/abs/ ("/bbs/msgs/a.jlr" is kept as
// DIR/abs/bbs/msgs/a.jlr). A kept file is a hard link to the original where DIR's
// filesystem allows one (the original keeps its inode when a step renames its
// replacement over its name, so the link holds the old bytes and costs no space), and
// otherwise a flushed copy with the original's owner and permission bits; a symbolic
// link is kept as the link itself. A manifest in DIR names the installation, so that a
// resumed upgrade can carry on with the same DIR, and a record of each step
// (backup_record.h) names every file the step replaced and created, so that a restore
// can put the installation back as it was. DIR is named as the command line's options
// give it: without trailing slashes (BackupDirPath, file_names.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "commit/backup.h"
#include "commit/backup_record.h"
#include "commit/staged_file.h"
#include "env/env.h"

namespace virelo {

class Env;

// The manifest, DIR/kBackupManifestName (file_names.h). Its first line names the tool,
// then come "root: " and the installation's root as an absolute path, "version: " and
// the data-file version found when the backup began, "device: " and "inode: " the
// root's identity, and once the backup has been restored, "restored: yes".

struct BackupManifest {
  std::string root;
  std::string version;
  bool has_identity = false;  // a manifest written before the identity lines has none
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool restored = false;
};

class BackupDir : public Backup {
 public:
  BackupDir(Env& env, std::string dir) : env_(&env), dir_(std::move(dir)) {}

  // Keeps `path` (as the run names it: relative to the root, or absolute) unless this
  // backup already holds its name, from this run or from the run it resumes.
  Outcome Keep(const std::string& path) override;
  void NoteCreated(const std::string& path) override;
  // Keeps the files at `paths`, which the run removes before its first step (files at
  // staging names), and lists them as removed in the record of the step to `to`, the
  // run's first: written now with them alone, and made durable, before any of them is
  // removed. Once DIR holds a step record (a run of this backup got this far), the files
  // at staging names are those its steps left: none is kept.
  Outcome KeepRemoved(const std::vector<std::string>& paths, std::string_view to);
  // The record of the step lists, before its files, the removed files that the record
  // it replaces listed.
  Outcome RecordStep(std::string_view to, const std::vector<CommittedFile>& files) override;

  // The lists of what this backup will make (backup.h), on a BackupDir made for them,
  // which keeps nothing: ListOpen what OpenBackupDir makes of DIR with `version` (DIR
  // itself where it is missing, and the manifest under its staging name, unless the
  // backup is resumed: then its records are loaded, as OpenBackupDir does), failing
  // where OpenBackupDir would refuse DIR; ListKeepRemoved what KeepRemoved makes.
  Outcome ListOpen(std::string_view version, std::vector<ListedEntry>* entries);
  Outcome ListKeepRemoved(const std::vector<std::string>& paths, std::string_view to,
                          std::vector<ListedEntry>* entries);
  Outcome ListKeep(const std::string& path, std::vector<ListedEntry>* entries) override;
  void ListRecord(std::string_view to, const std::vector<CommittedFile>& files,
                  std::vector<ListedEntry>* entries) override;
  // Flushes every directory of the backup whose entries changed since the last call.
  Outcome MakeDurable() override;

  const std::string& dir() const { return dir_; }
  // Whether a hard link to `file` can be made in the directory `dir`: the run's one answer
  // to it (driver/room.h), which its checks counted the room by. A file it says no to is
  // copied; without a rule, every file is tried as a hard link first. A link that still
  // fails for want of support is a copy all the same.
  using LinkRule = std::function<bool(const std::string& file, const std::string& dir)>;
  void set_link_rule(LinkRule rule) { link_rule_ = std::move(rule); }
  // Takes the files that the recorded steps created as created by this run too: a
  // resumed run keeps none of them.
  void LoadRecords();

 private:
  // What proves a kept file (kept_proof.h): its size and CRC-64, or a link's target.
  struct Proof {
    std::int64_t size = 0;
    std::uint64_t crc = 0;
    std::string target;
    // The original as it was kept (a file only), for its owner, mode and time.
    bool has_original = false;
    FileInfo original = {};
  };
  // What keeping a file takes, as far as it is known before the file itself is looked
  // at: its name in DIR, and where it lies; whether there is nothing to do (kept
  // already, or created by this run), or DIR holds it from the run this one resumes.
  struct Keeping {
    std::string name, dest;
    bool nothing = false;
    bool held = false;
    FileInfo there = {};  // what DIR holds at `dest`, when it holds it
  };
  Outcome PlanKeep(const std::string& path, Keeping* keeping);
  // How the file at `path`, which is `original` now, is kept at `dest`.
  enum class KeptAs { kLink, kHardLink, kCopy };
  KeptAs HowToKeep(const std::string& path, const std::string& dest, const FileInfo& original) const;
  // The directories above `name` in DIR, outermost first.
  std::vector<std::string> ParentsOf(const std::string& name) const;
  // What the record says of a committed file before any proof of what was kept.
  RecordedFile Recorded(const CommittedFile& c) const;
  Outcome MakeParents(const std::string& name);
  Outcome Copy(const std::string& path, const std::string& dest, Proof* proof);
  // Fills in what the record says of the file kept under `name`: its kind, size and
  // proof, taken when it was kept, or read now for one kept by an earlier run.
  Outcome Prove(const std::string& name, RecordedFile* f);
  // The removed files that DIR's record of the step to `to` lists now, if any.
  std::vector<RecordedFile> RemovedIn(std::string_view to);
  Outcome WriteRecord(const StepRecord& record);

  Env* env_;
  std::string dir_;
  std::set<std::string> kept_;      // names under dir_ known to hold their file
  std::set<std::string> unsynced_;  // directories whose entries are not yet flushed
  std::set<std::string> created_;   // names of files this run created
  std::map<std::string, Proof> proofs_;  // names kept by this run -> their proof
  LinkRule link_rule_;
  // What the lists noted: the directories they make, each name they keep (the length
  // of a link's target, or -1 for a file), the files each step's record lists as
  // removed.
  std::set<std::string> listed_dirs_;
  std::map<std::string, std::int64_t> listed_;
  std::map<std::string, std::vector<RecordedFile>, std::less<>> listed_removed_;
};

// Where the file that the run names `path` is kept, relative to the backup directory:
// the path with "." and ".." resolved, "abs/" before an absolute one; "" when a relative
// path leads out of the root, or names no file.
std::string BackupNameFor(const std::string& path);

// Why `dir` cannot hold the backup of the installation in the working directory, or
// nothing; changes nothing. `dir` must be empty or missing (then the run makes it; its
// parent must exist), or hold the manifest of this same installation: an upgrade being
// resumed. Refused as well: a directory that lies in a directory the run converts files
// in, and a base whose files the run names by a relative path that leads out of the
// root. `stems` are the data directory's and each base's file stems.
Outcome CheckBackupDir(Env& env, const std::string& dir, const std::vector<std::string>& stems);

// Checks `dir` as CheckBackupDir does, then makes it if needed and writes its manifest
// with `version`, the data-file version found when the backup began.
Outcome OpenBackupDir(Env& env, const std::string& dir, const std::vector<std::string>& stems,
                      std::string_view version, std::unique_ptr<BackupDir>* backup);

// The manifest a new backup of the installation in the working directory begins with,
// for the data-file version `version`: what OpenBackupDir writes, and what the room
// model counts.
Outcome NewManifestText(Env& env, std::string_view version, std::string* text);
// Reads DIR's manifest. The failure says why DIR holds no backup.
Outcome ReadBackupManifest(Env& env, const std::string& dir, BackupManifest* manifest);
// DIR's manifest as it reads once marked restored: its text and "restored: yes"; ""
// when it is marked already.
Outcome MarkedBackupManifest(Env& env, const std::string& dir, std::string* marked);
// Marks DIR's manifest as restored, flushed; nothing when it is marked already.
Outcome MarkBackupRestored(Env& env, const std::string& dir);
// True when DIR holds the record of any step (not one at its staging name).
bool HoldsStepRecords(Env& env, const std::string& dir);
// Reads DIR's record of the step to `to`: -ENOENT when there is none, -EINVAL when it
// is damaged, else 0 or -errno.
int ReadStepRecord(Env& env, const std::string& dir, std::string_view to, StepRecord* record);
// Writes a small file of the tool's own under `staging` (file_names.h), flushes it and
// renames it to `path` (staged_file.h). On failure nothing is left at `staging`.
Outcome WriteSmallFile(Env& env, const std::string& staging, const std::string& path,
                       const std::string& text);

}  // namespace virelo
