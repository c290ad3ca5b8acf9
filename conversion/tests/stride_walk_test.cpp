// The packet walk: stride layout, dispatch to the parsers, the packet
// counter, counts and stride records.
#include <gtest/gtest.h>

#include <algorithm>

#include "conversion_test.h"

namespace zembrel::test {
namespace {

// Output buffers are prefilled with this value, so a byte the converter never wrote stands out
// from a zero it did write.
constexpr std::uint8_t kCanary = 0xA5;

// The header carries the clock as it stood before the packet, hence 0 for the first. The clock
// then moves on by one packet's 1413 ticks, which the getters show after the call.
TEST(StrideWalk, OnePacketBehindAZeroHeader) {
    CStrideConverter converter;
    const Bytes packet = CountingPacket({0x47, 0x40, 0x00, 0x10});
    Bytes out(192, kCanary);
    EXPECT_EQ(converter.ConvertPackets(packet.data(), out.data(), 1), S_OK);
    EXPECT_EQ(StrideHeaderAt(out, 192, 0), 0u);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), out.begin() + 4));
    EXPECT_EQ(converter.CycleCount(), 0u);
    EXPECT_EQ(converter.CycleOffset(), 1413u);
    EXPECT_EQ(converter.PacketCount(), 1u);
}

// Which parsers read a packet shows in what they change: the packet's
// regions are filled with content that each parser would act on.
struct DispatchCase {
    const char* name;
    Bytes packet;
    // What the packet should change in a fresh converter: the PMT PID to 0x0123, the PCR PID to
    // 0x0456, the last PCR's position to something other than 0.
    bool patRead, pmtRead, pcrRead;
};
// gtest shows a row by its name.
void PrintTo(const DispatchCase& row, std::ostream* os) { *os << row.name; }

// Lays a PAT naming PMT PID 0x0123 over the filler from byte at. Where an adaptation field is
// stated, head has a fifth byte, the field's length. The copy stops at the packet's end.
Bytes WithPatAt(std::initializer_list<std::uint8_t> head, std::size_t at) {
    Bytes packet = CountingPacket(head);
    const Bytes pat = PatPayload(7, 0x0123);
    for (std::size_t i = 0; i < pat.size() && at + i < packet.size(); ++i) packet[at + i] = pat[i];
    return packet;
}

// The PMT names 0x0456 as the PCR PID. This copy has no bound at the packet's end, so at must
// leave room for the whole payload.
Bytes WithPmtAt(std::initializer_list<std::uint8_t> head, std::size_t at) {
    Bytes packet = CountingPacket(head);
    const Bytes pmt = PmtPayload(1, 0x0456);
    for (std::size_t i = 0; i < pmt.size(); ++i) packet[at + i] = pmt[i];
    return packet;
}

// The PCR field's own length byte is skipped, so the length given in head decides how far the
// field reaches, 0xB7 for instance, while the flags and PCR behind it stay the same.
Bytes WithPcr(std::initializer_list<std::uint8_t> head) {
    Bytes packet = CountingPacket(head);
    const Bytes pcr = PcrField(27'000'000);
    for (std::size_t i = 1; i < pcr.size(); ++i) packet[4 + i] = pcr[i];  // keep the stated length
    return packet;
}

class StrideWalkDispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(StrideWalkDispatch, CallsTheParsersThePidAndFieldsSelect) {
    const DispatchCase& c = GetParam();
    CStrideConverter converter;
    Bytes out(192);
    converter.ConvertPackets(c.packet.data(), out.data(), 1);
    EXPECT_EQ(converter.PmtPid() == 0x0123, c.patRead);
    EXPECT_EQ(converter.PcrPid() == 0x0456, c.pmtRead);
    // Position 0 can stand for "no PCR" because even a PCR in the very first packet is recorded at
    // byte 6, where its first byte lies.
    EXPECT_EQ(converter.GetConversionState().llLastPcrPosition != 0, c.pcrRead);
    EXPECT_TRUE(std::equal(c.packet.begin(), c.packet.end(), out.begin() + 4));
}

