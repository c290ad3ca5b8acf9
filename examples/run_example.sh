#!/bin/sh
# Runs an example under Wine and compares what it prints with what it
# should print:  run_example.sh WINE_RUN PROGRAM INPUT EXPECTED
set -u
out=$("$1" "$2" "Z:$3" 2>&1)
status=$?
if [ "$status" -ne 0 ]; then
  printf 'the example ended with exit code %s:\n%s\n' "$status" "$out"
  exit 1
fi
printf '%s\n' "$out" | tr -d '\r' | diff -u "$4" - || exit 1
