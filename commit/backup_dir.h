// The backup that --backup DIR keeps: every file the upgrade replaces, as it was before
// the run, under DIR in its path relative to the installation's root ("data/users.dat");
// a file named by an absolute path lies under DIR/abs/ ("/bbs/msgs/a.jlr" is kept as
// DIR/abs/bbs/msgs/a.jlr). A kept file is a hard link to the original where DIR's
// filesystem allows one (the original keeps its inode when a step renames its
// replacement over its name, so the link holds the old bytes and costs no space), and
// otherwise a flushed copy with the original's permission bits. A manifest in DIR
// names the installation, so that a resumed upgrade can carry on with the same DIR.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "commit/backup.h"

namespace virelo {

class Env;

// The manifest's name in DIR. Its first line names the tool, then come "root: " and the
// installation's root as an absolute path, and "version: " and the data-file version
// found when the backup began.
inline constexpr const char* kBackupManifestName = "virelo-backup";

class BackupDir : public Backup {
 public:
  BackupDir(Env& env, std::string dir) : env_(&env), dir_(std::move(dir)) {}

  // Keeps `path` (as the run names it: relative to the root, or absolute) unless this
  // backup already holds its name, from this run or from the run it resumes.
  Outcome Keep(const std::string& path) override;
  void NoteCreated(const std::string& path) override;
  // Flushes every directory of the backup whose entries changed since the last call.
  Outcome MakeDurable() override;

  const std::string& dir() const { return dir_; }

 private:
  Outcome MakeParents(const std::string& name);
  Outcome Copy(const std::string& path, const std::string& dest);

  Env* env_;
  std::string dir_;
  std::set<std::string> kept_;      // names under dir_ known to hold their file
  std::set<std::string> unsynced_;  // directories whose entries are not yet flushed
  std::set<std::string> created_;   // names of files this run created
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

}  // namespace virelo
