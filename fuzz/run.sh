#!/usr/bin/env bash
# Builds the fuzz targets and runs each over its corpus, then fuzzes it for
# SECONDS seconds (default 12). Exits non-zero on the first finding; the
# input that caused it is kept under build/fuzz/findings/.
#
#   fuzz/run.sh             # the short run of the test command
#   fuzz/run.sh 300 2       # five minutes a target, two jobs each
#
# The seed corpus is generated afresh; inputs that add coverage collect in
# build/fuzz/corpus/TARGET and carry over to later runs. Inputs kept in
# fuzz/corpus/TARGET (past findings) always run first.
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
cd "$zembrel_root"

seconds=${1:-12}
jobs=${2:-1}
targets=(fuzz_convert_packets fuzz_parse_pat fuzz_parse_pmt fuzz_parse_pcr fuzz_program_views fuzz_sample_assembler)

need_packages "${native_packages[@]}" "${sanitizer_packages[@]}" || exit 1
build_preset fuzz "${targets[@]}" make_seed_corpus || exit 1

tree=build/fuzz
rm -rf "$tree/seeds"
"$tree/fuzz/make_seed_corpus" "$tree/seeds" || exit 1
mkdir -p "$tree/findings"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in "${targets[@]}"; do
  corpus=$tree/corpus/$target
  mkdir -p "$corpus"
  dirs=("$corpus" "$tree/seeds/$target")
  [ -d "fuzz/corpus/$target" ] && dirs+=("fuzz/corpus/$target")
  extra=()
  [ "$jobs" -gt 1 ] && extra=(-jobs="$jobs" -workers="$jobs")
  log=$tree/$target.log
  echo "--- $target: ${seconds}s"
  "$tree/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$tree/findings/$target-" "${extra[@]}" \
    "${dirs[@]}" >"$log" 2>&1
  rc=$?
  [ "$jobs" -gt 1 ] && cat fuzz-*.log >>"$log" 2>/dev/null && rm -f fuzz-*.log
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log" | sed "s/^/    /"
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$log" | sed "s/^/    /"
  if [ $rc -ne 0 ]; then
    echo "--- $target FOUND A FAULT (exit $rc); its log follows, the input is in $tree/findings/"
    tail -60 "$log"
    status=1
  fi
done
exit $status
