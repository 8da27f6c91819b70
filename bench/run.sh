#!/bin/bash
# The benchmark: times virelo-upgrade against the floor of the disk.
#   bash bench/run.sh [--sizes 1,4,16] [--runs 3] [--plain] [--idle N]
# The tool is built as it ships, hardened (VIRELO_HARDEN); --plain builds it without, to
# tell what the hardening costs. --idle N starts N idle processes beside the runs, to tell
# whether the tool's time grows with the processes on the machine.
# For each size it writes two sample installations (one at 1.10 A11 for the whole
# chain, one at 1.12 A37 for the last step alone) and times, in interleaved runs on a
# fresh copy each time, the tool and two floors (bench/floor.cpp): F1 flushes every
# output file and each directory, F0 flushes once per step. The same again on a tmpfs,
# where no flush costs anything: the CPU alone. It prints one table of medians and a
# last line with the figures the speed goals name.
set -euo pipefail

sizes=1,4,16
runs=3
harden=ON
idle=0
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --plain) harden=OFF; shift ;;
    --idle) idle=$2; shift 2 ;;
    *) echo "usage: bash bench/run.sh [--sizes 1,4,16] [--runs N] [--plain] [--idle N]" >&2; exit 2 ;;
  esac
done
[ "$runs" -ge 1 ] || { echo "run.sh: --runs must be at least 1" >&2; exit 2; }

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build/bench
[ $harden = ON ] || build=$repo/build/bench-plain
data=$repo/build/bench-data
shm=""
mounted=0

idlers=()
cleanup() {
  if [ ${#idlers[@]} -gt 0 ]; then kill "${idlers[@]}" 2>/dev/null || true; fi
  rm -rf "$data"
  if [ $mounted = 1 ]; then umount "$shm" 2>/dev/null || true; rmdir "$shm" 2>/dev/null || true; fi
  if [ -n "$shm" ] && [ $mounted = 0 ]; then rm -rf "$shm"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVIRELO_HARDEN=$harden -DVIRELO_TESTS=OFF \
  -DVIRELO_BENCH=ON >/dev/null
cmake --build "$build" -j8 --target virelo-upgrade virelo-sample virelo-floor virelo-measure >/dev/null
tool=$build/virelo-upgrade
sample=$build/virelo-sample
floor=$build/bench/virelo-floor
measure=$build/bench/virelo-measure

rm -rf "$data"
mkdir -p "$data"
# The tmpfs: a mount of its own when we may mount, else one under /dev/shm.
if [ "$(id -u)" = 0 ] && mkdir -p "$data.tmpfs" && mount -t tmpfs -o size=20g virelo-bench "$data.tmpfs" 2>/dev/null; then
  shm=$data.tmpfs; mounted=1
else
  rmdir "$data.tmpfs" 2>/dev/null || true
  shm=$(mktemp -d /dev/shm/virelo-bench.XXXXXX)
fi

for ((i = 0; i < idle; i++)); do sleep 100000 & idlers+=($!); done

echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); command: bash bench/run.sh --sizes $sizes --runs $runs$( [ $harden = ON ] || echo " --plain")$( [ "$idle" = 0 ] || echo " --idle $idle")"
echo "machine: $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB memory, kernel $(uname -r)," \
  "disk $(df -T "$data" | awk 'NR == 2 { print $2 " on " $1 }'), tmpfs $( [ $mounted = 1 ] && echo "mounted for the run" || echo "$shm")," \
  "$(ls -d /proc/[0-9]* | wc -l) processes"

# The step a data file belongs to, by its name: the first that reads or writes it.
step_of() {
  case ${1##*/} in
    virelo.dat|virelo-upgrade.stamp|virelo-upgrade.log) echo 0 ;;  # every step
    *.jlr|*.dir|*.dfx|groups_g.dat|groups_f.dat) echo 1 ;;
    theme.dat) echo 2 ;;
    *.scn) echo 3 ;;
    users.dat|fbases.dat|mbases.dat|event.dat|servers.dat) echo 4 ;;
    *) echo "run.sh: no step for ${1}" >&2; return 1 ;;
  esac
}

# manifest PRISTINE FIRST_STEP OUT: runs the tool once on a full copy (on the tmpfs) and
# lists what the steps from FIRST_STEP on read and what they leave changed or new.
manifest() {
  local pristine=$1 first=$2 out=$3 probe=$shm/probe
  rm -rf "$probe"; cp -a "$pristine" "$probe"
  (cd "$probe" && find . -type f -printf '%P %i %s %T@\n' | sort) > "$out.before"
  r=$("$measure" "$probe" "$tool")
  [ "${r##* }" = 0 ] || { echo "run.sh: the tool failed on $pristine ($r)" >&2; return 1; }
  (cd "$probe" && find . -type f -printf '%P %i %s %T@\n' | sort) > "$out.after"
  : > "$out"
  local path inode size stamp step s
  while read -r path inode size stamp; do
    step=$(step_of "$path")
    if [ "$step" = 0 ] || [ "$step" -ge "$first" ]; then echo "in $(( step > first ? step : first )) $path" >> "$out"; fi
  done < "$out.before"
  comm -13 "$out.before" "$out.after" | while read -r path inode size stamp; do
    step=$(step_of "$path")
    if [ "$step" = 0 ]; then
      for ((s = first; s <= 4; s++)); do echo "out $s $size $path" >> "$out"; done
    else
      echo "out $step $size $path" >> "$out"
    fi
  done
  rm -rf "$probe" "$out.before" "$out.after"
}

