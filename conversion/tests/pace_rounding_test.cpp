// Pace estimates whose last bit is a rounding decision: every build (x86_64,
// x86, native) must compute each step of the estimate in double precision.
// A unit that keeps wider intermediates (the x87 with its 64-bit mantissa)
// gets another last bit for these inputs, and for the first group another
// number of whole ticks per packet, so the headers after the PCR differ.
#include <cstdint>
#include <ios>
#include <vector>

#include <gtest/gtest.h>

#include "conversion_test.h"

namespace zembrel::test {
namespace {

struct RoundingCase {
    std::int64_t deltaPcr;
    std::uint32_t deltaPackets;
    double pace;                // the estimate, every bit of it
    std::uint32_t wholeTicks;   // what each packet after the PCR adds
};

// Found by searching spans for estimates where double and 64-bit-mantissa
// evaluation disagree. The first group sits on a whole tick: with wider
// intermediates it lands on the other side of it.
const RoundingCase kCases[] = {
    {2552799171227, 3220233661, 0x1.68fffffffffffp+9, 721},   // 721.99999999999989
    {2321068254020, 1539661702, 0x1.573ffffffffffp+10, 1372},  // 1372.9999999999998
    {2276168744424, 1467135502, 0x1.613ffffffffffp+10, 1412},  // 1412.9999999999998
    {1591913703579, 227215895, 0x1.8ecffffffffffp+12, 6380},   // 6380.9999999999991
    {1482574429785, 1461344021, 0x1.cep+9, 924},               // exactly 924
    {1997159185685, 596181379, 0x1.7d6p+11, 3051},             // exactly 3051
    {1564879443984, 336142141, 0x1.09p+12, 4240},              // exactly 4240
    // Spans of an ordinary stream, a few hundred packets between PCRs:
    // only the last bit of the pace differs there.
    {1000000, 117, 0x1.e68584ca13bdap+12, 7784},
    {1000997, 154, 0x1.71ffa006ae0bep+12, 5919},
    {1003988, 302, 0x1.7a7a1e828df4dp+11, 3027},
};

TEST(PaceRounding, EveryBitOfTheEstimateAndTheWholeTicksItAdds) {
    for (const RoundingCase& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.deltaPcr << " over " << c.deltaPackets << " packets");
        CStrideConverter converter;
        constexpr std::uint64_t kFirstPcr = 27'000'000;
        EditState(converter, [](ConversionState& s) { s.dwPacketCount = 10; });
        Bytes field = PcrField(kFirstPcr);
        converter.ParsePcr(field.data(), 8);
        EditState(converter, [&](ConversionState& s) { s.dwPacketCount = 10 + c.deltaPackets; });
        field = PcrField(kFirstPcr + static_cast<std::uint64_t>(c.deltaPcr));
        converter.ParsePcr(field.data(), 8);
        const double pace = converter.GetConversionState().dTicksPerPacket;
        EXPECT_EQ(pace, c.pace) << std::hexfloat << pace << " for " << c.pace;
        ASSERT_EQ(converter.PcrCounts().ullAccepted, 1u);

        // Two null packets from cycle time 0: the second header is the
        // whole ticks of the pace on.
        EditState(converter, [](ConversionState& s) {
            s.dwCycleCount = 0;
            s.dwCycleOffset = 0;
            s.dwSecondCount = 0;
        });
        const Bytes in = Concat({NullPacket(), NullPacket()});
        std::vector<std::uint8_t> out(2 * 192);
        converter.ConvertPackets(in.data(), out.data(), 2);
        EXPECT_EQ(HeaderTicks(StrideHeaderAt(out, 192, 1)), c.wholeTicks);
    }
}

}  // namespace
}  // namespace zembrel::test
