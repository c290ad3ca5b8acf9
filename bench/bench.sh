#!/usr/bin/env bash
# The benchmark command. Installs what is missing (Debian), builds the
# Release preset 'bench', then
#   1. runs the core benchmark (ConvertPackets against the simplest strided
#      copy, in cache and out of it) and prints its ratios;
#   2. times 'zembrel convert' against 'cat' and against the simplest
#      converter (bench/simple_convert.cpp) on a stream of at least 150 MB and
#      on one 16 times smaller, round by round, and prints medians, ratios,
#      packets per second and peak resident sizes; FFmpeg's copy remux into
#      192-byte packets too, and the DirectShow host path when it is built.
#
# Usage: bench/bench.sh [--rounds N] [--input FILE.ts] [--no-core] [--no-cli] [--no-ffmpeg]
#   --rounds N      timed rounds per size (default 7; medians are taken)
#   --input FILE    the large input (at least 150 MB advised); default: the
#                   bundled sample repeated to 150 MB, or a generated stream
#   --no-ffmpeg     neither install nor time FFmpeg
# Scratch files go to build/bench/run (about 1 GB while it runs); set
# ZEMBREL_BENCH_DIR to put them elsewhere.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
cd "$zembrel_root"

rounds=7
input=""
run_core=1
run_cli=1
use_ffmpeg=1
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=${2:?--rounds needs a number}; shift 2 ;;
    --input) input=${2:?--input needs a file}; shift 2 ;;
    --no-core) run_core=0; shift ;;
    --no-cli) run_cli=0; shift ;;
    --no-ffmpeg) use_ffmpeg=0; shift ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown option '$1'; run 'bench/bench.sh --help'" >&2; exit 2 ;;
  esac
done
case "$rounds" in ''|*[!0-9]*|0) echo "bench.sh: --rounds needs a whole number above 0" >&2; exit 2 ;; esac
if [ -n "$input" ] && [ ! -r "$input" ]; then
  echo "bench.sh: cannot read the input '$input'" >&2
  exit 2
fi

packages=(cmake make g++ libbenchmark-dev time)
[ "$use_ffmpeg" -eq 1 ] && packages+=(ffmpeg)
need_packages "${packages[@]}"

echo "Building the 'bench' preset (Release, -O2)..."
build_preset bench >/dev/null
bin=build/bench
core_bench=$bin/bench/zembrel_core_bench
simple=$bin/bench/zembrel_simple_convert
make_stream=$bin/bench/zembrel_make_stream
zembrel=$bin/cli/zembrel

echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs, $(free -g | awk '/^Mem:/{print $2}') GB;" \
     "$(g++ --version | head -1)"

# --- 1. core --------------------------------------------------------------
if [ "$run_core" -eq 1 ]; then
  if [ -x "$core_bench" ]; then
    echo
    echo "=== Core: ConvertPackets against the simplest strided copy"
    "$core_bench" --benchmark_color=false
  else
    echo "Core benchmark not built (Google Benchmark missing?)" >&2
  fi
fi
[ "$run_cli" -eq 1 ] || exit 0

# --- 2. command line ------------------------------------------------------
if [ ! -x "$zembrel" ]; then
  echo "bench.sh: $zembrel was not built; the command-line benchmark needs the tool" >&2
  exit 1
fi

work=${ZEMBREL_BENCH_DIR:-$zembrel_root/build/bench/run}
mkdir -p "$work"
trap 'rm -f "$work"/out.* "$work"/rss' EXIT

# The inputs: large (>= 150 MB) and 16 times smaller, whole packets.
large=$work/large.ts
small=$work/small.ts
min_bytes=150000000
if [ -n "$input" ]; then
  cp "$input" "$large"
elif [ -f samples/sample.ts ]; then
  sample_bytes=$(stat -c %s samples/sample.ts)
  copies=$(( (min_bytes + sample_bytes - 1) / sample_bytes ))
  if [ ! -f "$large" ] || [ "$(stat -c %s "$large")" -ne $((copies * sample_bytes)) ]; then
    for _ in $(seq "$copies"); do cat samples/sample.ts; done > "$large"
  fi
else
  "$make_stream" 150 "$large"
fi
large_bytes=$(stat -c %s "$large")
small_bytes=$(( large_bytes / 16 / 188 * 188 ))
head -c "$small_bytes" "$large" > "$small"
large_bytes=$(( large_bytes / 188 * 188 ))

# Which commands take part. Each is a function NAME INPUT OUTPUT.
run_cat() { cat "$1" > "$2"; }
run_zembrel() { "$zembrel" convert --quiet "$1" "$2"; }
run_simple() { "$simple" "$1" "$2"; }
run_ffmpeg() {
  ffmpeg -nostdin -hide_banner -loglevel error -y -i "$1" -map 0 -c copy \
    -f mpegts -mpegts_m2ts_mode 1 "$2"
}
commands=(cat zembrel simple)
[ "$use_ffmpeg" -eq 1 ] && command -v ffmpeg >/dev/null && commands+=(ffmpeg)

