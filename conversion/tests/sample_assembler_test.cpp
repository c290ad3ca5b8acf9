// The sample assembler: samples of any size in, whole packets converted out
// in pieces that fit the output buffers, exactly as the core converts the
// packets' concatenation; unfinished packets dropped and counted where the
// stream breaks; deliveries counted only when taken; the clock's run
// counted across its wrap; output offsets and the stream's own time.
#include "sample_assembler.h"

#include <algorithm>
#include <numeric>

#include "conversion_test.h"

namespace zembrel::test {
namespace {

constexpr std::uint32_t P = 188;

// A stream of n packets with a program and PCRs, its PCR on PID 0x100
// every tenth packet, pcrStep periods apart.
Bytes StreamOf(std::size_t cPackets, std::int64_t llPcrStep = 27'000'000 / 25) {
    Bytes stream = Concat({PatPacket(1, 0x80), PmtPacket(0x80, 1, 0x100)});
    std::int64_t llPcr = 1'000'000;
    for (std::size_t i = 2; i < cPackets; ++i) {
        if (i % 10 == 5) {
            Append(stream, PcrPacket(0x100, static_cast<std::uint64_t>(llPcr)));
            llPcr += llPcrStep;
        } else {
            Append(stream, CountingPacket({0x47, 0x01, 0x01, static_cast<std::uint8_t>(0x10 | (i & 0x0F))}));
        }
    }
    return stream;
}

Bytes Reference(const Bytes& packets) {
    CStrideConverter core;
    Bytes out(packets.size() / P * 192);
    core.ConvertPackets(packets.data(), out.data(), static_cast<std::int32_t>(packets.size() / P));
    return out;
}

// Drives an assembler as a host does: each sample begun, its pieces filled
// into buffers of cbBuffer bytes and delivered, until the sample is done or
// downstream takes no more than cTaken of its pieces.
struct Host {
    CStrideConverter converter;
    CSampleAssembler assembler{converter};
    std::size_t cbBuffer = 256 * 192;
    Bytes output;
    std::vector<AssembledPiece> pieces;

    void Receive(std::span<const std::uint8_t> sample, bool bDiscontinuity = false,
                 std::size_t cTaken = SIZE_MAX) {
        assembler.CountReceived();
        assembler.BeginSample(sample, bDiscontinuity, converter.StrideFormat());
        for (std::size_t n = 0; !assembler.Done(); ++n) {
            Bytes buffer(cbBuffer, 0);
            AssembledPiece piece;
            ASSERT_EQ(assembler.FillPiece(buffer, &piece), PieceResult::Filled);
            if (n == cTaken) break;  // refused downstream
            output.insert(output.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(piece.cbData));
            pieces.push_back(piece);
            assembler.CountDelivered();
        }
        assembler.EndSample();
    }
};

struct SizeCase {
    const char* name;
    std::vector<std::size_t> sizes;  // the samples' sizes, in turn
    std::size_t cbStream;
    std::size_t cbBuffer;  // the output buffers
};

const SizeCase kSizeCases[] = {
    {"OneByte", {1}, 3 * P + 50, 256 * 192},
    {"187Bytes", {187}, 300 * P + 11, 256 * 192},
    {"OnePacket", {P}, 300 * P, 256 * 192},
    {"189Bytes", {189}, 300 * P + 100, 256 * 192},
    {"256Packets", {256 * P}, 2000 * P, 256 * 192},
    {"257PacketsInPieces", {257 * P}, 2000 * P, 256 * 192},
    {"LargeSamplesInSmallBuffers", {2048 * P + 100}, 8000 * P + 7, 100 * 192 + 191},
    {"OneStridePerBuffer", {10 * P + 3}, 50 * P + 3, 192},
    {"Mixed", {189, 1000 * P + 5, 1, 187, 256 * P, 2048 * P + 100}, 9000 * P + 60, 256 * 192},
};

class AssemblerSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(AssemblerSizeTest, EveryWholePacketComesOutAsTheCoreConvertsTheirConcatenation) {
    const SizeCase& c = GetParam();
    const Bytes stream = StreamOf(c.cbStream / P + 1);
    const Bytes input(stream.begin(), stream.begin() + static_cast<long>(c.cbStream));
    Host host;
    host.cbBuffer = c.cbBuffer;
    std::size_t cSamples = 0;
    for (std::size_t at = 0, n = 0; at < input.size(); ++n, ++cSamples) {
        const std::size_t cb = std::min(c.sizes[n % c.sizes.size()], input.size() - at);
        host.Receive(std::span(input).subspan(at, cb));
        at += cb;
    }
    const Bytes whole(input.begin(), input.begin() + static_cast<long>(c.cbStream / P * P));
    EXPECT_TRUE(host.output == Reference(whole));

