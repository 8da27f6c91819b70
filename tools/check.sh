#!/usr/bin/env bash
# Builds the release and the sanitizer (address, undefined) builds and runs the whole
# test suite in each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh --tests
jobs=$(nproc)
for preset in release sanitize; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j"$jobs"
  echo "== $preset tests"
  ctest --preset "$preset" -j"$jobs"
done
