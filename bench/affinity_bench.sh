#!/usr/bin/env bash
# 'zembrel convert' against 'cat' on a large input (at least 1 GB, in the
# page cache) with the CPUs a user's machine may have: 1, 2, 4 and all of
# this machine's, by affinity (taskset), each idle and with a background
# load on half of the machine's CPUs that this script starts and stops. For
# each output (a file, /dev/null, a pipe into 'cat > /dev/null') it runs
# interleaved pairs (the tool, then cat, the order turning every pair) and
# prints the median and the min-max of the pairs' wall-time ratios, and the
# median ratio of their CPU time (user + system).
#
# Usage: bench/affinity_bench.sh ZEMBREL INPUT.ts [PAIRS]
#   INPUT is repeated up to 1.2 GB into the scratch directory
#   (ZEMBREL_BENCH_DIR, default build/bench/run); PAIRS defaults to 9.
set -euo pipefail
zembrel=${1:?usage: affinity_bench.sh ZEMBREL INPUT.ts [PAIRS]}
source=${2:?usage: affinity_bench.sh ZEMBREL INPUT.ts [PAIRS]}
pairs=${3:-9}
root=$(cd "$(dirname "$0")/.." && pwd)
work=${ZEMBREL_BENCH_DIR:-$root/build/bench/run}
mkdir -p "$work"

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
  for i in $(seq $(( $(nproc) / 2 ))); do
    sh -c 'while :; do :; done' &
    load_pids+=($!)
  done
}

# one CPUS OUTPUT WHO: a run's "wall cpu" seconds.
one() {
  local cpus=$1 output=$2 who=$3 command
  case "$who:$output" in
    zembrel:file) command="$zembrel convert --quiet $big $work/aff.out" ;;
    zembrel:null) command="$zembrel convert --quiet $big /dev/null" ;;
    zembrel:pipe) command="$zembrel convert --quiet $big - | cat > /dev/null" ;;
    cat:file) command="cat $big > $work/aff.out" ;;
    cat:null) command="cat $big > /dev/null" ;;
    cat:pipe) command="cat $big | cat > /dev/null" ;;
  esac
  rm -f "$work/aff.out"
  /usr/bin/time -f '%e %U %S' -o "$work/aff.time" taskset -c "$cpus" sh -c "$command"
  rm -f "$work/aff.out"
  awk '{printf "%s %.3f\n", $1, $2 + $3}' "$work/aff.time"
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

all=$(( $(nproc) - 1 ))
echo "Input: $(stat -c %s "$big") bytes ($(basename "$source") repeated), in the page cache; $pairs pairs a case"
echo "Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) (besides the load this script adds)"
printf '  %-5s %-10s %-5s %22s %12s\n' CPUs "added load" to "x cat, median (min-max)" "CPU x cat"
for state in none half; do
  [ "$state" = half ] && start_load
  for cpus in 0 0-1 0-3 "0-$all"; do
    count=$(( ${cpus#*-} - ${cpus%-*} + 1 )); [ "$cpus" = 0 ] && count=1
    for output in file null pipe; do
      : > "$work/aff.ratios"
      for pair in $(seq "$pairs"); do
        if [ $(( pair % 2 )) -eq 0 ]; then
          read -r zw zc < <(one "$cpus" "$output" zembrel); read -r cw cc < <(one "$cpus" "$output" cat)
        else
          read -r cw cc < <(one "$cpus" "$output" cat); read -r zw zc < <(one "$cpus" "$output" zembrel)
        fi
        awk -v a="$zw" -v b="$cw" -v c="$zc" -v d="$cc" 'BEGIN {printf "%.4f %.4f\n", a / b, (d > 0 ? c / d : 0)}' >> "$work/aff.ratios"
      done
      wall=$(cut -d' ' -f1 "$work/aff.ratios" | median)
      low=$(cut -d' ' -f1 "$work/aff.ratios" | sort -g | head -1)
      high=$(cut -d' ' -f1 "$work/aff.ratios" | sort -g | tail -1)
      cpu=$(cut -d' ' -f2 "$work/aff.ratios" | median)
      printf '  %-5s %-10s %-5s %22s %12.2f\n' "$count" "$state" "$output" "$(printf '%.2f (%.2f-%.2f)' "$wall" "$low" "$high")" "$cpu"
    done
  done
  stop_load
done
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