    // The pieces follow on in the output, none larger than its buffer.
    std::uint64_t ullOffset = 0;
    for (const AssembledPiece& piece : host.pieces) {
        EXPECT_EQ(piece.ullOutputOffset, ullOffset);
        EXPECT_LE(piece.cbData, c.cbBuffer);
        ullOffset += piece.cbData;
    }
    EXPECT_EQ(host.assembler.OutputOffset(), host.output.size());

    const AssemblerCounts& counts = host.assembler.Counts();
    EXPECT_EQ(counts.ullSamplesReceived, cSamples);
    EXPECT_EQ(counts.ullSamplesDelivered, host.pieces.size());
    // The bytes after the last whole packet wait for more.
    EXPECT_EQ(host.assembler.UnfinishedBytes(), c.cbStream % P);
    EXPECT_EQ(host.assembler.DropUnfinished(), c.cbStream % P);
    EXPECT_EQ(counts.ullUnfinishedPacketsDropped, c.cbStream % P != 0 ? 1u : 0u);
    EXPECT_EQ(counts.ullUnfinishedBytesDropped, c.cbStream % P);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AssemblerSizeTest, ::testing::ValuesIn(kSizeCases), CaseName{});

TEST(SampleAssembler, EveryBreakDropsAndCountsTheUnfinishedPacket) {
    struct Case {
        const char* name;
        bool bDiscontinuity;
        MPEG2_TRANSPORT_STRIDE nextFormat;
        bool bDropByHost;  // a flush, a stop, a new connection, end of stream
    };
    const Case cases[] = {
        {"discontinuity", true, kDefaultStrideFormat, false},
        {"another packet length", false, {4, 184, 188}, false},
        {"host's break", false, kDefaultStrideFormat, true},
    };
    const Bytes packets = StreamOf(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        host.Receive(std::span(packets).first(P + 100));
        ASSERT_EQ(host.output.size(), 192u);
        if (c.bDropByHost) {
            EXPECT_EQ(host.assembler.DropUnfinished(), 100u);
        }
        host.converter.SetStrideFormat(c.nextFormat);
        host.Receive(std::span(packets).subspan(2 * P, 2 * P), c.bDiscontinuity);

        // The next sample's bytes start a packet of their own.
        const std::uint32_t cbPacket = c.nextFormat.dwPacketLength;
        const std::uint32_t cbStride = c.nextFormat.dwStride;
        ASSERT_EQ(host.output.size(), 192u + 2 * P / cbPacket * cbStride);
        EXPECT_TRUE(std::equal(packets.begin() + 2 * P, packets.begin() + 2 * P + static_cast<std::ptrdiff_t>(cbPacket),
                               host.output.begin() + 192 + static_cast<std::ptrdiff_t>(cbStride - cbPacket)));
        EXPECT_EQ(host.assembler.Counts().ullUnfinishedPacketsDropped, 1u);
        EXPECT_EQ(host.assembler.Counts().ullUnfinishedBytesDropped, 100u);
        EXPECT_EQ(host.assembler.DropUnfinished(), 2 * P % cbPacket);
    }
}

// A sample that ends before its last piece (a refusal downstream, no
// buffer to be had) sends nothing more: only the pieces taken count as
// delivered, and the next sample starts with its own packets, after the
// packet that the ended sample's last bytes began.
TEST(SampleAssembler, OnlyPiecesTakenDownstreamCountAsDelivered) {
    struct Case {
        const char* name;
        std::size_t cTaken;  // of the first sample's three pieces
    };
    const Case cases[] = {{"all taken", 3}, {"second refused", 1}, {"first refused", 0}};
    const Bytes packets = StreamOf(4 * 256 + 2);
    const std::size_t cbFirst = 3 * 256 * P + 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        host.Receive(std::span(packets).first(cbFirst), false, c.cTaken);
        EXPECT_FALSE(host.assembler.Begun());
        EXPECT_EQ(host.assembler.Counts().ullSamplesDelivered, c.cTaken);
        EXPECT_EQ(host.output.size(), c.cTaken * 256 * 192);
        host.Receive(std::span(packets).subspan(cbFirst, 256 * P + 88));
        EXPECT_EQ(host.assembler.Counts().ullSamplesDelivered, c.cTaken + 2);

        // What was taken is the core's conversion of those packets (a
        // refused piece was converted too), then of the packet cut across
        // the two samples and of the second sample's.
        CStrideConverter core;
        const std::size_t cConverted = std::min<std::size_t>(c.cTaken + 1, 3) * 256;
        Bytes expected(cConverted * 192);
        core.ConvertPackets(packets.data(), expected.data(), static_cast<std::int32_t>(cConverted));
        expected.resize(c.cTaken * 256 * 192);
        Bytes rest(257 * 192);
        core.ConvertPackets(packets.data() + 3 * 256 * P, rest.data(), 257);
        Append(expected, rest);
        EXPECT_TRUE(host.output == expected);
    }
}

TEST(SampleAssembler, NoRoomForAStrideLeavesTheSampleAsItWas) {
    CStrideConverter converter;
    CSampleAssembler assembler(converter);
    const Bytes packets = StreamOf(2);
    assembler.BeginSample(packets, false, converter.StrideFormat());
    Bytes small(191);
    EXPECT_EQ(assembler.FillPiece(small, nullptr), PieceResult::NoRoom);
    EXPECT_EQ(converter.StreamFacts().ullPacketsConverted, 0u);
    Bytes buffer(2 * 192);
    AssembledPiece piece;
    EXPECT_EQ(assembler.FillPiece(buffer, &piece), PieceResult::Filled);
    EXPECT_EQ(piece.cPackets, 2u);
    EXPECT_TRUE(piece.bFirst);
    EXPECT_TRUE(assembler.Done());
}

// The clock's run is counted on across its 128-second wrap: a run that
// crosses the wrap counts as many ticks as the same run from 0.
TEST(SampleAssembler, ClockRunCountsOnAcrossTheWrap) {
    const Bytes packets = StreamOf(3000);
    const auto runFrom = [&](std::uint32_t dwSecond, std::uint32_t dwCycle) {
        Host host;
        EditState(host.converter, [&](ConversionState& s) {
            s.dwSecondCount = dwSecond;
            s.dwCycleCount = dwCycle;
        });
        host.Receive(packets);
        return host.assembler.Counts().ullClockTicks;
    };
    const std::uint64_t ullFromZero = runFrom(0, 0);
    EXPECT_GT(ullFromZero, 0u);
    EXPECT_EQ(runFrom(127, 7990), ullFromZero);
    EXPECT_EQ(runFrom(127, 7999), ullFromZero);
}

// With stream time kept, each PCR starts a piece stamped with its time on
// the PCR timeline (0 at the first PCR); pieces before the first PCR are
// stamped 0 to 0, and between PCRs the stamps follow on.
TEST(SampleAssembler, StreamTimeIsThePcrTimelineAtEveryPcr) {
    struct Case {
        const char* name;
        std::size_t cbSample;
        std::size_t cbBuffer;
    };
    const Case cases[] = {
        {"whole stream, large buffers", 1000 * P, 4096 * 192},
        {"odd samples, small buffers", 7 * P + 33, 4 * 192},
    };
    constexpr std::int64_t kStep = 27'000'000 / 25;  // 40 ms
    const Bytes stream = StreamOf(1000, kStep);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        host.cbBuffer = c.cbBuffer;
        host.assembler.KeepStreamTime(true);
        for (std::size_t at = 0; at < stream.size(); at += c.cbSample) {
            host.Receive(std::span(stream).subspan(at, std::min(c.cbSample, stream.size() - at)));
        }
        EXPECT_TRUE(host.output == Reference(stream));
        std::size_t nPacket = 0;
        std::size_t cPcrs = 0;
        std::int64_t llLastStop = 0;
        for (const AssembledPiece& piece : host.pieces) {
            ASSERT_TRUE(piece.bStreamTime);
            if (nPacket < 5) {
                EXPECT_EQ(piece.llStreamStart, 0);
                EXPECT_EQ(piece.llStreamStop, 0);
            } else if (nPacket % 10 != 5) {
                // Between PCRs the stamps follow on by the cycle-time clock.
                EXPECT_GE(piece.llStreamStart, llLastStop - 1);
                EXPECT_LE(piece.llStreamStart, llLastStop + 1);
            }
            // No PCR inside a piece, only at its start.
            for (std::size_t i = nPacket + 1; i < nPacket + piece.cPackets; ++i) EXPECT_NE(i % 10, 5u) << i;
            if (nPacket % 10 == 5 && piece.cPackets != 0) {
                const auto n = static_cast<std::int64_t>(nPacket / 10);
                EXPECT_EQ(piece.llStreamStart, (n * kStep * 10 + 13) / 27) << nPacket;
                ++cPcrs;
            }
            EXPECT_GE(piece.llStreamStop, piece.llStreamStart);
            llLastStop = piece.llStreamStop;
            nPacket += piece.cPackets;
        }
        EXPECT_EQ(cPcrs, 100u);
    }
}

