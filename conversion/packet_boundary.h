// Where the 188-byte packets of a piece of a transport stream begin, found
// by their sync bytes rather than counted from the stream's start: a
// recording with bytes lost or added on the way has its later packets off
// the 188-byte grid of its first byte. The filter reading a file uses these
// to measure the file (the PCRs at its start and end) and to resume reading
// after a seek on whole packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zembrel {

// Where most packets of bytes start, as an offset from its start below
// 188: the place, packet by packet, with the most sync bytes. A tie keeps
// the first, so a piece of a whole file that starts on its grid keeps it.
std::uint32_t PacketPhase(std::span<const std::uint8_t> bytes);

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

}  // namespace zembrel
