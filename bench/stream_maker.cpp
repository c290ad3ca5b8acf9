#include "stream_maker.h"

#include <array>
#include <span>

#include "simple_stride.h"

namespace zembrel::bench {
namespace {

constexpr std::uint16_t kPatPid = 0x0000;
constexpr std::uint16_t kPmtPid = 0x0100;
constexpr std::uint16_t kVideoPid = 0x0101;  // also the PCR PID
constexpr std::uint16_t kAudioPid = 0x0102;
constexpr std::uint16_t kNullPid = 0x1FFF;
constexpr std::uint16_t kStartPcrPid = 0x0FFF;  // the converter's PCR PID before any PMT

using Packet = std::array<std::uint8_t, kPacketSize>;

std::uint32_t Crc32Mpeg(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const std::uint8_t byte : bytes) {
        crc ^= std::uint32_t{byte} << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

class StreamWriter {
public:
    explicit StreamWriter(std::size_t packets) { m_packets.reserve(packets); }

    // A packet with the given header fields; the body is filled with fill.
    Packet& Add(std::uint16_t pid, bool unitStart, bool adaptation, bool payload, std::uint8_t fill) {
        Packet& packet = m_packets.emplace_back();
        packet.fill(fill);
        std::uint8_t& counter = m_continuity[pid & 0x1FFF];
        packet[0] = 0x47;
        packet[1] = static_cast<std::uint8_t>((unitStart ? 0x40 : 0x00) | (pid >> 8));
        packet[2] = static_cast<std::uint8_t>(pid);
        packet[3] = static_cast<std::uint8_t>((adaptation ? 0x20 : 0x00) | (payload ? 0x10 : 0x00) | counter);
        if (payload) counter = static_cast<std::uint8_t>((counter + 1) & 0x0F);
        return packet;
    }

    // A section in its own packet, after a pointer_field of 0; the CRC_32 is
    // computed over the section.
    void AddSection(std::uint16_t pid, std::vector<std::uint8_t> section) {
        const std::uint32_t crc = Crc32Mpeg(section);
        for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<std::uint8_t>(crc >> shift));
        Packet& packet = Add(pid, true, false, true, 0xFF);
        packet[4] = 0;
        std::copy(section.begin(), section.end(), packet.begin() + 5);
    }

    // A packet with a 7-byte adaptation field carrying pcr (27 MHz periods).
    void AddPcr(std::uint16_t pid, std::uint64_t pcr, bool payload) {
        Packet& packet = Add(pid, false, true, payload, 0xA5);
        const std::uint64_t base = (pcr / 300) & 0x1FFFFFFFF;
        const std::uint64_t extension = pcr % 300;
        packet[4] = payload ? 7 : 183;
        packet[5] = 0x10;  // PCR_flag
        packet[6] = static_cast<std::uint8_t>(base >> 25);
        packet[7] = static_cast<std::uint8_t>(base >> 17);
        packet[8] = static_cast<std::uint8_t>(base >> 9);
        packet[9] = static_cast<std::uint8_t>(base >> 1);
        packet[10] = static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E | (extension >> 8));
        packet[11] = static_cast<std::uint8_t>(extension);
        if (!payload) std::fill(packet.begin() + 12, packet.end(), 0xFF);
    }

    std::size_t Count() const noexcept { return m_packets.size(); }

    std::vector<std::uint8_t> Take() {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(m_packets.size() * kPacketSize);
        for (const Packet& packet : m_packets) bytes.insert(bytes.end(), packet.begin(), packet.end());
        return bytes;
    }

private:
    std::vector<Packet> m_packets;
    std::array<std::uint8_t, 0x2000> m_continuity{};
};

std::vector<std::uint8_t> PatSection() {
    return {0x00, 0xB0, 13,  // table_id, section_length
            0x00, 0x01, 0xC1, 0x00, 0x00,  // transport_stream_id, version, current_next, numbers
            0x00, 0x01, static_cast<std::uint8_t>(0xE0 | (kPmtPid >> 8)), static_cast<std::uint8_t>(kPmtPid)};
}

std::vector<std::uint8_t> PmtSection() {
    return {0x02, 0xB0, 23,  // table_id, section_length
            0x00, 0x01, 0xC1, 0x00, 0x00,  // program_number 1, version, current_next, numbers
            static_cast<std::uint8_t>(0xE0 | (kVideoPid >> 8)), static_cast<std::uint8_t>(kVideoPid),  // PCR_PID
            0xF0, 0x00,  // program_info_length
            0x1B, static_cast<std::uint8_t>(0xE0 | (kVideoPid >> 8)), static_cast<std::uint8_t>(kVideoPid), 0xF0, 0x00,
            0x0F, static_cast<std::uint8_t>(0xE0 | (kAudioPid >> 8)), static_cast<std::uint8_t>(kAudioPid), 0xF0, 0x00};
}

}  // namespace

std::vector<std::uint8_t> MakeBroadcastStream(std::size_t packets, std::uint32_t bitRate) {
    // Packet times and PCRs follow from the bit rate: 27 MHz periods per packet.
    const double periodsPerPacket = 27'000'000.0 * kPacketSize * 8 / bitRate;
    const double packetsPerSecond = static_cast<double>(bitRate) / (kPacketSize * 8);
    const auto tablesEvery = static_cast<std::size_t>(packetsPerSecond / 10);  // 100 ms
    const auto pcrEvery = static_cast<std::size_t>(packetsPerSecond / 25);     // 40 ms

    StreamWriter writer(packets);
    std::size_t nextTables = 0;
    std::size_t nextPcr = 0;
    while (writer.Count() < packets) {
        const std::size_t index = writer.Count();
        if (index >= nextTables) {
            writer.AddSection(kPatPid, PatSection());
            if (writer.Count() < packets) writer.AddSection(kPmtPid, PmtSection());
            nextTables += tablesEvery;
        } else if (index >= nextPcr) {
            writer.AddPcr(kVideoPid, static_cast<std::uint64_t>(static_cast<double>(index) * periodsPerPacket), true);
            nextPcr += pcrEvery;
        } else if (index % 10 == 3) {
            writer.Add(kAudioPid, index % 40 == 3, false, true, 0x5A);
        } else if (index % 50 == 7) {
            writer.Add(kNullPid, false, false, true, 0xFF);
        } else {
            writer.Add(kVideoPid, false, false, true, static_cast<std::uint8_t>(index));
        }
    }
    return writer.Take();
}

std::vector<std::uint8_t> MakeNullStream(std::size_t packets) {
    StreamWriter writer(packets);
    while (writer.Count() < packets) writer.Add(kNullPid, false, false, true, 0xFF);
    return writer.Take();
}

std::vector<std::uint8_t> MakePcrEveryPacketStream(std::size_t packets) {
    // 1553 periods per packet make about 1414 ticks per packet, inside 500..8000.
    constexpr std::uint64_t kPeriodsPerPacket = 1553;
    StreamWriter writer(packets);
    while (writer.Count() < packets) writer.AddPcr(kStartPcrPid, 27'000'000 + writer.Count() * kPeriodsPerPacket, true);
    return writer.Take();
}

}  // namespace zembrel::bench
