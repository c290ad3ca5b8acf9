#!/bin/sh
# The Windows tool under Wine, started from a POSIX shell: standard input or
# output redirected from or to INPUT's own file reaches the tool as a
# handle of Wine's that names no volume. The tool must still see that it is
# INPUT and refuse (exit 1), leaving the file as it was; appending the
# output to INPUT would otherwise grow it without end, and a summary, a
# report or a plot would land in the recording.
# Usage: windows_shell_redirect_test.sh WINE-RUN ZEMBREL.EXE
set -u
wine_run=$1
tool=$2
dir=$(mktemp -d /tmp/zembrel-cli-windows-redirect-XXXXXX)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL ($case): $*"; failures=$((failures + 1)); }

python3 -c 'import sys; sys.stdout.buffer.write((bytes([0x47, 0x1F, 0xFF, 0x10]) + bytes(184)) * 100)' > "$dir/in.ts"
cp "$dir/in.ts" "$dir/original.ts"
for case in stdin-is-output stdout-is-input summary-into-input report-into-input stdin-is-plot; do
  cp "$dir/original.ts" "$dir/in.ts"
  case $case in
    stdin-is-output)
      timeout 60 "$wine_run" "Z:$tool" convert - "Z:$dir/in.ts" < "$dir/in.ts" > /dev/null 2> "$dir/stderr.txt" ;;
    stdout-is-input)
      timeout 60 "$wine_run" "Z:$tool" convert "Z:$dir/in.ts" - >> "$dir/in.ts" 2> "$dir/stderr.txt" ;;
    summary-into-input)
      timeout 60 "$wine_run" "Z:$tool" convert "Z:$dir/in.ts" "Z:$dir/out.m2ts" >> "$dir/in.ts" 2> "$dir/stderr.txt" ;;
    report-into-input)
      timeout 60 "$wine_run" "Z:$tool" inspect "Z:$dir/in.ts" >> "$dir/in.ts" 2> "$dir/stderr.txt" ;;
    stdin-is-plot)
      timeout 60 "$wine_run" "Z:$tool" inspect --plot "Z:$dir/in.ts" - < "$dir/in.ts" > /dev/null 2> "$dir/stderr.txt" ;;
  esac
  code=$?
  [ "$code" = 1 ] || fail "exit $code, not 1"
  grep -q "it is the same file as the input" "$dir/stderr.txt" || fail "message: $(cat "$dir/stderr.txt")"
  cmp -s "$dir/in.ts" "$dir/original.ts" || fail "the file changed"
  ! ls "$dir"/.zembrel-* "$dir"/out.m2ts > /dev/null 2>&1 || fail "temporary file or output left"
done
[ "$failures" = 0 ] && echo "every case passed"
exit "$failures"
