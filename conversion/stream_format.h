// What a file holds, judged from its first packets: a stride stream of
// 192-byte packets whose 4-byte headers carry an IEEE 1394 cycle time, one
// whose headers carry a 27 MHz arrival time (2 bits of copy permission, 30
// bits of time), a transport stream of 188- or 204-byte packets, or none of
// these. One judgement for convert (what it refuses, what its messages call
// a file), inspect (what it reports) and the filter that reads a file (what
// it connects to).
//
// A few damaged packets (a wrong sync byte where the layout puts one) do
// not change what a stream is: up to one in eight of the packets judged may
// lack it (32 of the first 256, 2 of the 21 of a pipe's first 4096 bytes).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zembrel {

enum class StreamFormat { kStride1394, kStride27MHz, kTransport188, kTransport204, kUnknown };

struct DetectedFormat {
    StreamFormat format = StreamFormat::kUnknown;
    std::uint32_t packetBytes = 188;  // from one packet to the next
    std::uint32_t packetOffset = 0;   // where the transport packet starts in each
    std::string evidence;             // what the decision rests on, in words
    std::uint64_t packetsJudged = 0;  // of the known format
    std::uint64_t withoutSync = 0;    // of those, packets without the sync byte where the layout puts it
    // kUnknown: where 188-byte packets begin in sync when they do not begin
    // at byte 0 (a recording cut mid-packet); 0 when they do nowhere. Of
    // DetectCutRecords: where its records begin.
    std::uint32_t leadingBytes = 0;
};

// Packets of each layout that DetectFormat judges by, at most: convert
// reads that many of a regular file ahead (of a pipe, 4096 bytes), so a
// file is judged the same by convert and inspect.
inline constexpr std::size_t kPacketsJudged = 256;

// Judges by at most the first kPacketsJudged packets of start.
DetectedFormat DetectFormat(std::span<const std::uint8_t> start);

// Records of a longer layout (a stride stream, 192-byte packets with
// arrival times, 204-byte packets) that begin after byte 0 of start: a
// recording cut mid-record. Their format, with leadingBytes where they
// begin; kUnknown when there are none.
DetectedFormat DetectCutRecords(std::span<const std::uint8_t> start);

// "stride-1394", "stride-27mhz", "ts-188", "ts-204" or "unknown".
const char* FormatKey(StreamFormat format);
// A line for the report.
const char* FormatDescription(StreamFormat format);
// The same in a sentence, after "it is" or "it looks like": "a stride
// stream: ...", "an MPEG-2 transport stream ...", "192-byte packets ...".
std::string FormatInWords(StreamFormat format);

// Why convert does not take a file of this format as it is, in words that
// follow "refusing to convert INPUT: " ("it looks like ..."); empty for a
// 188-byte transport stream and for 192-byte packets with arrival times
// (converted by those times). data: the start the format was judged by.
std::string ConvertMismatch(const DetectedFormat& format, std::span<const std::uint8_t> data);

}  // namespace zembrel
