// The state as one value: a new converter holds the defaults, and the state
// set is the state read, field for field, and the one converted on from.
#include <gtest/gtest.h>

#include "conversion_test.h"

namespace zembrel::test {
namespace {

// Every field away from its default and from the others.
constexpr ConversionState kAwayFromDefaults{.dwCycleCount = 7001,
                                            .dwCycleOffset = 3002,
                                            .dwSecondCount = 103,
                                            .dwPacketCount = 4'000'000'004,
                                            .dwPacketCountAtPcr = 4'000'000'005,
                                            .dTicksPerPacket = 2006.5,
                                            .llLastPcr = 2'000'000'000'007,
                                            .llLastPcrPosition = PcrPosition(4'000'000'005),
                                            .wPmtPid = 0x0109,
                                            .wPcrPid = 0x010A,
                                            .wProgramNumber = 11};

TEST(ConversionState, NewConverterHoldsTheDefaults) {
    const CStrideConverter converter;
    EXPECT_EQ(converter.GetConversionState(), ConversionState{});
    EXPECT_TRUE(IsSameStrideFormat(converter.StrideFormat(), kDefaultStrideFormat));
}

TEST(ConversionState, SetIsReadBackWhole) {
    CStrideConverter converter;
    converter.SetConversionState(kAwayFromDefaults);
    EXPECT_EQ(converter.GetConversionState(), kAwayFromDefaults);
    // Each field on its own: a field that the comparison or the copy left
    // out shows here.
    for (int field = 0; field < 11; ++field) {
        ConversionState changed = kAwayFromDefaults;
        switch (field) {
            case 0: ++changed.dwCycleCount; break;
            case 1: ++changed.dwCycleOffset; break;
            case 2: ++changed.dwSecondCount; break;
            case 3: ++changed.dwPacketCount; break;
            case 4: ++changed.dwPacketCountAtPcr; break;
            case 5: changed.dTicksPerPacket += 0.25; break;
            case 6: ++changed.llLastPcr; break;
            case 7: ++changed.llLastPcrPosition; break;
            case 8: ++changed.wPmtPid; break;
            case 9: ++changed.wPcrPid; break;
            default: ++changed.wProgramNumber; break;
        }
        SCOPED_TRACE(field);
        EXPECT_FALSE(changed == kAwayFromDefaults);
        converter.SetConversionState(changed);
        EXPECT_EQ(converter.GetConversionState(), changed);
    }
}

// A converter set to the state another reached converts on as that one
// does, byte for byte, and ends in the same state.
TEST(ConversionState, ConversionGoesOnFromTheStateSet) {
    Bytes stream = Concat({PatPacket(3, 0x0300), PmtPacket(0x0300, 3, 0x0301)});
    std::uint64_t pcr = 27'000'000;
    for (int i = 0; i < 40; ++i) {
        Append(stream, i % 10 == 0 ? PcrPacket(0x0301, pcr += 36'000) : NullPacket(static_cast<std::uint8_t>(i)));
    }
    const auto count = static_cast<std::int32_t>(stream.size() / kPacketBytes);
    const std::int32_t half = count / 2;

    CStrideConverter whole;
    Bytes expected(static_cast<std::size_t>(count) * 192);
    whole.ConvertPackets(stream.data(), expected.data(), count);

    CStrideConverter first;
    Bytes out(expected.size());
    first.ConvertPackets(stream.data(), out.data(), half);
    CStrideConverter second;
    second.SetConversionState(first.GetConversionState());
    second.ConvertPackets(stream.data() + static_cast<std::size_t>(half) * kPacketBytes,
                          out.data() + static_cast<std::size_t>(half) * 192, count - half);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(second.GetConversionState(), whole.GetConversionState());
    EXPECT_NE(whole.TicksPerPacket(), kDefaultTicksPerPacket);  // the PCRs moved the pace
}

}  // namespace
}  // namespace zembrel::test
