// Transport streams built from their fields, for the tests, the fuzz seed
// corpus and the benchmarks: packets, program association and program map
// sections, PCR adaptation fields, and the source packet headers of the
// stride streams made from them. Free of any platform; the product itself
// never uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "cycle_time.h"

namespace zembrel::testkit {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kPacketBytes = 188;
inline constexpr std::uint16_t kPatPid = 0x0000;
inline constexpr std::uint16_t kNullPid = 0x1FFF;

// Values of adaptation_field_control.
inline constexpr std::uint8_t kNeither = 0;
inline constexpr std::uint8_t kPayloadOnly = 1;
inline constexpr std::uint8_t kFieldOnly = 2;
inline constexpr std::uint8_t kFieldAndPayload = 3;

// The fields of a packet's 4-byte header that a stream sets.
struct PacketHeader {
    std::uint16_t pid = kNullPid;
    std::uint8_t adaptationFieldControl = kPayloadOnly;
    bool payloadUnitStart = true;
    std::uint8_t continuityCounter = 0;
    std::uint8_t syncByte = 0x47;
};

// A 188-byte packet: the header, then field (an adaptation field from its
// length byte on, taken as given, so it may state any length), then
// payload, then fill up to the end. What would pass the end is cut off.
Bytes TsPacket(const PacketHeader& header, const Bytes& field, const Bytes& payload, std::uint8_t fill = 0xFF);
Bytes TsPacket(std::uint16_t pid, std::uint8_t adaptationFieldControl, const Bytes& field, const Bytes& payload);

// A packet that starts with head and whose other bytes count up (byte i
// holds i), so that a misplaced copy shows.
Bytes CountingPacket(std::initializer_list<std::uint8_t> head);

// A null packet (PID 0x1FFF, payload only) with every payload byte fill.
Bytes NullPacket(std::uint8_t fill = 0xFF);

// An entry of a program association section: a program and its PMT PID,
// or, with program number 0, the network_PID.
struct ProgramEntry {
    std::uint16_t programNumber;
    std::uint16_t pid;
};

// An elementary stream of a program map section.
struct StreamEntry {
    std::uint8_t streamType;
    std::uint16_t pid;
};

// The CRC_32 of a section (polynomial 0x04C11DB7, initial value all ones).
std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

// Whole sections from table_id to their CRC_32: transport_stream_id 1,
// version 0, section numbers 0, and current_next_indicator as given.
Bytes PatSection(std::initializer_list<ProgramEntry> programs, bool currentNext = true);
Bytes PmtSection(std::uint16_t programNumber, std::uint16_t pcrPid,
                 std::initializer_list<StreamEntry> streams = {{0x02, 0x0101}}, bool currentNext = true);

// A payload that starts a section: a pointer_field of 0, then the section.
Bytes SectionPayload(const Bytes& section);
Bytes PatPayload(std::uint16_t programNumber, std::uint16_t pmtPid);
Bytes PmtPayload(std::uint16_t programNumber, std::uint16_t pcrPid);

// The first 8 bytes of an adaptation field that carries pcr (27 MHz
// periods: base pcr / 300, extension pcr % 300) with PCR_flag set. Its
// length byte is adaptationFieldLength: 7 ends the field after the PCR,
// 183 fills a packet that has no payload.
Bytes PcrField(std::uint64_t pcr, std::uint8_t adaptationFieldLength = 7);

// Whole packets: a PAT on PID 0 and a PMT on pmtPid, each one section from
// payload byte 0 on, and a PCR in an adaptation field that fills the packet.
Bytes PatPacket(std::uint16_t programNumber, std::uint16_t pmtPid);
Bytes PmtPacket(std::uint16_t pmtPid, std::uint16_t programNumber, std::uint16_t pcrPid);
Bytes PcrPacket(std::uint16_t pid, std::uint64_t pcr);

void Append(Bytes& to, const Bytes& bytes);
Bytes Concat(std::initializer_list<Bytes> parts);

// The 188-byte transport packets of whole records of recordBytes, each at
// offset in its record (a stride stream's at 4, 204-byte packets' at 0).
Bytes PacketsOf(const Bytes& records, std::size_t recordBytes, std::size_t offset);

// The source packet header (big-endian) of stride index of a stride stream.
std::uint32_t StrideHeaderAt(std::span<const std::uint8_t> strides, std::size_t stride, std::size_t index);

// A header's cycle time in ticks: cycle_count x 3072 + cycle_offset.
constexpr std::uint32_t HeaderTicks(std::uint32_t header) { return CycleTimeHeader::Decode(header).Ticks(); }

}  // namespace zembrel::testkit
