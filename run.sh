#!/usr/bin/env bash
# Builds the command-line tool if needed and converts a transport stream:
#   ./run.sh                   converts samples/sample.ts to build/sample.m2ts
#   ./run.sh INPUT OUTPUT      converts INPUT to OUTPUT ('-' for stdin/stdout)
# and prints the conversion's summary. Exits with the tool's exit code.
set -euo pipefail
source "$(dirname "$0")/scripts/lib.sh"
cd "$zembrel_root"

if [ $# -ne 0 ] && [ $# -ne 2 ]; then
  echo "usage: ./run.sh [INPUT OUTPUT]" >&2
  exit 2
fi
input=${1:-samples/sample.ts}
output=${2:-build/sample.m2ts}

need_packages cmake make g++ googletest libgtest-dev
build_preset linux zembrel >&2
if [ $# -eq 0 ]; then mkdir -p build; fi
exec build/linux/cli/zembrel convert "$input" "$output"
