// What a stream holds, judged from its first packets, for inspect's report
// and for the filter that reads a file: a stride stream of 192-byte packets
// whose 4-byte headers carry an IEEE 1394 cycle time, one whose headers
// carry a 27 MHz arrival time (2 bits of copy permission, 30 bits of time),
// a transport stream of 188- or 204-byte packets, or none of these.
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
};

// Judges by at most the first 256 packets of start.
DetectedFormat DetectFormat(std::span<const std::uint8_t> start);

// "stride-1394", "stride-27mhz", "ts-188", "ts-204" or "unknown".
const char* FormatKey(StreamFormat format);
// A line for the report.
const char* FormatDescription(StreamFormat format);

}  // namespace zembrel
