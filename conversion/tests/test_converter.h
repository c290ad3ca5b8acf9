// Test access to the converter: a subclass that lifts the protected state
// and operations into view, for tests only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

using Bytes = std::vector<std::uint8_t>;

// A transport packet on pid with the given adaptation field (from its
// length byte on) and payload, filled up with 0xFF.
inline Packet TsPacket(std::uint16_t pid, std::uint8_t adaptationFieldControl, const Bytes& field,
                       const Bytes& payload) {
    Packet packet;
    packet.fill(0xFF);
    packet[0] = 0x47;
    packet[1] = static_cast<std::uint8_t>(0x40 | (pid >> 8));
    packet[2] = static_cast<std::uint8_t>(pid);
    packet[3] = static_cast<std::uint8_t>(adaptationFieldControl << 4);
    std::size_t at = 4;
    for (std::uint8_t b : field) packet[at++] = b;
    for (std::uint8_t b : payload) {
        if (at == packet.size()) break;
        packet[at++] = b;
    }
    return packet;
}

// A payload holding a whole program association section with one program.
inline Bytes PatPayload(std::uint16_t program, std::uint16_t pmtPid) {
    return {0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00,
            static_cast<std::uint8_t>(program >> 8), static_cast<std::uint8_t>(program),
            static_cast<std::uint8_t>(0xE0 | (pmtPid >> 8)), static_cast<std::uint8_t>(pmtPid),
            0xDE, 0xAD, 0xBE, 0xEF};
}

// A payload holding a program map section that names pcrPid.
inline Bytes PmtPayload(std::uint16_t program, std::uint16_t pcrPid) {
    return {0x00, 0x02, 0xB0, 0x12, static_cast<std::uint8_t>(program >> 8),
            static_cast<std::uint8_t>(program), 0xC1, 0x00, 0x00,
            static_cast<std::uint8_t>(0xE0 | (pcrPid >> 8)), static_cast<std::uint8_t>(pcrPid),
            0xF0, 0x00, 0x02, 0xE1, 0x01, 0xF0, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
}

// An 8-byte adaptation field carrying pcr (27 MHz periods).
inline Bytes PcrField(std::int64_t pcr) {
    const auto base = static_cast<std::uint64_t>(pcr / 300);
    const auto extension = static_cast<std::uint32_t>(pcr % 300);
    return {0x07, 0x10, static_cast<std::uint8_t>(base >> 25), static_cast<std::uint8_t>(base >> 17),
            static_cast<std::uint8_t>(base >> 9), static_cast<std::uint8_t>(base >> 1),
            static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E | (extension >> 8)),
            static_cast<std::uint8_t>(extension)};
}

inline Bytes Concat(std::initializer_list<Packet> packets) {
    Bytes bytes;
    for (const Packet& packet : packets) bytes.insert(bytes.end(), packet.begin(), packet.end());
    return bytes;
}

// Names each case of a parameterised test after the `name` of its row.
struct CaseName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& row) const {
        return row.param.name;
    }
};

}  // namespace zembrel::test
