#!/usr/bin/env bash
# Builds the release and the sanitizer (address, undefined) builds and runs the whole
# test suite in each, and runs the fuzz target for a bounded time (FUZZ_SECONDS).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh --tests
jobs=$(nproc)

run_suite() {
  echo "== $1 build"
  cmake --preset "$1" >/dev/null
  cmake --build "build/$1" -j"$jobs"
  echo "== $1 tests"
  ctest --preset "$1" -j"$jobs"
}

run_fuzz() {
  echo "== fuzz"
  cmake --preset fuzz >/dev/null
  cmake --build build/fuzz -j"$jobs" --target fuzz_installation
  local corpus status=0
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/* "$corpus"/
  build/fuzz/tests/fuzz_installation "$corpus" -max_total_time="${FUZZ_SECONDS:-45}" \
    -timeout=10 -print_final_stats=1 >"$corpus.log" 2>&1 || status=$?
  grep -E '^Done|stat::number_of_executed_units' "$corpus.log" || true
  if [ "$status" -ne 0 ]; then
    echo "The fuzz target found a fault:"
    tail -n 60 "$corpus.log"
  fi
  rm -rf "$corpus" "$corpus.log"
  return "$status"
}

run_suite release
run_fuzz
run_suite sanitize
