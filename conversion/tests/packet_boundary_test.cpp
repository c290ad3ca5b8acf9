// Packet boundaries found by sync bytes: in a whole stream they are the
// 188-byte grid; where bytes were added, lost or damaged they are where the
// packets really begin, and never a cut packet or stray bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packet_boundary.h"
#include "transport_stream.h"

namespace zembrel::test {
namespace {

using testkit::Bytes;
constexpr std::size_t P = 188;

// n packets on PID 0x0100 numbered in their payload; no 0x47 but the sync bytes.
Bytes Numbered(std::size_t n) {
    Bytes bytes;
    for (std::size_t i = 0; i < n; ++i) {
        testkit::Append(bytes, testkit::TsPacket({.pid = 0x0100, .continuityCounter = static_cast<std::uint8_t>(i & 15)},
                                                 {}, {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
    }
    return bytes;
}

// n packets whose bytes count up: each has a 0x47 at offset 71, 188 bytes
// from the next one's.
Bytes Counting(std::size_t n) {
    Bytes bytes;
    for (std::size_t i = 0; i < n; ++i) {
        testkit::Append(bytes, testkit::CountingPacket({0x47, 0x01, 0x01, static_cast<std::uint8_t>(0x10 | (i & 15))}));
    }
    return bytes;
}

// n packets that each carry a packet's header 94 bytes in.
Bytes FakeHeaders(std::size_t n) {
    Bytes bytes;
    Bytes payload(94, 0x00);
    payload[90] = 0x47;
    payload[91] = 0x01;
    payload[92] = 0x02;
    payload[93] = 0x10;
    for (std::size_t i = 0; i < n; ++i) testkit::Append(bytes, testkit::TsPacket({.pid = 0x0100}, {}, payload, 0x00));
    return bytes;
}

Bytes Inserted(Bytes bytes, std::size_t at, std::size_t count) {
    Bytes stray(count);
    for (std::size_t i = 0; i < count; ++i) stray[i] = static_cast<std::uint8_t>(i);  // no 0x47
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), stray.begin(), stray.end());
    return bytes;
}

Bytes Erased(Bytes bytes, std::size_t at, std::size_t count) {
    bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
    return bytes;
}

Bytes Damaged(Bytes bytes, std::size_t at, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) bytes[at + i] = static_cast<std::uint8_t>(0xA0 + i % 7);
    return bytes;
}

struct Case {
    std::string name;
    Bytes bytes;
    std::size_t at;
    std::optional<std::size_t> start;
    std::size_t grid = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PacketStartNearTest : public ::testing::TestWithParam<Case> {};

TEST_P(PacketStartNearTest, FindsTheWholePacketInStep) {
    const Case& c = GetParam();
    EXPECT_EQ(PacketStartNear(c.bytes, c.at, c.grid), c.start);
}

const Case kCases[] = {
    {"OnABoundary", Numbered(40), 10 * P, 10 * P},
    {"InsideAPacket", Numbered(40), 10 * P + 187, 10 * P},
    {"TheFirstPacket", Numbered(40), 5, 0},
    // A piece that starts inside a packet: the first packet after the
    // position, of the piece's 188 places.
    {"APieceStartingInsideAPacket", Erased(Numbered(40), 0, 100), 0, 88},
    {"APieceStartingInsideAPacketAtItsSecondByte", Erased(Numbered(40), 0, 100), 1, 88},
    {"TheLastPacket", Numbered(40), 39 * P + 3, 39 * P},
    {"PastTheEnd", Numbered(40), 40 * P, std::nullopt},
    {"APartialPacketAtTheEnd", [] { Bytes b = Numbered(40); b.resize(39 * P + 100); return b; }(), 39 * P + 50,
     std::nullopt},
    {"NoSyncBytes", Bytes(20 * P, 0x00), 5 * P, std::nullopt},
    // A 0x47 at the same place in every packet is no packet start.
    {"PayloadSyncBytesAfterTheStart", Counting(40), 10 * P + 100, 10 * P},
    {"PayloadSyncBytesBeforeTheStart", Counting(40), 10 * P + 30, 10 * P},
    // 50 bytes added before packet 20: the packets before them are whole,
    // the bytes are passed over, the packets after them are off the grid.
    {"AddedBytesBeforeTheDamage", Inserted(Numbered(40), 20 * P, 50), 19 * P + 100, 19 * P},
    {"AddedBytesInThem", Inserted(Numbered(40), 20 * P, 50), 20 * P + 10, 20 * P + 50},
    {"AddedBytesAfterThem", Inserted(Numbered(40), 20 * P, 50), 23 * P + 60, 23 * P + 50},
    {"AddedBytesInACountingStream", Inserted(Counting(40), 20 * P, 50), 25 * P + 50 + 30, 25 * P + 50},
    // 30 bytes of packet 19 lost: it is cut short and passed over.
    {"LostBytesInTheCutPacket", Erased(Numbered(40), 20 * P - 30, 30), 19 * P + 10, 20 * P - 30},
    {"LostBytesAfterThem", Erased(Numbered(40), 20 * P - 30, 30), 22 * P, 22 * P - 30},
    // 200 bytes overwritten from inside packet 20: packets 21 and 22 lose
    // their sync bytes; packet 20 keeps its start but is in a run with none.
    {"DamagedBytesBeforeThem", Damaged(Numbered(40), 20 * P + 10, 200), 18 * P + 5, 18 * P},
    {"DamagedBytesAroundThePosition", Damaged(Numbered(40), 20 * P + 10, 200), 21 * P + 5, 22 * P},
    {"DamagedBytesAfterThem", Damaged(Numbered(40), 20 * P + 10, 200), 30 * P + 5, 30 * P},
    // Every packet carries a packet header 94 bytes in: two places as good
    // as each other, and the stream's own grid decides.
    {"ATieTakesTheGrid", FakeHeaders(40), 10 * P + 100, 10 * P, 0},
    {"ATieTakesTheGridWhereverItIs", FakeHeaders(40), 10 * P + 100, 10 * P + 94, 94},
};

INSTANTIATE_TEST_SUITE_P(Streams, PacketStartNearTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& row) { return row.param.name; });

// The walk hands over every packet in step, once, in order, across added
// bytes, and across lost ones, where the cut packet (whose start is as it
// was) is followed by the one that begins inside it; a packet whose sync
// byte is damaged is passed over.
TEST(WalkPacketsInStep, VisitsEveryWholePacketInStep) {
    struct Row {
        const char* name;
        Bytes bytes;
        std::vector<std::size_t> skipped;  // of the 40 packets, those not handed over
        std::size_t shift;                 // the bytes before packet 20 added (+) or lost (-)
        bool bLost;
    };
    const Row rows[] = {
        {"Whole", Numbered(40), {}, 0, false},
        {"AddedBytes", Inserted(Numbered(40), 20 * P, 50), {}, 50, false},
        {"LostBytes", Erased(Numbered(40), 20 * P - 30, 30), {}, 30, true},
        {"ADamagedSyncByte", Damaged(Numbered(40), 25 * P, 1), {25}, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::size_t> expected;
        for (std::size_t n = 0; n < 40; ++n) {
            if (std::find(row.skipped.begin(), row.skipped.end(), n) != row.skipped.end()) continue;
            expected.push_back(n < 20 ? n * P : row.bLost ? n * P - row.shift : n * P + row.shift);
        }
        std::vector<std::size_t> visited;
        const std::size_t end = WalkPacketsInStep(row.bytes, 0, [&](std::size_t at) { visited.push_back(at); });
        EXPECT_EQ(visited, expected);
        EXPECT_EQ(end, row.bytes.size());
    }
}

}  // namespace
}  // namespace zembrel::test
