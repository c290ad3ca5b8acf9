#include "stream_format.h"

#include <algorithm>

#include "cycle_time.h"

namespace zembrel::cli {
namespace {

constexpr std::uint8_t kSyncByte = 0x47;
constexpr std::size_t kPacketsJudged = 256;

// Packets of the layout judged in data (at most kPacketsJudged), or 0 when
// more than one in 16 of them lacks the sync byte where the layout puts it
// (a damaged packet or two does not change what a stream is).
std::size_t SyncedPackets(std::span<const std::uint8_t> data, std::size_t packetBytes, std::size_t offset) {
    const std::size_t packets = std::min(data.size() / packetBytes, kPacketsJudged);
    std::size_t synced = 0;
    for (std::size_t i = 0; i < packets; ++i) synced += data[i * packetBytes + offset] == kSyncByte;
    return synced != 0 && synced >= packets - packets / 16 ? packets : 0;
}

std::uint32_t HeaderAt(std::span<const std::uint8_t> data, std::size_t index) {
    return LoadBigEndian32(data.data() + index * 192);
}

}  // namespace

DetectedFormat DetectFormat(std::span<const std::uint8_t> start) {
    if (const std::size_t n = SyncedPackets(start, 192, 4); n != 0) {
        // A cycle time keeps its 7 top bits zero, cycle_count below 8000 and
        // cycle_offset below 3072; a 27 MHz arrival time fills all 30 bits
        // and breaks that within a few packets (a quarter of its low 12 bits
        // alone lie at 3072 and above).
        std::size_t outside = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t h = HeaderAt(start, i);
            if (CycleTimeHeader::ReservedBits(h) != 0 || !CycleTimeHeader::Decode(h).IsInRange()) ++outside;
        }
        const std::string sync = "0x47 at byte 4 of the first " + std::to_string(n) + " 192-byte packets";
        if (outside * 8 <= n) return {StreamFormat::kStride1394, 192, 4, sync + ", " + std::to_string(n - outside) + " of their headers valid cycle times"};
        return {StreamFormat::kStride27MHz, 192, 4,
                sync + ", " + std::to_string(outside) + " of their headers no valid cycle time"};
    }
    if (const std::size_t n = SyncedPackets(start, 188, 0); n != 0) {
        return {StreamFormat::kTransport188, 188, 0, "0x47 at the start of the first " + std::to_string(n) + " 188-byte packets"};
    }
    if (const std::size_t n = SyncedPackets(start, 204, 0); n != 0) {
        return {StreamFormat::kTransport204, 204, 0, "0x47 at the start of the first " + std::to_string(n) + " 204-byte packets"};
    }
    if (start.size() < 188) return {StreamFormat::kUnknown, 188, 0, "fewer bytes than one transport packet"};
    return {StreamFormat::kUnknown, 188, 0,
            "no 0x47 sync byte at a steady spacing of 188, 192 (at byte 4) or 204 bytes from the start"};
}

const char* FormatKey(StreamFormat format) {
    switch (format) {
        case StreamFormat::kStride1394: return "stride-1394";
        case StreamFormat::kStride27MHz: return "stride-27mhz";
        case StreamFormat::kTransport188: return "ts-188";
        case StreamFormat::kTransport204: return "ts-204";
        case StreamFormat::kUnknown: break;
    }
    return "unknown";
}

const char* FormatDescription(StreamFormat format) {
    switch (format) {
        case StreamFormat::kStride1394:
            return "stride stream: 192-byte packets, each header an IEEE 1394 cycle time (24.576 MHz)";
        case StreamFormat::kStride27MHz:
            return "192-byte packets whose headers hold a 27 MHz arrival time (2 bits copy permission, 30 bits time)";
        case StreamFormat::kTransport188: return "MPEG-2 transport stream of 188-byte packets";
        case StreamFormat::kTransport204: return "MPEG-2 transport stream of 204-byte packets (188 + 16 parity bytes)";
        case StreamFormat::kUnknown: break;
    }
    return "none of: a stride stream, 192-byte packets with arrival times, a 188- or 204-byte transport stream";
}

}  // namespace zembrel::cli
