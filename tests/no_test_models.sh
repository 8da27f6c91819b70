#!/bin/bash
# The shipped tool carries the in-memory overlay its preview runs over and none of the
# test models: not the tree alone with its room per filesystem, its flushes, its fixed
# clock and the special files it makes (tests/mem_tree.*), not the tools that lay out
# and list trees (tests/mem_tools.*), not the power-cut model with its mounts
# (tests/model_env.*). Fails naming each symbol of them that
# `nm -C` finds in BINARY, which must be unstripped and hold the overlay.
# Usage: no_test_models.sh BINARY
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

[ $# -eq 1 ] || fail "usage: no_test_models.sh BINARY"
bin=$1
[ -f "$bin" ] || fail "no binary at $bin"
symbols=$(nm -C "$bin") || fail "nm could not read $bin"
# The names are the ones a model would bring, so a binary without the overlay (stripped,
# or not the tool) would pass for nothing.
grep -qF 'virelo::MemEnv::MemEnv(virelo::Env*)' <<<"$symbols" ||
  fail "$bin holds no MemEnv overlay: is it stripped?"

tree='virelo::MemTree::|virelo::MemTools::|virelo::\(anonymous namespace\)::NoDisk|MemEnv::MemEnv\(\)|RoomOf|Footprint|MemEnv::TakeInode|MemEnv::Release\(|MakeSpecial|FileFlushed|DirectoryFlushed|FilesystemFlushed'
model='virelo::ModelEnv::|PowerCut|SyncEverything|KeepData|KeepEntries|KeepFilesystem|SetRoom|SetOverhead|ResetTo'
found=$(grep -E "$tree|$model" <<<"$symbols" || true)
[ -z "$found" ] || fail "$bin carries test models:
$found"
echo "$bin carries no test model"
