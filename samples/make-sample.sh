#!/usr/bin/env bash
# Makes samples/sample.ts, a real transport stream of about 3.7 MB: test
# picture and tone (MPEG-2 video, MPEG-1 layer II audio) in one program,
# program number 3, with its PMT on PID 0x0042, video on 0x0101 (which
# also carries the PCRs, every 20 ms) and audio on 0x0102. It is two parts
# of 1.2 seconds each, muxed at a constant 10 and then 15 Mbit/s (null
# packets fill the rate) and joined byte by byte, the way a recording that
# switches sources looks. The constant rates keep the PCR spacing steady,
# so the converted stream's pace settles on one value in each part, and the
# PCR that jumps back at the join gives one rejected estimate.
#
# Needs ffmpeg (Debian: apt-get install ffmpeg). Only this script needs it;
# the sample it made is committed beside it.
set -euo pipefail
cd "$(dirname "$0")"

# part MUXRATE OUTPUT
part() {
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc=size=320x240:rate=25:duration=1.2" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=1.2" \
    -map 0:v -map 1:a \
    -c:v mpeg2video -b:v 2M -g 12 -bf 2 \
    -c:a mp2 -b:a 128k \
    -f mpegts -muxrate "$1" -pcr_period 20 \
    -mpegts_service_id 3 -mpegts_pmt_start_pid 0x0042 -mpegts_start_pid 0x0101 \
    -bitexact -flags +bitexact -fflags +bitexact \
    "$2"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
part 10000000 "$work/a.ts"
part 15000000 "$work/b.ts"
cat "$work/a.ts" "$work/b.ts" > sample.ts
ls -l sample.ts
