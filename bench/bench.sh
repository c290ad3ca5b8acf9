#!/usr/bin/env bash
# The benchmark command. Installs what is missing (Debian), builds the
# Release preset 'bench', then
#   1. runs the core benchmark (ConvertPackets against the simplest strided
#      copy, in cache and out of it), prints its ratios and each case's share
#      of packets on the PAT, PMT or PCR PID;
#   2. times 'zembrel convert' on a stream of at least 150 MB and on one 16
#      times smaller, each round running every command once in an order that
#      turns, against: 'cat' to a file, to /dev/null and through a pipe; a
#      plain converter with a large buffer (bench/simple_convert.cpp);
#      '--timing pcr' against the default; FFmpeg's copy remux into 192-byte
#      packets, on the large stream and on a VBR stream without null packets;
#      and, where the Windows builds are there, 'zembrel.exe convert
#      --directshow' against 'zembrel.exe convert' under Wine, x64 and x86,
#      with Wine's session warm and cold (its server stopped before each run),
#      and the graph path's cost split: its cost per byte against the
#      direct path's and its fixed cost beside the platform runtime's own
#      load. The Windows programs timed are those the release ships: the
#      trees' own, stripped as packaging/package.sh strips them (or, with
#      --graph-modules tree, as the trees have them). Every ratio is the
#      median over the rounds of that round's pair;
#   3. feeds a live stream (a PCR every 20 ms) through a pipe at 0.5, 2, 20
#      and 80 Mbit/s, 7 packets at a time, into 'cat', 'zembrel convert - -'
#      and 'zembrel convert --timing pcr - -', and prints each packet's
#      latency (from its write into the pipe to the read that brings its
#      record out): median, 99th percentile and max;
#   4. (bench/inspect_bench.sh) inspect's memory and picture size;
#   5. (bench/affinity_bench.sh) convert against cat on a 1.2 GB input on
#      1, 2, 4 and all CPUs by affinity, idle and with a background load on
#      half the CPUs, 9 interleaved pairs a case: the median and min-max
#      of the pairs' ratios, the median ratio of CPU time, the spread of
#      the tool's runs (and of cat's), and --timing pcr against the
#      default timing.
#
# Usage: bench/bench.sh [--rounds N] [--input FILE.ts] [--no-core] [--no-cli] [--no-live] [--no-ffmpeg] [--no-wine]
#                       [--graph-only] [--graph-modules release|tree]
#   --rounds N      timed rounds (default 7; medians are taken)
#   --input FILE    the large input (at least 150 MB advised); default: a
#                   stream made once with FFmpeg, else the bundled sample
#                   repeated to 150 MB, else a generated stream
#   --no-live       skip the live streams' latency
#   --no-ffmpeg     neither install nor time FFmpeg
#   --no-wine       skip the DirectShow graph path
#   --graph-only    the DirectShow graph path alone (its ratios and its cost
#                   split), none of the rest
#   --graph-modules release (default): time the graph path with the release's
#                   stripped modules; tree: with the build trees' own, which
#                   keep their debug information (zembrel.ax 5 to 6 MB,
#                   zembrel.exe 16 MB)
# Scratch files go to build/bench/run (about 3 GB while it runs); set
# ZEMBREL_BENCH_DIR to put them elsewhere.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
cd "$zembrel_root"

rounds=7
input=""
run_core=1
run_cli=1
run_live=1
use_ffmpeg=1
use_wine=1
graph_only=0
graph_modules=release
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=${2:?--rounds needs a number}; shift 2 ;;
    --input) input=${2:?--input needs a file}; shift 2 ;;
    --no-core) run_core=0; shift ;;
    --no-cli) run_cli=0; shift ;;
    --no-live) run_live=0; shift ;;
    --no-ffmpeg) use_ffmpeg=0; shift ;;
    --no-wine) use_wine=0; shift ;;
    --graph-only) graph_only=1; run_core=0; run_live=0; shift ;;
    --graph-modules) graph_modules=${2:?--graph-modules needs release or tree}; shift 2 ;;
    -h|--help) sed -n '2,49p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown option '$1'; run 'bench/bench.sh --help'" >&2; exit 2 ;;
  esac
