// The PCR timeline of a file: its duration from its first PCR to its last,
// whether its clock runs on or restarts, whether bytes were added on the
// way; and positions mapped between time and bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "conversion_test.h"
#include "pcr_timeline.h"
#include "program_follower.h"
#include "transport_stream.h"

namespace zembrel::test {
namespace {

using testkit::Bytes;
constexpr std::uint64_t P = 188;
// A PCR every 100 packets at 10 Mbit/s: 100 packets' time in 27 MHz periods.
constexpr std::int64_t kStep = 100LL * 188 * 8 * 27'000'000 / 10'000'000;
constexpr std::int64_t kStepTime = kStep * 10 / 27;  // in 100 ns

// The tables, then cPcrs PCRs 100 packets apart (the first at packet 2),
// with null packets between; from PCR nRestart on the clock starts again
// 100 s lower.
Bytes PcrFile(std::size_t cPcrs, std::optional<std::size_t> nRestart = std::nullopt) {
    Bytes bytes = testkit::Concat({testkit::PatPacket(1, 0x80), testkit::PmtPacket(0x80, 1, 0x100)});
    for (std::size_t i = 0; i < cPcrs; ++i) {
        std::int64_t llPcr = 5'000'000'000 + static_cast<std::int64_t>(i) * kStep;
        if (nRestart && i >= *nRestart) llPcr -= 100LL * 27'000'000;
        testkit::Append(bytes, testkit::PcrPacket(0x100, static_cast<std::uint64_t>(llPcr)));
        if (i + 1 < cPcrs) {
            for (int k = 0; k < 99; ++k) testkit::Append(bytes, testkit::NullPacket());
        }
    }
    return bytes;
}

ReadFileBytes ReaderOf(const Bytes& file) {
    return [&file](std::uint64_t ullAt, std::span<std::uint8_t> into) -> std::optional<std::size_t> {
        const std::size_t cb =
            ullAt >= file.size() ? 0 : std::min(into.size(), file.size() - static_cast<std::size_t>(ullAt));
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(ullAt), cb, into.begin());
        return cb;
    };
}

TEST(PcrTimeline, AFileOfOneClockSpansItsFirstPcrToItsLast) {
    const Bytes file = PcrFile(60);
    CPcrTimeline timeline;
    ASSERT_EQ(timeline.Read(ReaderOf(file), file.size()), TimelineResult::kOneClock);
    EXPECT_EQ(timeline.Duration(), 59 * kStepTime);
    // The first PCR's packet is time 0, the last PCR's the duration, and
    // between them time goes with the bytes.
    EXPECT_EQ(timeline.BytesToTime(2 * P), 0);
    EXPECT_EQ(timeline.BytesToTime(0), 0);
    EXPECT_EQ(timeline.BytesToTime((2 + 59 * 100) * P), timeline.Duration());
    EXPECT_EQ(timeline.TimeToBytes(0), 0u);
    EXPECT_EQ(timeline.TimeToBytes(timeline.Duration() + 1), (2 + 59 * 100) * P);
    EXPECT_EQ(timeline.TimeToBytes(30 * kStepTime), (2 + 30 * 100) * P);
    EXPECT_NEAR(static_cast<double>(timeline.BytesToTime((2 + 30 * 100) * P)), 30.0 * kStepTime, 1.0);
}

TEST(PcrTimeline, WhereTheClockRestartsTheRestartIsFoundAndTheTimeGoesOn) {
    const Bytes file = PcrFile(60, 25);
    CPcrTimeline timeline;
    ASSERT_EQ(timeline.Read(ReaderOf(file), file.size()), TimelineResult::kProbed);
    // The restart's interval goes at the rate of the one before it.
    EXPECT_NEAR(static_cast<double>(timeline.Duration()), 59.0 * kStepTime, 2.0);
    EXPECT_NEAR(static_cast<double>(timeline.BytesToTime((2 + 25 * 100) * P)), 25.0 * kStepTime, 2.0);
    EXPECT_NEAR(static_cast<double>(timeline.BytesToTime((2 + 40 * 100) * P)), 40.0 * kStepTime, 2.0);
}

// 50 stray bytes before packet 2,402: the PCRs after them are off the
// grid of the file's first byte, and are found where they are.
TEST(PcrTimeline, BytesAddedOnTheWayLeaveTheDurationAsItWas) {
    for (const std::optional<std::size_t> nRestart : {std::optional<std::size_t>{}, std::optional<std::size_t>{40}}) {
        SCOPED_TRACE(nRestart ? "a restart after them" : "one clock");
        Bytes file = PcrFile(60, nRestart);
        const Bytes stray(50, 0x00);
        file.insert(file.begin() + static_cast<std::ptrdiff_t>(2'402 * P), stray.begin(), stray.end());
        CPcrTimeline timeline;
        ASSERT_NE(timeline.Read(ReaderOf(file), file.size()), TimelineResult::kNoPcr);
        EXPECT_NEAR(static_cast<double>(timeline.Duration()), 59.0 * kStepTime, 2.0);
        EXPECT_EQ(timeline.TimeToBytes(timeline.Duration()), (2 + 59 * 100) * P + 50);
    }
}

// A file made of stretches of PCR intervals, each at its own rate, with
// jumps of the PCR clock and damage on the way, and what its timeline
// should be: every PCR's byte and its time as a walk over every PCR gives
// it (across a restart the time goes on at the rate of the interval before).
struct Stretch {
    std::size_t cIntervals;
    std::size_t cPackets;  // from one PCR to the next
    double dMbps;
};
struct Jump {
    std::size_t nPcr;        // the first PCR of the new clock
    std::int64_t llPeriods;  // added to its PCR and the ones after
    bool bDiscontinuity;
};
struct TimelineCase {
    const char* name;
    std::vector<Stretch> stretches;
    std::vector<Jump> jumps;
    std::int64_t llFirstPcr;
    // Bytes added (above 0) or lost (below 0) in the packet 10 packets
    // before PCR nDamage's.
    int cbDamage;
    std::size_t nDamage;
    TimelineResult result;
};
void PrintTo(const TimelineCase& row, std::ostream* os) { *os << row.name; }

struct MadeFile {
    Bytes bytes;
    std::vector<std::uint64_t> pcrAt;    // each PCR's byte
    std::vector<std::int64_t> pcrTime;   // its time, 100 ns
    std::vector<std::uint64_t> restarts; // the first PCR of each new clock
};

MadeFile MakeFile(const TimelineCase& c) {
    MadeFile made;
    made.bytes = testkit::Concat({testkit::PatPacket(1, 0x80), testkit::PmtPacket(0x80, 1, 0x100)});
    double dPeriods = 0;  // the clock's own time from the first PCR
    std::int64_t llJumped = 0;
    std::size_t n = 0;
    auto addPcr = [&](bool bLast, std::size_t cPackets) {
        bool bDiscontinuity = false;
        for (const Jump& jump : c.jumps) {
            if (jump.nPcr != n) continue;
            llJumped += jump.llPeriods;
            bDiscontinuity = jump.bDiscontinuity;
            // A flag without a jump changes no time: it need not be found.
            if (jump.llPeriods != 0) made.restarts.push_back(made.bytes.size());
        }
        const std::int64_t llPcr = (c.llFirstPcr + static_cast<std::int64_t>(dPeriods) + llJumped) % kPcrWrap;
        Bytes packet = testkit::PcrPacket(0x100, static_cast<std::uint64_t>(llPcr + kPcrWrap) % kPcrWrap);
        if (bDiscontinuity) packet[5] |= 0x80;
        made.pcrAt.push_back(made.bytes.size());
        made.pcrTime.push_back(static_cast<std::int64_t>(dPeriods) * 10 / 27);
        testkit::Append(made.bytes, packet);
        if (!bLast) {
            for (std::size_t k = 1; k < cPackets; ++k) testkit::Append(made.bytes, testkit::NullPacket());
        }
        ++n;
    };
    for (std::size_t s = 0; s < c.stretches.size(); ++s) {
        const Stretch& stretch = c.stretches[s];
        for (std::size_t i = 0; i < stretch.cIntervals; ++i) {
            addPcr(false, stretch.cPackets);
            dPeriods += static_cast<double>(stretch.cPackets) * 188 * 8 / (stretch.dMbps * 1e6) * kPcrHz;
        }
    }
    addPcr(true, 0);
    if (c.cbDamage != 0) {
        const std::uint64_t ullAt = made.pcrAt[c.nDamage] - 10 * P + 40;
        if (c.cbDamage > 0) {
            made.bytes.insert(made.bytes.begin() + static_cast<std::ptrdiff_t>(ullAt), static_cast<std::size_t>(c.cbDamage), 0x00);
        } else {
            made.bytes.erase(made.bytes.begin() + static_cast<std::ptrdiff_t>(ullAt),
                             made.bytes.begin() + static_cast<std::ptrdiff_t>(ullAt) + -c.cbDamage);
        }
        for (auto* positions : {&made.pcrAt, &made.restarts}) {
            for (std::uint64_t& at : *positions) {
                if (at > ullAt) at = static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + c.cbDamage);
            }
        }
    }
    return made;
}

// 80 Mbit/s with a PCR every 100 packets (1.88 ms), and 800 times slower
// with one every other packet (30 ms).
constexpr Stretch Fast(std::size_t cIntervals) { return {cIntervals, 100, 80.0}; }
constexpr Stretch Slow(std::size_t cIntervals) { return {cIntervals, 2, 0.1}; }
constexpr std::int64_t kSecond = kPcrHz;
constexpr std::int64_t kNearWrap = kPcrWrap - kSecond / 2;

class PcrTimelineOfFile : public ::testing::TestWithParam<TimelineCase> {};

// Every PCR's packet is at its time, and its time lands on it: whatever the
// rate did before it, across the wrap, a restart and damage. The file is
// read in small pieces, not whole.
TEST_P(PcrTimelineOfFile, PutsEveryPcrAtItsTimeAndSeeksLandOnIt) {
    const TimelineCase& c = GetParam();
    const MadeFile made = MakeFile(c);
    std::uint64_t cbRead = 0;
    std::size_t cReads = 0;
    const ReadFileBytes read = [&](std::uint64_t ullAt, std::span<std::uint8_t> into) {
        const std::optional<std::size_t> cb = ReaderOf(made.bytes)(ullAt, into);
        cbRead += *cb;
        ++cReads;
        return cb;
    };
    CPcrTimeline timeline;
    ASSERT_EQ(timeline.Read(read, made.bytes.size()), c.result);
    // Opening it and a seek to the middle read a small part of a large
    // file.
    timeline.BytesToTime(timeline.TimeToBytes(timeline.Duration() / 2));
    if (made.bytes.size() > 16 * CPcrTimeline::kReadBytes) {
        EXPECT_LT(cbRead, made.bytes.size() / 2) << "read most of the file";
    }
    EXPECT_EQ(timeline.Restarts(), made.restarts);
    const std::size_t cPcrs = made.pcrAt.size();
    EXPECT_NEAR(static_cast<double>(timeline.Duration()), static_cast<double>(made.pcrTime.back()), 3.0);
    // Some 40 PCRs spread over the file, and those around each stretch's
    // end, each jump and the damage.
    std::set<std::size_t> checked;
    for (std::size_t n = 1; n < cPcrs; n += std::max<std::size_t>(1, cPcrs / 40)) checked.insert(n);
    std::vector<std::size_t> around{c.nDamage, cPcrs - 1};
    std::size_t nEnd = 0;
    for (const Stretch& stretch : c.stretches) around.push_back(nEnd += stretch.cIntervals);
    for (const Jump& jump : c.jumps) around.push_back(jump.nPcr);
    for (const std::size_t n : around) {
        for (std::size_t k = n > 2 ? n - 2 : 1; k <= n + 2 && k < cPcrs; ++k) checked.insert(k);
    }
    std::size_t maxSeekReads = 0;
    for (const std::size_t n : checked) {
        SCOPED_TRACE(testing::Message() << "PCR " << n << " at byte " << made.pcrAt[n]);
        const std::int64_t llTime = timeline.BytesToTime(made.pcrAt[n]);
        EXPECT_NEAR(static_cast<double>(llTime), static_cast<double>(made.pcrTime[n]), 3.0);
        // A bisection halves the bytes at each step, with a few reads.
        const std::size_t cReadsBefore = cReads;
        EXPECT_EQ(timeline.TimeToBytes(llTime), made.pcrAt[n]);
        maxSeekReads = std::max(maxSeekReads, cReads - cReadsBefore);
        if (n + 1 < cPcrs) {
            const std::uint64_t ullBetween = timeline.TimeToBytes((made.pcrTime[n] + made.pcrTime[n + 1]) / 2);
            EXPECT_GT(ullBetween, made.pcrAt[n]);
            EXPECT_LT(ullBetween, made.pcrAt[n + 1]);
        }
    }
    EXPECT_LE(static_cast<double>(maxSeekReads), 2 * std::log2(static_cast<double>(made.bytes.size() / P)))
        << "reads of a seek";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PcrTimelineOfFile,
    ::testing::Values(
        TimelineCase{"RateDrops800FoldAndRises", {Fast(400), Slow(300), Fast(400)}, {}, kSecond, 0, 0, TimelineResult::kProbed},
        // The ends agree with the rate at the start: the time between them
        // is still found on the PCRs, not by their average rate.
        TimelineCase{"EndsAgreeAroundASlowStretch", {Fast(400), Slow(5), Fast(400)}, {}, kSecond, 0, 0, TimelineResult::kOneClock},
        TimelineCase{"WrapsInASlowStretch", {Fast(200), Slow(40), Fast(200)}, {}, kNearWrap, 0, 0, TimelineResult::kProbed},
        TimelineCase{"StepsBack100s", {Fast(300), Slow(100), Fast(300)}, {{450, -100 * kSecond, false}}, kSecond, 0, 0,
                     TimelineResult::kProbed},
        TimelineCase{"JumpsAhead100sFlagged", {Fast(300), Slow(100), Fast(300)}, {{200, 100 * kSecond, true}}, kSecond, 0, 0,
                     TimelineResult::kProbed},
        TimelineCase{"RestartsTwiceAcrossTheWrap", {Fast(300), Slow(100), Fast(300)},
                     {{100, -kNearWrap / 3, false}, {600, 3 * kSecond, false}}, kNearWrap, 0, 0, TimelineResult::kProbed},
        TimelineCase{"FlaggedWithoutAJump", {Fast(300), Slow(100), Fast(300)}, {{500, 0, true}}, kSecond, 0, 0,
                     TimelineResult::kProbed},
        TimelineCase{"BytesAddedThenARestart", {Fast(300), Slow(100), Fast(300)}, {{500, -100 * kSecond, false}}, kSecond, 50,
                     350, TimelineResult::kProbed},
        TimelineCase{"BytesLostInASlowStretch", {Fast(300), Slow(100), Fast(300)}, {}, kSecond, -100, 380,
                     TimelineResult::kProbed},
        // PCRs 564 KB apart, further than a first read of a bisection.
        TimelineCase{"SparsePcrs", {{12, 3000, 10.0}, {12, 3000, 40.0}}, {}, kSecond, 0, 0, TimelineResult::kProbed},
        // A large file whose dense PCRs lie before its sparse ones: each
        // step of a bisection halves the bytes.
        TimelineCase{"LargeFileDenseThenSparse", {Slow(200), {400, 300, 80.0}}, {}, kSecond, 0, 0,
                     TimelineResult::kProbed}),
    CaseName{});

TEST(PcrTimeline, AFileWithoutPcrsOrThatCannotBeReadHasNone) {
    Bytes file = testkit::Concat({testkit::PatPacket(1, 0x80), testkit::PmtPacket(0x80, 1, 0x100)});
    for (int k = 0; k < 100; ++k) testkit::Append(file, testkit::NullPacket());
    CPcrTimeline timeline;
    EXPECT_EQ(timeline.Read(ReaderOf(file), file.size()), TimelineResult::kNoPcr);
    EXPECT_FALSE(timeline.Known());
    const Bytes clock = PcrFile(10);
    const ReadFileBytes failing = [](std::uint64_t, std::span<std::uint8_t>) -> std::optional<std::size_t> {
        return std::nullopt;
    };
    EXPECT_EQ(timeline.Read(failing, clock.size()), TimelineResult::kUnreadable);
    EXPECT_FALSE(timeline.Known());
    EXPECT_EQ(timeline.TimeToBytes(1'000'000), 0u);
    EXPECT_EQ(timeline.BytesToTime(1'000'000), 0);
}

// Reads that fail after the file's ends were read: a probe's leaves no
// timeline; a seek's, once the timeline is known, lands between the PCRs
// known around the time, and a byte's time too.
TEST(PcrTimeline, AReadThatFailsOnTheWayLeavesNoTimelineOrTheNearestKnown) {
    const MadeFile made = MakeFile({"", {Fast(300), Slow(100), Fast(300)}, {}, kSecond, 0, 0, TimelineResult::kProbed});
    std::size_t cReadsLeft = 2;
    const ReadFileBytes read = [&](std::uint64_t ullAt, std::span<std::uint8_t> into) -> std::optional<std::size_t> {
        if (cReadsLeft == 0) return std::nullopt;
        --cReadsLeft;
        return ReaderOf(made.bytes)(ullAt, into);
    };
    CPcrTimeline timeline;
    EXPECT_EQ(timeline.Read(read, made.bytes.size()), TimelineResult::kUnreadable);
    EXPECT_FALSE(timeline.Known());
    cReadsLeft = 1'000;
    ASSERT_EQ(timeline.Read(read, made.bytes.size()), TimelineResult::kProbed);
    cReadsLeft = 0;
    const std::int64_t llMiddle = made.pcrTime[350];
    const std::uint64_t ullAt = timeline.TimeToBytes(llMiddle);
    EXPECT_GT(ullAt, made.pcrAt.front());
    EXPECT_LT(ullAt, made.pcrAt.back());
    const std::int64_t llTime = timeline.BytesToTime(made.pcrAt[350]);
    EXPECT_GT(llTime, 0);
    EXPECT_LT(llTime, timeline.Duration());
}

}  // namespace
}  // namespace zembrel::test
