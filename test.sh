#!/usr/bin/env bash
# Runs every test suite of the project: installs what is missing, builds
# each tree and runs its tests. Exits non-zero when any suite fails.
set -uo pipefail
source "$(dirname "$0")/scripts/lib.sh"
cd "$zembrel_root"

need_packages "${native_packages[@]}" "${test_packages[@]}" "${windows_packages[@]}" "${sanitizer_packages[@]}" || exit 1

failed=()
# suite NAME COMMAND...: runs one suite and records its outcome.
suite() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    echo "=== $name: passed"
  else
    echo "=== $name: FAILED"
    failed+=("$name")
  fi
}

# suite_start NAME COMMAND...: starts one suite in the background, its
# output kept aside; suite_wait waits for those started, then shows each
# one's output and outcome as suite does.
started=()
suite_start() {
  local name=$1
  shift
  local log
  log=$(mktemp)
  "$@" >"$log" 2>&1 &
  started+=("$!:$log:$name")
}
suite_wait() {
  local entry pid log name
  for entry in "${started[@]}"; do
    pid=${entry%%:*}
    log=${entry#*:}
    name=${log#*:}
    log=${log%%:*}
    echo "=== $name"
    if wait "$pid"; then
      cat "$log"
      echo "=== $name: passed"
    else
      cat "$log"
      echo "=== $name: FAILED"
      failed+=("$name")
    fi
    rm -f "$log"
  done
  started=()
}

suite "native tests" bash -c 'source scripts/lib.sh && build_preset linux &&
  ctest --preset linux -j "$zembrel_jobs"'
suite "native tests under ASan and UBSan" bash -c 'source scripts/lib.sh && build_preset asan &&
  ctest --preset asan -j "$zembrel_jobs"'
suite "thread tests under TSan" bash -c 'source scripts/lib.sh && build_preset tsan zembrel_thread_tests &&
  ctest --preset tsan -j "$zembrel_jobs"'
suite "fuzz targets (12 s each)" fuzz/run.sh 12
# The two Windows architectures build and test at the same time, each tree
# in its own Wine prefix; the release needs both.
suite_start "windows x64 tests under wine" bash -c 'source scripts/lib.sh && build_preset windows &&
  ctest --preset windows -j "$zembrel_jobs"'
suite_start "windows x86 tests under 32-bit wine" bash -c 'source scripts/lib.sh && build_preset windows32 &&
  ctest --preset windows32 -j "$zembrel_jobs"'
suite_wait
suite "windows release under wine: zip, side by side, installer" packaging/tests/release_test.sh

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED suites: ${failed[*]}"
  exit 1
fi
echo "All test suites passed."
