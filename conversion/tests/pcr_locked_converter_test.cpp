// The PCR-locked converter: at every PCR its header clock stands within one
// tick of the PCR timeline, whatever the rate and spacing; the clock never
// jumps where the PCRs restart; packets come out unchanged and in order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "pcr_locked_converter.h"
#include "conversion_test.h"

namespace zembrel::test {
namespace {

constexpr std::int64_t kWrap = (std::int64_t{1} << 33) * 300;

struct Pcr {
    std::size_t packet;
    std::int64_t value;
    bool discontinuityIndicator = false;
    std::uint16_t pid = 0x101;  // another than the one before: a PMT naming it comes just before
};

// PAT, PMT (program 1 on PID 0x100, PCRs on 0x101), then null packets with
// the PCRs at the packets given.
Bytes StreamWith(std::size_t packets, const std::vector<Pcr>& pcrs) {
    Bytes ts;
    std::size_t next = 0;
    for (std::size_t i = 0; i < packets; ++i) {
        Bytes packet = TsPacket(kNullPid, kPayloadOnly, {}, Bytes(184, static_cast<std::uint8_t>(i)));
        if (i == 0) packet = TsPacket(kPatPid, kPayloadOnly, {}, PatPayload(1, 0x100));
        if (i == 1) packet = TsPacket(0x100, kPayloadOnly, {}, PmtPayload(1, 0x101));
        if (next < pcrs.size() && pcrs[next].packet == i + 1 && pcrs[next].pid != (next == 0 ? 0x101 : pcrs[next - 1].pid)) {
            packet = TsPacket(0x100, kPayloadOnly, {}, PmtPayload(1, pcrs[next].pid));
        }
        if (next < pcrs.size() && pcrs[next].packet == i) {
            Bytes field = PcrField(static_cast<std::uint64_t>(pcrs[next].value % kWrap));
            if (pcrs[next].discontinuityIndicator) field[1] |= 0x80;
            packet = TsPacket(pcrs[next].pid, kFieldAndPayload, field, Bytes(176, static_cast<std::uint8_t>(i)));
            ++next;
        }
        ts.insert(ts.end(), packet.begin(), packet.end());
    }
    return ts;
}

// The packet and header clock of each PCR, as the converter tells them.
struct ToldPcr {
    std::uint64_t packet;
    std::uint64_t headerTicks;
};

Bytes ConvertLocked(const Bytes& ts, std::size_t perCall = 1000,
                    std::size_t maxPending = CPcrLockedConverter::kMaxPendingPackets,
                    std::uint64_t* restarts = nullptr, std::vector<ToldPcr>* told = nullptr) {
    Bytes out;
    CPcrLockedConverter converter(
        [&](const std::uint8_t* p, std::size_t cb) { out.insert(out.end(), p, p + cb); }, maxPending);
    if (told != nullptr) {
        converter.SetPcrHeaders([told](const PcrSighting& pcr, std::uint64_t ticks) {
            told->push_back({pcr.ullPacket, ticks});
        });
    }
    const std::size_t packets = ts.size() / 188;
    for (std::size_t at = 0; at < packets; at += perCall) {
        converter.ConvertPackets(ts.data() + at * 188, std::min(perCall, packets - at));
    }
    converter.Finish();
    if (restarts != nullptr) *restarts = converter.Restarts();
    return out;
}

// The header clock unwrapped over its one-second wrap, tick by tick.
std::vector<std::int64_t> UnwrappedTicks(const Bytes& out) {
    std::vector<std::int64_t> ticks;
    std::int64_t total = 0;
    std::int64_t last = 0;
    for (std::size_t i = 0; i < out.size() / 192; ++i) {
        const std::uint32_t h = StrideHeaderAt(out, 192, i);
        EXPECT_EQ(CycleTimeHeader::ReservedBits(h), 0u);
        const std::int64_t inSecond = CycleTimeHeader::Decode(h).Ticks();
        if (i != 0) total += (inSecond - last + 24'576'000) % 24'576'000;
        last = inSecond;
        ticks.push_back(total);
    }
    return ticks;
}

void ExpectPacketsUnchanged(const Bytes& ts, const Bytes& out) {
    ASSERT_EQ(out.size(), ts.size() / 188 * 192);
    for (std::size_t i = 0; i < ts.size() / 188; ++i) {
        ASSERT_TRUE(std::equal(ts.begin() + static_cast<std::ptrdiff_t>(i * 188),
                               ts.begin() + static_cast<std::ptrdiff_t>(i * 188 + 188),
                               out.begin() + static_cast<std::ptrdiff_t>(i * 192 + 4)))
            << "packet " << i;
    }
}

// Header ticks minus PCR ticks at each PCR, from the first PCR of a run.
void ExpectLockedWithinATick(const std::vector<std::int64_t>& ticks, const std::vector<Pcr>& pcrs,
                             std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
        const double pcrTicks =
            static_cast<double>(pcrs[k].value - pcrs[from].value) * 24'576'000.0 / 27'000'000.0;
        const auto headerTicks = static_cast<double>(ticks[pcrs[k].packet] - ticks[pcrs[from].packet]);
        EXPECT_LE(std::fabs(headerTicks - pcrTicks), 1.0) << "PCR " << k << " at packet " << pcrs[k].packet;
    }
}

struct RateCase {
    const char* name;
    std::size_t packetsPerPcr;   // base spacing
    std::int64_t pcrStep;        // base 27 MHz step
    bool variable;               // spacing and step vary PCR by PCR
    std::int64_t firstPcr;
};
// gtest shows a row by its name.
void PrintTo(const RateCase& row, std::ostream* os) { *os << row.name; }

class LockedRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(LockedRate, EveryPcrWithinATickAndPacketsUnchanged) {
    const RateCase& c = GetParam();
    std::vector<Pcr> pcrs;
    std::size_t at = 7;
    std::int64_t value = c.firstPcr;
    for (int k = 0; k < 60; ++k) {
        pcrs.push_back({at, value});
        const std::size_t spacing = c.variable ? c.packetsPerPcr / 4 + (static_cast<std::size_t>(k) * 37) % c.packetsPerPcr
                                               : c.packetsPerPcr;
        const std::int64_t step = c.variable ? c.pcrStep / 2 + (k * 7919) % c.pcrStep : c.pcrStep;
        at += spacing;
        value += step;
    }
    const Bytes ts = StreamWith(at + 50, pcrs);
    const Bytes out = ConvertLocked(ts);
    ExpectPacketsUnchanged(ts, out);
    const auto ticks = UnwrappedTicks(out);
    ExpectLockedWithinATick(ticks, pcrs, 0, pcrs.size());
    // Before the first PCR: the first interval's rate; the clock starts at 0.
    EXPECT_EQ(ticks[0], 0);
    const double firstRate = static_cast<double>(pcrs[1].value - pcrs[0].value) * 1024.0 / 1125.0 /
                             static_cast<double>(pcrs[1].packet - pcrs[0].packet);
    EXPECT_NEAR(static_cast<double>(ticks[pcrs[0].packet]), firstRate * 7, 1.0);
    // After the last: the last interval's.
    const double lastRate = static_cast<double>(pcrs[59].value - pcrs[58].value) * 1024.0 / 1125.0 /
                            static_cast<double>(pcrs[59].packet - pcrs[58].packet);
    EXPECT_NEAR(static_cast<double>(ticks.back() - ticks[pcrs[59].packet]),
                lastRate * static_cast<double>(ticks.size() - 1 - pcrs[59].packet), 1.0);
    for (std::size_t i = 1; i < ticks.size(); ++i) ASSERT_GE(ticks[i], ticks[i - 1]);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, LockedRate,
    ::testing::Values(RateCase{"Cbr2Mbits", 13, 270'000, false, 27'000'000},      // far below the pace window
                      RateCase{"Cbr26Mbits", 100, 270'000, false, 1'000},
                      RateCase{"Cbr100Mbits", 665, 270'000, false, 5'000'000},    // above the window
                      RateCase{"Vbr", 120, 540'000, true, 99'999'999},
                      RateCase{"AcrossThePcrWrap", 100, 270'000, false, kWrap - 3'000'000}),
    CaseName{});

TEST(LockedRate, EachPcrIsToldWithTheHeaderClockOfItsPacket) {
    // What the tool measures its headers by: at each PCR, in stream order,
    // the clock of that packet's header as the headers unwrap it. PCRs a
    // second apart on consecutive packets step the clock by the headers'
    // whole wrap, which the headers do not show; a jump back restarts.
    struct Row {
        const char* name;
        std::size_t spacing;
        std::int64_t step;
        std::size_t restartAt;  // the PCR that jumps back, or none
    };
    const Row rows[] = {{"Every100Packets", 100, 270'000, 0},
                        {"ASecondAPacket", 1, 27'000'000, 0},
                        {"Restart", 150, 270'000, 20}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<Pcr> pcrs;
        // The spacing varies, so that the rate does and a PCR told with
        // the clock of a packet beside its own shows.
        std::int64_t value = 1'000'000;
        std::size_t at = 7;
        for (std::size_t k = 0; k < 40; ++k) {
            pcrs.push_back({at, value});
            at += row.spacing + k % 3 * (row.spacing / 2);
            value += k + 1 == row.restartAt ? -50'000'000 : row.step;
        }
        const Bytes ts = StreamWith(pcrs.back().packet + 300, pcrs);
        std::vector<ToldPcr> told;
        const Bytes out = ConvertLocked(ts, 333, CPcrLockedConverter::kMaxPendingPackets, nullptr, &told);
        const std::vector<std::int64_t> ticks = UnwrappedTicks(out);
        ASSERT_EQ(told.size(), pcrs.size());
        for (std::size_t k = 0; k < told.size(); ++k) {
            EXPECT_EQ(told[k].packet, pcrs[k].packet) << "PCR " << k;
            EXPECT_EQ(static_cast<std::int64_t>(told[k].headerTicks - told[0].headerTicks),
                      ticks[pcrs[k].packet] - ticks[pcrs[0].packet])
                << "PCR " << k;
        }
    }
}

TEST(LockedRate, EachHeaderIsTheTruncatedInterpolation) {
    // PCRs from packet 2 on, every spacing packets, step 270001 apart: packet
    // p's time is exactly units x p / spacing up to the first PCR, then the
    // first PCR's time plus units x (p - 2) / spacing, in units of
    // 1/(27 MHz x 1024), truncated. The step is 1024 units past a whole
    // tick, so over 1125 intervals some PCR falls on a whole tick, where a
    // time one unit off shows in the header.
    constexpr std::int64_t kStep = 270'001;
    constexpr std::int64_t kUnits = kStep * 1024;
    for (const auto& [spacing, intervals] : {std::pair{std::int64_t{3}, 1200}, std::pair{std::int64_t{7}, 1200},
                                             std::pair{std::int64_t{97}, 40}}) {
        SCOPED_TRACE(spacing);
        const auto packets = static_cast<std::size_t>(2 + spacing * intervals + spacing / 2);
        std::vector<Pcr> pcrs;
        for (std::int64_t k = 0; k <= intervals; ++k) {
            pcrs.push_back({static_cast<std::size_t>(2 + k * spacing), 27'000'000 + k * kStep});
        }
        const Bytes out = ConvertLocked(StreamWith(packets, pcrs), 256);
        ASSERT_EQ(out.size(), packets * 192);
        const std::int64_t first = kUnits * 2 / spacing;
        for (std::size_t p = 0; p < packets; ++p) {
            const auto at = static_cast<std::int64_t>(p);
            const std::int64_t units = at <= 2 ? kUnits * at / spacing : first + kUnits * (at - 2) / spacing;
            const std::int64_t inSecond = units / 1125 % 24'576'000;
            const auto expected = static_cast<std::uint32_t>((inSecond / 3072) << 12 | (inSecond % 3072));
            ASSERT_EQ(StrideHeaderAt(out, 192, p), expected) << "packet " << p;
        }
    }
}

TEST(LockedRestart, APcrJumpRestartsWithoutAJumpInTheHeaderClock) {
    // 20 PCRs, then the clock jumps back (a splice), then a jump forward of
    // 5 s, then one with the discontinuity_indicator: each starts a new run.
    std::vector<Pcr> pcrs;
    std::size_t at = 3;
    std::int64_t value = 900'000'000;
    std::vector<std::size_t> runStarts{0};
    for (int k = 0; k < 80; ++k) {
        if (k == 20) value = 1'000, runStarts.push_back(pcrs.size());
        if (k == 40) value += 5 * 27'000'000, runStarts.push_back(pcrs.size());
        pcrs.push_back({at, value, k == 60});
        if (k == 60) runStarts.push_back(pcrs.size() - 1);
        at += 100;
        value += 270'000 + (k % 3) * 1000;
    }
    const Bytes ts = StreamWith(at, pcrs);
    std::uint64_t restarts = 0;
    const Bytes out = ConvertLocked(ts, 333, CPcrLockedConverter::kMaxPendingPackets, &restarts);
    ExpectPacketsUnchanged(ts, out);
    EXPECT_EQ(restarts, 3u);
    const auto ticks = UnwrappedTicks(out);
    runStarts.push_back(pcrs.size());
    for (std::size_t r = 0; r + 1 < runStarts.size(); ++r) {
        ExpectLockedWithinATick(ticks, pcrs, runStarts[r], runStarts[r + 1]);
        if (r == 0) continue;
        // Into the restart at the previous interval's rate: no step in the spacing.
        const std::size_t p = pcrs[runStarts[r]].packet;
        EXPECT_NEAR(static_cast<double>(ticks[p] - ticks[p - 1]), static_cast<double>(ticks[p - 1] - ticks[p - 2]), 1.0);
    }
    for (const std::size_t perCall : {std::size_t{1}, std::size_t{100}, std::size_t{8000}}) {
        SCOPED_TRACE(perCall);
        EXPECT_EQ(ConvertLocked(ts, perCall), out);
    }
}

TEST(LockedRestart, HeldPacketsAreReleasedAtTheBound) {
    // PCRs 400 packets apart with room for only 150 held: each gap is
    // released at the last rate, and each PCR after it restarts the run.
    std::vector<Pcr> pcrs;
    for (int k = 0; k < 10; ++k) pcrs.push_back({5 + 400 * static_cast<std::size_t>(k), 27'000'000 + k * 1'080'000});
    const Bytes ts = StreamWith(4000, pcrs);
    const Bytes out = ConvertLocked(ts, 77, 150);
    ExpectPacketsUnchanged(ts, out);
    const auto ticks = UnwrappedTicks(out);
    for (std::size_t i = 1; i < ticks.size(); ++i) ASSERT_GE(ticks[i], ticks[i - 1]);
    // However many packets come per call (held across calls or not, released
    // within the call they came in or later), the same bytes come out.
    for (const std::size_t perCall : {std::size_t{1}, std::size_t{149}, std::size_t{150}, std::size_t{401}, std::size_t{4000}}) {
        SCOPED_TRACE(perCall);
        EXPECT_EQ(ConvertLocked(ts, perCall, 150), out);
    }
}

// What restarts the interpolation and what does not, at the edges: a step
// of exactly one second, one period more, long intervals whose packets give
// a plausible rate or not, a change of the
// PCR PID with the PCR values going on as before, and the bound on held
// packets reached exactly or missed by one.
struct RestartCase {
    const char* name;
    std::int64_t step;        // PCR periods between PCRs after the first interval
    std::size_t gap;          // packets between them
    std::size_t newPidAt;     // the PCR from which on 0x102 carries them (0: never)
    std::size_t maxPending;
    std::uint64_t restarts;
    std::uint64_t forcedReleases;
};

class LockedRestartEdge : public ::testing::TestWithParam<RestartCase> {};

TEST_P(LockedRestartEdge, RestartsExactlyWhereTheRuleSays) {
    const RestartCase& c = GetParam();
    // The first interval is 50 packets and 0.1 s; then four more at the case's step and gap.
    std::vector<Pcr> pcrs{{5, 27'000'000}, {55, 29'700'000}};
    for (std::size_t k = 1; k <= 4; ++k) {
        const std::uint16_t pid = c.newPidAt != 0 && k >= c.newPidAt ? 0x102 : 0x101;
        pcrs.push_back({55 + k * c.gap, 29'700'000 + static_cast<std::int64_t>(k) * c.step, false, pid});
    }
    const Bytes ts = StreamWith(pcrs.back().packet + 20, pcrs);
    Bytes out;
    CPcrLockedConverter converter([&](const std::uint8_t* p, std::size_t cb) { out.insert(out.end(), p, p + cb); },
                                  c.maxPending);
    converter.ConvertPackets(ts.data(), ts.size() / 188);
    converter.Finish();
    ExpectPacketsUnchanged(ts, out);
    EXPECT_EQ(converter.Restarts(), c.restarts);
    EXPECT_EQ(converter.ForcedReleases(), c.forcedReleases);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, LockedRestartEdge,
    ::testing::Values(RestartCase{"StepOfExactlyOneSecond", 27'000'000, 300, 0, 100'000, 0, 0},
                      // Past one second, a long interval when its packets give a rate
                      // near the last interval's (50 packets in 0.1 s: 0.75 Mbit/s)...
                      RestartCase{"StepOfOneSecondAndOnePeriod", 27'000'001, 300, 0, 100'000, 0, 0},
                      // A step of exactly one second continues however few or many
                      // packets it spans (0.015 and 3.76 Mbit/s): the long-interval
                      // rule judges only longer steps.
                      RestartCase{"StepOfExactlyOneSecondOverTenPackets", 27'000'000, 10, 0, 100'000, 0, 0},
                      RestartCase{"StepOfExactlyOneSecondFarAboveTheRateBefore", 27'000'000, 2500, 0, 100'000, 0, 0},
                      RestartCase{"FiveSecondsAtTheRateBefore", 135'000'000, 2500, 0, 100'000, 0, 0},
                      // ...a restart when they do not (0.09 and 0.015 Mbit/s), or past a minute.
                      RestartCase{"FiveSecondsOverFewPackets", 135'000'000, 300, 0, 100'000, 4, 0},
                      RestartCase{"OneSecondOverTenPackets", 27'000'001, 10, 0, 100'000, 4, 0},
                      RestartCase{"StepOfMoreThanAMinute", 61 * 27'000'000ll, 30'500, 0, 100'000, 4, 0},
                      RestartCase{"PcrPidChanged", 2'700'000, 300, 2, 100'000, 1, 0},
                      RestartCase{"HeldPacketsAtTheBound", 2'700'000, 100, 0, 100, 0, 0},
                      RestartCase{"HeldPacketsOnePastTheBound", 2'700'000, 101, 0, 100, 4, 4}),
    CaseName{});

// A packet's time is units x packets since the anchor / packets: past 2^32
// on steps of 0.16 s or more, past 2^64 on long ones. The word-wise form is
// the one 32-bit builds convert with; it must give the 128-bit quotient,
// carries between the partial products included.
TEST(LockedTime, MultiplyDivideInWordsIsExact) {
    struct Case {
        std::int64_t a;
        std::uint64_t b, c;
        std::int64_t quotient;
    };
    const Case cases[] = {
        {27'648'000'000, 300, 300, 27'648'000'000},           // a one-second step over 300 packets
        {4'423'680'000, 1000, 1001, 4'419'260'739},           // 0.16 s
        {30'965'760'000, 123'457, 1'200'000, 3'185'783'193},  // 1.12 s, far from the anchor
        {0xFFFF'FFFF, 0xFFFF'FFFF, 2, 9'223'372'032'559'808'512},
        {0x0000'FFFF'FFFF'FFFF, 0x0000'FFFF'FFFF'FFFF, 0x0000'0FFF'FFFF'FFFF, 4'503'599'627'370'720},
        {0x4000'0000'FFFF'FFFF, 0xFFFF'FFFF'0000'0001, 0xC000'0000'0000'0000, 6'148'914'695'531'484'499},
        {INT64_MAX, UINT64_MAX, UINT64_MAX, INT64_MAX},
        {-27'648'000'000, 7, 3, -64'512'000'000},  // toward zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " x " << c.b << " / " << c.c);
        EXPECT_EQ(MulDivInWords(c.a, c.b, c.c), c.quotient);
        EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.quotient);
    }
}

TEST(LockedDefault, WithoutTwoPcrsTheDefaultPaceOfThePaceConversion) {
    // No PCR at all, and a single PCR: headers as the pace conversion writes them.
    for (const std::vector<Pcr>& pcrs : {std::vector<Pcr>{}, std::vector<Pcr>{{500, 27'000'000}}}) {
        const Bytes ts = StreamWith(20'000, pcrs);
        CStrideConverter paced;
        Bytes expected(20'000 * 192);
        paced.ConvertPackets(ts.data(), expected.data(), 20'000);
        EXPECT_EQ(ConvertLocked(ts, 256), expected);
    }
}

}  // namespace
}  // namespace zembrel::test
