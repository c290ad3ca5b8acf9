#!/usr/bin/env bash
# Opening a large recording in pull mode: the PCR timeline's duration and a
# seek to the middle by time (bench/seek_bench.cpp), on a variable-rate
# recording of 4 GB made for the run, with the file's pages dropped from
# the page cache before each cold run (posix_fadvise) and left there for the
# warm ones; prints each run's time and reads. A benchmark, not a test: the
# figures go to docs/performance.md.
#
# Usage: bench/seek_bench.sh [--megabytes N] [--runs N]   (default 4096, 3)
# The scratch file (N MB) goes to build/bench/run, or ZEMBREL_BENCH_DIR, and
# is deleted at the end.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
cd "$zembrel_root"

megabytes=4096
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --megabytes) megabytes=${2:?--megabytes needs a number}; shift 2 ;;
    --runs) runs=${2:?--runs needs a number}; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "seek_bench.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done
need_packages cmake make g++
build_preset bench zembrel_seek_bench >/dev/null
work=${ZEMBREL_BENCH_DIR:-$zembrel_root/build/bench/run}
mkdir -p "$work"
file=$work/seek-vbr.ts
trap 'rm -f "$file"' EXIT
free_mb=$(df -Pm "$work" | awk 'NR == 2 {print $4}')
if [ "$free_mb" -lt $((megabytes + 1024)) ]; then
  echo "seek_bench.sh: $megabytes MB scratch file needed, only $free_mb MB free in $work" >&2
  exit 1
fi

echo "=== pull-mode seeking: duration and a seek to the middle of a ${megabytes} MB variable-rate recording"
echo "Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
build/bench/bench/zembrel_seek_bench make "$file" "$megabytes"
for ((i = 0; i < runs; i++)); do
  build/bench/bench/zembrel_seek_bench time "$file" cold
  build/bench/bench/zembrel_seek_bench time "$file" warm
done
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
