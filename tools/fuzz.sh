#!/usr/bin/env bash
# Long fuzzing runs: builds the fuzz preset (clang, libFuzzer, address and undefined
# behaviour sanitizers) and runs every target at once, each from its seed corpus, for
# N minutes with J processes per target. The corpora grow in build/fuzz-corpus/<target>
# and are kept for the next run; whatever crashes, hangs or leaks is kept under
# build/fuzz-findings/<target>/. Prints the executions of each target and in total, and
# exits non-zero when any target found a fault.
#
# Usage: tools/fuzz.sh [--minutes N] [--jobs J]   (defaults: 10 minutes, 1 job)
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=10
jobs=1
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) echo "usage: tools/fuzz.sh [--minutes N] [--jobs J]" >&2; exit 2 ;;
  esac
done
case "$minutes$jobs" in
  *[!0-9]*) echo "fuzz.sh: --minutes and --jobs take whole numbers" >&2; exit 2 ;;
esac
[ "$jobs" -ge 1 ] && [ "$minutes" -ge 1 ] ||
  { echo "fuzz.sh: --minutes and --jobs must be at least 1" >&2; exit 2; }

bash tools/deps.sh --tests
targets=(fuzz_installation fuzz_records fuzz_journal fuzz_backup_records)
declare -A seeds=([fuzz_installation]=tests/fuzz/corpus [fuzz_records]=tests/fuzz/corpus_records
                  [fuzz_journal]=tests/fuzz/corpus_journal
                  [fuzz_backup_records]=tests/fuzz/corpus_backup_records)

echo "== building the fuzz targets"
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target "${targets[@]}"

logs=build/fuzz-logs
rm -rf "$logs"
mkdir -p "$logs"
seconds=$((minutes * 60))
echo "== fuzzing ${#targets[@]} targets, $jobs job(s) each, for $minutes minute(s)"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz-corpus/$t" "build/fuzz-findings/$t"
  for f in "${seeds[$t]}"/*; do
    [ -e "build/fuzz-corpus/$t/${f##*/}" ] || cp "$f" "build/fuzz-corpus/$t/"
  done
  for j in $(seq 1 "$jobs"); do
    # Processes of one target share its corpus directory and pick up each other's finds.
    "build/fuzz/tests/$t" "build/fuzz-corpus/$t" -max_total_time="$seconds" -timeout=10 \
      -print_final_stats=1 -artifact_prefix="build/fuzz-findings/$t/" \
      >"$logs/$t-$j.log" 2>&1 &
    pids+=("$!:$t:$j")
  done
done

status=0
declare -A failed
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  rest=${entry#*:}
  wait "$pid" || { failed[$rest]=1; status=1; }
done

total=0
for t in "${targets[@]}"; do
  runs=0
  for j in $(seq 1 "$jobs"); do
    n=$(grep -oE '^stat::number_of_executed_units: [0-9]+' "$logs/$t-$j.log" | grep -oE '[0-9]+$' || true)
    runs=$((runs + ${n:-0}))
    if [ -n "${failed[$t:$j]:-}" ]; then
      echo "$t (job $j) found a fault; its input is in build/fuzz-findings/$t/:"
      grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$logs/$t-$j.log" | head -n 8 || true
    fi
  done
  total=$((total + runs))
  printf '%-18s %12d executions  %8d per second per job  corpus %d\n' "$t" "$runs" \
    $((runs / seconds / jobs)) "$(ls "build/fuzz-corpus/$t" | wc -l)"
done
printf '%-18s %12d executions\n' total "$total"
echo "logs: $logs"
exit "$status"
