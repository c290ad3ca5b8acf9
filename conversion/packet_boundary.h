// Where the 188-byte packets of a piece of a transport stream begin, found
// by their sync bytes rather than counted from the stream's start: a
// recording with bytes lost or added on the way has its later packets off
// the 188-byte grid of its first byte. The PCR timeline of a file walks its
// packets with these, and the filter reading a file resumes reading after a
// seek on whole packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zembrel {

// The start of the packet that byte at of bytes falls in, or where that
// packet is not whole and in step with the next ones, of the first such
// packet after it; nullopt when bytes holds none from there on.
//
// A packet start is a sync byte whose header names a payload or an
// adaptation field (the two bits 00 are never a packet's). A packet is in
// step when it begins a run of 4 starts 188 bytes apart (fewer only where
// bytes ends sooner), or when it ends such a run and no run begins inside
// it (it was not cut short by bytes lost after it); so bytes should reach 3
// packets before at - 188 and a few after at. Of the 188 places in
// (at - 188, at], the one whose next packet in step comes soonest wins; a
// tie goes to the place with more starts in the 16 packets from it, then to
// the place on grid (an offset in bytes, below 188, of the stream's own
// grid), then to the earlier. So a packet whose sync byte is damaged, a cut
// packet and stray bytes are passed over, and reading goes on with the
// first whole packet after them.
std::optional<std::size_t> PacketStartNear(std::span<const std::uint8_t> bytes, std::size_t at,
                                           std::size_t grid = 0);

// Hands each packet of bytes that begins with its sync byte, in order, to
// visit (its offset in bytes), 188 bytes after the one before: where the
// spacing breaks (a byte that should be a sync byte is not), the walk goes
// on with the packet PacketStartNear finds there. So a packet cut short by
// bytes lost after it is handed over (its start is as it was), then the one
// that begins inside it; stray bytes and a packet whose sync byte is
// damaged are passed over. Returns the offset where it stopped: the end of
// the last packet it handed over, or a place that needs bytes after the
// piece to judge (less than 4 packets before its end).
template <class TVisit>
std::size_t WalkPacketsInStep(std::span<const std::uint8_t> bytes, std::size_t grid, TVisit visit) {
    constexpr std::size_t kPacket = 188;
    constexpr std::size_t kLookAhead = 4 * kPacket;
    std::size_t at = 0;
    while (at + kPacket <= bytes.size()) {
        if (bytes[at] != 0x47) {
            if (at + kLookAhead > bytes.size() && bytes.size() >= kLookAhead) break;
            const std::optional<std::size_t> next = PacketStartNear(bytes, at, grid);
            if (!next || *next + kPacket > bytes.size()) break;
            at = *next;
        }
        visit(at);
        at += kPacket;
    }
    return at;
}

}  // namespace zembrel
