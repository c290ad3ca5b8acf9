#!/usr/bin/env bash
# zembrelstride in real pipelines under gst-launch-1.0, against the built
# tool:
#  - filesrc ! zembrelstride ! filesink writes what 'zembrel convert' writes,
#    byte for byte, with timing=pace and timing=pcr, for the bundled sample,
#    the FFmpeg streams, a stream GStreamer's own muxer made and a damaged
#    one (sync bytes lost, bytes missing, a partial last packet), and with
#    program= as --program;
#  - GStreamer's tsdemux reads the same elementary-stream buffers (a
#    checksum each) from the output as from the input, from the file and
#    straight from the element;
#  - a live pipeline from udpsrc on the loopback address, fed at 20 Mbit/s
#    by a sender this test starts, writes every packet it received,
#    converted: the tool's conversion of what was sent.
# Usage: pipeline_test.sh TOOL PLUGIN_DIR STREAMS_DIR SAMPLE WORK_DIR
set -uo pipefail
tool=${1:?usage: pipeline_test.sh TOOL PLUGIN_DIR STREAMS_DIR SAMPLE WORK_DIR}
plugins=$2 streams=$3 sample=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
source "$(dirname "$0")/../../packaging/tests/checks.sh"

# The plugin of the build tree, and a registry of this test's own.
export GST_PLUGIN_PATH=$plugins GST_REGISTRY=$work/registry.bin
launch() { timeout 120 gst-launch-1.0 -q "$@"; }

# A stream of GStreamer's own muxer (188-byte packets), from the picture of
# the 10 Mbit/s stream, and a damaged one: two packets without their sync
# byte, 77 bytes gone in the middle (the spacing lost from there) and a
# last packet of 100 bytes.
launch filesrc location="$streams/cbr-10.ts" ! tsdemux ! mpegvideoparse ! mpegtsmux ! \
  filesink location="$work/gst.ts" || fail "GStreamer's muxer made no stream"
{
  head -c 188000 "$sample"
  printf '\000'
  tail -c +188002 "$sample" | head -c 187
  printf '\000'
  tail -c +188189 "$sample" | head -c 500000
  tail -c +688266 "$sample" | head -c 1000000
  head -c 100 "$sample"
} >"$work/damaged.ts"

echo "filesrc ! zembrelstride ! filesink against zembrel convert"
# same_as_convert INPUT TIMING [PROGRAM]: the element's file is the tool's.
same_as_convert() {
  local in=$1 timing=$2 out=$work/element.m2ts ref=$work/tool.m2ts program=()
  [ $# -lt 3 ] || program=(--program "$3")
  rm -f "$out" "$ref"
  launch filesrc location="$in" ! zembrelstride timing="$timing" program="${3:-0}" ! filesink location="$out" || return 1
  "$tool" convert --quiet --timing "$timing" "${program[@]}" "$in" "$ref" 2>/dev/null
  [ -s "$ref" ] && cmp "$out" "$ref"
}
for input in "$sample" "$streams"/cbr-2.ts "$streams"/cbr-20.ts "$streams"/cbr-100.ts "$streams"/vbr.ts \
  "$streams"/two-programs.ts "$work/gst.ts" "$work/damaged.ts"; do
  for timing in pace pcr; do
    check "$(basename "$input") with timing=$timing" same_as_convert "$input" "$timing"
  done
done
check "two-programs.ts with program=10 as --program 10" same_as_convert "$streams/two-programs.ts" pace 10

echo "tsdemux reads the same elementary-stream buffers from the output"
# checksums SOURCE... : one line per buffer of each of the first program's
# elementary streams (its count in streams), time and SHA-1, sorted.
checksums() {
  local branches=() i
  for ((i = 0; i < streams_count; ++i)); do branches+=(d. ! queue ! checksumsink); done
  launch "$@" ! tsdemux name=d "${branches[@]}" | sort
}
same_buffers() {
  local in=$1
  streams_count=$2
  launch filesrc location="$in" ! zembrelstride ! filesink location="$work/read-back.m2ts" || return 1
  checksums filesrc location="$in" >"$work/input.sums" &&
    checksums filesrc location="$work/read-back.m2ts" >"$work/output.sums" &&
    checksums filesrc location="$in" ! zembrelstride >"$work/direct.sums" &&
    [ -s "$work/input.sums" ] && cmp "$work/input.sums" "$work/output.sums" && cmp "$work/input.sums" "$work/direct.sums"
}
check "the sample's video and audio" same_buffers "$sample" 2
check "the 10 Mbit/s stream's video" same_buffers "$streams/cbr-10.ts" 1
check "the VBR stream's video" same_buffers "$streams/vbr.ts" 1

echo "a live pipeline: udpsrc on the loopback address at 20 Mbit/s"
# A free UDP port: none of /proc/net/udp's local ports.
port_in_use() { grep -qi ":$(printf '%04X' "$1") " /proc/net/udp /proc/net/udp6 2>/dev/null; }
port=$((20000 + RANDOM % 20000))
while port_in_use "$port"; do port=$((port + 1)); done
live() {
  rm -f "$work/live.m2ts"
  timeout 60 gst-launch-1.0 -q -e udpsrc address=127.0.0.1 port="$port" buffer-size=16777216 \
    caps="video/mpegts, systemstream=(boolean)true, packetsize=(int)188" ! zembrelstride ! \
    filesink location="$work/live.m2ts" &
  local receiver=$! waited=0
  # The receiver listens before anything is sent.
  until port_in_use "$port"; do
    sleep 0.1
    waited=$((waited + 1))
    [ "$waited" -lt 100 ] || { kill "$receiver"; echo "udpsrc never listened on port $port"; return 1; }
  done
  # The sender: the 20 Mbit/s stream, timed by its PCRs, 7 packets a
  # datagram (the last one filled with null packets); what it sends is
  # kept.
  rm -f "$work/sent.ts"
  timeout 60 gst-launch-1.0 -q filesrc location="$streams/cbr-20.ts" ! tsparse set-timestamps=true alignment=7 ! \
    tee name=t t. ! queue ! udpsink host=127.0.0.1 port="$port" t. ! queue ! filesink location="$work/sent.ts" ||
    { kill "$receiver"; echo "the sender failed"; return 1; }
  sleep 0.5
  kill -INT "$receiver"  # -e: an interrupt ends the stream with EOS, so the file is complete
  wait "$receiver" || { echo "the receiver failed"; return 1; }
  "$tool" convert --quiet "$work/sent.ts" "$work/sent.m2ts" 2>/dev/null
  echo "sent $(($(stat -c %s "$work/sent.ts") / 188)) packets, wrote $(($(stat -c %s "$work/live.m2ts") / 192)) strides"
  cmp "$work/live.m2ts" "$work/sent.m2ts"
}
check "every packet sent arrives converted, nothing lost" live

if [ "$failures" -ne 0 ]; then
  echo "pipeline_test: $failures check(s) failed"
  exit 1
fi
echo "pipeline_test: every check passed"
