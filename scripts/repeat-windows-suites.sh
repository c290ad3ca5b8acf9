#!/usr/bin/env bash
# Runs the Windows x64 and x86 suites at once, as ./test.sh does, N times in
# a row (default 30), each pair in the trees as they are built; stops at
# the first run in which a suite fails and keeps its output.
# With --fresh, each run first makes both Wine prefixes again, as a fresh
# clone's first run does.
# Usage: scripts/repeat-windows-suites.sh [--fresh] [N]
set -uo pipefail
source "$(dirname "$0")/lib.sh"
cd "$zembrel_root"

fresh=false
if [ "${1:-}" = --fresh ]; then
  fresh=true
  shift
fi
runs=${1:-30}
logs=$zembrel_root/build/repeat-windows-suites
mkdir -p "$logs"
for run in $(seq "$runs"); do
  if $fresh; then
    rm -f build/windows/wineprefix/zembrel-both-wines build/windows32/wineprefix/zembrel-both-wines
  fi
  ctest --preset windows -j "$zembrel_jobs" >"$logs/x64.log" 2>&1 &
  x64=$!
  ctest --preset windows32 -j "$zembrel_jobs" >"$logs/x86.log" 2>&1 &
  x86=$!
  wait $x64
  x64_code=$?
  wait $x86
  x86_code=$?
  echo "$(date +%T) run $run of $runs: x64 $([ $x64_code -eq 0 ] && echo passed || echo FAILED)," \
       "x86 $([ $x86_code -eq 0 ] && echo passed || echo FAILED) (load $(cut -d' ' -f1 /proc/loadavg))"
  if [ $x64_code -ne 0 ] || [ $x86_code -ne 0 ]; then
    echo "the failing run's output is in $logs"
    exit 1
  fi
done
echo "$runs runs in a row passed"