// The top bits of the fourth byte select the contents: 0x10 payload, 0x20 adaptation field, 0x30
// both. With a field, the payload starts at 5 plus the length in byte 4: length 0 gives 5, 0xB7
// (183) gives 188, the packet's end, and 0xB8 gives 189, past it, so the last two have no payload
// to read. The last row has a wrong sync byte, the error bit and scrambling bits set, and is
// parsed all the same.
INSTANTIATE_TEST_SUITE_P(
    Table, StrideWalkDispatch,
    ::testing::Values(
        DispatchCase{"PatPayload", WithPatAt({0x47, 0x40, 0x00, 0x10}, 4), true, false, false},
        DispatchCase{"PmtOnDefaultPid", WithPmtAt({0x47, 0x40, 0x6E, 0x10}, 4), false, true, false},
        DispatchCase{"PcrFieldOf8", WithPcr({0x47, 0x0F, 0xFF, 0x30, 0x07}), false, false, true},
        DispatchCase{"PcrFieldToPacketEnd", WithPcr({0x47, 0x0F, 0xFF, 0x20, 0xB7}), false, false, true},
        DispatchCase{"PatAfterOneByteField", WithPatAt({0x47, 0x00, 0x00, 0x30, 0x00}, 5), true, false, false},
        DispatchCase{"NullPacket", WithPatAt({0x47, 0x1F, 0xFF, 0x10}, 4), false, false, false},
        DispatchCase{"NoFieldNoPayload", WithPatAt({0x47, 0x00, 0x00, 0x00}, 4), false, false, false},
        DispatchCase{"FieldEndsAtPacketEnd", WithPatAt({0x47, 0x00, 0x00, 0x30, 0xB7}, 5), false, false, false},
        DispatchCase{"FieldStatedPastPacketEnd", WithPatAt({0x47, 0x00, 0x00, 0x30, 0xB8}, 5), false, false, false},
        DispatchCase{"PcrPidWithPayloadOnly", WithPcr({0x47, 0x0F, 0xFF, 0x10, 0x07}), false, false, false},
        DispatchCase{"PatPidWithoutPayload", WithPatAt({0x47, 0x00, 0x00, 0x20, 0x00}, 5), false, false, false},
        DispatchCase{"ScrambledAndErroredPatStillRead", WithPatAt({0x12, 0xC0, 0x00, 0xD0}, 4), true, false, false}),
    CaseName{});

TEST(StrideWalk, SharedPidReadsPmtThenPcrWithTheNewPcrPid) {
    struct Case {
        std::uint16_t namedPcrPid;
        bool pcrRead;
    };
    // Both rows start with PMT and PCRs on 0x0100. A PMT that keeps the PCRs there lets the same
    // packet's PCR count; one that moves them to 0x0200 makes the walk ignore it.
    for (const Case& c : {Case{0x0100, true}, Case{0x0200, false}}) {
        CStrideConverter converter;
        EditState(converter, [](ConversionState& s) {
            s.wPmtPid = 0x0100;
            s.wPcrPid = 0x0100;
        });
        // The field with the PCR lies before the PMT in the packet, yet the PMT has to be parsed
        // first, or the second row would record a PCR.
        const Bytes packet = TsPacket(0x0100, kFieldAndPayload, PcrField(27'000'000), PmtPayload(1, c.namedPcrPid));
        Bytes out(192);
        converter.ConvertPackets(packet.data(), out.data(), 1);
        EXPECT_EQ(converter.PcrPid(), c.namedPcrPid);
        EXPECT_EQ(converter.GetConversionState().llLastPcrPosition != 0, c.pcrRead) << c.namedPcrPid;
    }
}

