// In-process runs and the reference of an uninterrupted run, on the disk and in memory.
#include "tests/in_process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

#include "commit/file_names.h"
#include "driver/restore.h"
#include "driver/upgrade.h"
#include "env/interrupt.h"
#include "tests/run_log_check.h"
#include "tools/sample_installation.h"

namespace virelo::test {

// Calls are numbered from 1 while the string is indexed from 0, hence the n - 1. Calls that
// SampledCall turns down are not counted in the result.
long SweepCalls(const std::string& kinds, const std::function<void(long n, char kind)>& at) {
  long tried = 0;
  for (long n = 1; n <= static_cast<long>(kinds.size()); ++n) {
    char kind = kinds[static_cast<std::size_t>(n - 1)];
    if (!SampledCall(kind, n)) continue;
    ++tried;
    at(n, kind);
    // A fatal assertion inside the callback only returns from the callback, so without this check
    // the sweep would go on to the next call.
    if (::testing::Test::HasFatalFailure()) break;
  }
  return tried;
}

long SweepCalls(const std::vector<std::string>& log,
                const std::function<void(long n, const std::string& call)>& at) {
  long tried = 0;
  for (long n = 1; n <= static_cast<long>(log.size()); ++n) {
    const std::string& call = log[static_cast<std::size_t>(n - 1)];
    // A logged call is reduced to whether it is a write; the trailing space keeps a longer word
    // that merely starts with "write" from matching.
    if (!SampledCall(call.rfind("write ", 0) == 0, n)) continue;
    ++tried;
    at(n, call);
    if (::testing::Test::HasFatalFailure()) break;
  }
  return tried;
}

// The interrupt state outlives a single run in this process, so it is cleared on entry and again
// on exit: no run starts with a signal left by an earlier one.
InProcessRun RunOver(Env& env, const RunOptions& options, bool err_with_out) {
  ClearInterrupt();
  std::FILE* out = std::tmpfile();
  RunOptions run = options;
  if (err_with_out) run.err = out;
  // As the command line does: --restore asks for the restore, anything else the upgrade.
  int code = run.restore_dir.empty() ? RunUpgrade(env, out, run) : RunRestore(env, out, run);
  // The same stream was just written and is now read, which C allows only after a flush or a
  // reposition; the rewind also starts the read at the first line.
  std::fflush(out);
  std::rewind(out);
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  std::fclose(out);
  ClearInterrupt();
  return {code, text};
}

// The options come by value, so pointing err at the scratch file leaves the caller's alone. The
// file must stay open until RunOver returns.
InProcessRun RunQuietly(Env& env, RunOptions options) {
  std::FILE* err = std::tmpfile();
  options.err = err;
  InProcessRun r = RunOver(env, options);
  std::fclose(err);
  return r;
}

// The working directory belongs to the whole process, so it is put back after the run, and no
// other thread may rely on relative paths meanwhile. A failed change aborts, because later tests
// would run in the wrong place.
InProcessRun RunIn(const std::string& dir, Env& env, const RunOptions& options) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) std::abort();
  if (::chdir(dir.c_str()) != 0) std::abort();
  InProcessRun r = RunOver(env, options);
  if (::chdir(cwd) != 0) std::abort();
  return r;
}

// The assertions here only return from this function, so a caller must check HasFatalFailure
// before using ref.
void MakeReference(const char* version, Reference* ref) {
  sample::Options o;
  o.version = version;
  o.users = 6;
  o.files_per_base = 3;
  ASSERT_FALSE(sample::WriteInstallation(ref->base.path(), o));
  ref->boundaries.push_back(Snapshot(ref->base.path()));
  TempDir run;
  CopyTree(ref->base.path(), run.path());
  FaultEnv env;
  InProcessRun r = RunIn(run.path(), env);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ref->final_tree = Snapshot(run.path());
  ref->log = env.log();
  // Each step boundary: replay the run and stop it at the first change after each commit.
  for (std::size_t i = 0; i < ref->log.size(); ++i) {
    // A commit shows in the log as the journal's unlink followed directly by a syncdir with an
    // empty name. Testing i == 0 first keeps log[i - 1] in range.
    if (ref->log[i] != std::string("syncdir ") || i == 0 ||
        ref->log[i - 1] != std::string("unlink ") + kJournalName)
      continue;
    TempDir stop;
    CopyTree(ref->base.path(), stop.path());
    FaultEnv e;
    // Index i is call i + 1, so i + 2 is the call after the commit: with the syncdir at index 9,
    // call 10, the failure is set at call 11.
    e.FailAt(static_cast<long>(i) + 2, EIO, true);
    RunIn(stop.path(), e);
    ref->boundaries.push_back(Snapshot(stop.path()));
  }
}

