#!/bin/sh
# Ctrl+C reaches the Windows tool under Wine as SIGINT, which Wine hands to
# the console control handler. While the tool waits for more input with
# OUTPUT open, it must end with 130 and its message, leave an existing
# OUTPUT as it was (a new one not created), and leave no temporary file.
# Usage: windows_interrupt_test.sh WINE-RUN ZEMBREL.EXE
set -u
wine_run=$1
tool=$2
dir=$(mktemp -d /tmp/zembrel-cli-windows-interrupt-XXXXXX)
trap 'exec 7>&- 2>/dev/null; rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL ($case): $*"; failures=$((failures + 1)); }

for case in existing new; do
  rm -f "$dir"/* "$dir"/.zembrel-*
  [ "$case" = existing ] && printf 'keep me' > "$dir/out.m2ts"
  mkfifo "$dir/in.fifo"
  "$wine_run" "Z:$tool" convert - "Z:$dir/out.m2ts" < "$dir/in.fifo" > "$dir/stdout.txt" 2> "$dir/stderr.txt" &
  runner=$!
  exec 7> "$dir/in.fifo"
  # 100 null packets: more than the tool reads ahead, less than a buffer.
  python3 -c 'import sys; sys.stdout.buffer.write((bytes([0x47, 0x1F, 0xFF, 0x10]) + bytes(184)) * 100)' >&7
  # Wait until OUTPUT's temporary file exists: the tool waits for input then
  # (a minute at most: a loaded machine starts Wine slowly).
  for i in $(seq 600); do
    ls "$dir"/.zembrel-*.tmp > /dev/null 2>&1 && break
    sleep 0.1
  done
  ls "$dir"/.zembrel-*.tmp > /dev/null 2>&1 || fail "no temporary file appeared"
  pkill -INT -f "^Z:.*zembrel.exe convert - Z:$dir/out.m2ts" || fail "no process to interrupt"
  wait "$runner"
  code=$?
  exec 7>&-
  [ "$code" = 130 ] || fail "exit $code, not 130"
  if [ "$case" = existing ]; then
    grep -q "interrupted by Ctrl+C; 'Z:$dir/out.m2ts' was left as it was" "$dir/stderr.txt" || fail "message: $(cat "$dir/stderr.txt")"
    [ "$(cat "$dir/out.m2ts")" = "keep me" ] || fail "OUTPUT changed"
  else
    grep -q "interrupted by Ctrl+C; 'Z:$dir/out.m2ts' was not created" "$dir/stderr.txt" || fail "message: $(cat "$dir/stderr.txt")"
    [ ! -e "$dir/out.m2ts" ] || fail "OUTPUT created"
  fi
  ! ls "$dir"/.zembrel-* > /dev/null 2>&1 || fail "temporary file left: $(ls -A "$dir" | tr "\n" " ")"
done
[ "$failures" = 0 ] && echo "both cases passed"
exit "$failures"
