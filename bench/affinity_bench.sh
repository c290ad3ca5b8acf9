#!/usr/bin/env bash
# 'zembrel convert' against 'cat' on a large input (at least 1 GB, in the
# page cache) with the CPUs a user's machine may have: 1, 2, 4 and all of
# this machine's, by affinity (taskset), each idle and with a background
# load on half of the machine's CPUs that this script starts and stops. For
# each output (a file, /dev/null, a pipe into 'cat > /dev/null') it runs
# interleaved pairs (the tool, then cat, the order turning every pair) and
# prints the median and the min-max of the pairs' wall-time ratios, the
# median ratio of their CPU time (user + system), the spread of the
# tool's own runs (its slowest over its fastest) and of cat's beside it
# (what the system itself varies by: a file's write-back), and the tool's
# median time. The last two cases of each CPU count pair 'convert --timing
# pcr' with the default timing, to a file and to /dev/null (where no
# write-back hides what the mode costs).
#
# Usage: bench/affinity_bench.sh ZEMBREL INPUT.ts [PAIRS]
#   INPUT is repeated up to 1.2 GB into the scratch directory
#   (ZEMBREL_BENCH_DIR, default build/bench/run); PAIRS defaults to 9.
#   ZEMBREL_BENCH_CPUS (say "1 2") and ZEMBREL_BENCH_LOADS ("none half")
#   choose the CPU counts and the loads, ZEMBREL_BENCH_OUTPUTS (say
#   "pcr-file pcr-null") the cases.
set -euo pipefail
zembrel=${1:?usage: affinity_bench.sh ZEMBREL INPUT.ts [PAIRS]}
source=${2:?usage: affinity_bench.sh ZEMBREL INPUT.ts [PAIRS]}
pairs=${3:-9}
root=$(cd "$(dirname "$0")/.." && pwd)
work=${ZEMBREL_BENCH_DIR:-$root/build/bench/run}
mkdir -p "$work"
machine=$(nproc)
counts=${ZEMBREL_BENCH_CPUS:-1 2 4 $machine}
loads=${ZEMBREL_BENCH_LOADS:-none half}
outputs=${ZEMBREL_BENCH_OUTPUTS:-file null pipe pcr-file pcr-null}

big=$work/big.ts
target=1200000000
if [ ! -f "$big" ] || [ "$(stat -c %s "$big")" -lt "$target" ] || [ "$big" -ot "$source" ]; then
  : > "$big"
  while [ "$(stat -c %s "$big")" -lt "$target" ]; do cat "$source" >> "$big"; done
fi
cat "$big" > /dev/null  # into the page cache

load_pids=()
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
cleanup() { stop_load; rm -f "$work"/aff.*; }
trap cleanup EXIT
start_load() {  # busy loops on half of the machine's CPUs, placed by the system
  local i
  for i in $(seq $(( machine / 2 ))); do
    sh -c 'while :; do :; done' &
    load_pids+=($!)
  done
}

# one CPUS CASE WHO: a run's "wall cpu" seconds (bash's own timing, to the
# millisecond; the CPU time is the command's and its children's).
one() {
  local cpus=$1 output=$2 who=$3 command
  case "$who:$output" in
    zembrel:file) command="$zembrel convert --quiet $big $work/aff.out" ;;
    zembrel:null | cat:pcr-null) command="$zembrel convert --quiet $big /dev/null" ;;
    cat:pcr-file) command="$zembrel convert --quiet $big $work/aff.out" ;;
    zembrel:pipe) command="$zembrel convert --quiet $big - | cat > /dev/null" ;;
    cat:file) command="cat $big > $work/aff.out" ;;
    cat:null) command="cat $big > /dev/null" ;;
    cat:pipe) command="cat $big | cat > /dev/null" ;;
    zembrel:pcr-null) command="$zembrel convert --quiet --timing pcr $big /dev/null" ;;
    zembrel:pcr-file) command="$zembrel convert --quiet --timing pcr $big $work/aff.out" ;;
  esac
  rm -f "$work/aff.out"
  local TIMEFORMAT='%3R %3U %3S'
  { time taskset -c "$cpus" sh -c "$command" 2> "$work/aff.err"; } 2> "$work/aff.time"
  rm -f "$work/aff.out"
  awk '{printf "%s %.3f\n", $1, $2 + $3}' "$work/aff.time"
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "Input: $(stat -c %s "$big") bytes ($(basename "$source") repeated), in the page cache; $pairs pairs a case"
echo "Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) (besides the load this script adds)"
echo "Ratios: the tool's time over cat's in each pair; for pcr, --timing pcr over the default timing"
printf '  %-4s %-5s %-8s %24s %9s %7s %7s %9s %s\n' CPUs load case "x cat, median (min-max)" "CPU x cat" spread "cat's" "tool (s)" "load average"
for state in $loads; do
  [ "$state" = half ] && start_load
  for count in $counts; do
    cpus=0; [ "$count" -gt 1 ] && cpus="0-$(( count - 1 ))"
    for output in $outputs; do
      : > "$work/aff.ratios"
      for pair in $(seq "$pairs"); do
        if [ $(( pair % 2 )) -eq 0 ]; then
          read -r zw zc < <(one "$cpus" "$output" zembrel); read -r cw cc < <(one "$cpus" "$output" cat)
        else
          read -r cw cc < <(one "$cpus" "$output" cat); read -r zw zc < <(one "$cpus" "$output" zembrel)
        fi
        awk -v a="$zw" -v b="$cw" -v c="$zc" -v d="$cc" \
          'BEGIN {printf "%.4f %.4f %s %s\n", a / b, (d > 0 ? c / d : 0), a, b}' >> "$work/aff.ratios"
      done
      wall=$(cut -d' ' -f1 "$work/aff.ratios" | median)
      low=$(cut -d' ' -f1 "$work/aff.ratios" | sort -g | head -1)
      high=$(cut -d' ' -f1 "$work/aff.ratios" | sort -g | tail -1)
      cpu=$(cut -d' ' -f2 "$work/aff.ratios" | median)
      tool=$(cut -d' ' -f3 "$work/aff.ratios" | median)
      spread=$(cut -d' ' -f3 "$work/aff.ratios" | sort -g | awk '{v[NR]=$1} END {printf "%.2f", v[NR] / v[1]}')
      other=$(cut -d' ' -f4 "$work/aff.ratios" | sort -g | awk '{v[NR]=$1} END {printf "%.2f", v[NR] / v[1]}')
      printf '  %-4s %-5s %-8s %24s %9.2f %7s %7s %9.3f %s\n' "$count" "$state" "$output" \
        "$(printf '%.2f (%.2f-%.2f)' "$wall" "$low" "$high")" "$cpu" "$spread" "$other" "$tool" "$(cut -d' ' -f1 /proc/loadavg)"
    done
  done
  stop_load
done
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