# fresh PRISTINE WORK MANIFEST: a copy to run on. Files nothing replaces are hard links
# (every replacement is a rename over the old name, so they stay untouched); the files
# replaced are real copies, so that even a writer in place would leave the original be.
fresh() {
  local pristine=$1 work=$2 list=$3
  rm -rf "$work"
  cp -al "$pristine" "$work"
  awk '$1 == "out" { print $4 }' "$list" | sort -u | while read -r path; do
    if [ -e "$pristine/$path" ]; then cp --remove-destination -p "$pristine/$path" "$work/$path"; fi
  done
  sync -f "$work"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

results=$data/results
: > "$results"
IFS=, read -ra size_list <<< "$sizes"
for n in "${size_list[@]}"; do
  case $n in
    1|4|16) ;;
    *) echo "run.sh: sizes are 1, 4 and 16" >&2; exit 2 ;;
  esac
  users=$((10000 * n)); bases=$((50 * n)); files=$((200 * n))
  for where in disk tmpfs; do
    if [ $where = disk ]; then base=$data/$n; else base=$shm/$n; fi
    mkdir -p "$base"
    for work in chain step4; do
      if [ $work = chain ]; then version="1.10 A11"; first=1; else version="1.12 A37"; first=4; fi
      pristine=$base/$work-pristine
      mkdir -p "$pristine"
      "$sample" "$pristine" --version "$version" --users $users --msg-bases $bases \
          --file-bases $bases --files $files
      list=$data/$n-$work.manifest
      [ -f "$list" ] || manifest "$pristine" $first "$list"
      bytes=$(awk '$1 == "out" { s += $3 } END { printf "%.0f", s }' "$list")
      echo "${n}x $work $where: $(awk '$1 == "in"' "$list" | wc -l) inputs, $(awk '$1 == "out"' "$list" | wc -l) outputs, $bytes bytes written" >&2
      for ((run = 1; run <= runs; run++)); do
        for what in tool f1 f0; do
          fresh "$pristine" "$base/work" "$list"
          if [ $what = tool ]; then
            r=$("$measure" "$base/work" "$tool")
          else
            r=$("$measure" "$base/work" "$floor" $what "$base/work" "$list")
          fi
          read -r seconds peak code <<< "$r"
          [ "$code" = 0 ] || { echo "run.sh: $what failed at ${n}x $work $where (exit $code)" >&2; exit 1; }
          echo "${n}x $work $where $what $seconds $peak $bytes" >> "$results"
        done
        echo "  run $run: $(tail -3 "$results" | awk '{ printf "%s %.3f s  ", $4, $5 }')" >&2
      done
      rm -rf "$base/work" "$pristine"
    done
    rm -rf "$base"
  done
done

# The table: medians per size, work and place.
printf '%-4s %-6s %-6s %9s %9s %9s %8s %8s %9s %8s\n' size work where "tool s" "F1 s" "F0 s" tool/F1 tool/F0 "RSS MB" "ns/B"
summary=$data/summary
: > "$summary"
for n in "${size_list[@]}"; do
  for work in chain step4; do
    for where in disk tmpfs; do
      key="${n}x $work $where"
      pick() { awk -v k="$key" -v w="$1" -v c="$2" '$1 " " $2 " " $3 == k && $4 == w { print $c }' "$results"; }
      t=$(pick tool 5 | median); f1=$(pick f1 5 | median); f0=$(pick f0 5 | median)
      rss=$(pick tool 6 | sort -n | tail -1); bytes=$(pick tool 7 | head -1)
      awk -v n="${n}x" -v w=$work -v p=$where -v t="$t" -v f1="$f1" -v f0="$f0" -v rss="$rss" -v b="$bytes" 'BEGIN {
        printf "%-4s %-6s %-6s %9.3f %9.3f %9.3f %8.2f %8.2f %9.1f %8.2f\n", n, w, p, t, f1, f0, t / f1, t / f0, rss / 1024, t * 1e9 / b
      }' | tee -a "$summary"
    done
  done
done

# The figures the goals name.
awk '
  { r[$1 " " $2 " " $3] = $0; t[$1 " " $2 " " $3] = $4; f1[$1 " " $2 " " $3] = $7; f0[$1 " " $2 " " $3] = $8
    if ($9 > rss) rss = $9; sizes[$1] = 1 }
  END {
    line = "goals:"
    if ("16x chain disk" in t) line = line sprintf(" chain 16x tool/F1 %.2f (<= 1.1), tool/F0 %.2f (<= 1.5);", f1["16x chain disk"], f0["16x chain disk"])
    if ("16x step4 disk" in t) line = line sprintf(" step4 16x tool/F1 %.2f (<= 1.2);", f1["16x step4 disk"])
    line = line " tmpfs chain tool/F1"
    split("1x 4x 16x", order, " ")
    for (i = 1; i <= 3; i++) if ((order[i] " chain tmpfs") in t) line = line sprintf(" %s %.2f", order[i], f1[order[i] " chain tmpfs"])
    line = line sprintf(" (<= 1.3); peak RSS %.1f MB (< 64); chain disk ns/B", rss)
    for (i = 1; i <= 3; i++) if ((order[i] " chain disk") in t) {
      split(r[order[i] " chain disk"], f, " "); line = line sprintf(" %s %.2f", order[i], f[10])
    }
    print line " (flat or falling)"
  }' "$summary"