// 0x006E is the PMT PID a fresh converter listens on, but not its PCR PID. The PCR is therefore
// recorded only if the PMT's new PCR PID already applies within the packet that carries it.
TEST(StrideWalk, PmtNamingItsOwnPidAsPcrPidReadsThatPacketsPcr) {
    CStrideConverter converter;
    const Bytes packet = TsPacket(0x006E, kFieldAndPayload, PcrField(27'000'000), PmtPayload(1, 0x006E));
    Bytes out(192);
    converter.ConvertPackets(packet.data(), out.data(), 1);
    EXPECT_EQ(converter.PcrPid(), 0x006E);
    EXPECT_EQ(converter.GetConversionState().llLastPcr, 27'000'000);
}

TEST(StrideWalk, NewPmtPidAppliesToTheVeryNextPacket) {
    CStrideConverter converter;
    // Each packet depends on the one before: the PAT makes 0x0300 the PMT PID, and the PMT there
    // makes 0x0301 the PCR PID. Looking PIDs up once per call would miss both.
    const Bytes stream = Concat({TsPacket(kPatPid, kPayloadOnly, {}, PatPayload(3, 0x0300)),
                                 TsPacket(0x0300, kPayloadOnly, {}, PmtPayload(3, 0x0301)),
                                 TsPacket(0x0301, kFieldOnly, PcrField(27'000'000), {})});
    Bytes out(3 * 192);
    converter.ConvertPackets(stream.data(), out.data(), 3);
    EXPECT_EQ(converter.ProgramNumber(), 3);
    EXPECT_EQ(converter.PmtPid(), 0x0300);
    EXPECT_EQ(converter.PcrPid(), 0x0301);
    // Positions count source bytes, not output bytes: two whole packets of 188, then 6 bytes to
    // the PCR, 382 in all.
    EXPECT_EQ(converter.GetConversionState().llLastPcrPosition, 2 * 188 + 6);
}

