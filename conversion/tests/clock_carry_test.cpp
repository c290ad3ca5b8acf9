// The clock's carries, taken at once in the packet loop, against the rule
// they implement: one carry into the cycle count per 3072 ticks, one into
// the second count per 8000 cycles, each count wrapping at its first carry
// past its limit.
#include <gtest/gtest.h>

#include "conversion_test.h"

namespace zembrel::test {
namespace {

struct Clock {
    std::uint32_t cycleCount;
    std::uint32_t cycleOffset;
    std::uint32_t secondCount;
};

// The rule, one carry at a time.
Clock ReferenceAdvance(Clock clock, std::uint32_t ticks) {
    clock.cycleOffset += ticks;
    while (clock.cycleOffset >= 3072) {
        clock.cycleOffset -= 3072;
        if (++clock.cycleCount >= 8000) {
            clock.cycleCount = 0;
            if (++clock.secondCount >= 128) clock.secondCount = 0;
        }
    }
    return clock;
}

void SetClock(CStrideConverter& converter, const Clock& clock, double pace) {
    EditState(converter, [&](ConversionState& s) {
        s.dwCycleCount = clock.cycleCount;
        s.dwCycleOffset = clock.cycleOffset;
        s.dwSecondCount = clock.secondCount;
        s.dTicksPerPacket = pace;
    });
}

struct CarryCase {
    const char* name;
    Clock start;
    double pace;
};

const CarryCase kCarryCases[] = {
    {"no carry", {10, 100, 3}, 1413.851},
    {"one carry", {10, 3000, 3}, 1413.851},
    {"one carry across both wraps", {7999, 2000, 127}, 1413.851},
    {"one or two carries (pace between one and two cycles)", {7999, 3000, 127}, 3698.7},
    {"two carries landing exactly on two cycles", {10, 2446, 3}, 3698.0},  // 2446 + 3698 = 6144
    {"two carries exactly on two cycles across both wraps", {7999, 2446, 127}, 3698.0},
    {"several carries (low bit rate)", {10, 3000, 3}, 7999.9},
    {"carries across the cycle wrap", {7999, 3000, 3}, 7999.0},
    {"carries across both wraps", {7998, 3071, 127}, 8000.0},
    {"cycle count out of range", {9000, 3000, 5}, 7000.0},
    {"second count out of range", {100, 3000, 200}, 7000.0},
    {"both out of range at the wraps", {8000, 3071, 128}, 6200.0},
    {"pace far above the estimate range", {5, 0, 0}, 1e9},
};

TEST(ClockCarry, AdvanceCycleTimeFollowsTheOneCarryRule) {
    for (const CarryCase& c : kCarryCases) {
        SCOPED_TRACE(c.name);
        CStrideConverter converter;
        SetClock(converter, c.start, c.pace);
        Clock expected = c.start;
        for (int step = 0; step < 20; ++step) {
            converter.AdvanceCycleTime();
            expected = ReferenceAdvance(expected, static_cast<std::uint32_t>(c.pace));
            ASSERT_EQ(converter.CycleCount(), expected.cycleCount) << "step " << step;
            ASSERT_EQ(converter.CycleOffset(), expected.cycleOffset) << "step " << step;
            ASSERT_EQ(converter.SecondCount(), expected.secondCount) << "step " << step;
        }
    }
}

TEST(ClockCarry, ConvertPacketsHeadersAndStateFollowTheOneCarryRule) {
    const Bytes null = CountingPacket({0x47, 0x1F, 0xFF, 0x10});
    Bytes in;
    for (int i = 0; i < 300; ++i) Append(in, null);
    for (const CarryCase& c : kCarryCases) {
        SCOPED_TRACE(c.name);
        CStrideConverter converter;
        SetClock(converter, c.start, c.pace);
        EditState(converter, [](ConversionState& s) { s.dwPacketCount = 0xFFFFFF00; });  // wraps within the run
        Bytes out(300 * 192);
        // Two calls, so that the state written back by one is read by the next.
        converter.ConvertPackets(in.data(), out.data(), 256);
        converter.ConvertPackets(in.data() + 256 * 188, out.data() + 256 * 192, 44);
        Clock expected = c.start;
        for (std::size_t i = 0; i < 300; ++i) {
            const std::uint32_t header = CycleTimeHeader{expected.cycleCount, expected.cycleOffset}.Encode();
            ASSERT_EQ(StrideHeaderAt(out, 192, i), header) << "packet " << i;
            expected = ReferenceAdvance(expected, static_cast<std::uint32_t>(c.pace));
        }
        EXPECT_EQ(converter.CycleCount(), expected.cycleCount);
        EXPECT_EQ(converter.CycleOffset(), expected.cycleOffset);
        EXPECT_EQ(converter.SecondCount(), expected.secondCount);
        EXPECT_EQ(converter.PacketCount(), 44u);  // 0xFFFFFF00 + 300, modulo 2^32
    }
}

// A PCR inside a block sees the packet count of its own packet, and the pace
// it sets applies from the advance after that packet on.
TEST(ClockCarry, PaceChangedInsideABlockAppliesFromTheNextAdvance) {
    // Adaptation field and payload on the starting PCR PID 0x0FFF; PCR base
    // 90,000 (27,000,000) and 90,900 (27,270,000).
    const Bytes first = CountingPacket({0x47, 0x0F, 0xFF, 0x30, 0x07, 0x10, 0x00, 0x00, 0xAF, 0xC8, 0x7E, 0x00});
    const Bytes second = CountingPacket({0x47, 0x0F, 0xFF, 0x30, 0x07, 0x10, 0x00, 0x00, 0xB1, 0x8A, 0x7E, 0x00});
    const Bytes null = CountingPacket({0x47, 0x1F, 0xFF, 0x10});
    Bytes in;
    for (int i = 0; i < 256; ++i) Append(in, i == 5 ? first : i == 105 ? second : null);
    CStrideConverter converter;
    Bytes out(256 * 192);
    converter.ConvertPackets(in.data(), out.data(), 256);

    const ConversionState state = converter.GetConversionState();
    EXPECT_EQ(state.dwPacketCountAtPcr, 105u);
    EXPECT_EQ(state.llLastPcrPosition, PcrPosition(105));
    EXPECT_DOUBLE_EQ(state.dTicksPerPacket, 2459.0745599999996);
    Clock expected{0, 0, 0};
    for (std::size_t i = 0; i < 256; ++i) {
        const std::uint32_t header = CycleTimeHeader{expected.cycleCount, expected.cycleOffset}.Encode();
        ASSERT_EQ(StrideHeaderAt(out, 192, i), header) << "packet " << i;
        expected = ReferenceAdvance(expected, i < 105 ? 1413u : 2459u);
    }
    EXPECT_EQ(converter.PacketCount(), 256u);
}

}  // namespace
}  // namespace zembrel::test
