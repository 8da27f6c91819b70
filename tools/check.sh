#!/usr/bin/env bash
# Builds the release and the sanitizer (address, undefined) builds and runs the whole
# test suite in each, and runs each fuzz target for a bounded time (FUZZ_SECONDS each).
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

# Runs one fuzz target from its seed corpus for a bounded time.
fuzz_target() {
  local target=$1 seeds=$2 corpus status=0
  corpus=$(mktemp -d)
  cp "$seeds"/* "$corpus"/
  # A failing input is kept under build/, never in the working tree.
  mkdir -p "build/fuzz-findings/$target"
  "build/fuzz/tests/$target" "$corpus" -max_total_time="${FUZZ_SECONDS:-30}" \
    -timeout=10 -print_final_stats=1 -artifact_prefix="build/fuzz-findings/$target/" \
    >"$corpus.log" 2>&1 || status=$?
  echo "$target: $(grep -E '^Done' "$corpus.log" || echo 'no summary')"
  if [ "$status" -ne 0 ]; then
    echo "$target found a fault:"
    tail -n 60 "$corpus.log"
  fi
  rm -rf "$corpus" "$corpus.log"
  return "$status"
}

run_fuzz() {
  echo "== fuzz"
  cmake --preset fuzz >/dev/null
  cmake --build build/fuzz -j"$jobs" --target fuzz_installation fuzz_records fuzz_journal \
    fuzz_backup_records
  fuzz_target fuzz_installation tests/fuzz/corpus
  fuzz_target fuzz_records tests/fuzz/corpus_records
  fuzz_target fuzz_journal tests/fuzz/corpus_journal
  fuzz_target fuzz_backup_records tests/fuzz/corpus_backup_records
}

run_suite release
run_fuzz
run_suite sanitize
