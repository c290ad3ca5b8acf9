#include <gtest/gtest.h>

#include "test_converter.h"

namespace zembrel::test {
namespace {

TEST(CycleClock, FirstPacketOfNewConverterIsZero) {
    CTestConverter converter;
    const Packet packet = MakePacket({0x47, 0x1F, 0xFF, 0x10});
    std::vector<std::uint8_t> out(192);
    EXPECT_EQ(converter.ConvertPackets(packet.data(), out.data(), 1), S_OK);
    EXPECT_EQ(HeaderAt(out, 192, 0), 0u);
}

}  // namespace
}  // namespace zembrel::test
