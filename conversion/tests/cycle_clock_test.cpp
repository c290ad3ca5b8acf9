// The cycle-time clock: header layout, carries into cycle and second, and
// the integer pace.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "conversion_test.h"

namespace zembrel::test {
namespace {

// The packets sit on PID 0x1FFF with payload only, so with the default PIDs no PAT, PMT or PCR is
// read and the pace stays as the test set it. The converter is taken by reference and its clock
// runs on after the call. Each header returned shows the clock before that packet's own advance.
std::vector<std::uint32_t> ConvertNullPackets(CStrideConverter& converter, std::int32_t count) {
    const Bytes packet = CountingPacket({0x47, 0x1F, 0xFF, 0x10});
    Bytes source;
    for (std::int32_t i = 0; i < count; ++i) Append(source, packet);
    Bytes out(static_cast<std::size_t>(count) * 192);
    EXPECT_EQ(converter.ConvertPackets(source.data(), out.data(), count), S_OK);
    std::vector<std::uint32_t> headers;
    for (std::int32_t i = 0; i < count; ++i) headers.push_back(StrideHeaderAt(out, 192, static_cast<std::size_t>(i)));
    return headers;
}

// Replaces all three clock counts, so leaving out the last argument sets the second count to 0.
// Pace, packet count and PIDs stay as they were.
void SetClock(CStrideConverter& converter, std::uint32_t cycle, std::uint32_t offset, std::uint32_t second = 0) {
    EditState(converter, [&](ConversionState& s) {
        s.dwCycleCount = cycle;
        s.dwCycleOffset = offset;
        s.dwSecondCount = second;
    });
}

TEST(CycleClock, FirstHeadersAtDefaultPace) {
    CStrideConverter converter;
    // Cycle count from bit 12 up, offset in the low 12 bits. The fourth header follows three
    // advances: 3 x 1413 = 4239 ticks, which is cycle 1 and offset 1167 (0x48F), hence 0x148F.
    const std::vector<std::uint32_t> expected = {0x00000000, 0x00000585, 0x00000B0A, 0x0000148F,
                                                 0x00001A14, 0x00002399, 0x0000291E, 0x000032A3};
    EXPECT_EQ(ConvertNullPackets(converter, 8), expected);
    // Eight advances of 1413 ticks: 11,304 ticks, 3 cycles and 2088.
    EXPECT_EQ(converter.CycleCount(), 3u);
    EXPECT_EQ(converter.CycleOffset(), 2088u);
    EXPECT_EQ(converter.PacketCount(), 8u);
}

struct AdvanceCase {
    // Becomes part of the gtest test name through CaseName, so it must be unique and hold only
    // letters, digits and underscores.
    const char* name;
    std::uint32_t cycle, offset, second;
    double pace;
    std::uint32_t expectedCycle, expectedOffset, expectedSecond;
};
// gtest shows a row by its name.
void PrintTo(const AdvanceCase& row, std::ostream* os) { *os << row.name; }

class CycleClockAdvance : public ::testing::TestWithParam<AdvanceCase> {};

TEST_P(CycleClockAdvance, CarriesAsTheClockRules) {
    const AdvanceCase& c = GetParam();
    CStrideConverter converter;
    SetClock(converter, c.cycle, c.offset, c.second);
    EditState(converter, [&](ConversionState& s) { s.dTicksPerPacket = c.pace; });
    // Starting from the whole state lets the comparison below also catch a change to the pace, the
    // packet count or the PIDs.
    ConversionState expected = converter.GetConversionState();
    expected.dwCycleCount = c.expectedCycle;
    expected.dwCycleOffset = c.expectedOffset;
    expected.dwSecondCount = c.expectedSecond;
    EXPECT_EQ(converter.AdvanceCycleTime(), S_OK);
    EXPECT_EQ(converter.GetConversionState(), expected);  // the clock moved, nothing else
}

// The carry happens at exactly 3072: 1659 + 1413 lands on offset 0 of the next cycle, while 1658 +
// 1413 stays at 3071. At pace 8000 one advance can carry three times: 3071 + 8000 = 11,071 = 3 x
// 3072 + 1855, and from cycle 7998 that passes 8000 and ends at cycle 1 of the next second.
INSTANTIATE_TEST_SUITE_P(
    Cases, CycleClockAdvance,
    ::testing::Values(
        AdvanceCase{"CycleCarry", 0, 2826, 0, 1413.851, 1, 1167, 0},
        AdvanceCase{"LandsExactlyOnACycle", 0, 1659, 0, 1413.851, 1, 0, 0},
        AdvanceCase{"StopsOneTickShort", 0, 1658, 0, 1413.851, 0, 3071, 0},
        AdvanceCase{"SecondCarry", 7999, 3000, 0, 1413.851, 0, 1341, 1},
        AdvanceCase{"SecondWraps", 7999, 3000, 127, 1413.851, 0, 1341, 0},
        AdvanceCase{"TwoCarriesLandExactlyOnTwoCycles", 5, 2446, 0, 3698.0, 7, 0, 0},
        AdvanceCase{"TwoCarriesOneTickShortOfTwoCycles", 5, 2445, 0, 3698.0, 6, 3071, 0},
        AdvanceCase{"ThreeCarriesAtPace8000", 10, 3071, 0, 8000.0, 13, 1855, 0},
        AdvanceCase{"ThreeCarriesIntoNextSecond", 7998, 3071, 5, 8000.0, 1, 1855, 6},
        AdvanceCase{"FractionIsDropped", 0, 0, 0, 1413.999, 0, 1413, 0},
        AdvanceCase{"FractionIsDroppedEveryTime", 0, 1413, 0, 1413.999, 0, 2826, 0}),
    CaseName{});

TEST(CycleClock, HeaderBeforeSecondCarry) {
    CStrideConverter converter;
    SetClock(converter, 7999, 3000);
    const std::vector<std::uint32_t> headers = ConvertNullPackets(converter, 2);
    EXPECT_EQ(headers[0], 0x01F3FBB8u);
    // 3000 + 1413 = 4413 leaves offset 1341 (0x53D), and cycle 7999 wraps to 0.
    EXPECT_EQ(headers[1], 0x0000053Du);
    EXPECT_EQ(converter.SecondCount(), 1u);
}

TEST(CycleClock, FirstSecondFromANewConverter) {
    CStrideConverter converter;
    // A second is 8000 x 3072 = 24,576,000 ticks. After 17,392 advances the clock is at
    // 24,574,896, still in cycle 7999 at offset 1968 (0x7B0); the next advance passes the second
    // by 309 ticks (0x135).
    const std::vector<std::uint32_t> headers = ConvertNullPackets(converter, 17394);
    EXPECT_EQ(headers[17392], 0x01F3F7B0u);
    EXPECT_EQ(headers[17393], 0x00000135u);
    EXPECT_EQ(converter.SecondCount(), 1u);
}

TEST(CycleClock, SecondCountWrapsAfter128Seconds) {
    CStrideConverter converter;
    std::uint32_t secondsSeen = 0;
    // Runs 2,226,276 advances, which end 12 ticks short of 128 seconds (3,145,728,000 ticks). One
    // more advance of 1413 wraps the second count and leaves offset 1401.
    for (std::uint32_t advance = 1; advance < 2226277; ++advance) {
        converter.AdvanceCycleTime();
        secondsSeen = std::max(secondsSeen, converter.SecondCount());
    }
    EXPECT_EQ(secondsSeen, 127u);
    EXPECT_EQ(converter.SecondCount(), 127u);
    converter.AdvanceCycleTime();  // advance number 2,226,277
    EXPECT_EQ(converter.SecondCount(), 0u);
    EXPECT_EQ(converter.CycleCount(), 0u);
    EXPECT_EQ(converter.CycleOffset(), 1401u);
    // The header shows cycle and offset only, never the second count.
    EXPECT_EQ(ConvertNullPackets(converter, 1)[0], 0x00000579u);
}

// 500 is the lowest pace an estimate may set. The seventh advance is the first to carry: 3500 -
// 3072 = 428.
TEST(CycleClock, SlowestPace) {
    CStrideConverter converter;
    EditState(converter, [](ConversionState& s) { s.dTicksPerPacket = 500.0; });
    std::vector<std::uint32_t> offsets;
    for (int i = 0; i < 7; ++i) {
        offsets.push_back(converter.CycleOffset());
        converter.AdvanceCycleTime();
    }
    EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 500, 1000, 1500, 2000, 2500, 3000}));
    EXPECT_EQ(converter.CycleCount(), 1u);
    EXPECT_EQ(converter.CycleOffset(), 428u);
}

TEST(CycleClock, LargestHeaderKeepsReservedBitsZero) {
    CStrideConverter converter;
    // The largest value of each count. The second count of 127 would show in the top seven bits if
    // it leaked into the header.
    SetClock(converter, 7999, 3071, 127);
    EXPECT_EQ(ConvertNullPackets(converter, 1)[0], 0x01F3FBFFu);
}

}  // namespace
}  // namespace zembrel::test
