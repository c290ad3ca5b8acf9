// The pieces behind inspect, in-process: the JSON writer's commas and
// escapes, format detection on damaged and edge-case starts, continuity
// counting, and offsets that keep their value across a PCR restart.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "json_writer.h"
#include "stream_analysis.h"
#include "stream_format.h"
#include "transport_stream.h"

namespace zembrel::cli::test {
namespace {

using namespace zembrel::testkit;

TEST(JsonWriter, CommasNestingAndEscapes) {
    JsonWriter json;
    json.BeginObject().Key("a").Number(std::uint64_t{1}).Key("b").BeginArray();
    json.String("x\"y\\z\n\x01").BeginObject().EndObject().Null().Bool(false).EndArray();
    json.Key("c").Number(0.5, 2).Key("d").Number(NAN).EndObject();
    EXPECT_EQ(json.Text(), R"({"a":1,"b":["x\"y\\z\u000a\u0001",{},null,false],"c":0.50,"d":null})");
    JsonWriter zero;
    zero.BeginArray().Number(-0.0004, 3).Number(-0.0006, 3).EndArray();
    EXPECT_EQ(zero.Text(), "[0.000,-0.001]");  // no "-0.000"
}

// 192-byte packets: header word from header(i), then a null packet.
Bytes Strides(std::size_t count, std::uint32_t (*header)(std::size_t)) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t word = header(i);
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
        const Bytes packet = NullPacket(static_cast<std::uint8_t>(i));
        out.insert(out.end(), packet.begin(), packet.end());
    }
    return out;
}

TEST(DetectFormat, DamageAndArrivalTimesNearZero) {
    // Cycle times 1413 ticks apart, two headers and one sync byte damaged.
    Bytes cycle = Strides(300, [](std::size_t i) {
        const std::uint64_t t = i * 1413 % 24'576'000;
        return CycleTimeHeader::FromTicks(t).Encode();
    });
    cycle[10 * 192] = 0xFE;
    cycle[20 * 192 + 2] = 0xFF;
    cycle[30 * 192 + 4] = 0x00;
    EXPECT_EQ(DetectFormat(cycle).format, StreamFormat::kStride1394);

    // 27 MHz arrival times from 0: their top bits stay clear for a second,
    // but the low 12 bits run past 3071.
    const Bytes arrival = Strides(300, [](std::size_t i) { return static_cast<std::uint32_t>(i * 4061); });
    EXPECT_EQ(DetectFormat(arrival).format, StreamFormat::kStride27MHz);

    EXPECT_EQ(DetectFormat(Bytes(100, 0x47)).format, StreamFormat::kUnknown);
    EXPECT_EQ(DetectFormat(NullPacket(0)).format, StreamFormat::kTransport188);
}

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
}  // namespace zembrel::cli::test