TEST(StrideWalk, FullSampleAndTheCallAfterIt) {
    CStrideConverter converter;
    const Bytes null = CountingPacket({0x47, 0x1F, 0xFF, 0x10});
    Bytes source;
    for (int i = 0; i < 256; ++i) Append(source, null);
    ASSERT_EQ(source.size(), 48'128u);

    // 256 strides of 192 bytes make 49,152; the 64 bytes behind them must stay untouched.
    Bytes out(49'152 + 64, kCanary);
    converter.ConvertPackets(source.data(), out.data(), 256);
    // 255 packets of 1413 ticks are 360,315 ticks, or 117 cycles of 3072 and 891 over: 0x75 in the
    // cycle count, 0x37B in the offset.
    EXPECT_EQ(StrideHeaderAt(out, 192, 255), 0x0007537Bu);
    EXPECT_TRUE(std::all_of(out.begin() + 49'152, out.end(), [](auto b) { return b == kCanary; }));
    EXPECT_EQ(converter.PacketCount(), 256u);

    converter.ConvertPackets(source.data(), out.data(), 256);
    // The clock carries on between calls: 256 * 1413 = 361,728 ticks, which is 117 cycles and 2304
    // (0x900). A restart per call would give 0 here.
    EXPECT_EQ(StrideHeaderAt(out, 192, 0), 0x00075900u);
    EXPECT_EQ(converter.PacketCount(), 512u);
}

TEST(StrideWalk, CountOfZeroOrLessConvertsNothing) {
    for (std::int32_t count : {0, -1, -256, INT32_MIN}) {
        CStrideConverter converter;
        // A PAT would change the program number and PMT PID if it were parsed, so the unchanged
        // state below shows that the packet was not even read.
        const Bytes packet = PatPacket(3, 0x0300);
        Bytes out(192, kCanary);
        EXPECT_EQ(converter.ConvertPackets(packet.data(), out.data(), count), S_OK);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == kCanary; }));
        EXPECT_EQ(converter.GetConversionState(), ConversionState{});
    }
}

TEST(StrideWalk, PacketCounterWraps) {
    CStrideConverter converter;
    // One short of the wrap: the first packet takes the counter to 0, the second to 1.
    EditState(converter, [](ConversionState& s) { s.dwPacketCount = 0xFFFFFFFF; });
    const Bytes stream = Concat({NullPacket(), NullPacket()});
    Bytes out(2 * 192);
    converter.ConvertPackets(stream.data(), out.data(), 2);
    EXPECT_EQ(converter.PacketCount(), 1u);
}

// Lays two packets out with a record and checks every stride byte: the
// header at 0 to 3, the packet at dwOffset (over the header when the offset
// is below 4), everything else zero; nothing past the last stride.
struct LayoutCase {
    const char* name;
    MPEG2_TRANSPORT_STRIDE format;
};
// gtest shows a row by its name.
void PrintTo(const LayoutCase& row, std::ostream* os) { *os << row.name; }

class StrideWalkLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(StrideWalkLayout, PlacesHeaderAndPacketInEachStride) {
    const MPEG2_TRANSPORT_STRIDE format = GetParam().format;
    CStrideConverter converter;
    converter.SetStrideFormat(format);
    Bytes source(2 * std::size_t{format.dwPacketLength});
    // The step of 7 makes neighbouring bytes differ, so a shifted copy shows. No sync byte is
    // planted: the first packet begins with 1 and must be laid out regardless.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes out(2 * std::size_t{format.dwStride} + 16, kCanary);
    converter.ConvertPackets(source.data(), out.data(), 2);

    for (std::size_t p = 0; p < 2; ++p) {
        const std::uint8_t* stride = out.data() + p * format.dwStride;
        const std::uint8_t* packet = source.data() + p * format.dwPacketLength;
        // The second header is one packet's 1413 ticks (0x585) for every record, the 12-byte
        // packet included: the clock advances by packets, not by their length.
        const std::uint32_t header = p == 0 ? 0x00000000 : 0x00000585;
        for (std::size_t b = 0; b < format.dwStride; ++b) {
            std::uint8_t expected = 0;
            if (b < 4) expected = static_cast<std::uint8_t>(header >> (24 - 8 * b));
            // This test comes after the header's so that the packet wins where they overlap. With
            // offset 2, header bytes 0 and 1 survive and bytes 2 and 3 are the packet's first two.
            if (b >= format.dwOffset && b < format.dwOffset + format.dwPacketLength) {
                expected = packet[b - format.dwOffset];  // the packet is copied after the header
            }
            ASSERT_EQ(stride[b], expected) << "packet " << p << " byte " << b;
        }
    }
    EXPECT_TRUE(std::all_of(out.end() - 16, out.end(), [](auto b) { return b == kCanary; }));
}

INSTANTIATE_TEST_SUITE_P(
    Records, StrideWalkLayout,
    ::testing::Values(LayoutCase{"Default", {4, 188, 192}},
                      LayoutCase{"WiderStride", {4, 188, 200}},
                      LayoutCase{"PacketOverHeader", {0, 188, 192}},
                      LayoutCase{"PacketOverHeaderRoomBehind", {0, 188, 204}},
                      LayoutCase{"PacketPartlyOverHeader", {2, 188, 200}},
                      LayoutCase{"GapBehindHeader", {8, 188, 200}},
                      LayoutCase{"ShortestPacket", {4, 12, 16}}),
    CaseName{});

struct SafetyCase {
    const char* name;
    MPEG2_TRANSPORT_STRIDE format;
    bool safe;
};
// gtest shows a row by its name.
void PrintTo(const SafetyCase& row, std::ostream* os) { *os << row.name; }

class StrideWalkSafety : public ::testing::TestWithParam<SafetyCase> {};

// A refused record is not reported as an error: the call still returns S_OK, but writes no output
// and leaves the state as it was.
TEST_P(StrideWalkSafety, UnsafeRecordsConvertNothing) {
    const SafetyCase& c = GetParam();
    EXPECT_EQ(IsSafeStrideFormat(c.format), c.safe);
    // Accepted records end here, since the largest of them has a stride far beyond the small
    // buffer below.
    if (c.safe) return;

    CStrideConverter converter;
    converter.SetStrideFormat(c.format);
    const Bytes packet = PatPacket(3, 0x0300);
    Bytes out(256, kCanary);
    EXPECT_EQ(converter.ConvertPackets(packet.data(), out.data(), 1), S_OK);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == kCanary; }));
    EXPECT_EQ(converter.GetConversionState(), ConversionState{});
}