# >>> DirectShow hook. The Windows build's host mode runs the conversion
# through a real filter graph under Wine. When its tool exists and offers
# the flag below, it is timed against the native tool. Adjust the path or the
# flag here if the host mode lands under another name.
directshow_exe=build/windows/cli/zembrel.exe
directshow_flag=--directshow
directshow_wine=build/windows/wine-run.sh
run_directshow() {
  "$directshow_wine" "$directshow_exe" convert "$directshow_flag" --quiet "$1" "$2" >/dev/null
}
if [ -f "$directshow_exe" ] && [ -x "$directshow_wine" ] &&
   "$directshow_wine" "$directshow_exe" convert --help 2>&1 | grep -q -- "$directshow_flag"; then
  commands+=(directshow)
else
  echo "DirectShow host path: not timed ($directshow_exe with 'convert $directshow_flag' not built)"
fi
# <<< DirectShow hook

# GNU time runs programs, not shell functions: export them for bash -c.
export -f run_cat run_zembrel run_simple run_ffmpeg run_directshow
export zembrel simple directshow_exe directshow_flag directshow_wine
# timed NAME INPUT SIZE: one timed run; its output is deleted before, untimed.
timed() {
  local name=$1 in=$2 size=$3
  local out=$work/out.$name
  rm -f "$out"
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f %M -o "$work/rss" bash -c 'run_'"$name"' "$1" "$2"' _ "$in" "$out" ||
    { echo "bench.sh: '$name' failed on $in" >&2; exit 1; }
  end=$(date +%s%N)
  echo "$(( end - start )) $(cat "$work/rss")" >> "$work/times.$name.$size"
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

for size in large small; do
  rm -f "$work"/times.*."$size"
  in=$work/$size.ts
  cat "$in" > /dev/null  # into the page cache, untimed
  echo
  echo "=== Command line, $size input: $(stat -c %s "$in") bytes, $rounds rounds of: ${commands[*]}"
  for round in $(seq "$rounds"); do
    # The order turns each round, so no command always follows the same one.
    n=${#commands[@]}
    for i in $(seq 0 $((n - 1))); do
      timed "${commands[$(( (i + round) % n ))]}" "$in" "$size"
    done
    printf '.'
  done
  echo
done
rm -f "$work"/out.*

# Report.
declare -A med rss
for size in large small; do
  for name in "${commands[@]}"; do
    f=$work/times.$name.$size
    med[$name.$size]=$(cut -d' ' -f1 "$f" | median)
    rss[$name.$size]=$(cut -d' ' -f2 "$f" | sort -n | tail -1)
  done
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {ok = (op == "<=") ? v <= t : v >= t; print ok ? "met" : "MISSED"}'; }

echo
echo "Medians of $rounds interleaved rounds (outputs deleted untimed before each run):"
printf '  %-11s %-6s %10s %14s %12s\n' command input "median s" "packets/s" "peak RSS KB"
for size in large small; do
  bytes=$(stat -c %s "$work/$size.ts")
  packets=$(( bytes / 188 ))
  for name in "${commands[@]}"; do
    m=${med[$name.$size]}
    printf '  %-11s %-6s %10.3f %14.0f %12s\n' "$name" "$size" "$(awk -v m="$m" 'BEGIN{print m/1e9}')" \
      "$(awk -v p="$packets" -v m="$m" 'BEGIN{print p/(m/1e9)}')" "${rss[$name.$size]}"
  done
done

echo
echo "Ratios (median times):"
for size in large small; do
  r=$(ratio "${med[zembrel.$size]}" "${med[cat.$size]}")
  echo "  $size: zembrel convert / cat              $r   (target <= 1.25: $(verdict "$r" '<=' 1.25))"
  r=$(ratio "${med[zembrel.$size]}" "${med[simple.$size]}")
  echo "  $size: zembrel convert / simplest convert $r   (target <= 1.00: $(verdict "$r" '<=' 1.00))"
  if [ -n "${med[ffmpeg.$size]:-}" ]; then
    r=$(ratio "${med[ffmpeg.$size]}" "${med[zembrel.$size]}")
    echo "  $size: ffmpeg remux / zembrel convert     $r   (target >= 3.5: $(verdict "$r" '>=' 3.5))"
  fi
  if [ -n "${med[directshow.$size]:-}" ]; then
    r=$(ratio "${med[directshow.$size]}" "${med[zembrel.$size]}")
    echo "  $size: DirectShow host (Wine) / zembrel   $r   (no target yet)"
  fi
done
r_large=${rss[zembrel.large]}
r_small=${rss[zembrel.small]}
same=$(awk -v a="$r_large" -v b="$r_small" 'BEGIN {d = a - b; if (d < 0) d = -d; print (d <= 0.05 * b) ? "met" : "MISSED"}')
echo "  peak RSS of zembrel convert: large $r_large KB, small $r_small KB (target: the same, within 5 %: $same)"
