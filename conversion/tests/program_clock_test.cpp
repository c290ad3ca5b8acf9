// Program clock tracking: PAT and PMT sections, PCR decoding and the pace
// estimate with its exact double results.
#include <gtest/gtest.h>

#include "conversion_test.h"

namespace zembrel::test {
namespace {

// Each case drives ParsePcr directly on a bare adaptation field. The base is bytes 2 to 5 shifted
// left by one plus the top bit of byte 6; the extension is the low bit of byte 6 followed by byte
// 7. The value is base x 300 + extension: for the first case 0xAFC8 is 45,000, doubled to 90,000,
// times 300 gives 27,000,000.
TEST(PcrDecoding, BaseAndExtension) {
    struct Case {
        Bytes field;
        std::int64_t pcr;
    };
    // The second case needs 64-bit arithmetic: 0x91A2B3C4 doubled plus one is 0x123456789, and
    // times 300 plus extension 299 gives 1,466,015,503,799. The third has the largest base, 2^33 -
    // 1, and an extension outside 0 to 299, which is reduced modulo 300.
    const Case cases[] = {
        {{0x07, 0x10, 0x00, 0x00, 0xAF, 0xC8, 0x7E, 0x00}, 27'000'000},
        {{0x07, 0x10, 0x91, 0xA2, 0xB3, 0xC4, 0xFF, 0x2B}, 1'466'015'503'799},  // base above 2^32
        {{0x07, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 2'576'980'377'511},  // extension 511 counts as 211
    };
    for (const Case& c : cases) {
        CStrideConverter converter;
        // The packet count decides the recorded position: 5 packets of 188 bytes plus 6 gives 946.
        EditState(converter, [](ConversionState& s) { s.dwPacketCount = 5; });
        EXPECT_EQ(converter.ParsePcr(c.field.data(), 8), PcrResult::Read);
        const ConversionState state = converter.GetConversionState();
        EXPECT_EQ(state.llLastPcr, c.pcr);
        EXPECT_EQ(state.llLastPcrPosition, 5 * 188 + 6);
        EXPECT_EQ(state.dwPacketCountAtPcr, 5u);
    }
    // The comparison covers the reserved bits of byte 6 too, which both sides must have set to
    // one. The tests below build their fields with PcrField, so they rest on this agreement.
    EXPECT_EQ(PcrField(1'466'015'503'799), cases[1].field);  // the kit's encoder agrees
}

TEST(PcrDecoding, FieldsWithoutAPcrChangeNothing) {
    struct Case {
        Bytes field;
        std::uint32_t length;
        PcrResult result;
    };
    // Length is checked before the flag and has its own result. A field that is long enough but
    // carries no PCR still returns Read, so Read does not mean that a PCR was taken.
    const Case cases[] = {
        // too short, although PCR_flag is set
        {{0x06, 0x10, 0x00, 0x00, 0xAF, 0xC8, 0x7E, 0x00}, 7, PcrResult::FieldTooShort},
        {{0x07, 0x00, 0x00, 0x00, 0xAF, 0xC8, 0x7E, 0x00}, 8, PcrResult::Read},  // PCR_flag 0
        {{0x07, 0xEF, 0x00, 0x00, 0xAF, 0xC8, 0x7E, 0x00}, 8, PcrResult::Read},  // every other flag set
    };
    for (const Case& c : cases) {
        CStrideConverter converter;
        // Start values that a PCR at packet 10 would not leave behind: it would record position
        // 1886 and packet 10. A partial update therefore shows up in the whole-state comparison
        // below.
        EditState(converter, [](ConversionState& s) {
            s.llLastPcr = 99;
            s.llLastPcrPosition = 42;
            s.dwPacketCountAtPcr = 3;
            s.dwPacketCount = 10;
        });
        const ConversionState before = converter.GetConversionState();
        EXPECT_EQ(converter.ParsePcr(c.field.data(), c.length), c.result);
        EXPECT_EQ(converter.GetConversionState(), before);
    }
}

// One PCR in a sequence: the packet that carries it, its 27 MHz value, and the pace the converter
// must hold once it has been read, whether or not this PCR changed it.
struct PcrStep {
    std::uint32_t packet;
    std::int64_t pcr;
    double paceAfter;
};

// Sets the packet count before each PCR instead of converting the packets in between, so spans of
// any length cost nothing. The converter keeps its state between calls, so a second Feed continues
// from the last PCR of the first. The pace is compared with EXPECT_EQ, not a tolerance, because
// its last bit is part of the contract.
void Feed(CStrideConverter& converter, std::initializer_list<PcrStep> steps) {
    for (const PcrStep& step : steps) {
        EditState(converter, [&](ConversionState& s) { s.dwPacketCount = step.packet; });
        const Bytes field = PcrField(static_cast<std::uint64_t>(step.pcr));
        converter.ParsePcr(field.data(), 8);
        const ConversionState state = converter.GetConversionState();
        EXPECT_EQ(state.dTicksPerPacket, step.paceAfter) << "PCR at packet " << step.packet;
        EXPECT_EQ(state.llLastPcr, step.pcr);
        EXPECT_EQ(state.dwPacketCountAtPcr, step.packet);
        // The spelled-out rule, not PcrPosition: the position is part of the state.
        EXPECT_EQ(state.llLastPcrPosition, std::int64_t{step.packet} * 188 + 6);
    }
}

// The 270,000 periods of an accepted pair are 10 ms, or 245,760 header ticks, which is 2457.6 per
// packet over 100 packets. The expected estimate is 1.0006 times that, so 2457.6 itself would fail
// here.
TEST(PaceEstimate, AcceptsRejectsAndMovesTheReferenceOnAtEveryPcr) {
    CStrideConverter converter;
    Feed(converter, {{5, 27'000'000, 1413.851},             // first PCR: no estimate
                     {105, 27'270'000, 2459.0745599999996},  // accepted
                     {205, 27'297'000, 2459.0745599999996},  // 245.9...: below 500
                     {305, 29'997'000, 2459.0745599999996},  // 24590.7456: above 8000
                     {405, 30'267'000, 2459.0745599999996}});  // spans from the rejected PCR
    // The pace is the same after the last four PCRs, so only the counters prove that the fifth was
    // accepted. Measured from the PCR at packet 105 it would span 2,997,000 periods over 300
    // packets, about 9099 ticks each, and be rejected. The first PCR has no predecessor and counts
    // as neither accepted nor rejected: 5 = 1 + 2 + 2.
    EXPECT_EQ(converter.PcrCounts().ullPcrs, 5u);
    EXPECT_EQ(converter.PcrCounts().ullAccepted, 2u);
    EXPECT_EQ(converter.PcrCounts().ullRejected, 2u);
}

TEST(PaceEstimate, ExactOrderOfOperationsAndBothBounds) {
    struct Case {
        std::int64_t deltaPcr;
        double pace;  // the pace afterwards: the estimate, or the default when rejected
    };
    // One PCR period over 100 packets moves the estimate by about 0.0091, so neighbouring spans
    // such as 54,898 and 54,899 enclose each bound as tightly as this packet distance allows.
    const Case cases[] = {
        {270'000, 2459.0745599999996},  // folding the constants first would give 2459.07456
        {54'898, kDefaultTicksPerPacket},  // 499.99361183288886
        {54'899, 500.0027195164445},
        {878'379, 7999.997973845333},  // dividing first would give ...334
        {878'380, kDefaultTicksPerPacket},  // 8000.007081528889
    };
    for (const Case& c : cases) {
        CStrideConverter converter;
        // A new converter per case: with nothing accepted before, a rejected estimate has to leave
        // the default pace, which makes the rejection visible in the pace alone.
        Feed(converter, {{5, 27'000'000, kDefaultTicksPerPacket}, {105, 27'000'000 + c.deltaPcr, c.pace}});
    }
}

// The PCR after the wrap is smaller than the one before, and that pair leaves the pace alone. It
// still becomes the new reference, so the next pair spans 280,000 - 10,000 = 270,000 periods over
// 100 packets and is accepted.
TEST(PaceEstimate, PcrWrapIsRejectedAndTheNextPairCounts) {
    CStrideConverter converter;
    Feed(converter, {{1000, 2'576'980'350'000, kDefaultTicksPerPacket},
                     {1100, 10'000, kDefaultTicksPerPacket},
                     {1200, 280'000, 2459.0745599999996}});
}

// A stored PCR of zero means that there is no reference yet. Taken as a real time, the second step
// would span 270,000 periods over 100 packets and already give 2459.07..., so the default pace
// there proves that no estimate was made.
TEST(PaceEstimate, PreviousPcrOfZeroGivesNoEstimate) {
    CStrideConverter converter;
    Feed(converter, {{5, 0, kDefaultTicksPerPacket},
                     {105, 270'000, kDefaultTicksPerPacket},
                     {205, 540'000, 2459.0745599999996}});
    // Three PCRs but a single estimate: the second PCR must not be counted as rejected either.
    EXPECT_EQ(converter.PcrCounts().ullAccepted + converter.PcrCounts().ullRejected, 1u);
}

TEST(PaceEstimate, PacketCounterWrapBetweenPcrs) {
    CStrideConverter converter;
    // The reference sits six packets before the 32-bit counter wraps. Unsigned subtraction gives 4
    // - 4,294,967,290 = 10 packets, and 27,000 periods over 10 packets is the usual 2700 each. The
    // stored position of 1 is deliberately unrelated: a span taken from positions would come to
    // about four packets and another pace inside the window.
    EditState(converter, [](ConversionState& s) {
        s.dwPacketCountAtPcr = 4'294'967'290;
        s.llLastPcr = 27'000'000;
        s.llLastPcrPosition = 1;
    });
    Feed(converter, {{4, 27'027'000, 2459.0745599999996}});
    // The position follows the wrapped counter, 4 x 188 + 6, so it is not a running byte total.
    EXPECT_EQ(converter.GetConversionState().llLastPcrPosition, 758);
}

TEST(PaceEstimate, NotANumberOrInfinityIsRejected) {
    // With zero packets between the PCRs these three values divide 0, 1 and -1 by zero, giving NaN
    // and both infinities. NaN compares false against either bound, so the range check has to ask
    // whether the estimate lies inside the window; asking whether it lies outside would let NaN
    // through into the pace.
    for (std::int64_t secondPcr : {27'000'000, 27'000'001, 26'999'999}) {
        CStrideConverter converter;
        // Same packet twice: zero packets apart; the same PCR gives 0/0.
        Feed(converter, {{7, 27'000'000, kDefaultTicksPerPacket}, {7, secondPcr, kDefaultTicksPerPacket}});
        EXPECT_EQ(converter.PcrCounts().ullRejected, 1u);
    }
}

TEST(PaceEstimate, FieldWithoutPcrBetweenPcrsKeepsTheSpan) {
    CStrideConverter converter;
    Feed(converter, {{5, 27'000'000, kDefaultTicksPerPacket}});
    // If the field at packet 50 moved the packet reference, the next span would be 270,000 periods
    // over 55 packets, about 4471 ticks each. That is inside the window and would be accepted, so
    // the exact pace expected below is what detects it.
    EditState(converter, [](ConversionState& s) { s.dwPacketCount = 50; });
    const Bytes noPcr = {0x07, 0x00, 0, 0, 0, 0, 0, 0};
    converter.ParsePcr(noPcr.data(), 8);
    Feed(converter, {{105, 27'270'000, 2459.0745599999996}});
}

TEST(PaceEstimate, NewPaceSpacesTheHeadersAfterThePcrPacket) {
    // PCRs on the default PCR PID at packets 5 and 105, 270,000 apart.
    CStrideConverter converter;
    Bytes stream;
    for (std::uint32_t i = 0; i < 108; ++i) {
        Bytes packet = CountingPacket({0x47, 0x1F, 0xFF, 0x10});
        if (i == 5) packet = TsPacket(0x0FFF, kFieldOnly, PcrField(27'000'000), {});
        if (i == 105) packet = TsPacket(0x0FFF, kFieldOnly, PcrField(27'270'000), {});
        Append(stream, packet);
    }
    Bytes out(108 * 192);
    converter.ConvertPackets(stream.data(), out.data(), 108);
    auto ticks = [&](std::size_t i) { return HeaderTicks(StrideHeaderAt(out, 192, i)); };
    // The PCR packet's own header is still spaced at the old pace; the estimate takes effect from
    // the following packet. The spacing shows whole ticks: 1413 for 1413.851 and 2459 for
    // 2459.07.... The stream lasts far less than a second of header time, so plain differences
    // need no unwrapping.
    EXPECT_EQ(ticks(105) - ticks(104), 1413u);
    EXPECT_EQ(ticks(106) - ticks(105), 2459u);
    EXPECT_EQ(ticks(107) - ticks(106), 2459u);
}

struct SectionCase {
    const char* name;
    Bytes payload;
    PatResult result;
    std::uint16_t pmtPid, programNumber;
};
// gtest shows a row by its name.
void PrintTo(const SectionCase& row, std::ostream* os) { *os << row.name; }

class PatParsing : public ::testing::TestWithParam<SectionCase> {};

TEST_P(PatParsing, FollowsTheLastProgramEntry) {
    const SectionCase& c = GetParam();
    CStrideConverter converter;
    // Starting from the untouched state and changing just the two program fields makes the
    // comparison below fail on a write to anything else.
    ConversionState expected = converter.GetConversionState();
    expected.wPmtPid = c.pmtPid;
    expected.wProgramNumber = c.programNumber;
    EXPECT_EQ(converter.ParsePat(c.payload.data(), static_cast<std::uint32_t>(c.payload.size())), c.result);
    EXPECT_EQ(converter.GetConversionState(), expected);  // a PAT never moves the PCR PID either
}

// The same four bytes close sections of different content, so the expected results do not depend
// on their value.
const Bytes kCrc = {0x12, 0x34, 0x56, 0x78};

// The entries take section_length - 9 bytes: five header bytes after the length field and four of
// CRC are not entries. Length 17 leaves 8 bytes, two entries; 9 leaves none, and 0 must not
// underflow into a huge count. An entry is read if it begins inside that space, so lengths 10 and
// 12, leaving 1 and 3 bytes, still yield the first. It must also lie completely inside the
// payload, whatever the length claims. Entries for program 0 are passed over, and of the rest the
// last one wins.
INSTANTIATE_TEST_SUITE_P(
    Sections, PatParsing,
    ::testing::Values(
        SectionCase{"TwoPrograms",
                    Concat({{0x00, 0x00, 0xB0, 0x11, 0x00, 0x01, 0xC1, 0x00, 0x00},
                          {0x00, 0x01, 0xE1, 0x00, 0x00, 0x02, 0xE2, 0x00}, kCrc}),
                    PatResult::Read, 0x0200, 2},
        SectionCase{"NetworkEntrySkipped",
                    Concat({{0x00, 0x00, 0xB0, 0x15, 0x00, 0x01, 0xC1, 0x00, 0x00},
                          {0x00, 0x00, 0xE0, 0x10, 0x00, 0x01, 0xE1, 0x00, 0x00, 0x02, 0xE2, 0x00}, kCrc}),
                    PatResult::Read, 0x0200, 2},
        SectionCase{"NotYetApplicable",
                    Concat({{0x00, 0x00, 0xB0, 0x11, 0x00, 0x01, 0xC0, 0x00, 0x00},
                          {0x00, 0x01, 0xE1, 0x00, 0x00, 0x02, 0xE2, 0x00}, kCrc}),
                    PatResult::NotYetApplicable, kDefaultPmtPid, kDefaultProgramNumber},
        SectionCase{"SectionLength9",
                    Concat({{0x00, 0x00, 0xB0, 0x09, 0x00, 0x01, 0xC1, 0x00, 0x00}, {0x00, 0x05, 0xE5, 0x00}}),
                    PatResult::Read, kDefaultPmtPid, kDefaultProgramNumber},
        SectionCase{"SectionLength0",
                    Concat({{0x00, 0x00, 0xB0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00}, {0x00, 0x05, 0xE5, 0x00}}),
                    PatResult::Read, kDefaultPmtPid, kDefaultProgramNumber},
        SectionCase{"SectionLength10",
                    Concat({{0x00, 0x00, 0xB0, 0x0A, 0x00, 0x01, 0xC1, 0x00, 0x00},
                          {0x00, 0x05, 0xE5, 0x00, 0x00, 0x06, 0xE6, 0x00}}),
                    PatResult::Read, 0x0500, 5},
        SectionCase{"SectionLength12",
                    Concat({{0x00, 0x00, 0xB0, 0x0C, 0x00, 0x01, 0xC1, 0x00, 0x00},
                          {0x00, 0x05, 0xE5, 0x00, 0x00, 0x06, 0xE6, 0x00}}),
                    PatResult::Read, 0x0500, 5},
        SectionCase{"ReservedPidBitsIgnored",
                    Concat({{0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00}, {0x00, 0x05, 0xFF, 0xFF}, kCrc}),
                    PatResult::Read, 0x1FFF, 5},
        SectionCase{"EntriesStopAtPacketEnd",
                    Concat({{0x00, 0x00, 0xB0, 0x19, 0x00, 0x01, 0xC1, 0x00, 0x00},
                          {0x00, 0x05, 0xE5, 0x00, 0x00, 0x06, 0xE6}}),  // second entry cut short
                    PatResult::Read, 0x0500, 5},
        SectionCase{"LastEntryEndsAtPayloadEnd",
                    Concat({{0x00, 0x00, 0xB0, 0x19, 0x00, 0x01, 0xC1, 0x00, 0x00},
                          {0x00, 0x05, 0xE5, 0x00, 0x00, 0x06, 0xE6, 0x00}}),  // the payload's last 4 bytes
                    PatResult::Read, 0x0600, 6},
        SectionCase{"OnlyAPointerField", {0x00}, PatResult::Read, kDefaultPmtPid, kDefaultProgramNumber},
        SectionCase{"PointerFieldPastPayload", Concat({{0xB7, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00},
                                                     {0x00, 0x05, 0xE5, 0x00}, kCrc}),
                    PatResult::Read, kDefaultPmtPid, kDefaultProgramNumber},
        SectionCase{"SevenSectionBytes", {0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00}, PatResult::Read,
                    kDefaultPmtPid, kDefaultProgramNumber}),
    CaseName{});

// A packet full of entries: after a pointer_field of 3 and three filler
// bytes, 43 entries fill the payload to the packet's last byte, and the
// section says more follow. The last entry, which ends the packet, wins.
TEST(ProgramTracking, PatEntryEndingOnThePacketsLastByteIsRead) {
    // Length 209 announces (209 - 9) / 4 = 50 entries, but the 12 bytes here leave room for 172
    // more, exactly 43 entries, so the end of the packet has to stop the loop.
    Bytes payload{0x03, 0xFF, 0xFF, 0xFF, 0x00, 0xB0, 0xD1, 0x00, 0x01, 0xC1, 0x00, 0x00};  // section_length 209
    for (std::uint16_t program = 1; program <= 43; ++program) {
        const auto pid = static_cast<std::uint16_t>(0x0100 + program);
        // Program 43 becomes 00 2B E1 2B: PID 0x012B with the three reserved bits above it set.
        // Each program has its own PID, so the result tells which entry was read last.
        Append(payload, {0x00, static_cast<std::uint8_t>(program), static_cast<std::uint8_t>(0xE0 | (pid >> 8)),
                         static_cast<std::uint8_t>(pid)});
    }
    ASSERT_EQ(payload.size(), kPacketBytes - 4);
    const Bytes packet = TsPacket(kPatPid, kPayloadOnly, {}, payload);
    CStrideConverter converter;
    Bytes out(192);
    // This goes through ConvertPackets, so the payload bounds come from the packet itself and not
    // from a length the test passes in. A bounds check one byte too strict would end on program
    // 42.
    converter.ConvertPackets(packet.data(), out.data(), 1);
    EXPECT_EQ(converter.ProgramNumber(), 43);
    EXPECT_EQ(converter.PmtPid(), 0x0100 + 43);
}

struct PmtCase {
    const char* name;
    Bytes payload;
    PmtResult result;
    std::uint16_t pcrPid;
};
// gtest shows a row by its name.
void PrintTo(const PmtCase& row, std::ostream* os) { *os << row.name; }

class PmtParsing : public ::testing::TestWithParam<PmtCase> {};

TEST_P(PmtParsing, TakesPcrPidOfTheFollowedProgram) {
    const PmtCase& c = GetParam();
    CStrideConverter converter;
    // Program 2 differs from the default, so a map is matched against the number held in the state
    // and not against a constant. It must be set before the expected state is copied.
    EditState(converter, [](ConversionState& s) { s.wProgramNumber = 2; });
    ConversionState expected = converter.GetConversionState();
    expected.wPcrPid = c.pcrPid;
    EXPECT_EQ(converter.ParsePmt(c.payload.data(), static_cast<std::uint32_t>(c.payload.size())), c.result);
    EXPECT_EQ(converter.GetConversionState(), expected);
}

// A map for program 2 with its PCR PID in bytes 8 and 9: E1 01 without the three reserved bits is
// 0x0101. Section length 18 counts the 14 bytes after the length field and the four CRC bytes
// appended by the cases.
const Bytes kPmtBody = {0x02, 0xB0, 0x12, 0x00, 0x02, 0xC1, 0x00, 0x00, 0xE1, 0x01,
                        0xF0, 0x00, 0x02, 0xE1, 0x01, 0xF0, 0x00};

// Ten section bytes are enough, since the PCR PID ends there; with nine it is incomplete and the
// old PID stays, though the result is still Read. Unlike the PAT, a map marked as not yet
// applicable is used.
INSTANTIATE_TEST_SUITE_P(
    Sections, PmtParsing,
    ::testing::Values(
        PmtCase{"Followed", Concat({{0x00}, kPmtBody, kCrc}), PmtResult::Read, 0x0101},
        PmtCase{"AfterFillerBytes", Concat({{0x03, 0xFF, 0xFF, 0xFF}, kPmtBody, kCrc}), PmtResult::Read, 0x0101},
        PmtCase{"OtherProgram",
                Concat({{0x00, 0x02, 0xB0, 0x12, 0x00, 0x03, 0xC1, 0x00, 0x00, 0xE1, 0x01}, kCrc}),
                PmtResult::OtherProgram, kDefaultPcrPid},
        PmtCase{"NullPidTakenAsIs", {0x00, 0x02, 0xB0, 0x12, 0x00, 0x02, 0xC1, 0x00, 0x00, 0xFF, 0xFF},
                PmtResult::Read, 0x1FFF},
        PmtCase{"NotYetApplicableStillUsed",
                {0x00, 0x02, 0xB0, 0x12, 0x00, 0x02, 0xC0, 0x00, 0x00, 0xE1, 0x01}, PmtResult::Read, 0x0101},
        PmtCase{"NineSectionBytes", {0x00, 0x02, 0xB0, 0x12, 0x00, 0x02, 0xC1, 0x00, 0x00, 0xE1}, PmtResult::Read,
                kDefaultPcrPid},
        PmtCase{"PointerFieldPastPayload", Concat({{0xFF}, kPmtBody}), PmtResult::Read, kDefaultPcrPid}),
    CaseName{});

// A PAT changes which program is followed, but the PCR PID and the clock reference stay until a
// map of the new program replaces the PID. ParsePmt is called directly here, so it is the program
// number in the section that turns the old map away, not the PID it arrived on.
TEST(ProgramTracking, SwitchingProgramKeepsPcrPidAndReference) {
    CStrideConverter converter;
    Feed(converter, {{5, 27'000'000, kDefaultTicksPerPacket}});
    const Bytes pat = PatPayload(9, 0x0900);
    converter.ParsePat(pat.data(), static_cast<std::uint32_t>(pat.size()));
    EXPECT_EQ(converter.ProgramNumber(), 9);
    EXPECT_EQ(converter.PcrPid(), kDefaultPcrPid);
    EXPECT_EQ(converter.GetConversionState().llLastPcr, 27'000'000);
    const Bytes stalePmt = PmtPayload(1, 0x0111);  // the old program's map is no longer read
    EXPECT_EQ(converter.ParsePmt(stalePmt.data(), static_cast<std::uint32_t>(stalePmt.size())),
              PmtResult::OtherProgram);
    EXPECT_EQ(converter.PcrPid(), kDefaultPcrPid);
}

TEST(ProgramTracking, StreamFactsSayWhatTheStreamNamedAndHowManyPacketsWent) {
    CStrideConverter converter;
    const Bytes networkOnly = Concat({{0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00},
                                    {0x00, 0x00, 0xE0, 0x10}, kCrc});
    const Bytes otherProgramsMap = PmtPayload(2, 0x0111);
    // The map of program 2 travels on the default PMT PID, so it does reach the parser and is
    // refused for its program number. The third packet carries neither table and only adds to the
    // packet count.
    const Bytes stream = Concat({TsPacket(kPatPid, kPayloadOnly, {}, networkOnly), TsPacket(0x6E, kPayloadOnly, {}, otherProgramsMap),
                                 CountingPacket({0x47, 0x00, 0x44, 0x10})});
    Bytes out(3 * 192);
    converter.ConvertPackets(stream.data(), out.data(), 3);
    // A network entry and another program's map name nothing that is followed.
    EXPECT_FALSE(converter.StreamFacts().bProgramNumberFound);
    EXPECT_FALSE(converter.StreamFacts().bPmtPidFound);
    EXPECT_FALSE(converter.StreamFacts().bPcrPidFound);

    // The PAT has to come first in this pair, because it establishes the program and PMT PID under
    // which the map behind it is read.
    const Bytes more = Concat({TsPacket(kPatPid, kPayloadOnly, {}, PatPayload(1, 0x6E)), TsPacket(0x6E, kPayloadOnly, {}, PmtPayload(1, 0x0FFF))});
    out.resize(2 * 192);
    converter.ConvertPackets(more.data(), out.data(), 2);
    // Found, although each value equals its default.
    EXPECT_TRUE(converter.StreamFacts().bProgramNumberFound);
    EXPECT_TRUE(converter.StreamFacts().bPmtPidFound);
    EXPECT_TRUE(converter.StreamFacts().bPcrPidFound);
    EXPECT_EQ(converter.StreamFacts().ullPacketsConverted, 5u);

    // The packet count wraps; the converted count does not.
    EditState(converter, [](ConversionState& s) { s.dwPacketCount = 0xFFFFFFFF; });
    // Two packets from 0xFFFFFFFF bring the 32-bit count to 1, while the converted total goes from
    // 5 to 7. Editing the state leaves that total alone, so it is kept apart from the packet
    // count.
    converter.ConvertPackets(more.data(), out.data(), 2);
    EXPECT_EQ(converter.PacketCount(), 1u);
    EXPECT_EQ(converter.StreamFacts().ullPacketsConverted, 7u);
}

}  // namespace
}  // namespace zembrel::test
