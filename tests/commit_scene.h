// A small installation in memory for the commit layer's own tests: one step that
// replaces a linked data file, two files and virelo.dat and creates an index, committed
// with a backup (on the installation's filesystem, or on one of its own so that every
// kept file is a copy), and the restore of that backup. The fault, power-cut, journal
// and restore tests run both commits over it without the steps and the driver above.
#pragma once

#include <string>

#include "base/failure.h"
#include "commit/restore.h"
#include "tests/model_env.h"
#include "tests/test_util.h"

namespace virelo::test {

// The backup directory, under /bk (a mount of its own when the scene copies).
inline constexpr const char* kSceneBackup = "/bk/b";

struct CommitScene {
  bool copies = false;
  ModelEnv original;  // the installation under /bbs, the working directory; /bk empty
  ModelEnv upgraded;  // after the step with its backup, every change durable
  Tree original_tree;  // TreeOf(original, "/bbs")
  Tree upgraded_tree;  // TreeOf(upgraded, "/bbs")
};

// Lays the scene and commits its step once, undisturbed.
void LayCommitScene(bool copies, CommitScene* scene);

// The step: its backup opened in kSceneBackup, each file staged, the commit.
Outcome CommitSceneStep(Env& env);
// What the restore of the scene's backup puts back and removes.
RestoreWork SceneRestoreWork();
// The restore: staged, then committed.
Outcome CommitSceneRestore(Env& env);

// True when the backup's manifest says it was restored.
bool SceneBackupMarked(ModelEnv& env);
// The tree without what stands at the staging names of the scene's targets: what a
// power cut before a journal leaves behind, and the next run removes.
Tree WithoutSceneStaging(Tree tree);
// The backup's tree without its staging names (the manifest's, the copies', the
// records').
Tree WithoutBackupStaging(Tree tree);

}  // namespace virelo::test
