#include "packet_boundary.h"

#include <algorithm>

#include "transport_tables.h"

namespace zembrel {
namespace {

constexpr std::size_t kPacket = kTransportPacketSize;
constexpr std::uint8_t kSyncByte = 0x47;
// Packet starts 188 apart that put a place in step: as many as the tool
// takes for a regained spacing.
constexpr std::size_t kStepRun = 4;
// Packets from a place whose starts break a tie.
constexpr std::size_t kTieLook = 16;

// A sync byte with the header of a packet behind it: adaptation_field_control
// (byte 3, bits 5 and 4) is never 00 in a packet.
bool IsPacketStart(std::span<const std::uint8_t> bytes, std::size_t at) {
    return at + 4 <= bytes.size() && bytes[at] == kSyncByte && (bytes[at + 3] & 0x30) != 0;
}

// Whether the packets from at begin a run in step: kStepRun starts, or as
// many whole packets as are left when fewer are (at least one).
bool BeginsRun(std::span<const std::uint8_t> bytes, std::size_t at) {
    if (at >= bytes.size()) return false;
    const std::size_t cWhole = (bytes.size() - at) / kPacket;
    if (cWhole == 0) return false;
    for (std::size_t k = 0; k < std::min(kStepRun, cWhole); ++k) {
        if (!IsPacketStart(bytes, at + k * kPacket)) return false;
    }
    return true;
}

// Whether the packet at at is whole and in step: it begins a run, or it
// ends one (the packets before it in step) and no run begins inside it, as
// one would where bytes were lost and the packet was cut short.
bool InStep(std::span<const std::uint8_t> bytes, std::size_t at) {
    if (BeginsRun(bytes, at)) return true;
    if (at < (kStepRun - 1) * kPacket || at + kPacket > bytes.size()) return false;
    for (std::size_t k = 0; k < kStepRun; ++k) {
        if (!IsPacketStart(bytes, at - k * kPacket)) return false;
    }
    for (std::size_t inside = at + 1; inside < at + kPacket; ++inside) {
        if (BeginsRun(bytes, inside)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::size_t> PacketStartNear(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t grid) {
    if (at >= bytes.size()) return std::nullopt;
    struct Choice {
        std::size_t start = 0;  // the run's first packet
        std::size_t wait = 0;   // packets from the place to it
        std::size_t starts = 0; // in the kTieLook packets from the place
        bool onGrid = false;
    };
    std::optional<Choice> best;
    // One place of each of the 188 phases: those in (at - 188, at], or, at
    // the start of bytes, the first 188 (a packet starting after at is the
    // first after it).
    const std::size_t first = at >= kPacket - 1 ? at - (kPacket - 1) : 0;
    for (std::size_t place = first; place < first + kPacket; ++place) {
        Choice c;
        c.onGrid = place % kPacket == grid % kPacket;
        for (std::size_t k = 0; k < kTieLook; ++k) c.starts += IsPacketStart(bytes, place + k * kPacket) ? 1u : 0u;
        std::size_t start = place;
        while (start < bytes.size() && !InStep(bytes, start)) start += kPacket;
        if (start >= bytes.size()) continue;
        c.start = start;
        c.wait = (start - place) / kPacket;
        const bool bBetter = !best || c.wait < best->wait ||
                             (c.wait == best->wait &&
                              (c.starts > best->starts || (c.starts == best->starts && c.onGrid && !best->onGrid)));
        if (bBetter) best = c;
    }
    if (!best) return std::nullopt;
    return best->start;
}

}  // namespace zembrel
