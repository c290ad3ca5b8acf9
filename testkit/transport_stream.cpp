/*
 * Builds test transport streams bottom-up as byte vectors. PatSection and PmtSection lay out a
 * table's bytes and pass them to FinishSection, which settles the length and checksum;
 * SectionPayload then puts the pointer byte in front, and TsPacket wraps the result in a header
 * and brings it to 188 bytes. PCR packets take the same last step, with PcrField supplying the
 * adaptation field instead of a payload. PacketsOf and StrideHeaderAt go the other way and read
 * finished records. No state is shared: results depend on the arguments alone.
 */
#include "transport_stream.h"

#include <algorithm>

namespace zembrel::testkit {
namespace {

std::uint8_t High(std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); }
std::uint8_t Low(std::uint16_t value) { return static_cast<std::uint8_t>(value); }

// The reserved bits above a 13-bit PID, set as a multiplexer sets them.
std::uint8_t PidHigh(std::uint16_t pid) { return static_cast<std::uint8_t>(0xE0 | ((pid >> 8) & 0x1F)); }

// Fills in section_length (bytes after it, the CRC_32 included) and
// appends the CRC_32.
Bytes FinishSection(Bytes section) {
    // The 3 bytes up to and including section_length do not count, the 4 CRC bytes still to come
    // do. A PAT with one program has 12 bytes here, so the length is 13 and the finished section
    // 16 bytes.
    const std::size_t length = section.size() - 3 + 4;
    // The upper four bits are section_syntax_indicator and the bits after it; only the low four
    // belong to the length. Both length bytes must be in place before Crc32 runs, since the
    // checksum covers them.
    section[1] = static_cast<std::uint8_t>(0xB0 | ((length >> 8) & 0x0F));
    section[2] = static_cast<std::uint8_t>(length);
    const std::uint32_t crc = Crc32(section);
    for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<std::uint8_t>(crc >> shift));
    return section;
}

}  // namespace

Bytes TsPacket(const PacketHeader& header, const Bytes& field, const Bytes& payload, std::uint8_t fill) {
    Bytes packet{header.syncByte,
                 static_cast<std::uint8_t>((header.payloadUnitStart ? 0x40 : 0x00) | ((header.pid >> 8) & 0x1F)),
                 Low(header.pid),
                 static_cast<std::uint8_t>(((header.adaptationFieldControl & 0x3) << 4) |
                                           (header.continuityCounter & 0x0F))};
    packet.insert(packet.end(), field.begin(), field.end());
    packet.insert(packet.end(), payload.begin(), payload.end());
    // Pads a short packet with fill and cuts a long one, so the size holds whatever field and
    // payload were given.
    packet.resize(kPacketBytes, fill);
    return packet;
}

// The other header fields keep their defaults, so payloadUnitStart is set even for a packet with
// only an adaptation field.
Bytes TsPacket(std::uint16_t pid, std::uint8_t adaptationFieldControl, const Bytes& field, const Bytes& payload) {
    return TsPacket(PacketHeader{.pid = pid, .adaptationFieldControl = adaptationFieldControl}, field, payload);
}

Bytes CountingPacket(std::initializer_list<std::uint8_t> head) {
    Bytes packet(kPacketBytes);
    // 188 values fit in a byte without wrapping, so no two positions hold the same one. The copy
    // below needs head to be no longer than the packet.
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
    std::copy(head.begin(), head.end(), packet.begin());
    return packet;
}

