// The commit layer's small installation in memory, its step and its restore.
#include "tests/commit_scene.h"

#include <gtest/gtest.h>

#include <memory>

#include "commit/backup_dir.h"
#include "commit/file_names.h"
#include "commit/step_commit.h"
#include "tests/in_process.h"

namespace virelo::test {
namespace {

// Builds a small installation in a ModelEnv, upgrades a copy of it, and supplies the matching
// restore. LayCommitScene fills the original, copies it and runs CommitSceneStep on the copy,
// recording the tree of each. The kStep table drives both the staging and the clean-up of staging
// names, and SceneRestoreWork must be kept in line with it by hand. File names are relative, so
// the working directory has to be /bbs.
struct SceneFile {
  const char* target;
  const char* bytes;
};

// The step's files, virelo.dat last; msgs/a.dfx is new.
constexpr SceneFile kStep[] = {
    {"data/users.dat", "users-new"}, {"data/mbases.dat", "mbases-new"},
    {"msgs/a.jlr", "jlr-new"},       {"msgs/a.dfx", "dfx-new"},
    {"virelo.dat", "config-new"},
};

}  // namespace

// A failed ASSERT leaves only this function, so a caller must check for a fatal failure before
// using the scene.
void LayCommitScene(bool copies, CommitScene* scene) {
  scene->copies = copies;
  ModelEnv& mem = scene->original;
  ASSERT_EQ(mem.MakeDirectories("/bbs/data"), 0);
  ASSERT_EQ(mem.MakeDirectories("/bbs/msgs"), 0);
  ASSERT_EQ(mem.MakeDirectories("/bk"), 0);
  if (copies) {
    // Hard links cannot cross filesystems, which is what forces the backup to copy.
    ASSERT_GT(mem.Mount("/bk", std::uint64_t{1} << 30, 1 << 20), 0);
  }
  ASSERT_EQ(mem.SetWorkingDirectory("/bbs"), 0);
  ASSERT_EQ(mem.WriteFile("virelo.dat", std::string("config-old")), 0);
  ASSERT_EQ(mem.Chmod("virelo.dat", 0600), 0);
  ASSERT_EQ(mem.WriteFile("data/users.real", std::string("users-old")), 0);
  // The link's contents are relative to its own directory, so it leads to data/users.real.
  ASSERT_EQ(mem.MakeSymlink("users.real", "data/users.dat"), 0);
  ASSERT_EQ(mem.WriteFile("data/mbases.dat", std::string("mbases-old")), 0);
  ASSERT_EQ(mem.Chmod("data/mbases.dat", 0640), 0);
  ASSERT_EQ(mem.WriteFile("msgs/a.jlr", std::string("jlr-old")), 0);
  // Made durable before the copy, so a later power cut can lose only what the step itself did.
  mem.SyncEverything();
  scene->original_tree = TreeOf(mem, "/bbs");
  scene->upgraded.CopyFrom(mem);
  Outcome f = CommitSceneStep(scene->upgraded);
  ASSERT_FALSE(f) << f->Text();
  scene->upgraded.SyncEverything();
  scene->upgraded_tree = TreeOf(scene->upgraded, "/bbs");
}

// The backup is opened before anything is staged, and is declared before the commit, which holds a
// bare pointer to it and so must be destroyed first.
Outcome CommitSceneStep(Env& env) {
  std::unique_ptr<BackupDir> backup;
  if (Outcome f = OpenBackupDir(env, kSceneBackup, {"data/", "msgs/a"}, "1.12 A37", &backup))
    return f;
  StepCommit commit(env);
  commit.set_backup(backup.get(), "1.12 A39");
  for (const SceneFile& file : kStep) {
    IoStatus created;
    Outcome obstacle;
    StagedFile* staged = commit.Stage(file.target, &created, &obstacle);
    // Stage returns null for two reasons; an obstacle at the target is reported first, otherwise
    // the failed creation is.
    if (obstacle) return obstacle;
    if (staged == nullptr) return IoFailure("UNABLE TO CREATE " + StagingNameFor(file.target), created);
    std::string bytes = file.bytes;
    staged->Append(ConstBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // Append reports nothing itself, so a failed write shows up here.
    if (IoStatus s = staged->Finish(); !s.ok()) return IoFailure("UNABLE TO WRITE " + staged->staged_path(), s);
  }
  return commit.Commit();
}

// Undoes kStep: the four files that existed go back from their kept copies, and msgs/a.dfx, which
// the step created, is removed.
RestoreWork SceneRestoreWork() {
  std::string kept = std::string(kSceneBackup) + "/";
  return RestoreWork{kSceneBackup,
                     {{"data/users.dat", kept + "data/users.dat", true, {}, false},
                      {"data/mbases.dat", kept + "data/mbases.dat", false, {}, false},
                      {"msgs/a.jlr", kept + "msgs/a.jlr", false, {}, false},
                      {"virelo.dat", kept + "virelo.dat", false, {}, false}},
                     {"msgs/a.dfx"},
                     {}};
}

Outcome CommitSceneRestore(Env& env) {
  RestoreCommit commit(env);
  if (Outcome f = commit.Stage(SceneRestoreWork())) return f;
  return commit.Commit();
}

bool SceneBackupMarked(ModelEnv& env) {
  std::vector<std::uint8_t> bytes;
  // A manifest that cannot be read counts as not restored.
  if (env.ReadFile(BackupManifestPath(kSceneBackup), &bytes) != 0) return false;
  // The newlines on both sides make this match a whole line only.
  return std::string(bytes.begin(), bytes.end()).find("\nrestored: yes\n") != std::string::npos;
}

Tree WithoutSceneStaging(Tree tree) {
  for (const SceneFile& file : kStep) tree.erase(StagingNameFor(file.target));
  return tree;
}

Tree WithoutBackupStaging(Tree tree) {
  for (auto it = tree.begin(); it != tree.end();) {
    const std::string& name = it->first;
    // The manifest's name must match exactly, so the tree has to be taken at the backup directory;
    // copies are matched by suffix at any depth.
    bool staging = name == kBackupManifestStagingName || name.ends_with(kBackupCopyName) ||
                   (IsStepRecordName(name) && name.ends_with(kStepRecordStagingSuffix));
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    it = staging ? tree.erase(it) : std::next(it);
  }
  return tree;
}

}  // namespace virelo::test
