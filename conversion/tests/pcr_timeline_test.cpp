// The PCR timeline of a file: its duration from its first PCR to its last,
// whether its clock runs on or restarts, whether bytes were added on the
// way; and positions mapped between time and bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>

#include "pcr_timeline.h"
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

TEST(PcrTimeline, WhereTheClockRestartsEveryPcrIsReadAndTheTimeGoesOn) {
    const Bytes file = PcrFile(60, 25);
    CPcrTimeline timeline;
    ASSERT_EQ(timeline.Read(ReaderOf(file), file.size()), TimelineResult::kEveryPcr);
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

}  // namespace
}  // namespace zembrel::test
