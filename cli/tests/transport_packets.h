// Transport packets for the tests: 188 bytes each, built from their fields.
#pragma once

#include <cstdint>
#include <vector>

namespace zembrel::cli::test {

using Bytes = std::vector<std::uint8_t>;

// Sets payload_unit_start on each packet and leaves the continuity counter at 0. pid has to fit 13
// bits, since a higher bit would spill into the flags of the second byte.
inline Bytes Packet(std::uint16_t pid, std::uint8_t adaptationFieldControl, const Bytes& body) {
    Bytes packet{0x47, static_cast<std::uint8_t>(0x40 | (pid >> 8)), static_cast<std::uint8_t>(pid),
                 static_cast<std::uint8_t>(adaptationFieldControl << 4)};
    packet.insert(packet.end(), body.begin(), body.end());
    // Pads with 0xFF up to 188 bytes; a body over 184 bytes would be cut off here.
    packet.resize(188, 0xFF);
    return packet;
}

inline Bytes NullPacket(std::uint8_t fill) { return Packet(0x1FFF, 1, Bytes(184, fill)); }

inline Bytes PatPacket(std::uint16_t program, std::uint16_t pmtPid) {
    // section_length 0x0D counts what follows it: 5 bytes of table header, 4 for the one program,
    // 4 of CRC.
    return Packet(0, 1, {0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, static_cast<std::uint8_t>(program >> 8),
                         static_cast<std::uint8_t>(program), static_cast<std::uint8_t>(0xE0 | (pmtPid >> 8)),
                         static_cast<std::uint8_t>(pmtPid), 0x12, 0x34, 0x56, 0x78});
}

inline Bytes PmtPacket(std::uint16_t pmtPid, std::uint16_t program, std::uint16_t pcrPid) {
    // section_length 0x12 is 9 + 5 + 4: header fields, one stream entry (type 0x02 on PID 0x101),
    // CRC.
    return Packet(pmtPid, 1, {0x00, 0x02, 0xB0, 0x12, static_cast<std::uint8_t>(program >> 8),
                              static_cast<std::uint8_t>(program), 0xC1, 0x00, 0x00,
                              static_cast<std::uint8_t>(0xE0 | (pcrPid >> 8)), static_cast<std::uint8_t>(pcrPid),
                              0xF0, 0x00, 0x02, 0xE1, 0x01, 0xF0, 0x00, 0x12, 0x34, 0x56, 0x78});
}

// An adaptation field filling the packet, with PCR = base x 300 (extension 0).
inline Bytes PcrPacket(std::uint16_t pid, std::uint64_t pcr) {
    // The remainder is dropped: a pcr of 1000 gives base 3, read back as 900.
    const std::uint64_t base = pcr / 300;
    // The length 183 is the flags byte, 6 PCR bytes and 176 of Packet's padding.
    return Packet(pid, 2, {183, 0x10, static_cast<std::uint8_t>(base >> 25), static_cast<std::uint8_t>(base >> 17),
                           static_cast<std::uint8_t>(base >> 9), static_cast<std::uint8_t>(base >> 1),
                           static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E), 0x00});
}

}  // namespace zembrel::cli::test