// A PCR clock that restarts (here: jumps back) does not jump the stream
// time: it carries on by the cycle-time clock from the last PCR.
TEST(SampleAssembler, StreamTimeCarriesOnAcrossAPcrRestart) {
    Bytes stream = Concat({PatPacket(1, 0x80), PmtPacket(0x80, 1, 0x100), PcrPacket(0x100, 50'000'000)});
    for (int i = 0; i < 9; ++i) Append(stream, NullPacket());
    Append(stream, PcrPacket(0x100, 51'080'000));  // +40 ms
    for (int i = 0; i < 9; ++i) Append(stream, NullPacket());
    Append(stream, PcrPacket(0x100, 1'000));  // a restart
    Append(stream, NullPacket());
    Host host;
    host.assembler.KeepStreamTime(true);
    host.Receive(stream);
    ASSERT_EQ(host.pieces.size(), 4u);  // before the first PCR, then one a PCR
    EXPECT_EQ(host.pieces[1].llStreamStart, 0);
    EXPECT_EQ(host.pieces[1].llStreamStop, 400'000);
    EXPECT_EQ(host.pieces[2].llStreamStart, 400'000);
    // The restart's piece starts where the clock took the last one.
    const std::int64_t llTicks = 10 * static_cast<std::int64_t>(kDefaultTicksPerPacket);
    const std::int64_t llByClock = 400'000 + llTicks * 10'000'000 / 24'576'000;
    EXPECT_NEAR(static_cast<double>(host.pieces[3].llStreamStart), static_cast<double>(llByClock), 2.0);
    EXPECT_EQ(host.pieces[2].llStreamStop, host.pieces[3].llStreamStart);
}

}  // namespace
}  // namespace zembrel::test