done
case "$rounds" in ''|*[!0-9]*|0) echo "bench.sh: --rounds needs a whole number above 0" >&2; exit 2 ;; esac
case "$graph_modules" in release|tree) ;; *) echo "bench.sh: --graph-modules takes release or tree" >&2; exit 2 ;; esac
if [ -n "$input" ] && [ ! -r "$input" ]; then
  echo "bench.sh: cannot read the input '$input'" >&2
  exit 2
fi

packages=(cmake make g++ libbenchmark-dev time)
[ "$use_ffmpeg" -eq 1 ] && packages+=(ffmpeg)
need_packages "${packages[@]}"

if [ "$graph_only" -eq 1 ]; then
  # The Windows trees are built beforehand (see below); of this preset only
  # the stream maker, for an input where the bundled sample is missing.
  build_preset bench zembrel_make_stream >/dev/null
else
  echo "Building the 'bench' preset (Release, -O2)..."
  build_preset bench >/dev/null
fi
bin=build/bench
core_bench=$bin/bench/zembrel_core_bench
simple=$bin/bench/zembrel_simple_convert
make_stream=$bin/bench/zembrel_make_stream
zembrel=$bin/cli/zembrel
live_latency=$bin/bench/zembrel_live_latency

# The caches as the system reports them (sizes per instance, and how many
# CPUs share one), and the load, which tells how noisy the figures are.
echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs, $(free -g | awk '/^Mem:/{print $2}') GB;" \
     "$(g++ --version | head -1)"
caches=""
for index in /sys/devices/system/cpu/cpu0/cache/index*; do
  [ -r "$index/size" ] || continue
  level=$(cat "$index/level"); type=$(cat "$index/type"); size=$(cat "$index/size")
  shared=$(cat "$index/shared_cpu_list" 2>/dev/null || echo "?")
  case "$type" in Data) name="L${level}d" ;; Instruction) name="L${level}i" ;; *) name="L${level}" ;; esac
  caches+="${caches:+, }$name $size (CPUs $shared)"
done
echo "Caches of CPU 0: ${caches:-not reported}"
echo "Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine makes the figures noisy)"

# --- 1. core --------------------------------------------------------------
if [ "$run_core" -eq 1 ]; then
  if [ -x "$core_bench" ]; then
    echo
    echo "=== Core: ConvertPackets against the simplest strided copy"
    # One thread, kept on one CPU (CPU 0's caches, as printed above), so
    # that a move between CPUs in mid-case does not show as a slow case.
    pin=()
    if command -v taskset >/dev/null; then pin=(taskset -c 0); echo "(pinned to CPU 0)"; fi
    "${pin[@]}" "$core_bench" --benchmark_color=false
  else
    echo "Core benchmark not built (Google Benchmark missing?)" >&2
  fi
fi
# --- 3. live streams (run before 2, whose large inputs take a while to make)
if [ "$run_live" -eq 1 ]; then
  live_seconds=4
  echo
  echo "=== Live streams: each packet's latency, from its write into the pipe to the read that brings its record out"
  echo "(a stream with a PCR every 20 ms, written 7 packets at a time at a steady rate for $live_seconds s;" \
       "load average $(cut -d' ' -f1-3 /proc/loadavg))"
  printf '  %-10s %-30s %10s %10s %10s   %s\n' rate command "median ms" "p99 ms" "max ms" target
  for rate in 0.5 2 20 80; do
    for command in cat default pcr; do
      case $command in
        cat) run=(188 cat); shown="cat"; target="" ;;
        # The warnings of a stream outside the pace's window go nowhere.
        default) run=(192 bash -c 'exec "$0" convert --quiet - - 2>/dev/null' "$zembrel")
                 shown="zembrel convert"; target="median <= 5, max <= 20" ;;
        pcr) run=(192 bash -c 'exec "$0" convert --quiet --timing pcr - - 2>/dev/null' "$zembrel")
             shown="zembrel convert --timing pcr"; target="median <= 25 (the PCR interval + 5)" ;;
      esac
      read -r _ median _ max _ p99 _ _ < <("$live_latency" "$rate" "$live_seconds" "${run[@]}")
      verdict=""
      case $command in
        default) verdict=$(awk -v m="$median" -v x="$max" 'BEGIN {print (m <= 5 && x <= 20) ? "met" : "MISSED"}') ;;
        pcr) verdict=$(awk -v m="$median" 'BEGIN {print (m <= 25) ? "met" : "MISSED"}') ;;
      esac
      printf '  %-10s %-30s %10.3f %10.3f %10.3f   %s\n' "$rate Mbit/s" "$shown" "$median" "$p99" "$max" \
        "${target:+$target: $verdict}"
    done
  done
