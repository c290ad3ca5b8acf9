#!/usr/bin/env bash
# Makes the transport streams that the timing tests convert and inspect,
# with FFmpeg (Debian: ffmpeg), into DIR: two seconds of a small test
# picture each, muxed at a constant 2, 10, 20, 60 and 100 Mbit/s
# (cbr-N.ts, null packets fill the rate) and once without a mux rate
# (vbr.ts: the variable rate of the encoded picture alone). Made at test
# time, so that nothing large is committed; a few seconds in all.
# Usage: scripts/make-test-streams.sh DIR
set -euo pipefail
dir=${1:?usage: make-test-streams.sh DIR}
mkdir -p "$dir"
command -v ffmpeg >/dev/null || { echo "make-test-streams.sh: ffmpeg is missing (apt-get install ffmpeg)" >&2; exit 1; }

# stream OUTPUT [MUXER OPTIONS...]
stream() {
  local out=$1
  shift
  ffmpeg -hide_banner -loglevel error -y -nostdin \
    -f lavfi -i "testsrc=size=160x120:rate=25:duration=2" \
    -c:v mpeg2video -b:v 1M -g 12 \
    -f mpegts "$@" -bitexact -flags +bitexact -fflags +bitexact \
    "$dir/$out.part"
  mv "$dir/$out.part" "$dir/$out"
}

for rate in 2 10 20 60 100; do
  stream "cbr-$rate.ts" -muxrate "${rate}000000"
done
stream vbr.ts
