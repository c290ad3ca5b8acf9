#!/usr/bin/env bash
# Makes the picture of the filter's property page for the README: the page
# in the platform's property frame, under Wine on a virtual X server, while
# the platform's graph streams the bundled sample through this build's
# zembrel.ax (x64).
# Usage: scripts/page-screenshot.sh [OUTPUT.png]    (default docs/property-page.png)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$zembrel_root"
out=$(realpath -m "${1:-docs/property-page.png}")

need_packages cmake make "${windows_packages[@]}" ffmpeg
build_preset windows page_screenshot >/dev/null
build/windows/wine-run.sh --boot
bmp=$(mktemp --suffix=.bmp)
trap 'rm -f "$bmp"' EXIT
build/windows/wine-run.sh --display build/windows/server/tests/page_screenshot.exe "Z:${bmp//\//\\}"
mkdir -p "$(dirname "$out")"
ffmpeg -loglevel error -y -i "$bmp" "$out"
echo "$out"