std::string RunLogDisagreementOf(ModelEnv& env, const std::string& dir) {
  Bytes log;
  // An unreadable log gives the same empty string as agreement, so a test that needs the log to
  // exist must check that itself.
  if (env.ReadFile(dir + "/virelo-upgrade.log", &log) != 0) return "";
  return RunLogDisagreement(std::string_view(reinterpret_cast<const char*>(log.data()), log.size()),
                            [&](const std::string& path) -> std::optional<Bytes> {
                              Bytes bytes;
                              if (env.ReadFile(dir + "/" + path, &bytes) != 0) return std::nullopt;
                              return bytes;
                            });
}

Tree TreeOf(ModelEnv& env, const std::string& dir) {
  Tree tree;
  for (auto& [name, e] : env.List(dir)) {
    Entry& t = tree[name];
    t.kind = e.kind == ModelEnv::Entry::kDirectory ? Entry::Kind::kDirectory
             : e.kind == ModelEnv::Entry::kLink    ? Entry::Kind::kLink
                                                 : Entry::Kind::kFile;
    // Links get mode 0, so a link's permission bits never count as a difference between trees.
    t.mode = t.kind == Entry::Kind::kLink ? 0 : e.mode;
    t.bytes = std::move(e.data);
    t.link = std::move(e.target);
  }
  // A run stands in its Env's working directory.
  std::string root;
  if (env.WorkingDirectory(&root) == 0) NameOwnRootInStamps(&tree, root);
  // As Snapshot: the run log is checked on its own (run_log_check.h).
  tree.erase("virelo-upgrade.log");
  return tree;
}

// The sizes match those in MakeReference; change both together to keep the disk and memory
// references alike.
void MemInstallation(const char* version, ModelEnv* env) {
  sample::Options o;
  o.version = version;
  o.users = 6;
  o.files_per_base = 3;
  MemInstallation(o, env);
}

// The sample writer works on the real disk, so the files pass through a temporary directory that
// is gone on return. Syncing comes last so that it covers the copied files.
void MemInstallation(const sample::Options& options, ModelEnv* env) {
  TempDir written;
  ASSERT_FALSE(sample::WriteInstallation(written.path(), options));
  ASSERT_EQ(env->CopyIn(written.path(), "/bbs"), 0);
  ASSERT_EQ(env->SetWorkingDirectory("/bbs"), 0);
  env->SyncEverything();
}

// The base must already be laid by MemInstallation. Boundaries are appended, not cleared, so use a
// fresh ref for each call.
void RunMemReference(MemReference* ref, const RunOptions& options) {
  ref->boundaries.push_back(TreeOf(ref->base, "/bbs"));
  ModelEnv run;
  run.CopyFrom(ref->base);
  FaultEnv env(&run);
  InProcessRun r = RunOver(env, options);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ref->final_tree = TreeOf(run, "/bbs");
  ref->log = env.log();
  // Each step boundary: replay the run and stop it at the first change after each commit.
  for (std::size_t i = 1; i < ref->log.size(); ++i) {
    if (ref->log[i] != std::string("syncdir ") || ref->log[i - 1] != std::string("unlink ") + kJournalName)
      continue;
    // One model serves all the replays; final_tree was taken from it before this first reset.
    run.ResetTo(ref->base);
    FaultEnv e(&run);
    e.FailAt(static_cast<long>(i) + 2, EIO, true);
    RunOver(e, options);
    ref->boundaries.push_back(TreeOf(run, "/bbs"));
  }
}

}  // namespace virelo::test
