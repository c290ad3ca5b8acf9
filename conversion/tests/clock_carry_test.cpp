// The clock's carries, taken at once in the packet loop, against the rule
// they implement: one carry into the cycle count per 3072 ticks, one into
// the second count per 8000 cycles, each count wrapping at its first carry
// past its limit.
#include <gtest/gtest.h>

#include "test_converter.h"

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

void SetClock(CTestConverter& converter, const Clock& clock, double pace) {
    converter.m_dwCycleCount = clock.cycleCount;
    converter.m_dwCycleOffset = clock.cycleOffset;
    converter.m_dwSecondCount = clock.secondCount;
    converter.m_dTicksPerPacket = pace;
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
        CTestConverter converter;
        SetClock(converter, c.start, c.pace);
        Clock expected = c.start;
        for (int step = 0; step < 20; ++step) {
            converter.AdvanceCycleTime();
            expected = ReferenceAdvance(expected, static_cast<std::uint32_t>(c.pace));
            ASSERT_EQ(converter.m_dwCycleCount, expected.cycleCount) << "step " << step;
            ASSERT_EQ(converter.m_dwCycleOffset, expected.cycleOffset) << "step " << step;
            ASSERT_EQ(converter.m_dwSecondCount, expected.secondCount) << "step " << step;
        }
    }
}

TEST(ClockCarry, ConvertPacketsHeadersAndStateFollowTheOneCarryRule) {
    const Packet null = MakePacket({0x47, 0x1F, 0xFF, 0x10});
    std::vector<std::uint8_t> in;
    for (int i = 0; i < 300; ++i) in.insert(in.end(), null.begin(), null.end());
    for (const CarryCase& c : kCarryCases) {
        SCOPED_TRACE(c.name);
        CTestConverter converter;
        SetClock(converter, c.start, c.pace);
        converter.m_dwPacketCount = 0xFFFFFF00;  // wraps within the run
        std::vector<std::uint8_t> out(300 * 192);
        // Two calls, so that the state written back by one is read by the next.
        converter.ConvertPackets(in.data(), out.data(), 256);
        converter.ConvertPackets(in.data() + 256 * 188, out.data() + 256 * 192, 44);
        Clock expected = c.start;
        for (std::size_t i = 0; i < 300; ++i) {
            const std::uint32_t header = ((expected.cycleCount & 0x1FFF) << 12) | (expected.cycleOffset & 0xFFF);
            ASSERT_EQ(HeaderAt(out, 192, i), header) << "packet " << i;
            expected = ReferenceAdvance(expected, static_cast<std::uint32_t>(c.pace));
        }
        EXPECT_EQ(converter.m_dwCycleCount, expected.cycleCount);
        EXPECT_EQ(converter.m_dwCycleOffset, expected.cycleOffset);
        EXPECT_EQ(converter.m_dwSecondCount, expected.secondCount);
        EXPECT_EQ(converter.m_dwPacketCount, 44u);  // 0xFFFFFF00 + 300, modulo 2^32
    }
}

// A PCR inside a block sees the packet count of its own packet, and the pace
// it sets applies from the advance after that packet on.
TEST(ClockCarry, PaceChangedInsideABlockAppliesFromTheNextAdvance) {
    // Adaptation field and payload on the starting PCR PID 0x0FFF; PCR base
    // 90,000 (27,000,000) and 90,900 (27,270,000).
    const Packet first = MakePacket({0x47, 0x0F, 0xFF, 0x30, 0x07, 0x10, 0x00, 0x00, 0xAF, 0xC8, 0x7E, 0x00});
    const Packet second = MakePacket({0x47, 0x0F, 0xFF, 0x30, 0x07, 0x10, 0x00, 0x00, 0xB1, 0x8A, 0x7E, 0x00});
    const Packet null = MakePacket({0x47, 0x1F, 0xFF, 0x10});
    std::vector<std::uint8_t> in;
    for (int i = 0; i < 256; ++i) {
        const Packet& packet = i == 5 ? first : i == 105 ? second : null;
        in.insert(in.end(), packet.begin(), packet.end());
    }
    CTestConverter converter;
    std::vector<std::uint8_t> out(256 * 192);
    converter.ConvertPackets(in.data(), out.data(), 256);

    EXPECT_EQ(converter.m_dwPacketCountAtPcr, 105u);
    EXPECT_EQ(converter.m_llLastPcrPosition, 105 * 188 + 6);
    EXPECT_DOUBLE_EQ(converter.m_dTicksPerPacket, 2459.0745599999996);
    Clock expected{0, 0, 0};
    for (std::size_t i = 0; i < 256; ++i) {
        const std::uint32_t header = ((expected.cycleCount & 0x1FFF) << 12) | (expected.cycleOffset & 0xFFF);
        ASSERT_EQ(HeaderAt(out, 192, i), header) << "packet " << i;
        expected = ReferenceAdvance(expected, i < 105 ? 1413u : 2459u);
    }
    EXPECT_EQ(converter.m_dwPacketCount, 256u);
}

}  // namespace
}  // namespace zembrel::test
