#!/usr/bin/env bash
# Makes the transport streams that the timing tests convert and inspect,
# with FFmpeg (Debian: ffmpeg), into DIR: two seconds of a small test
# picture each, muxed at a constant 2, 10, 20, 60 and 100 Mbit/s
# (cbr-N.ts, null packets fill the rate) and once without a mux rate
# (vbr.ts: the variable rate of the encoded picture alone), two 192-byte
# streams with 27 MHz arrival times (FFmpeg's and GStreamer's m2ts modes)
# and a stream of two programs. Made at test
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
# 192-byte packets with 27 MHz arrival times (FFmpeg's m2ts mode, at a mux
# rate: without one FFmpeg writes arrival times that jump).
stream m2ts-ffmpeg.m2ts -muxrate 10000000 -mpegts_m2ts_mode 1

# Two programs of different rates in one mux: program 10 a small picture
# at 300 kbit/s, program 20 another at 2 Mbit/s, each with its own PCRs.
ffmpeg -hide_banner -loglevel error -y -nostdin \
  -f lavfi -i "testsrc=size=160x120:rate=25:duration=2" \
  -f lavfi -i "testsrc2=size=160x120:rate=25:duration=2" \
  -map 0:v -map 1:v -c:v mpeg2video -b:v:0 300k -b:v:1 2M -g 12 \
  -program program_num=10:st=0 -program program_num=20:st=1 \
  -f mpegts -muxrate 8000000 -bitexact -flags +bitexact -fflags +bitexact "$dir/two-programs.ts.part"
mv "$dir/two-programs.ts.part" "$dir/two-programs.ts"

# GStreamer's m2ts mode, remuxing the 10 Mbit/s stream's picture.
if command -v gst-launch-1.0 >/dev/null; then
  gst-launch-1.0 -q filesrc location="$dir/cbr-10.ts" ! tsdemux ! mpegvideoparse ! \
    mpegtsmux m2ts-mode=true ! filesink location="$dir/m2ts-gst.m2ts.part"
  mv "$dir/m2ts-gst.m2ts.part" "$dir/m2ts-gst.m2ts"
else
  echo "make-test-streams.sh: gst-launch-1.0 is missing (apt-get install gstreamer1.0-tools gstreamer1.0-plugins-bad)" >&2
  exit 1
fi