fi
[ "$run_cli" -eq 1 ] || exit 0

# --- 2. command line ------------------------------------------------------
if [ "$graph_only" -eq 0 ] && [ ! -x "$zembrel" ]; then
  echo "bench.sh: $zembrel was not built; the command-line benchmark needs the tool" >&2
  exit 1
fi

work=${ZEMBREL_BENCH_DIR:-$zembrel_root/build/bench/run}
mkdir -p "$work"
cleanup() { rm -f "$work"/out.* "$work"/rss; }
trap cleanup EXIT

# The inputs: large (>= 150 MB) and 16 times smaller, whole packets. The
# large one is, in order of preference: the file given; a continuous real
# stream made once with FFmpeg (82 s of test picture and tone, video at a
# constant 15 Mbit/s, PCR every 20 ms); the bundled sample repeated (FFmpeg
# stops at its first timestamp jump back, so it is not timed then); a
# generated stream. With FFmpeg there is also a VBR stream without null
# packets (the video's rate left to the encoder), for FFmpeg's remux.
large=$work/large.ts
small=$work/small.ts
vbr=$work/vbr.ts
min_bytes=150000000
large_kind=""
have_ffmpeg=0
[ "$use_ffmpeg" -eq 1 ] && command -v ffmpeg >/dev/null && have_ffmpeg=1
make_ffmpeg_stream() {  # FILE KIND VIDEO-RATE-OPTIONS...
  local file=$1 kind=$2; shift 2
  if [ "$(cat "$file.kind" 2>/dev/null)" != "$kind" ]; then
    echo "Making $(basename "$file") with FFmpeg (once; kept in $work): $kind..."
    ffmpeg -nostdin -hide_banner -loglevel error -y \
      -f lavfi -i "testsrc=size=720x576:rate=25:duration=82" \
      -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=82" \
      -map 0:v -map 1:a -c:v mpeg2video "$@" -g 12 -bf 2 \
      -c:a mp2 -b:a 128k -f mpegts -pcr_period 20 "$file"
    echo "$kind" > "$file.kind"
  fi
}
if [ -n "$input" ]; then
  cp "$input" "$large"
  large_kind="given: $input"
  rm -f "$large.kind"
elif [ "$have_ffmpeg" -eq 1 ]; then
  large_kind="continuous stream made by FFmpeg (MPEG-2 video, MP2 audio, 15 Mbit/s)"
  make_ffmpeg_stream "$large" "$large_kind" -b:v 15M -minrate 15M -maxrate 15M -bufsize 3M
elif [ -f samples/sample.ts ]; then
  sample_bytes=$(stat -c %s samples/sample.ts)
  copies=$(( (min_bytes + sample_bytes - 1) / sample_bytes ))
  large_kind="bundled sample repeated $copies times"
  if [ "$(cat "$large.kind" 2>/dev/null)" != "$large_kind" ]; then
    for _ in $(seq "$copies"); do cat samples/sample.ts; done > "$large"
    echo "$large_kind" > "$large.kind"
  fi
