#include "stream_format.h"

#include <algorithm>
#include <cstdio>

#include "cycle_time.h"

namespace zembrel {
namespace {

constexpr std::uint8_t kSyncByte = 0x47;

struct SyncCount {
    std::size_t packets = 0;  // judged
    std::size_t synced = 0;
};

// Packets in sync before a stream may lose its sync: from then on the
// conversion says where it lost it, and what follows does not decide the
// format.
constexpr std::size_t kSyncedBeforeLoss = 8;
// Packets in a row without the sync byte that mean the spacing was lost.
constexpr std::size_t kLossRun = 3;

// Over the packets of the layout in data: how many were
// judged and how many carry the sync byte where the layout puts it. The
// judgement stops where a stream that began in sync loses it.
SyncCount CountSync(std::span<const std::uint8_t> data, std::size_t packetBytes, std::size_t offset) {
    SyncCount c;
    if (data.size() < packetBytes) return c;
    const std::size_t packets = std::min(data.size() / packetBytes, kPacketsJudged);
    std::size_t run = 0;
    for (std::size_t i = 0; i < packets; ++i) {
        const bool synced = data[i * packetBytes + offset] == kSyncByte;
        c.synced += synced;
        run = synced ? 0 : run + 1;
        c.packets = i + 1;
        if (run == kLossRun && c.synced >= kSyncedBeforeLoss) {
            c.packets -= kLossRun;
            break;
        }
    }
    return c;
}

// True when the layout holds: at most one in eight packets lacks its sync
// byte (at least one may, from four packets on), and some have it.
bool Holds(const SyncCount& c) {
    if (c.synced == 0) return false;
    const std::size_t allowed = c.packets >= 4 ? std::max<std::size_t>(1, c.packets / 8) : 0;
    return c.packets - c.synced <= allowed;
}

std::uint32_t HeaderAt(std::span<const std::uint8_t> data, std::size_t index) {
    return LoadBigEndian32(data.data() + index * 192);
}

// "0x47 at byte 4 of the first 256 192-byte packets", or "of 255 of the
// first 256" when some lack it.
std::string SyncEvidence(const SyncCount& c, std::size_t packetBytes, const char* where) {
    std::string text = std::string("0x47 at ") + where + " of ";
    if (c.synced != c.packets) text += std::to_string(c.synced) + " of ";
    text += "the first " + std::to_string(c.packets) + " " + std::to_string(packetBytes) + "-byte packet" +
            (c.packets == 1 ? "" : "s");
    return text;
}

DetectedFormat Found(StreamFormat format, std::uint32_t bytes, std::uint32_t offset, const SyncCount& c,
                     std::string evidence) {
    DetectedFormat d;
    d.format = format;
    d.packetBytes = bytes;
    d.packetOffset = offset;
    d.evidence = std::move(evidence);
    d.packetsJudged = c.packets;
    d.withoutSync = c.packets - c.synced;
    return d;
}

}  // namespace

DetectedFormat DetectFormat(std::span<const std::uint8_t> start) {
    if (const SyncCount c = CountSync(start, 192, 4); Holds(c)) {
        // A cycle time keeps its 7 top bits zero, cycle_count below 8000 and
        // cycle_offset below 3072; a 27 MHz arrival time fills all 30 bits
        // and breaks that within a few packets (a quarter of its low 12 bits
        // alone lie at 3072 and above).
        std::size_t outside = 0;
        for (std::size_t i = 0; i < c.packets; ++i) {
            const std::uint32_t h = HeaderAt(start, i);
            if (CycleTimeHeader::ReservedBits(h) != 0 || !CycleTimeHeader::Decode(h).IsInRange()) ++outside;
        }
        const std::string sync = SyncEvidence(c, 192, "byte 4");
        if (outside * 8 <= c.packets) {
            return Found(StreamFormat::kStride1394, 192, 4, c,
                         sync + ", " + std::to_string(c.packets - outside) + " of their headers valid cycle times");
        }
        return Found(StreamFormat::kStride27MHz, 192, 4, c,
                     sync + ", " + std::to_string(outside) + " of their headers no valid cycle time");
    }
    if (const SyncCount c = CountSync(start, 188, 0); Holds(c)) {
        return Found(StreamFormat::kTransport188, 188, 0, c, SyncEvidence(c, 188, "the start"));
    }
    if (const SyncCount c = CountSync(start, 204, 0); Holds(c)) {
        return Found(StreamFormat::kTransport204, 204, 0, c, SyncEvidence(c, 204, "the start"));
    }
    DetectedFormat unknown;
    if (start.size() < 188) {
        unknown.evidence = "fewer bytes than one transport packet";
        return unknown;
    }
    // 188-byte packets that begin further in: the file was cut mid-packet.
    for (std::uint32_t first = 1; first < 188 && first + 188 <= start.size(); ++first) {
        const SyncCount c = CountSync(start.subspan(first), 188, 0);
        if (c.packets >= 2 && Holds(c)) {
            unknown.leadingBytes = first;
            unknown.evidence = "0x47 at the start of " + std::to_string(c.packets) +
                               " 188-byte packets from byte " + std::to_string(first) + " on, not from byte 0";
            return unknown;
        }
    }
    unknown.evidence = "no 0x47 sync byte at a steady spacing of 188, 192 (at byte 4) or 204 bytes from the start";
    return unknown;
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

DetectedFormat DetectCutRecords(std::span<const std::uint8_t> start) {
    for (std::uint32_t first = 1; first < 204 && first < start.size(); ++first) {
        DetectedFormat found = DetectFormat(start.subspan(first));
        const bool records = found.format == StreamFormat::kStride1394 || found.format == StreamFormat::kStride27MHz ||
                             found.format == StreamFormat::kTransport204;
        if (records && first < found.packetBytes && found.packetsJudged >= 2) {
            found.leadingBytes = first;
            return found;
        }
    }
    return {};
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

std::string FormatInWords(StreamFormat format) {
    const char* article = format == StreamFormat::kStride1394 ? "a "
                          : format == StreamFormat::kTransport188 || format == StreamFormat::kTransport204 ? "an "
                                                                                                           : "";
    return article + std::string(FormatDescription(format));
}

std::string ConvertMismatch(const DetectedFormat& format, std::span<const std::uint8_t> data) {
    const std::string evidence = " (" + format.evidence + ")";
    switch (format.format) {
        case StreamFormat::kTransport188: return {};
        case StreamFormat::kStride1394:
            return "it looks like a 192-byte stride stream whose headers hold IEEE 1394 cycle times" + evidence +
                   ", such as this tool writes, not a transport stream of 188-byte packets ('zembrel unwrap' makes "
                   "one of it)";
        case StreamFormat::kStride27MHz:
            // An m2ts recording: convert takes its packets, stamped by their arrival times.
            return {};
        case StreamFormat::kTransport204:
            return "it looks like a stream of 204-byte packets (188 bytes and 16 of error correction)" + evidence +
                   ", not 188-byte ones ('zembrel unwrap' makes 188-byte packets of it)";
        case StreamFormat::kUnknown: break;
    }
    // Less than a packet that begins as one: converted to nothing, with the
    // warning for a partial packet.
    if (data.empty() || (data.size() < 188 && data[0] == kSyncByte)) return {};
    if (format.leadingBytes != 0) {
        const std::string n = std::to_string(format.leadingBytes);
        return "it is not in sync at its start: its 188-byte packets begin at byte " + n +
               ", not at byte 0 (it was cut mid-packet); --resync drops the " + n + " byte" +
               (format.leadingBytes == 1 ? "" : "s") + " before them";
    }
    if (const DetectedFormat cut = DetectCutRecords(data); cut.format != StreamFormat::kUnknown) {
        return "it looks like " + FormatInWords(cut.format) +
               ", cut mid-record: its records begin at byte " + std::to_string(cut.leadingBytes) +
               " (" + cut.evidence + "), not a transport stream of 188-byte packets ('zembrel unwrap --resync' "
               "makes 188-byte packets of it)";
    }
    if (const SyncCount c = CountSync(data, 192, 0); Holds(c)) {
        return "it looks like a stream of 192-byte packets (" + SyncEvidence(c, 192, "the start") +
               "), not 188-byte ones";
    }
    const SyncCount c = CountSync(data, 188, 0);
    std::size_t packet = 0;
    while (packet < c.packets && data[packet * 188] == kSyncByte) ++packet;
    if (packet == c.packets) {
        return "it does not look like a 188-byte transport stream: it is shorter than one packet";
    }
    char byteText[8];
    std::snprintf(byteText, sizeof byteText, "0x%02X", data[packet * 188]);
    return "it does not look like a 188-byte transport stream: " + std::to_string(c.packets - c.synced) + " of its first " +
           std::to_string(c.packets) + " packets lack the 0x47 sync byte, the first at byte " +
           std::to_string(packet * 188) + " (where packet " + std::to_string(packet) + " would begin: " + byteText +
           ")";
}

}  // namespace zembrel
