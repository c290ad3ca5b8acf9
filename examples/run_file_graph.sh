#!/bin/sh
# Runs the file graph example under Wine on INPUT and checks that what it
# wrote is byte for byte the conversion whose digest DIGEST_FILE holds:
#   run_file_graph.sh WINE_RUN PROGRAM INPUT DIGEST_FILE OUTPUT
set -u
rm -f "$5"
out=$("$1" "$2" "Z:$3" "Z:$5" 2>&1)
status=$?
if [ "$status" -ne 0 ]; then
  printf 'the example ended with exit code %s:\n%s\n' "$status" "$out"
  exit 1
fi
wanted=$(cut -d' ' -f1 "$4")
got=$(sha256sum "$5" | cut -d' ' -f1)
[ "$got" = "$wanted" ] || { echo "$5: sha256 $got, not the conversion's $wanted"; exit 1; }
