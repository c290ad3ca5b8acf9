// The readers of the stream agree: the converter's walk tells an observer
// what it met, and the program follower tells the same of the same packets;
// the cycle-time header is written and read as its bit layout says.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "conversion_test.h"
#include "program_follower.h"
#include "told_events.h"

namespace zembrel::test {
namespace {

// The four bytes of a header, written and read back.
TEST(CycleTimeHeader, BytesHoldCycleCountAndOffsetInTheirBits) {
    struct Row {
        std::uint32_t cycleCount, cycleOffset;
        std::uint8_t bytes[4];
    } rows[] = {
        {0, 0, {0x00, 0x00, 0x00, 0x00}},
        {0, 3071, {0x00, 0x00, 0x0B, 0xFF}},
        {1, 0, {0x00, 0x00, 0x10, 0x00}},
        {7999, 3071, {0x01, 0xF3, 0xFB, 0xFF}},
        {0x1FFF, 0xFFF, {0x01, 0xFF, 0xFF, 0xFF}},  // the widest the fields go
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.cycleCount << ", " << row.cycleOffset);
        const CycleTimeHeader header{row.cycleCount, row.cycleOffset};
        std::uint8_t bytes[4] = {};
        header.Store(bytes);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4), std::vector<std::uint8_t>(row.bytes, row.bytes + 4));
        EXPECT_EQ(CycleTimeHeader::Load(row.bytes), header);
        EXPECT_EQ(CycleTimeHeader::Load(row.bytes).Ticks(), row.cycleCount * 3072 + row.cycleOffset);
    }
    // The bits above cycle_count are reserved: read apart, never taken as a count.
    const std::uint8_t reserved[4] = {0xFE, 0x00, 0x10, 0x05};
    EXPECT_EQ(CycleTimeHeader::Load(reserved), (CycleTimeHeader{1, 5}));
    EXPECT_EQ(CycleTimeHeader::ReservedBits(LoadBigEndian32(reserved)), 0x7Fu);
    // A time in ticks, within its second.
    EXPECT_EQ(CycleTimeHeader::FromTicks(24'576'000ull * 3 + 3072 * 2 + 7), (CycleTimeHeader{2, 7}));
    EXPECT_FALSE((CycleTimeHeader{8000, 0}).IsInRange());
    EXPECT_FALSE((CycleTimeHeader{0, 3072}).IsInRange());
}

using CRecorder = ToldEvents;

