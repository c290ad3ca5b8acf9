#!/usr/bin/env bash
# Builds the command-line tool if needed and converts a transport stream:
#   ./run.sh                   converts samples/sample.ts to build/sample.m2ts
#   ./run.sh INPUT OUTPUT      converts INPUT to OUTPUT ('-' for stdin/stdout)
# and prints the conversion's summary. Exits with the tool's exit code.
set -euo pipefail
source "$(dirname "$0")/scripts/lib.sh"

if [ $# -ne 0 ] && [ $# -ne 2 ]; then
  echo "usage: ./run.sh [INPUT OUTPUT]" >&2
  exit 2
fi
# Paths the user names are taken from where the user stands.
input=${1:-$zembrel_root/samples/sample.ts}
output=${2:-$zembrel_root/build/sample.m2ts}

need_packages cmake make g++ googletest libgtest-dev
(cd "$zembrel_root" && build_preset linux zembrel) >&2
if [ $# -eq 0 ]; then mkdir -p "$zembrel_root/build"; fi
exec "$zembrel_root/build/linux/cli/zembrel" convert "$input" "$output"
