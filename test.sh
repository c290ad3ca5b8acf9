#!/usr/bin/env bash
# Runs every test suite of the project: installs what is missing, builds
# each tree and runs its tests. Prints one line per suite and a summary;
# each suite's full output goes to a log file that its line names
# (build/test-logs/). Exits non-zero when any suite fails.
#
# ZEMBREL_JOBS sets the parallel jobs of the builds and test runs (default:
# the machine's cores); the two Windows suites, which run at the same time,
# take half of them each.
set -uo pipefail
source "$(dirname "$0")/scripts/lib.sh"
cd "$zembrel_root"

need_packages "${native_packages[@]}" "${test_packages[@]}" "${windows_packages[@]}" "${sanitizer_packages[@]}" \
  "${package_packages[@]}" || exit 1

logs=build/test-logs
mkdir -p "$logs"
rm -f "$logs"/*.log
half_jobs=$(( zembrel_jobs > 1 ? zembrel_jobs / 2 : 1 ))

failed=()
# report NAME LOG STATUS SECONDS: the suite's line, with the counts of a
# ctest run when its log has them; for a failed suite, the failed tests
# (at most 10 of them: ctest's, or the FAIL lines of a check script) or
# else the log's last lines.
report() {
  local name=$1 log=$2 status=$3 seconds=$4
  local counts
  counts=$(grep -Eo '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" |
    awk '{ failed += $4; total += $NF } END { if (NR) printf "%d of %d tests passed, ", total - failed, total }')
  if [ "$status" -eq 0 ]; then
    printf '%-58s passed (%s%ss; %s)\n' "$name" "$counts" "$seconds" "$log"
    return
  fi
  printf '%-58s FAILED (%s%ss; %s)\n' "$name" "$counts" "$seconds" "$log"
  failed+=("$name")
  if grep -q '^The following tests FAILED:' "$log"; then
    sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log" |
      grep -E '^\s+[0-9]+ - ' | head -n 10 | sed -E 's/^\s+/    /'
  elif grep -q '^  FAIL  ' "$log"; then
    grep '^  FAIL  ' "$log" | head -n 10 | sed 's/^  /    /'
  else
    tail -n 5 "$log" | sed 's/^/    | /'
  fi
}

# suite NAME LOG COMMAND...: runs one suite, its output into build/test-logs/LOG.
suite() {
  local name=$1 log=$logs/$2
  shift 2
  local start=$SECONDS status=0
  "$@" >"$log" 2>&1 || status=$?
  report "$name" "$log" "$status" $((SECONDS - start))
}

# suite_start NAME LOG COMMAND...: starts one suite in the background;
# suite_wait waits for those started, then reports each in turn.
started=()
suite_start() {
  local name=$1 log=$logs/$2
  shift 2
  (
    start=$SECONDS
    status=0
    "$@" >"$log" 2>&1 || status=$?
    echo "$status $((SECONDS - start))" >"$log.status"
  ) &
  started+=("$!:$log:$name")
}
suite_wait() {
  local entry pid log name status seconds
  for entry in "${started[@]}"; do
    pid=${entry%%:*}
    log=${entry#*:}
    name=${log#*:}
    log=${log%%:*}
    wait "$pid"
    read -r status seconds <"$log.status" || status=1
    rm -f "$log.status"
    report "$name" "$log" "$status" "${seconds:-0}"
  done
  started=()
}

suite "native tests" native.log bash -c 'source scripts/lib.sh && build_preset linux &&
  ctest --preset linux -j "$zembrel_jobs"'
suite "native tests under ASan and UBSan" asan.log bash -c 'source scripts/lib.sh && build_preset asan &&
  ctest --preset asan -j "$zembrel_jobs"'
suite "thread tests under TSan" tsan.log bash -c 'source scripts/lib.sh && build_preset tsan zembrel_thread_tests &&
  ctest --preset tsan -j "$zembrel_jobs"'
suite "fuzz targets (12 s each)" fuzz.log fuzz/run.sh 12
suite "Linux install and Debian package" linux-package.log packaging/tests/linux_package_test.sh
# The two Windows architectures build and test at the same time, each tree
# in its own Wine prefix and with half of the jobs; the release needs both.
suite_start "windows x64 tests under wine" windows.log env ZEMBREL_JOBS="$half_jobs" bash -c \
  'source scripts/lib.sh && build_preset windows && ctest --preset windows -j "$zembrel_jobs"'
suite_start "windows x86 tests under 32-bit wine" windows32.log env ZEMBREL_JOBS="$half_jobs" bash -c \
  'source scripts/lib.sh && build_preset windows32 && ctest --preset windows32 -j "$zembrel_jobs"'
suite_wait
suite "windows release under wine: zip, side by side, installer" release.log packaging/tests/release_test.sh

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${#failed[@]} suite(s): ${failed[*]}; their logs are in $logs/"
  exit 1
fi
echo "All test suites passed (logs in $logs/)."
