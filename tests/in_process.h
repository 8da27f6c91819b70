// Running the upgrade inside the test process over a chosen Env, and the reference an
// uninterrupted run gives: its final tree, the tree at each step boundary, and the
// file-changing calls it made; on the disk, or all in memory.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "driver/upgrade.h"
#include "env/env.h"
#include "tests/fault_env.h"
#include "tests/model_env.h"
#include "tests/test_util.h"
#include "tools/sample_installation.h"

namespace virelo::test {

// A sweep over the file-changing calls of a run of the real binary, as FileChangingCalls
// lists them by kind: calls `at` with each call's number (from 1) and kind that
// SampledCall tries, in order, and stops at the first fatal failure. Returns how many it
// tried.
long SweepCalls(const std::string& kinds, const std::function<void(long n, char kind)>& at);
// The same over the calls a FaultEnv logged of an in-process run ("write data/users.new").
long SweepCalls(const std::vector<std::string>& log,
                const std::function<void(long n, const std::string& call)>& at);

struct InProcessRun {
  int exit_code;
  std::string out;
};

// Runs the upgrade in this process, in the working directory, over `env`. With
// `err_with_out`, the progress and verbose lines go to the captured output too, in the
// order a sysop sees them; otherwise to options.err.
InProcessRun RunOver(Env& env, const RunOptions& options = {}, bool err_with_out = false);
// RunOver with the progress and verbose lines sent to a scratch file: only the output
// and the exit code are wanted.
InProcessRun RunQuietly(Env& env, RunOptions options = {});
// The same in `dir`.
InProcessRun RunIn(const std::string& dir, Env& env, const RunOptions& options = {});

struct Reference {
  TempDir base;                  // the installation as written
  Tree final_tree;               // after an uninterrupted run
  std::vector<Tree> boundaries;  // the base, then the tree after each committed step
  std::vector<std::string> log;  // the kinds of its file-changing calls
};

// Writes a small installation at `version` into ref->base and runs it through.
void MakeReference(const char* version, Reference* ref);

// A tree of the in-memory Env, under `dir`, as Snapshot gives one of the disk.
Tree TreeOf(ModelEnv& env, const std::string& dir = ".");
// Whether the run log in `dir` agrees with the installation there (run_log_check.h).
std::string RunLogDisagreementOf(ModelEnv& env, const std::string& dir);

// The same reference in memory: the installation laid in `base` (MemInstallation), and
// what an uninterrupted run over a copy of it gives, the trees under /bbs.
struct MemReference {
  ModelEnv base;
  Tree final_tree;
  std::vector<Tree> boundaries;
  std::vector<std::string> log;
};
// Lays the installation that `options` describe in `env` under /bbs, makes that the
// working directory and everything durable.
void MemInstallation(const sample::Options& options, ModelEnv* env);
// The small installation of MakeReference, at `version`.
void MemInstallation(const char* version, ModelEnv* env);
// Fills ref->final_tree, boundaries and log from runs with `options` over copies of
// ref->base.
void RunMemReference(MemReference* ref, const RunOptions& options = {});

}  // namespace virelo::test
