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

suite "native tests" bash -c 'source scripts/lib.sh && build_preset linux &&
  ctest --preset linux -j "$zembrel_jobs"'
suite "native tests under ASan and UBSan" bash -c 'source scripts/lib.sh && build_preset asan &&
  ctest --preset asan -j "$zembrel_jobs"'
suite "thread tests under TSan" bash -c 'source scripts/lib.sh && build_preset tsan zembrel_thread_tests &&
  ctest --preset tsan -j "$zembrel_jobs"'
suite "fuzz targets (12 s each)" fuzz/run.sh 12
suite "windows tests under wine" bash -c 'source scripts/lib.sh && build_preset windows &&
  ctest --preset windows -j "$zembrel_jobs"'

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED suites: ${failed[*]}"
  exit 1
fi
echo "All test suites passed."
