#!/usr/bin/env bash
# Builds the command-line tool if needed and converts a transport stream.
set -euo pipefail
source "$(dirname "$0")/scripts/lib.sh"
echo "zembrel: the command-line converter is not there yet." >&2
exit 1