TEST(StreamReaders, TheWalkAndTheFollowerTellTheSame) {
    // PAT, PMT (PCRs on 0x101), PCRs on 0x101 and on 0x200, a packet
    // without sync, then a PMT that moves the PCRs to 0x200 and one with a
    // discontinuity_indicator.
    Bytes ts;
    const auto pcrOn = [](std::uint16_t pid, std::uint64_t pcr, bool discontinuity = false) {
        Bytes field = PcrField(pcr);
        if (discontinuity) field[1] |= 0x80;
        return TsPacket(pid, kFieldAndPayload, field, Bytes(176, 0x11));
    };
    Append(ts, TsPacket(kPatPid, kPayloadOnly, {}, PatPayload(1, 0x100)));
    Append(ts, TsPacket(0x100, kPayloadOnly, {}, PmtPayload(1, 0x101)));
    Append(ts, pcrOn(0x101, 27'000'000));
    Append(ts, pcrOn(0x200, 5'000));
    for (int i = 0; i < 300; ++i) Append(ts, NullPacket());
    Append(ts, pcrOn(0x101, 27'540'000));
    Bytes broken = NullPacket();
    broken[0] = 0x46;
    Append(ts, broken);
    Append(ts, TsPacket(0x100, kPayloadOnly, {}, PmtPayload(1, 0x200)));
    Append(ts, pcrOn(0x101, 27'600'000));
    Append(ts, pcrOn(0x200, 27'700'000, true));
    const std::size_t packets = ts.size() / 188;

    // The walk in calls of 7 packets, so that a call ends between the tables and the PCRs.
    CRecorder walked;
    CStrideConverter converter;
    Bytes out(packets * 192);
    for (std::size_t at = 0; at < packets; at += 7) {
        converter.ConvertPackets(kDefaultStrideFormat, ts.data() + at * 188, out.data() + at * 192,
                                 static_cast<std::int32_t>(std::min<std::size_t>(7, packets - at)), &walked);
    }
    CRecorder followed;
    CProgramFollower follower(&followed);
    std::vector<PcrSighting> sightings;
    for (std::size_t i = 0; i < packets; ++i) {
        if (const auto s = follower.Follow(ts.data() + i * 188)) sightings.push_back(*s);
    }

    const std::vector<Told> expected{
        {Told::kPcr, 2, 27'000'000, 0x101, false},
        {Told::kElsewhere, 0, 0, 0x200, false},
        {Told::kPcr, 304, 27'540'000, 0x101, false},
        {Told::kNoSync, 305, 0, 0, false},
        {Told::kElsewhere, 0, 0, 0x101, false},
        {Told::kPcr, 308, 27'700'000, 0x200, true},
    };
    EXPECT_EQ(walked.told, expected);
    EXPECT_EQ(followed.told, expected);
    EXPECT_EQ(follower.PcrPid(), converter.PcrPid());
    EXPECT_EQ(follower.PmtPid(), converter.PmtPid());
    EXPECT_TRUE(follower.PatFound() && follower.PmtFound());
    // What the converter made of each PCR: none before the first, then an
    // estimate accepted (540,000 periods over 302 packets), then one over
    // 4 packets that is far too large.
    ASSERT_EQ(walked.readings.size(), 3u);
    EXPECT_FALSE(walked.readings[0].bEstimated);
    EXPECT_TRUE(walked.readings[1].bEstimated && walked.readings[1].bAccepted);
    EXPECT_TRUE(walked.readings[2].bEstimated && !walked.readings[2].bAccepted);
    // The follower's verdicts: the one interval continues; the PID change
    // (and the discontinuity_indicator) restarts.
    ASSERT_EQ(sightings.size(), 3u);
    EXPECT_TRUE(sightings[1].bContinues);
    EXPECT_EQ(sightings[1].ullPackets, 302u);
    EXPECT_FALSE(sightings[2].bContinues);
}

// After the packets of each run, the walk tells the strides it wrote and
// the clock around them: a call of any size in runs of at most 256, in
// order, whose clocks join up, over the very strides a silent walk writes.
TEST(StreamReaders, TheWalkTellsEachRunItsStridesAndClock) {
    struct CRuns final : CConversionObserver {
        struct Run {
            const std::uint8_t* pStrides;
            std::uint32_t cbStride, cPackets;
            std::uint64_t ullBefore, ullAfter;
        };
        std::vector<Run> runs;
        void OnPcr(const PcrReading&) override {}
        void OnPcrElsewhere(std::uint16_t) override {}
        void OnMissingSync(std::uint64_t) override {}
        void OnConverted(const std::uint8_t* pStrides, std::uint32_t cbStride, std::uint32_t cPackets,
                         std::uint64_t ullBefore, std::uint64_t ullAfter) override {
            runs.push_back({pStrides, cbStride, cPackets, ullBefore, ullAfter});
        }
    };
    Bytes ts;
    for (int i = 0; i < 700; ++i) {
        Append(ts, i % 50 == 3 ? PcrPacket(0x0FFF, 27'000'000 + 300u * 600 * static_cast<unsigned>(i))
                               : NullPacket());
    }
    for (const MPEG2_TRANSPORT_STRIDE& format : {kDefaultStrideFormat, MPEG2_TRANSPORT_STRIDE{8, 188, 200}}) {
        SCOPED_TRACE(testing::Message() << "stride " << format.dwStride);
        CStrideConverter told, silent;
        CRuns runs;
        Bytes out(700 * format.dwStride), silentOut(700 * format.dwStride);
        told.ConvertPackets(format, ts.data(), out.data(), 700, &runs);
        silent.ConvertPackets(format, ts.data(), silentOut.data(), 700);
        EXPECT_TRUE(out == silentOut);
        EXPECT_EQ(told.GetConversionState(), silent.GetConversionState());
        ASSERT_EQ(runs.runs.size(), 3u);
        std::uint64_t ullClock = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            const CRuns::Run& run = runs.runs[i];
            EXPECT_EQ(run.pStrides, out.data() + i * 256 * format.dwStride);
            EXPECT_EQ(run.cbStride, format.dwStride);
            EXPECT_EQ(run.cPackets, i < 2 ? 256u : 188u);
            EXPECT_EQ(run.ullBefore, ullClock);
            // The run's first header is the clock before it.
            EXPECT_EQ(CycleTimeHeader::Load(run.pStrides).Ticks(), run.ullBefore % (3072u * 8000));
            ullClock = run.ullAfter;
        }
        EXPECT_EQ(ullClock, told.ClockTicks());
    }
}

}  // namespace
}  // namespace zembrel::test
