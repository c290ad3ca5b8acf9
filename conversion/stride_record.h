// The stride record in its 12-byte form: the format block of a stride media
// type, three little-endian 32-bit values dwOffset, dwPacketLength and
// dwStride, in that order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform_types.h"

namespace zembrel {

inline constexpr std::size_t kStrideFormatBytes = 12;
static_assert(sizeof(MPEG2_TRANSPORT_STRIDE) == kStrideFormatBytes);

using StrideFormatBlock = std::array<std::uint8_t, kStrideFormatBytes>;

// Reads a record from the first 12 bytes at pBlock.
inline MPEG2_TRANSPORT_STRIDE LoadStrideFormat(const std::uint8_t* pBlock) noexcept {
    const auto load = [pBlock](std::size_t at) {
        return std::uint32_t{pBlock[at]} | (std::uint32_t{pBlock[at + 1]} << 8) |
               (std::uint32_t{pBlock[at + 2]} << 16) | (std::uint32_t{pBlock[at + 3]} << 24);
    };
    return {load(0), load(4), load(8)};
}

// Writes format into the 12 bytes at pBlock.
inline void StoreStrideFormat(const MPEG2_TRANSPORT_STRIDE& format, std::uint8_t* pBlock) noexcept {
    const std::uint32_t values[] = {format.dwOffset, format.dwPacketLength, format.dwStride};
    for (std::size_t i = 0; i < kStrideFormatBytes; ++i) {
        pBlock[i] = static_cast<std::uint8_t>(values[i / 4] >> (8 * (i % 4)));
    }
}

inline StrideFormatBlock StrideFormatBytes(const MPEG2_TRANSPORT_STRIDE& format) noexcept {
    StrideFormatBlock block{};
    StoreStrideFormat(format, block.data());
    return block;
}

inline bool IsSameStrideFormat(const MPEG2_TRANSPORT_STRIDE& a, const MPEG2_TRANSPORT_STRIDE& b) noexcept {
    return a.dwOffset == b.dwOffset && a.dwPacketLength == b.dwPacketLength && a.dwStride == b.dwStride;
}

}  // namespace zembrel
