#!/usr/bin/env bash
# The GStreamer element's throughput: 'filesrc ! zembrelstride ! fakesink'
# against 'filesrc ! identity ! fakesink' (a transform that does nothing)
# on a 1 GB input (the bundled sample repeated), each round running both
# once, in an order that turns; the ratio is the median over the rounds of
# identity's time over the element's (the element's rate as a share of
# identity's). Target: at least 0.9 with filesrc's own buffers (4096
# bytes). The same with 1 MiB buffers is shown too: there GStreamer's
# cost per buffer is gone, and what is left is the one copy the conversion
# makes, which identity does not.
#
# Usage: bench/gst_bench.sh [--rounds N]    (default 7)
# The input goes to build/bench/gst (1 GB); set ZEMBREL_BENCH_DIR to put it
# elsewhere.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
cd "$zembrel_root"

rounds=7
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=${2:?--rounds needs a number}; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "gst_bench.sh: unknown option '$1'; run 'bench/gst_bench.sh --help'" >&2; exit 2 ;;
  esac
done
case "$rounds" in ''|*[!0-9]*|0) echo "gst_bench.sh: --rounds needs a whole number above 0" >&2; exit 2 ;; esac

need_packages cmake make g++ bc pkg-config libgstreamer1.0-dev gstreamer1.0-tools
echo "Building the plugin in the 'bench' preset (Release, -O2)..."
build_preset bench gstzembrel >/dev/null

dir=${ZEMBREL_BENCH_DIR:-$zembrel_root/build/bench}/gst
mkdir -p "$dir"
input=$dir/input-1GB.ts
if [ ! -s "$input" ] || [ "$(stat -c %s "$input")" -lt 1000000000 ]; then
  echo "Making the 1 GB input (the sample, repeated)..."
  : >"$input.part"
  while [ "$(stat -c %s "$input.part")" -lt 1000000000 ]; do cat samples/sample.ts >>"$input.part"; done
  mv "$input.part" "$input"
fi
export GST_PLUGIN_PATH=$zembrel_root/build/bench/gst GST_REGISTRY=$dir/registry.bin
gst-inspect-1.0 zembrelstride >/dev/null || { echo "gst_bench.sh: the plugin does not load" >&2; exit 1; }

# seconds ELEMENT BLOCKSIZE: one run's wall time.
seconds() {
  local start=$EPOCHREALTIME
  gst-launch-1.0 -q filesrc location="$input" blocksize="$2" ! "$1" ! fakesink
  echo "$EPOCHREALTIME - $start" | bc -l
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cat "$input" >/dev/null  # in the page cache, for both
echo "$(stat -c %s "$input") bytes, $rounds rounds"
for blocksize in 4096 1048576; do
  ratios=() element_times=() identity_times=()
  for ((round = 0; round < rounds; ++round)); do
    if ((round % 2 == 0)); then
      e=$(seconds zembrelstride "$blocksize")
      i=$(seconds identity "$blocksize")
    else
      i=$(seconds identity "$blocksize")
      e=$(seconds zembrelstride "$blocksize")
    fi
    element_times+=("$e") identity_times+=("$i")
    ratios+=("$(echo "$i / $e" | bc -l)")
  done
  e=$(printf '%s\n' "${element_times[@]}" | median)
  i=$(printf '%s\n' "${identity_times[@]}" | median)
  r=$(printf '%s\n' "${ratios[@]}" | median)
  if [ "$blocksize" = 4096 ]; then
    verdict=$(awk -v r="$r" 'BEGIN { print (r >= 0.9) ? "met" : "NOT met" }')
    target="target >= 0.9: $verdict"
  else
    target="no target"
  fi
  printf '  blocks of %7d bytes: zembrelstride %.3f s, identity %.3f s: rate %.3f x identity (%s)\n' \
    "$blocksize" "$e" "$i" "$r" "$target"
done