Bytes NullPacket(std::uint8_t fill) { return TsPacket(PacketHeader{}, {}, {}, fill); }

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const std::uint8_t byte : bytes) {
        // Bits enter from the top, most significant first, with no final inversion. Run over a
        // finished section, its CRC_32 included, the result is therefore 0.
        crc ^= std::uint32_t{byte} << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

Bytes PatSection(std::initializer_list<ProgramEntry> programs, bool currentNext) {
    // Bytes 1 and 2 are placeholders that FinishSection overwrites.
    Bytes section{0x00, 0, 0, 0x00, 0x01, static_cast<std::uint8_t>(currentNext ? 0xC1 : 0xC0), 0x00, 0x00};
    for (const ProgramEntry& entry : programs) {
        section.insert(section.end(), {High(entry.programNumber), Low(entry.programNumber), PidHigh(entry.pid),
                                       Low(entry.pid)});
    }
    return FinishSection(std::move(section));
}

Bytes PmtSection(std::uint16_t programNumber, std::uint16_t pcrPid, std::initializer_list<StreamEntry> streams,
                 bool currentNext) {
    Bytes section{0x02,
                  0,
                  0,
                  High(programNumber),
                  Low(programNumber),
                  static_cast<std::uint8_t>(currentNext ? 0xC1 : 0xC0),
                  0x00,
                  0x00,
                  PidHigh(pcrPid),
                  Low(pcrPid),
                  0xF0,
                  0x00};  // program_info_length 0
    for (const StreamEntry& stream : streams) {
        // The closing 0xF0, 0x00 is an ES_info_length of 0 under its reserved bits: no descriptors
        // follow, so each stream takes 5 bytes.
        section.insert(section.end(), {stream.streamType, PidHigh(stream.pid), Low(stream.pid), 0xF0, 0x00});
    }
    return FinishSection(std::move(section));
}

Bytes SectionPayload(const Bytes& section) {
    Bytes payload{0x00};
    payload.insert(payload.end(), section.begin(), section.end());
    return payload;
}

Bytes PatPayload(std::uint16_t programNumber, std::uint16_t pmtPid) {
    return SectionPayload(PatSection({{programNumber, pmtPid}}));
}

Bytes PmtPayload(std::uint16_t programNumber, std::uint16_t pcrPid) {
    return SectionPayload(PmtSection(programNumber, pcrPid));
}

Bytes PcrField(std::uint64_t pcr, std::uint8_t adaptationFieldLength) {
    // The base has 33 bits and wraps to 0 beyond them. For pcr 27,000,299 the base is 90,000 and
    // the extension 299 (0x12B), so the last two bytes come out as 0x7F and 0x2B: base bit 0 is
    // clear, the six reserved bits are set, and the extension's ninth bit sits lowest.
    const std::uint64_t base = (pcr / 300) & 0x1FFFFFFFF;
    const std::uint64_t extension = pcr % 300;
    return {adaptationFieldLength,
            0x10,  // PCR_flag
            static_cast<std::uint8_t>(base >> 25),
            static_cast<std::uint8_t>(base >> 17),
            static_cast<std::uint8_t>(base >> 9),
            static_cast<std::uint8_t>(base >> 1),
            static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E | (extension >> 8)),
            static_cast<std::uint8_t>(extension)};
}

Bytes PatPacket(std::uint16_t programNumber, std::uint16_t pmtPid) {
    // The section and its pointer byte take 17 bytes of payload; the 167 after them are TsPacket's
    // 0xFF, which reads as stuffing.
    return TsPacket(kPatPid, kPayloadOnly, {}, PatPayload(programNumber, pmtPid));
}

Bytes PmtPacket(std::uint16_t pmtPid, std::uint16_t programNumber, std::uint16_t pcrPid) {
    return TsPacket(pmtPid, kPayloadOnly, {}, PmtPayload(programNumber, pcrPid));
}

Bytes PcrPacket(std::uint16_t pid, std::uint64_t pcr) {
    // PcrField gives only 8 bytes of the field; the remaining 176 that its length claims are
    // TsPacket's 0xFF fill.
    return TsPacket(pid, kFieldOnly, PcrField(pcr, 183), {});
}

void Append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) Append(all, part);
    return all;
}

Bytes PacketsOf(const Bytes& records, std::size_t recordBytes, std::size_t offset) {
    Bytes packets;
    // An incomplete record at the end is dropped: 400 bytes in records of 192 give two packets.
    // recordBytes must be above 0, being the loop's step, and at least offset + 188, or the copy
    // runs beyond its record.
    for (std::size_t at = 0; at + recordBytes <= records.size(); at += recordBytes) {
        packets.insert(packets.end(), records.begin() + static_cast<std::ptrdiff_t>(at + offset),
                       records.begin() + static_cast<std::ptrdiff_t>(at + offset + 188));
    }
    return packets;
}

std::uint32_t StrideHeaderAt(std::span<const std::uint8_t> strides, std::size_t stride, std::size_t index) {
    // The caller keeps stride * index + 4 within strides; the span's size is not consulted.
    return LoadBigEndian32(strides.data() + stride * index);
}

}  // namespace zembrel::testkit
