// Test access to the converter: a subclass that lifts the protected state
// and operations into view, for tests only.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "stride_converter.h"

namespace zembrel::test {

class CTestConverter : public CStrideConverter {
public:
    using CStrideConverter::AdvanceCycleTime;
    using CStrideConverter::ParsePat;
    using CStrideConverter::ParsePcr;
    using CStrideConverter::ParsePmt;

    using CStrideConverter::m_dTicksPerPacket;
    using CStrideConverter::m_dwCycleCount;
    using CStrideConverter::m_dwCycleOffset;
    using CStrideConverter::m_dwPacketCount;
    using CStrideConverter::m_dwPacketCountAtPcr;
    using CStrideConverter::m_dwSecondCount;
    using CStrideConverter::m_llLastPcr;
    using CStrideConverter::m_llLastPcrPosition;
    using CStrideConverter::m_wPcrPid;
    using CStrideConverter::m_wPmtPid;
    using CStrideConverter::m_wProgramNumber;
};

using Packet = std::array<std::uint8_t, 188>;

// A 188-byte packet that starts with the given bytes; the rest counts up
// from 0 so that a misplaced copy shows.
inline Packet MakePacket(std::initializer_list<std::uint8_t> head) {
    Packet packet{};
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
    std::size_t i = 0;
    for (std::uint8_t b : head) packet[i++] = b;
    return packet;
}

inline std::uint32_t HeaderAt(const std::vector<std::uint8_t>& out, std::size_t stride,
                              std::size_t index) {
    const std::uint8_t* p = out.data() + stride * index;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace zembrel::test
