// The source packet header of a stride stream: four big-endian bytes before
// each transport packet that hold the cycle time, cycle_count (0 to 7999
// cycles of the second) in bits 24..12 and cycle_offset (0 to 3071 ticks of
// 24.576 MHz) in bits 11..0. The seven bits above are reserved (written as
// zero); the header holds no second_count. Everything that writes or reads
// these four bytes goes through this type.
#pragma once

#include <cstdint>

#include "transport_tables.h"

namespace zembrel {

inline std::uint32_t LoadBigEndian32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline void StoreBigEndian32(std::uint8_t* p, std::uint32_t value) noexcept {
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

struct CycleTimeHeader {
    std::uint32_t dwCycleCount = 0;   // only its low 13 bits are written
    std::uint32_t dwCycleOffset = 0;  // only its low 12 bits are written

    static constexpr std::uint32_t kTicksPerSecond = kTicksPerCycle * kCyclesPerSecond;

    // The header of a time of ticks (24.576 MHz), within its second.
    static constexpr CycleTimeHeader FromTicks(std::uint64_t ullTicks) noexcept {
        const std::uint64_t ullInSecond = ullTicks % kTicksPerSecond;
        return {static_cast<std::uint32_t>(ullInSecond / kTicksPerCycle),
                static_cast<std::uint32_t>(ullInSecond % kTicksPerCycle)};
    }
    static constexpr CycleTimeHeader Decode(std::uint32_t dwWord) noexcept {
        return {(dwWord >> 12) & 0x1FFF, dwWord & 0xFFF};
    }
    static CycleTimeHeader Load(const std::uint8_t* p) noexcept { return Decode(LoadBigEndian32(p)); }
    // The reserved bits of a header's 32-bit value.
    static constexpr std::uint32_t ReservedBits(std::uint32_t dwWord) noexcept { return dwWord >> 25; }

    constexpr std::uint32_t Encode() const noexcept {
        return ((dwCycleCount & 0x1FFF) << 12) | (dwCycleOffset & 0xFFF);
    }
    void Store(std::uint8_t* p) const noexcept { StoreBigEndian32(p, Encode()); }

    // The ticks since the start of its second.
    constexpr std::uint32_t Ticks() const noexcept { return dwCycleCount * kTicksPerCycle + dwCycleOffset; }
    // Both counts in their range: cycle_count below 8000, cycle_offset below 3072.
    constexpr bool IsInRange() const noexcept {
        return dwCycleCount < kCyclesPerSecond && dwCycleOffset < kTicksPerCycle;
    }

    constexpr bool operator==(const CycleTimeHeader&) const = default;
};

}  // namespace zembrel
