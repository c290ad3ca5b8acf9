// Program clock tracking: PAT and PMT sections, PCR decoding and the pace
// estimate with its exact double results.
#include <gtest/gtest.h>

#include "test_converter.h"

namespace zembrel::test {
namespace {

TEST(PcrDecoding, BaseAndExtension) {
    struct Case {
        Bytes field;
        std::int64_t pcr;
    };
    const Case cases[] = {
        {{0x07, 0x10, 0x00, 0x00, 0xAF, 0xC8, 0x7E, 0x00}, 27'000'000},
        {{0x07, 0x10, 0x91, 0xA2, 0xB3, 0xC4, 0xFF, 0x2B}, 1'466'015'503'799},  // base above 2^32
        {{0x07, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 2'576'980'377'511},  // extension 511 counts as 211
    };
    for (const Case& c : cases) {
        CTestConverter converter;
        converter.m_dwPacketCount = 5;
        EXPECT_EQ(converter.ParsePcr(c.field.data(), 8), 0u);
        EXPECT_EQ(converter.m_llLastPcr, c.pcr);
        EXPECT_EQ(converter.m_llLastPcrPosition, 5 * 188 + 6);
        EXPECT_EQ(converter.m_dwPacketCountAtPcr, 5u);
    }
    EXPECT_EQ(PcrField(1'466'015'503'799), cases[1].field);  // the test encoder agrees
}

TEST(PcrDecoding, FieldsWithoutAPcrChangeNothing) {
    struct Case {
        Bytes field;
        std::uint32_t length;
        std::uint32_t result;
    };
    const Case cases[] = {
        {{0x06, 0x10, 0x00, 0x00, 0xAF, 0xC8, 0x7E, 0x00}, 7, 1},  // too short, although PCR_flag is set
        {{0x07, 0x00, 0x00, 0x00, 0xAF, 0xC8, 0x7E, 0x00}, 8, 0},  // PCR_flag 0
        {{0x07, 0xEF, 0x00, 0x00, 0xAF, 0xC8, 0x7E, 0x00}, 8, 0},  // every other flag set
    };
    for (const Case& c : cases) {
        CTestConverter converter;
        converter.m_llLastPcr = 99;
        converter.m_llLastPcrPosition = 42;
        converter.m_dwPacketCountAtPcr = 3;
        converter.m_dwPacketCount = 10;
        EXPECT_EQ(converter.ParsePcr(c.field.data(), c.length), c.result);
        EXPECT_EQ(converter.m_llLastPcr, 99);
        EXPECT_EQ(converter.m_llLastPcrPosition, 42);
        EXPECT_EQ(converter.m_dwPacketCountAtPcr, 3u);
        EXPECT_EQ(converter.m_dTicksPerPacket, kDefaultTicksPerPacket);
    }
}

struct PcrStep {
    std::uint32_t packet;
    std::int64_t pcr;
    double paceAfter;
};

void Feed(CTestConverter& converter, std::initializer_list<PcrStep> steps) {
    for (const PcrStep& step : steps) {
        converter.m_dwPacketCount = step.packet;
        const Bytes field = PcrField(step.pcr);
        converter.ParsePcr(field.data(), 8);
        EXPECT_EQ(converter.m_dTicksPerPacket, step.paceAfter) << "PCR at packet " << step.packet;
        EXPECT_EQ(converter.m_llLastPcr, step.pcr);
        EXPECT_EQ(converter.m_dwPacketCountAtPcr, step.packet);
        EXPECT_EQ(converter.m_llLastPcrPosition, std::int64_t{step.packet} * 188 + 6);
    }
}

TEST(PaceEstimate, AcceptsRejectsAndMovesTheReferenceOnAtEveryPcr) {
    CTestConverter converter;
    Feed(converter, {{5, 27'000'000, 1413.851},             // first PCR: no estimate
                     {105, 27'270'000, 2459.0745599999996},  // accepted
                     {205, 27'297'000, 2459.0745599999996},  // 245.9...: below 500
                     {305, 29'997'000, 2459.0745599999996},  // 24590.7456: above 8000
                     {405, 30'267'000, 2459.0745599999996}});  // spans from the rejected PCR
    EXPECT_EQ(converter.PcrCounts().m_ullPcrs, 5u);
    EXPECT_EQ(converter.PcrCounts().m_ullAccepted, 2u);
    EXPECT_EQ(converter.PcrCounts().m_ullRejected, 2u);
}

TEST(PaceEstimate, ExactOrderOfOperationsAndBothBounds) {
    struct Case {
        std::int64_t deltaPcr;
        double pace;  // the pace afterwards: the estimate, or the default when rejected
    };
    const Case cases[] = {
        {270'000, 2459.0745599999996},  // folding the constants first would give 2459.07456
        {54'898, kDefaultTicksPerPacket},  // 499.99361183288886
        {54'899, 500.0027195164445},
        {878'379, 7999.997973845333},  // dividing first would give ...334
        {878'380, kDefaultTicksPerPacket},  // 8000.007081528889
    };
    for (const Case& c : cases) {
        CTestConverter converter;
        Feed(converter, {{5, 27'000'000, kDefaultTicksPerPacket}, {105, 27'000'000 + c.deltaPcr, c.pace}});
    }
}

TEST(PaceEstimate, PcrWrapIsRejectedAndTheNextPairCounts) {
    CTestConverter converter;
    Feed(converter, {{1000, 2'576'980'350'000, kDefaultTicksPerPacket},
                     {1100, 10'000, kDefaultTicksPerPacket},
                     {1200, 280'000, 2459.0745599999996}});
}

TEST(PaceEstimate, PreviousPcrOfZeroGivesNoEstimate) {
    CTestConverter converter;
    Feed(converter, {{5, 0, kDefaultTicksPerPacket},
                     {105, 270'000, kDefaultTicksPerPacket},
                     {205, 540'000, 2459.0745599999996}});
    EXPECT_EQ(converter.PcrCounts().m_ullAccepted + converter.PcrCounts().m_ullRejected, 1u);
}

TEST(PaceEstimate, PacketCounterWrapBetweenPcrs) {
    CTestConverter converter;
    converter.m_dwPacketCountAtPcr = 4'294'967'290;
    converter.m_llLastPcr = 27'000'000;
    converter.m_llLastPcrPosition = 1;
    Feed(converter, {{4, 27'027'000, 2459.0745599999996}});
    EXPECT_EQ(converter.m_llLastPcrPosition, 758);
}

TEST(PaceEstimate, NotANumberOrInfinityIsRejected) {
    for (std::int64_t secondPcr : {27'000'000, 27'000'001, 26'999'999}) {
        CTestConverter converter;
        // Same packet twice: zero packets apart; the same PCR gives 0/0.
        Feed(converter, {{7, 27'000'000, kDefaultTicksPerPacket}, {7, secondPcr, kDefaultTicksPerPacket}});
        EXPECT_EQ(converter.PcrCounts().m_ullRejected, 1u);
    }
}

TEST(PaceEstimate, FieldWithoutPcrBetweenPcrsKeepsTheSpan) {
    CTestConverter converter;
    Feed(converter, {{5, 27'000'000, kDefaultTicksPerPacket}});
    converter.m_dwPacketCount = 50;
    const Bytes noPcr = {0x07, 0x00, 0, 0, 0, 0, 0, 0};
    converter.ParsePcr(noPcr.data(), 8);
    Feed(converter, {{105, 27'270'000, 2459.0745599999996}});
}

TEST(PaceEstimate, NewPaceSpacesTheHeadersAfterThePcrPacket) {
    // PCRs on the default PCR PID at packets 5 and 105, 270,000 apart.
    CTestConverter converter;
    Bytes stream;
    for (std::uint32_t i = 0; i < 108; ++i) {
        Packet packet = MakePacket({0x47, 0x1F, 0xFF, 0x10});
        if (i == 5) packet = TsPacket(0x0FFF, 2, PcrField(27'000'000), {});
        if (i == 105) packet = TsPacket(0x0FFF, 2, PcrField(27'270'000), {});
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    Bytes out(108 * 192);
    converter.ConvertPackets(stream.data(), out.data(), 108);
    auto ticks = [&](std::size_t i) {
        const std::uint32_t h = HeaderAt(out, 192, i);
        return (h >> 12) * 3072 + (h & 0xFFF);
    };
    EXPECT_EQ(ticks(105) - ticks(104), 1413u);
    EXPECT_EQ(ticks(106) - ticks(105), 2459u);
    EXPECT_EQ(ticks(107) - ticks(106), 2459u);
}

struct SectionCase {
    const char* name;
    Bytes payload;
    std::uint32_t result;
    std::uint16_t pmtPid, programNumber;
};

class PatParsing : public ::testing::TestWithParam<SectionCase> {};

TEST_P(PatParsing, FollowsTheLastProgramEntry) {
    const SectionCase& c = GetParam();
    CTestConverter converter;
    EXPECT_EQ(converter.ParsePat(c.payload.data(), static_cast<std::uint32_t>(c.payload.size())), c.result);
    EXPECT_EQ(converter.m_wPmtPid, c.pmtPid);
    EXPECT_EQ(converter.m_wProgramNumber, c.programNumber);
    EXPECT_EQ(converter.m_wPcrPid, kDefaultPcrPid);  // a PAT never moves the PCR PID
}

const Bytes kCrc = {0x12, 0x34, 0x56, 0x78};

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes bytes;
    for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Sections, PatParsing,
    ::testing::Values(
        SectionCase{"TwoPrograms",
                    Join({{0x00, 0x00, 0xB0, 0x11, 0x00, 0x01, 0xC1, 0x00, 0x00},
                          {0x00, 0x01, 0xE1, 0x00, 0x00, 0x02, 0xE2, 0x00}, kCrc}),
                    0, 0x0200, 2},
        SectionCase{"NetworkEntrySkipped",
                    Join({{0x00, 0x00, 0xB0, 0x15, 0x00, 0x01, 0xC1, 0x00, 0x00},
                          {0x00, 0x00, 0xE0, 0x10, 0x00, 0x01, 0xE1, 0x00, 0x00, 0x02, 0xE2, 0x00}, kCrc}),
                    0, 0x0200, 2},
        SectionCase{"NotYetApplicable",
                    Join({{0x00, 0x00, 0xB0, 0x11, 0x00, 0x01, 0xC0, 0x00, 0x00},
                          {0x00, 0x01, 0xE1, 0x00, 0x00, 0x02, 0xE2, 0x00}, kCrc}),
                    1, kDefaultPmtPid, kDefaultProgramNumber},
        SectionCase{"SectionLength9",
                    Join({{0x00, 0x00, 0xB0, 0x09, 0x00, 0x01, 0xC1, 0x00, 0x00}, {0x00, 0x05, 0xE5, 0x00}}),
                    0, kDefaultPmtPid, kDefaultProgramNumber},
        SectionCase{"SectionLength0",
                    Join({{0x00, 0x00, 0xB0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00}, {0x00, 0x05, 0xE5, 0x00}}),
                    0, kDefaultPmtPid, kDefaultProgramNumber},
        SectionCase{"SectionLength10",
                    Join({{0x00, 0x00, 0xB0, 0x0A, 0x00, 0x01, 0xC1, 0x00, 0x00},
                          {0x00, 0x05, 0xE5, 0x00, 0x00, 0x06, 0xE6, 0x00}}),
                    0, 0x0500, 5},
        SectionCase{"SectionLength12",
                    Join({{0x00, 0x00, 0xB0, 0x0C, 0x00, 0x01, 0xC1, 0x00, 0x00},
                          {0x00, 0x05, 0xE5, 0x00, 0x00, 0x06, 0xE6, 0x00}}),
                    0, 0x0500, 5},
        SectionCase{"ReservedPidBitsIgnored",
                    Join({{0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00}, {0x00, 0x05, 0xFF, 0xFF}, kCrc}),
                    0, 0x1FFF, 5},
        SectionCase{"EntriesStopAtPacketEnd",
                    Join({{0x00, 0x00, 0xB0, 0x19, 0x00, 0x01, 0xC1, 0x00, 0x00},
                          {0x00, 0x05, 0xE5, 0x00, 0x00, 0x06, 0xE6}}),  // second entry cut short
                    0, 0x0500, 5},
        SectionCase{"OnlyAPointerField", {0x00}, 0, kDefaultPmtPid, kDefaultProgramNumber},
        SectionCase{"PointerFieldPastPayload", Join({{0xB7, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00},
                                                     {0x00, 0x05, 0xE5, 0x00}, kCrc}),
                    0, kDefaultPmtPid, kDefaultProgramNumber},
        SectionCase{"SevenSectionBytes", {0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00}, 0,
                    kDefaultPmtPid, kDefaultProgramNumber}),
    CaseName{});

struct PmtCase {
    const char* name;
    Bytes payload;
    std::uint32_t result;
    std::uint16_t pcrPid;
};

class PmtParsing : public ::testing::TestWithParam<PmtCase> {};

TEST_P(PmtParsing, TakesPcrPidOfTheFollowedProgram) {
    const PmtCase& c = GetParam();
    CTestConverter converter;
    converter.m_wProgramNumber = 2;
    EXPECT_EQ(converter.ParsePmt(c.payload.data(), static_cast<std::uint32_t>(c.payload.size())), c.result);
    EXPECT_EQ(converter.m_wPcrPid, c.pcrPid);
}

const Bytes kPmtBody = {0x02, 0xB0, 0x12, 0x00, 0x02, 0xC1, 0x00, 0x00, 0xE1, 0x01,
                        0xF0, 0x00, 0x02, 0xE1, 0x01, 0xF0, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Sections, PmtParsing,
    ::testing::Values(
        PmtCase{"Followed", Join({{0x00}, kPmtBody, kCrc}), 0, 0x0101},
        PmtCase{"AfterFillerBytes", Join({{0x03, 0xFF, 0xFF, 0xFF}, kPmtBody, kCrc}), 0, 0x0101},
        PmtCase{"OtherProgram",
                Join({{0x00, 0x02, 0xB0, 0x12, 0x00, 0x03, 0xC1, 0x00, 0x00, 0xE1, 0x01}, kCrc}), 1,
                kDefaultPcrPid},
        PmtCase{"NullPidTakenAsIs", {0x00, 0x02, 0xB0, 0x12, 0x00, 0x02, 0xC1, 0x00, 0x00, 0xFF, 0xFF}, 0, 0x1FFF},
        PmtCase{"NotYetApplicableStillUsed",
                {0x00, 0x02, 0xB0, 0x12, 0x00, 0x02, 0xC0, 0x00, 0x00, 0xE1, 0x01}, 0, 0x0101},
        PmtCase{"NineSectionBytes", {0x00, 0x02, 0xB0, 0x12, 0x00, 0x02, 0xC1, 0x00, 0x00, 0xE1}, 0,
                kDefaultPcrPid},
        PmtCase{"PointerFieldPastPayload", Join({{0xFF}, kPmtBody}), 0, kDefaultPcrPid}),
    CaseName{});

TEST(ProgramTracking, SwitchingProgramKeepsPcrPidAndReference) {
    CTestConverter converter;
    Feed(converter, {{5, 27'000'000, kDefaultTicksPerPacket}});
    const Bytes pat = PatPayload(9, 0x0900);
    converter.ParsePat(pat.data(), static_cast<std::uint32_t>(pat.size()));
    EXPECT_EQ(converter.m_wProgramNumber, 9);
    EXPECT_EQ(converter.m_wPcrPid, kDefaultPcrPid);
    EXPECT_EQ(converter.m_llLastPcr, 27'000'000);
    const Bytes stalePmt = PmtPayload(1, 0x0111);  // the old program's map is no longer read
    EXPECT_EQ(converter.ParsePmt(stalePmt.data(), static_cast<std::uint32_t>(stalePmt.size())), 1u);
    EXPECT_EQ(converter.m_wPcrPid, kDefaultPcrPid);
}

TEST(ProgramTracking, StreamFactsSayWhatTheStreamNamedAndHowManyPacketsWent) {
    CTestConverter converter;
    const Bytes networkOnly = Join({{0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00},
                                    {0x00, 0x00, 0xE0, 0x10}, kCrc});
    const Bytes otherProgramsMap = PmtPayload(2, 0x0111);
    const Bytes stream = Concat({TsPacket(0, 1, {}, networkOnly), TsPacket(0x6E, 1, {}, otherProgramsMap),
                                 MakePacket({0x47, 0x00, 0x44, 0x10})});
    std::vector<std::uint8_t> out(3 * 192);
    converter.ConvertPackets(stream.data(), out.data(), 3);
    // A network entry and another program's map name nothing that is followed.
    EXPECT_FALSE(converter.StreamFacts().m_bProgramNumberFound);
    EXPECT_FALSE(converter.StreamFacts().m_bPmtPidFound);
    EXPECT_FALSE(converter.StreamFacts().m_bPcrPidFound);

    const Bytes more = Concat({TsPacket(0, 1, {}, PatPayload(1, 0x6E)), TsPacket(0x6E, 1, {}, PmtPayload(1, 0x0FFF))});
    out.resize(2 * 192);
    converter.ConvertPackets(more.data(), out.data(), 2);
    // Found, although each value equals its default.
    EXPECT_TRUE(converter.StreamFacts().m_bProgramNumberFound);
    EXPECT_TRUE(converter.StreamFacts().m_bPmtPidFound);
    EXPECT_TRUE(converter.StreamFacts().m_bPcrPidFound);
    EXPECT_EQ(converter.StreamFacts().m_ullPacketsConverted, 5u);

    // The packet count wraps; the converted count does not.
    converter.m_dwPacketCount = 0xFFFFFFFF;
    converter.ConvertPackets(more.data(), out.data(), 2);
    EXPECT_EQ(converter.m_dwPacketCount, 1u);
    EXPECT_EQ(converter.StreamFacts().m_ullPacketsConverted, 7u);
}

}  // namespace
}  // namespace zembrel::test