else
  large_kind="generated by zembrel_make_stream (5 Mbit/s, no elementary streams)"
  if [ "$(cat "$large.kind" 2>/dev/null)" != "$large_kind" ]; then
    "$make_stream" 150 "$large"
    echo "$large_kind" > "$large.kind"
  fi
fi
if [ "$have_ffmpeg" -eq 1 ]; then
  make_ffmpeg_stream "$vbr" "VBR stream made by FFmpeg (MPEG-2 video of a noisy picture at quality 4, MP2 audio, no null packets)" -vf noise=alls=12:allf=t+u -q:v 4
fi
large_bytes=$(stat -c %s "$large")
small_bytes=$(( large_bytes / 16 / 188 * 188 ))
head -c "$small_bytes" "$large" > "$small"

# The commands. Each is a function NAME INPUT OUTPUT (OUTPUT: a scratch file).
run_cat() { cat "$1" > "$2"; }
run_zembrel() { "$zembrel" convert --quiet "$1" "$2"; }
run_simple() { "$simple" "$1" "$2"; }
run_pcr() { "$zembrel" convert --quiet --timing pcr "$1" "$2"; }
run_cat_null() { cat "$1" > /dev/null; }
run_zembrel_null() { "$zembrel" convert --quiet "$1" /dev/null; }
run_cat_pipe() { cat "$1" | cat > /dev/null; }
run_zembrel_pipe() { "$zembrel" convert --quiet "$1" - | cat > /dev/null; }
run_ffmpeg() {
  ffmpeg -nostdin -hide_banner -loglevel error -y -i "$1" -map 0 -c copy \
    -f mpegts -mpegts_m2ts_mode 1 "$2"
}
commands=(cat zembrel simple pcr cat_null zembrel_null cat_pipe zembrel_pipe)
[ "$graph_only" -eq 1 ] && commands=()
# FFmpeg is timed on an input only where its remux converts it whole (at
# least 95 % of the stride bytes, allowing for the packets it drops or adds).
ffmpeg_converts() {
  local expected=$(( $(stat -c %s "$1") / 188 * 192 )) got
  run_ffmpeg "$1" "$work/out.probe" 2>/dev/null || true
  got=$(stat -c %s "$work/out.probe" 2>/dev/null || echo 0)
  rm -f "$work/out.probe"
  [ "$got" -ge $(( expected / 100 * 95 )) ] || { echo "FFmpeg: not timed on $(basename "$1"); its remux wrote $got of $expected bytes"; return 1; }
}
ffmpeg_large=0
if [ "$graph_only" -eq 0 ] && [ "$have_ffmpeg" -eq 1 ] && ffmpeg_converts "$large"; then ffmpeg_large=1; commands+=(ffmpeg); fi

# The DirectShow graph path, per Windows build (x64 'windows', x86
# 'windows32'): zembrel.exe convert --directshow against zembrel.exe convert,
# both under Wine in that build's prefix, with zembrel.ax registered there
# for the time of the bench by the regsvr32 of its architecture. The
# modules timed are copied to $work/graph-BUILD: stripped as the release
# ships them, or as the tree has them (--graph-modules tree), with the
# tree's zembrel_graph_load.exe beside them.
wine_builds=()
if [ "$use_wine" -eq 1 ]; then
  for build in windows windows32; do
    exe=build/$build/cli/zembrel.exe ax=build/$build/server/zembrel.ax wine=build/$build/wine-run.sh
    if [ ! -f "$exe" ] || [ ! -f "$ax" ] || [ ! -x "$wine" ]; then
      echo "DirectShow graph path ($build): not timed (build/$build not built)"
      continue
    fi
    modules=$work/graph-$build
    rm -rf "$modules"
    if [ "$graph_modules" = release ]; then
      need_packages "${windows_packages[@]}"
      release_windows_modules "$build" "$modules"
    else
      mkdir -p "$modules" && cp "$exe" "$ax" "$modules/"
    fi
    load_exe=build/$build/bench/zembrel_graph_load.exe
    [ -f "$load_exe" ] && cp "$load_exe" "$modules/"
    regsvr32=C:/windows/system32/regsvr32.exe
    [ "$build" = windows32 ] && regsvr32=C:/windows/syswow64/regsvr32.exe
    if "$wine" "$regsvr32" /s "$modules/zembrel.ax"; then
      wine_builds+=("$build")
    else
      echo "DirectShow graph path ($build): not timed ($modules/zembrel.ax does not register under Wine)"
    fi
  done
