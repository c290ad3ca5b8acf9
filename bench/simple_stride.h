// The simplest stride conversion there is, the yardstick of the benchmarks:
// per packet a 4-byte header from a cycle counter with its carry and a
// fixed-size 188-byte copy, with no look at the packet. The copy size is a
// compile-time constant so the compiler moves it inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zembrel::bench {

inline constexpr std::size_t kPacketSize = 188;
inline constexpr std::size_t kStrideSize = 192;
inline constexpr std::size_t kBlockPackets = 256;
inline constexpr std::size_t kBlockInputBytes = kBlockPackets * kPacketSize;    // 48,128
inline constexpr std::size_t kBlockOutputBytes = kBlockPackets * kStrideSize;  // 49,152

// A cycle-time counter moving a fixed pace of ticks per packet, with the
// same units and carries as the converter's clock.
struct SimpleClock {
    static constexpr std::uint32_t kPace = 1413;  // the converter's starting pace, truncated
    std::uint32_t cycleCount = 0;
    std::uint32_t cycleOffset = 0;

    std::uint32_t Header() const noexcept { return ((cycleCount & 0x1FFF) << 12) | (cycleOffset & 0xFFF); }

    void Advance() noexcept {
        cycleOffset += kPace;
        if (cycleOffset >= 3072) {  // the pace is below one cycle: one carry at most
            cycleOffset -= 3072;
            if (++cycleCount >= 8000) cycleCount = 0;
        }
    }
};

inline void SimpleStrideCopy(const std::uint8_t* in, std::uint8_t* out, std::size_t packets,
                             SimpleClock& clock) noexcept {
    for (std::size_t i = 0; i < packets; ++i, in += kPacketSize, out += kStrideSize) {
        const std::uint32_t header = clock.Header();
        out[0] = static_cast<std::uint8_t>(header >> 24);
        out[1] = static_cast<std::uint8_t>(header >> 16);
        out[2] = static_cast<std::uint8_t>(header >> 8);
        out[3] = static_cast<std::uint8_t>(header);
        std::memcpy(out + 4, in, kPacketSize);
        clock.Advance();
    }
}

}  // namespace zembrel::bench
