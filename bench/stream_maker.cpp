#include "stream_maker.h"

#include <array>
#include <utility>

#include "simple_stride.h"
#include "transport_stream.h"

namespace zembrel::bench {
namespace {

using testkit::kNullPid;
using testkit::kPatPid;
constexpr std::uint16_t kPmtPid = 0x0100;
constexpr std::uint16_t kVideoPid = 0x0101;  // also the PCR PID
constexpr std::uint16_t kAudioPid = 0x0102;
constexpr std::uint16_t kStartPcrPid = 0x0FFF;  // the converter's PCR PID before any PMT

using testkit::Bytes;

// Packets one after another, with a continuity counter per PID.
class StreamWriter {
public:
    explicit StreamWriter(std::size_t packets) { m_bytes.reserve(packets * kPacketSize); }

    // A packet with the given header fields, adaptation field and payload;
    // the rest is filled with fill.
    void Add(std::uint16_t pid, bool unitStart, std::uint8_t adaptationFieldControl, const Bytes& field,
             const Bytes& payload, std::uint8_t fill) {
        std::uint8_t& counter = m_continuity[pid & 0x1FFF];
        testkit::Append(m_bytes, testkit::TsPacket({.pid = pid,
                                                    .adaptationFieldControl = adaptationFieldControl,
                                                    .payloadUnitStart = unitStart,
                                                    .continuityCounter = counter},
                                                   field, payload, fill));
        if (adaptationFieldControl & testkit::kPayloadOnly) counter = static_cast<std::uint8_t>((counter + 1) & 0x0F);
    }

    // A payload packet whose every byte after the header is fill.
    void AddPayload(std::uint16_t pid, bool unitStart, std::uint8_t fill) {
        Add(pid, unitStart, testkit::kPayloadOnly, {}, {}, fill);
    }

    // A section in its own packet, after a pointer_field of 0.
    void AddSection(std::uint16_t pid, const Bytes& section) {
        Add(pid, true, testkit::kPayloadOnly, {}, testkit::SectionPayload(section), 0xFF);
    }

    // A packet with an adaptation field carrying pcr (27 MHz periods): a
    // field of 8 bytes before a payload of 0xA5, or one that fills the
    // packet.
    void AddPcr(std::uint16_t pid, std::uint64_t pcr, bool payload) {
        if (payload) {
            Add(pid, false, testkit::kFieldAndPayload, testkit::PcrField(pcr, 7), {}, 0xA5);
        } else {
            Add(pid, false, testkit::kFieldOnly, testkit::PcrField(pcr, 183), {}, 0xFF);
        }
    }

    std::size_t Count() const noexcept { return m_bytes.size() / kPacketSize; }

    std::vector<std::uint8_t> Take() { return std::move(m_bytes); }

private:
    Bytes m_bytes;
    std::array<std::uint8_t, 0x2000> m_continuity{};
};

Bytes PatSection() { return testkit::PatSection({{1, kPmtPid}}); }

Bytes PmtSection() { return testkit::PmtSection(1, kVideoPid, {{0x1B, kVideoPid}, {0x0F, kAudioPid}}); }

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
            writer.AddPayload(kAudioPid, index % 40 == 3, 0x5A);
        } else if (index % 50 == 7) {
            writer.AddPayload(kNullPid, false, 0xFF);
        } else {
            writer.AddPayload(kVideoPid, false, static_cast<std::uint8_t>(index));
        }
    }
    return writer.Take();
}

std::vector<std::uint8_t> MakeNullStream(std::size_t packets) {
    StreamWriter writer(packets);
    while (writer.Count() < packets) writer.AddPayload(kNullPid, false, 0xFF);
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