fi
unregister_wine() {
  local build regsvr32
  for build in "${wine_builds[@]}"; do
    regsvr32=C:/windows/system32/regsvr32.exe
    [ "$build" = windows32 ] && regsvr32=C:/windows/syswow64/regsvr32.exe
    "build/$build/wine-run.sh" "$regsvr32" /u /s "$work/graph-$build/zembrel.ax" || true
  done
}
trap 'cleanup; unregister_wine' EXIT
run_graph() { "build/$3/wine-run.sh" "$work/graph-$3/zembrel.exe" convert --directshow --quiet "$1" "$2" >/dev/null; }
run_wine_convert() { "build/$3/wine-run.sh" "$work/graph-$3/zembrel.exe" convert --quiet "$1" "$2" >/dev/null; }
# Wine's session cold: its server (of that prefix) stopped before the run, untimed.
stop_wine() { WINEPREFIX=$zembrel_root/build/$1/wineprefix wineserver -k 2>/dev/null || true; sleep 0.2; }

# timed LABEL FUNCTION INPUT [ARG]: one timed run, its output deleted
# before, untimed; the time (ns) and peak RSS (KB) go to times.LABEL.
timed() {
  local label=$1 name=$2 in=$3 arg=${4:-}
  local out=$work/out.$label
  rm -f "$out"
  export -f "run_$name"
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f %M -o "$work/rss" bash -c 'run_'"$name"' "$1" "$2" "$3"' _ "$in" "$out" "$arg" ||
    { echo "bench.sh: '$name' failed on $in" >&2; exit 1; }
  end=$(date +%s%N)
  echo "$(( end - start )) $(cat "$work/rss")" >> "$work/times.$label"
  rm -f "$out"
}
export zembrel simple work

# round_of LABELS...: one round, each label once, in an order that turns with
# the round. A label is SIZE:FUNCTION, or SIZE:FUNCTION:BUILD:cold|warm.
round_of() {
  local round=$1; shift
  local labels=("$@") n=$# i label size name build state
  for i in $(seq 0 $((n - 1))); do
    label=${labels[$(( (i + round) % n ))]}
    IFS=: read -r size name build state <<< "$label"
    case "$size" in large) in=$large ;; small) in=$small ;; vbr) in=$vbr ;; huge) in=$huge ;; tiny) in=$tiny ;; esac
    if [ -n "${build:-}" ]; then
      if [ "$state" = cold ]; then stop_wine "$build"; else "build/$build/wine-run.sh" cmd /c exit >/dev/null 2>&1 || true; fi
      timed "${label//:/.}" "$name" "$in" "$build"
    else
      timed "${label//:/.}" "$name" "$in"
    fi
  done
}

labels=()
for size in large small; do
  for name in "${commands[@]}"; do labels+=("$size:$name"); done
done
if [ "$graph_only" -eq 0 ] && [ "$have_ffmpeg" -eq 1 ] && ffmpeg_converts "$vbr"; then
  labels+=("vbr:zembrel" "vbr:ffmpeg")
fi
for build in "${wine_builds[@]}"; do
  for state in warm cold; do
    for size in large small; do labels+=("$size:graph:$build:$state" "$size:wine_convert:$build:$state"); done
  done
done
rm -f "$work"/times.*
for size in large small vbr; do [ -f "$work/$size.ts" ] && cat "$work/$size.ts" > /dev/null; done  # into the page cache
echo
echo "=== Command line: large $(stat -c %s "$large") bytes ($large_kind), small $(stat -c %s "$small") bytes;" \
     "$rounds rounds of ${#labels[@]} runs"
