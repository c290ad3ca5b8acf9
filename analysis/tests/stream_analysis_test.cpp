// inspect's analysis, in-process: continuity counting, and offsets that
// keep their value across a PCR restart.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stream_analysis.h"
#include "transport_stream.h"

namespace zembrel::test {
namespace {

using namespace zembrel::testkit;

Bytes WithCounter(Bytes packet, std::uint8_t counter) {
    packet[3] = static_cast<std::uint8_t>((packet[3] & 0xF0) | counter);
    return packet;
}

TEST(StreamAnalysis, ContinuityCounters) {
    StreamAnalysis analysis(nullptr);
    const Bytes payload = TsPacket(0x0100, kPayloadOnly, {}, Bytes(184, 0));
    const Bytes fieldOnly = TsPacket(0x0100, kFieldOnly, {183, 0x00}, {});
    const Bytes discontinuity = TsPacket(0x0100, kFieldAndPayload, {1, 0x80}, Bytes(182, 0));
    // 0, 1, 1 (a repeat), 3 (one lost), 3 without payload (kept),
    // 5 (one lost), then 9 with discontinuity_indicator (not counted),
    // and null packets with any count.
    const std::vector<Bytes> packets = {WithCounter(payload, 0),    WithCounter(payload, 1),
                                        WithCounter(payload, 1),    WithCounter(payload, 3),
                                        WithCounter(fieldOnly, 3),  WithCounter(payload, 5),
                                        WithCounter(discontinuity, 9), WithCounter(NullPacket(0), 4),
                                        WithCounter(NullPacket(0), 4)};
    for (const Bytes& p : packets) analysis.Add(p.data());
    EXPECT_EQ(analysis.ContinuityErrors(), 2u);
    EXPECT_EQ(analysis.PidPackets(0x0100), 7u);
}

TEST(StreamAnalysis, OffsetsCarryOverAPcrRestart) {
    // Headers 1000 ticks a packet; PCRs every 100 packets 100,000 ticks'
    // worth of 27 MHz periods apart (109,863.28125: rounded down), then a
    // jump back: the offset stays where it was, the restart is marked.
    StreamAnalysis analysis(&kCycleTimeClock);
    std::vector<TimingPoint> timing;
    const Bytes pat = PatPacket(1, 0x0100), pmt = PmtPacket(0x0100, 1, 0x0200);
    std::int64_t pcr = 900'000'000;
    for (std::size_t i = 0; i < 1000; ++i) {
        Bytes packet = i == 0 ? pat : i == 1 ? pmt : NullPacket(0);
        if (i % 100 == 50) {
            if (i == 550) pcr = 1'000;
            packet = PcrPacket(0x0200, static_cast<std::uint64_t>(pcr));
            pcr += 109'800;
        }
        const std::uint64_t t = i * 1000 % 24'576'000;
        if (const auto point = analysis.Add(packet.data(), CycleTimeHeader::FromTicks(t).Encode())) {
            timing.push_back(*point);
        }
    }
    ASSERT_EQ(timing.size(), 10u);
    // Per interval the header gains 100,000 - 109,800 x 1024/1125 ticks.
    const double gainMs = (100'000 - 109'800 * 1024.0 / 1125.0) / 24'576.0;
    for (std::size_t k = 0; k < 10; ++k) {
        const double intervals = static_cast<double>(k < 5 ? k : k - 1);  // none gained across the restart
        EXPECT_NEAR(timing[k].offsetMs, intervals * gainMs, 1e-9) << k;
        EXPECT_EQ(timing[k].restart, k == 5) << k;
    }
    EXPECT_EQ(analysis.Summary().restarts, 1u);
}

}  // namespace
}  // namespace zembrel::test
