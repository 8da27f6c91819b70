#!/usr/bin/env bash
# Builds the release and the sanitizer (address, undefined) builds and runs the whole
# test suite in each, then runs the fuzz target for a bounded time (FUZZ_SECONDS).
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

echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j"$jobs" --target fuzz_installation
corpus=$(mktemp -d)
cp tests/fuzz/corpus/* "$corpus"/
status=0
build/fuzz/tests/fuzz_installation "$corpus" -max_total_time="${FUZZ_SECONDS:-45}" \
  -timeout=10 -print_final_stats=1 >"$corpus.log" 2>&1 || status=$?
grep -E '^Done|stat::number_of_executed_units' "$corpus.log" || true
if [ "$status" -ne 0 ]; then
  echo "The fuzz target found a fault:"
  tail -n 60 "$corpus.log"
fi
rm -rf "$corpus" "$corpus.log"
exit "$status"