for round in $(seq "$rounds"); do
  round_of "$round" "${labels[@]}"
  printf '.'
done
echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

# Report: medians of each label's times, and of each round's ratio of a pair.
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
have() { [ -f "$work/times.$1" ]; }
pair_median() {  # A B: median over rounds of time(A) / time(B)
  paste -d' ' <(cut -d' ' -f1 "$work/times.$1") <(cut -d' ' -f1 "$work/times.$2") |
    awk '{printf "%.6f\n", $1 / $2}' | median
}
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {ok = (op == "<=") ? v <= t : v >= t; print ok ? "met" : "MISSED"}'; }
report() {  # TEXT A B OP TARGET (OP empty: no target)
  have "$2" && have "$3" || return 0
  local r; r=$(pair_median "$2" "$3")
  if [ -n "$4" ]; then
    printf '  %-62s %6.3f   (target %s %s: %s)\n' "$1" "$r" "$4" "$5" "$(verdict "$r" "$4" "$5")"
  else
    printf '  %-62s %6.3f\n' "$1" "$r"
  fi
}

echo
echo "Medians of $rounds rounds (outputs deleted untimed before each run):"
printf '  %-34s %10s %14s %12s\n' run "median s" "packets/s" "peak RSS KB"
for label in "${labels[@]}"; do
  key=${label//:/.}
  have "$key" || continue
  size=${label%%:*}
  packets=$(( $(stat -c %s "$work/$size.ts") / 188 ))
  m=$(cut -d' ' -f1 "$work/times.$key" | median)
  peak=$(cut -d' ' -f2 "$work/times.$key" | sort -n | tail -1)
  printf '  %-34s %10.3f %14.0f %12s\n' "$key" "$(awk -v m="$m" 'BEGIN{print m/1e9}')" \
    "$(awk -v p="$packets" -v m="$m" 'BEGIN{print p/(m/1e9)}')" "$peak"
done

echo
echo "Ratios (each the median over the rounds of that round's pair):"
for size in large small; do
  report "$size: zembrel convert / cat, to a file" "$size.zembrel" "$size.cat" '<=' 0.95
  report "$size: zembrel convert / plain converter (large buffer)" "$size.zembrel" "$size.simple" '<=' 1.0
  report "$size: zembrel convert / cat, to /dev/null" "$size.zembrel_null" "$size.cat_null" '<=' 1.1
  report "$size: zembrel convert / cat, through a pipe" "$size.zembrel_pipe" "$size.cat_pipe" '' ''
  report "$size: --timing pcr / the default, to a file" "$size.pcr" "$size.zembrel" '<=' 1.1
  report "$size: FFmpeg remux / zembrel convert" "$size.ffmpeg" "$size.zembrel" '' ''
done
report "vbr: FFmpeg remux / zembrel convert (VBR, no null packets)" vbr.ffmpeg vbr.zembrel '>=' 5
for build in "${wine_builds[@]}"; do
  arch=x64; [ "$build" = windows32 ] && arch=x86
  for state in warm cold; do
    for size in large small; do
      report "$size, $arch, Wine $state: graph path / zembrel.exe convert" "$size.graph.$build.$state" \
        "$size.wine_convert.$build.$state" '<=' 1.15
    done
  done
done
if have large.zembrel && have small.zembrel; then
  r_large=$(cut -d' ' -f2 "$work/times.large.zembrel" | sort -n | tail -1)
  r_small=$(cut -d' ' -f2 "$work/times.small.zembrel" | sort -n | tail -1)
  same=$(awk -v a="$r_large" -v b="$r_small" 'BEGIN {d = a - b; if (d < 0) d = -d; print (d <= 0.05 * b) ? "met" : "MISSED"}')
  echo "  peak RSS of zembrel convert: large $r_large KB, small $r_small KB (target: the same, within 5 %: $same)"
fi

# --- The graph path's cost split, per Windows build: what it costs per byte
# against zembrel.exe convert, and what it costs once at its start, beside
# the platform runtime's own load (COM, a desktop of its own and the filter
# graph manager, created and released, timed inside Wine by
# zembrel_graph_load.exe of that build, once a round). Each run's time is
# taken as a fixed cost plus a cost per byte; the small input and a huge one
# (the large one 8 times, about 1.2 GB, so that the bytes outweigh the noise
# of Wine's start) give both, per round, Wine warm:
#   per byte: (graph_huge - graph_small) / (convert_huge - convert_small)
#   fixed:    t_small - small_bytes * (t_huge - t_small) / (huge_bytes - small_bytes),
#             the graph's less zembrel.exe convert's
# and, measured rather than extrapolated, the graph's time less zembrel.exe
# convert's on a tiny input (1000 packets, whose bytes cost well under a
# millisecond), in 5 pairs a round, each beside a runtime load of its own.
# A run under Wine varies by 10 to 20 ms, more than the figure asked for;
# the tiny pairs, five times as many as the rounds and measured rather
# than extrapolated, judge the fixed cost's target: the median over the
# pairs of graph - convert - load.
if [ "${#wine_builds[@]}" -gt 0 ]; then
  huge=$work/huge.ts
  if [ "$(stat -c %s "$huge" 2>/dev/null || echo 0)" -ne $(( 8 * large_bytes )) ]; then
    for _ in 1 2 3 4 5 6 7 8; do cat "$large"; done > "$huge"
  fi
  huge_bytes=$(stat -c %s "$huge")
  tiny=$work/tiny.ts
  head -c $(( 1000 * 188 )) "$large" > "$tiny"
  split_labels=() tiny_labels=()
  for build in "${wine_builds[@]}"; do
    for size in huge small; do split_labels+=("$size:graph:$build:split" "$size:wine_convert:$build:split"); done
    tiny_labels+=("tiny:graph:$build:split" "tiny:wine_convert:$build:split")
  done
  rm -f "$work"/times.*.split "$work"/load.*
  cat "$huge" > /dev/null
  echo
  modules_kind="the release's: the trees' zembrel.exe and zembrel.ax stripped as packaging/package.sh ships them"
  [ "$graph_modules" = tree ] && modules_kind="the build trees' own, with their debug information"
  echo "=== The graph path's cost split: huge $huge_bytes bytes, small $small_bytes bytes, tiny $(stat -c %s "$tiny")" \
       "bytes; $rounds rounds of ${#split_labels[@]} runs and 5 tiny pairs with the runtime's load, Wine warm"
  echo "(modules timed: $modules_kind)"
  for round in $(seq "$rounds"); do
    round_of "$round" "${split_labels[@]}"
    for pair in 1 2 3 4 5; do
      round_of "$(( round + pair ))" "${tiny_labels[@]}"
      for build in "${wine_builds[@]}"; do
        if [ -f "$work/graph-$build/zembrel_graph_load.exe" ]; then
          "build/$build/wine-run.sh" cmd /c exit >/dev/null 2>&1 || true
          "build/$build/wine-run.sh" "$work/graph-$build/zembrel_graph_load.exe" | tr -d '\r' >> "$work/load.$build"
        fi
      done
    done
    printf '.'
  done
  echo
  echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  for build in "${wine_builds[@]}"; do
    arch=x64; [ "$build" = windows32 ] && arch=x86
    t=$work/times
    split=$(paste -d' ' <(cut -d' ' -f1 "$t.huge.graph.$build.split") <(cut -d' ' -f1 "$t.small.graph.$build.split") \
                        <(cut -d' ' -f1 "$t.huge.wine_convert.$build.split") \
                        <(cut -d' ' -f1 "$t.small.wine_convert.$build.split") |
      awk -v L="$huge_bytes" -v S="$small_bytes" '{
        ratio = ($1 - $2) / ($3 - $4)
        fixed = (($2 - S * ($1 - $2) / (L - S)) - ($4 - S * ($3 - $4) / (L - S))) / 1e6
        print ratio, fixed }')
    # Each tiny pair with the load measured beside it (0 where none was).
    tiny_split=$(paste -d' ' <(cut -d' ' -f1 "$t.tiny.graph.$build.split") <(cut -d' ' -f1 "$t.tiny.wine_convert.$build.split") \
                             <(cat "$work/load.$build" 2>/dev/null) |
      awk '{ print ($1 - $2) / 1e6, ($1 - $2) / 1e6 - $3 }')
    ratio=$(cut -d' ' -f1 <<< "$split" | median)
    fixed=$(cut -d' ' -f2 <<< "$split" | median)
    tiny_fixed=$(cut -d' ' -f1 <<< "$tiny_split" | median)
    for size in huge small tiny; do
      printf '  %-62s %6.3f s, zembrel.exe convert %.3f s\n' "$arch: graph path, $size input (median)" \
        "$(cut -d' ' -f1 "$t.$size.graph.$build.split" | median | awk '{print $1 / 1e9}')" \
        "$(cut -d' ' -f1 "$t.$size.wine_convert.$build.split" | median | awk '{print $1 / 1e9}')"
    done
    printf '  %-62s %6.3f   (target <= 1.05: %s)\n' "$arch: graph path's cost per byte / zembrel.exe convert's" \
      "$ratio" "$(verdict "$ratio" '<=' 1.05)"
    if [ -s "$work/load.$build" ]; then
      load=$(median < "$work/load.$build")
      above=$(awk -v f="$fixed" -v l="$load" 'BEGIN {print f - l}')
      tiny_above=$(cut -d' ' -f2 <<< "$tiny_split" | median)
      printf '  %-62s %6.1f ms (extrapolated from huge and small: %.1f ms)\n' \
        "$arch: graph path's fixed cost above zembrel.exe convert's, tiny" "$tiny_fixed" "$fixed"
      printf '  %-62s %6.1f ms\n' "$arch: the runtime's own load" "$load"
      printf '  %-62s %6.1f ms (extrapolated: %.1f ms; target <= 10: %s)\n' \
        "$arch: graph path's fixed cost above the runtime's load, tiny" "$tiny_above" "$above" \
        "$(verdict "$tiny_above" '<=' 10)"
    else
      printf '  %-62s %6.1f ms (extrapolated: %.1f ms; the runtime'"'"'s own load not measured:' \
        "$arch: graph path's fixed cost above zembrel.exe convert's, tiny" "$tiny_fixed" "$fixed"
      echo " build/$build/bench/zembrel_graph_load.exe not built)"
    fi
  done
  rm -f "$huge" "$tiny"
fi

# --- 5. CPUs by affinity, idle and loaded, on a 1.2 GB input
# (bench/affinity_bench.sh); ZEMBREL_BENCH_AFFINITY=0 leaves it out.
if [ "$graph_only" -eq 0 ] && [ "${ZEMBREL_BENCH_AFFINITY:-1}" = 1 ]; then
  echo
  echo "=== zembrel convert against cat by the CPUs it may use (taskset), idle and with a load on half the CPUs"
  bench/affinity_bench.sh "$zembrel" "$large"
fi

# --- 4. inspect: memory and picture size on 1 GB streams with a PCR on every
# packet (bench/inspect_bench.sh); ZEMBREL_BENCH_INSPECT=0 leaves it out.
if [ "$graph_only" -eq 0 ] && [ "${ZEMBREL_BENCH_INSPECT:-1}" = 1 ]; then
  echo
  bench/inspect_bench.sh
fi

# --- 4. opening a large recording in pull mode: the PCR timeline's duration
# and a seek, cold and warm, on a 4 GB scratch file (bench/seek_bench.sh);
# only with ZEMBREL_BENCH_SEEK=1, for the disk it needs.
if [ "$graph_only" -eq 0 ] && [ "${ZEMBREL_BENCH_SEEK:-0}" = 1 ]; then
  echo
  bench/seek_bench.sh
fi
