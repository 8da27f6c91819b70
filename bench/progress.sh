#!/bin/bash
# The progress display on a large installation: virelo-upgrade run under a pseudo-terminal
# (script(1)) with its standard error alone on it, standard output in a file, as a sysop
# who keeps the output sees it.
#   bash bench/progress.sh [--users N] [--runs N]
# It writes a sample installation at 1.10 A11 (N users, default 1,000,000, with 100
# message and 100 file bases of 200 files each: 2.6 GB), and for each run upgrades a fresh copy
# with the page cache dropped first (as root), then judges the terminal's record
# (bench/progress_check.cpp): no two updates more than 1 s apart but inside an announced
# flush call, and the estimate shown at a quarter of the run within a factor of 2 of the
# time that was left. One line per goal and run; the exit code is 1 when a goal was missed.
set -euo pipefail

users=1000000
runs=3
while [ $# -gt 0 ]; do
  case $1 in
    --users) users=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: bash bench/progress.sh [--users N] [--runs N]" >&2; exit 2 ;;
  esac
done
[ "$runs" -ge 1 ] || { echo "progress.sh: --runs must be at least 1" >&2; exit 2; }
command -v script > /dev/null || { echo "progress.sh: script(1) (util-linux) is needed" >&2; exit 2; }

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/bench
data=$repo/build/bench-progress
trap 'rm -rf "$data"' EXIT
trap 'exit 130' INT TERM

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVIRELO_HARDEN=ON -DVIRELO_TESTS=OFF \
  -DVIRELO_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target virelo-upgrade virelo-sample virelo-progress-check >/dev/null
tool=$build/virelo-upgrade
check=$build/bench/virelo-progress-check

rm -rf "$data"
mkdir -p "$data/base"
"$build/virelo-sample" "$data/base" --users "$users" --msg-bases 100 --file-bases 100 --files 200 > /dev/null
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); command: bash bench/progress.sh --users $users --runs $runs"
echo "machine: $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB memory, kernel $(uname -r)," \
  "disk $(df -T "$data" | awk 'NR == 2 { print $2 " on " $1 }'); installation $(du -sh "$data/base" | cut -f1)"

missed=0
for ((run = 1; run <= runs; run++)); do
  rm -rf "$data/work"
  cp -a "$data/base" "$data/work"
  sync
  if [ "$(id -u)" = 0 ]; then echo 3 > /proc/sys/vm/drop_caches; fi
  start=$(date +%s.%N)
  script -q -e -T "$data/timing" -c "cd '$data/work' && '$tool' > '$data/out'" "$data/typescript" > /dev/null
  end=$(date +%s.%N)
  tail -n 1 "$data/out" | grep -q "additional steps" || { echo "progress.sh: the run did not complete" >&2; cat "$data/out" >&2; exit 1; }
  echo "run $run: $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }') s"
  "$check" "$data/timing" "$data/typescript" "$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')" || missed=1
done
exit $missed