// The packet must end within its stride (4 + 188 = 192 fits, 191 does not) and hold at least 12
// bytes, since a PCR fills bytes 6 to 11. The sums must not wrap: 0xFFFFFFF0 + 188 is 172 in 32
// bits and would seem to fit. 256 strides must stay within an int32: 8,388,607 gives
// 2,147,483,392, one more gives 2^31.
INSTANTIATE_TEST_SUITE_P(
    Records, StrideWalkSafety,
    ::testing::Values(
        SafetyCase{"Default", {4, 188, 192}, true},
        SafetyCase{"PacketFillsStride", {0, 12, 12}, true},
        SafetyCase{"LargestStride", {4, 188, 8'388'607}, true},
        SafetyCase{"PacketRunsIntoNextStride", {4, 188, 191}, false},
        SafetyCase{"PacketTooShortForPcr", {4, 11, 192}, false},
        SafetyCase{"ZeroRecord", {0, 0, 0}, false},
        SafetyCase{"OffsetPlusLengthOverflows", {0xFFFFFFF0, 188, 192}, false},
        SafetyCase{"LengthOverflows", {4, 0xFFFFFFFE, 192}, false},
        SafetyCase{"SampleBeyondInt32", {4, 188, 8'388'608}, false}),
    CaseName{});

TEST(StrideWalk, RecordIsReadOncePerCall) {
    CStrideConverter converter;
    converter.SetStrideFormat({4, 188, 200});
    EXPECT_EQ(converter.StrideFormat().dwStride, 200u);
    const Bytes stream = Concat({NullPacket(), NullPacket()});
    Bytes out(2 * 200);
    converter.ConvertPackets(stream.data(), out.data(), 2);
    EXPECT_EQ(StrideHeaderAt(out, 200, 1), 0x00000585u);
    // The second stride starts at 200 and its packet 4 bytes in, so its sync byte lands at 204.
    EXPECT_EQ(out[204], 0x47);
}

// The record's 12-byte form, as a media type's format block carries it:
// dwOffset, dwPacketLength, dwStride, each little-endian.
TEST(StrideRecord, TwelveLittleEndianBytesInFieldOrder) {
    EXPECT_EQ(StrideFormatBytes(kDefaultStrideFormat),
              (StrideFormatBlock{0x04, 0, 0, 0, 0xBC, 0, 0, 0, 0xC0, 0, 0, 0}));
    // All twelve bytes differ, so a swapped byte or field would show. The values make no usable
    // layout; loading takes them as they are.
    const StrideFormatBlock block{0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14, 0xF1, 0xF2, 0xF3, 0xF4};
    const MPEG2_TRANSPORT_STRIDE record = LoadStrideFormat(block.data());
    EXPECT_EQ(record.dwOffset, 0x04030201u);
    EXPECT_EQ(record.dwPacketLength, 0x14131211u);
    EXPECT_EQ(record.dwStride, 0xF4F3F2F1u);
    EXPECT_EQ(StrideFormatBytes(record), block);
    EXPECT_TRUE(IsSameStrideFormat(record, {0x04030201u, 0x14131211u, 0xF4F3F2F1u}));
    // Only the lowest byte of the last field differs, so a comparison that left out dwStride would
    // fail here.
    EXPECT_FALSE(IsSameStrideFormat(record, {0x04030201u, 0x14131211u, 0xF4F3F2F0u}));
}

}  // namespace
}  // namespace zembrel::test
