# The checks of the release and package tests: each prints one line, ok or
# FAIL, and a failed one the last lines of what it printed; failures counts
# them. Set work (the test's scratch folder) before sourcing.
failures=0
pass() { echo "  ok    $*"; }
fail() {
  echo "  FAIL  $*"
  failures=$((failures + 1))
}
check() {  # check TEXT COMMAND...: passes when COMMAND succeeds
  local text=$1 log=$work/last-check.$BASHPID
  shift
  if "$@" >"$log" 2>&1; then pass "$text"; else
    fail "$text"
    sed 's/^/        /' "$log" | tail -20
  fi
}
