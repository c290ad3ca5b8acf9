#!/usr/bin/env bash
# inspect in bounded memory, with a picture of bounded size: 'zembrel
# inspect --plot' on 1 GB streams whose every packet carries a PCR (running
# on, and going back every 10 packets), as a 188-byte transport stream (what
# convert would do, measured on its strides) and as the stride stream convert
# writes of it; prints the peak resident size, the SVG's size and the time
# of each. A benchmark, not a test: the figures go to docs/performance.md.
#
# Usage: bench/inspect_bench.sh [--megabytes N]   (default 1000)
# Scratch files (about 4 GB) go to build/bench/run, or ZEMBREL_BENCH_DIR.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
cd "$zembrel_root"

megabytes=1000
while [ $# -gt 0 ]; do
  case "$1" in
    --megabytes) megabytes=${2:?--megabytes needs a number}; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "inspect_bench.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done
need_packages cmake make g++ time
build_preset bench zembrel zembrel_make_pcr_stream >/dev/null
bin=build/bench
work=${ZEMBREL_BENCH_DIR:-$zembrel_root/build/bench/run}
mkdir -p "$work"
trap 'rm -f "$work"/pcr-*.ts "$work"/pcr-*.m2ts "$work"/pcr-*.svg "$work"/inspect.rss' EXIT

echo "=== inspect --plot on ${megabytes} MB streams with a PCR on every packet"
printf '  %-30s %12s %12s %10s\n' stream "peak RSS KB" "SVG bytes" "seconds"
for kind in forward back10; do
  ts=$work/pcr-$kind.ts
  "$bin/bench/zembrel_make_pcr_stream" "$megabytes" "$ts" "$kind"
  "$bin/cli/zembrel" convert --quiet "$ts" "$work/pcr-$kind.m2ts" 2>/dev/null || true
  for input in "$ts" "$work/pcr-$kind.m2ts"; do
    svg=$work/pcr-$kind.svg
    start=$(date +%s%N)
    /usr/bin/time -f %M -o "$work/inspect.rss" "$bin/cli/zembrel" inspect --plot "$svg" "$input" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    printf '  %-30s %12s %12s %10.1f\n' "$kind $(basename "$input" | sed 's/.*\.//')" "$(cat "$work/inspect.rss")" \
      "$(stat -c %s "$svg")" "$(awk -v n=$((end - start)) 'BEGIN {print n / 1e9}')"
    rm -f "$svg"
  done
  rm -f "$ts" "$work/pcr-$kind.m2ts"
done
echo "  (bounds: a few MB of memory whatever the length; the SVG under about 1 MB)"
