// CZembrelFilter in the platform's filter graph manager, between a test
// source and sink: real packets in, the converter's output out, the sample
// properties carried, and the clock running on across a stop. Input
// samples of any size: every whole packet comes out, unfinished packets
// are completed across samples or dropped and counted where the stream
// breaks, and IZembrelStatus agrees with the core.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "test_allocator.h"
#include "test_fixture.h"
#include "test_graph.h"
#include "zembrel_filter.h"
#include "zembrel.h"

namespace zembrel::test {
namespace {

using Bytes = std::vector<BYTE>;

// The first packets of the bundled sample: PAT, PMT and PCRs of a real mux.
Bytes SamplePackets(std::size_t count) {
    Bytes bytes(count * 188);
    FILE* file = std::fopen(ZEMBREL_SAMPLE_TS, "rb");
    if (file == nullptr) return {};
    const std::size_t read = std::fread(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    bytes.resize(read - read % 188);
    return bytes;
}

Bytes Convert(CStrideConverter& reference, const Bytes& packets) {
    Bytes out(packets.size() / 188 * 192);
    reference.ConvertPackets(packets.data(), out.data(), static_cast<std::int32_t>(packets.size() / 188));
    return out;
}

class ZembrelGraphTest : public LiveObjectsTest {
protected:
    void SetUp() override {
        m_pFilter = CreateFilter<CZembrelFilter>(&m_pBaseFilter);
        ASSERT_NE(m_pFilter, nullptr);
    }

    void Build(std::vector<SourceSample> samples, SourceOptions options = {}) {
        m_pSource = CTestSource::Create(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), std::move(samples), std::move(options));
        ASSERT_EQ(m_Graph.Build(m_pSource.Get(), m_pSource->OutputPin(), m_pBaseFilter.Get(), m_pFilter->GetPin(0),
                                m_pFilter->GetPin(1), m_pSink.Get(), m_pSink->InputPin()),
                  S_OK);
    }
    LONG RunToEnd() { return m_Graph.RunToEnd(60000); }

    ZEMBREL_STATUS Status() {
        ComPtr<IZembrelStatus> pStatus;
        ZEMBREL_STATUS status{};
        status.cbSize = sizeof(status);
        EXPECT_EQ(m_pBaseFilter->QueryInterface(IID_IZembrelStatus, reinterpret_cast<void**>(pStatus.GetAddressOf())),
                  S_OK);
        if (pStatus) {
            EXPECT_EQ(pStatus->GetStatus(&status), S_OK);
        }
        return status;
    }

    Bytes Output() {
        Bytes all;
        for (const ReceivedSample& sample : m_pSink->Samples()) {
            all.insert(all.end(), sample.data.begin(), sample.data.end());
        }
        return all;
    }

    void TearDown() override {
        m_Graph.Release();
        if (m_pBaseFilter) {
            EXPECT_EQ(RefCount(m_pBaseFilter.Get()), 1u);
        }
    }

    ComPtr<IBaseFilter> m_pBaseFilter;
    CZembrelFilter* m_pFilter = nullptr;  // the object behind m_pBaseFilter
    ComPtr<CTestSource> m_pSource;
    ComPtr<CTestSink> m_pSink = CTestSink::Create();
    CTestGraph m_Graph;
};

std::vector<SourceSample> SamplesOf(const Bytes& packets) {
    std::vector<SourceSample> samples;
    for (std::size_t at = 0; at < packets.size(); at += 48'128) {
        SourceSample toSend;
        toSend.data.assign(packets.begin() + static_cast<long>(at),
                         packets.begin() + static_cast<long>(std::min(at + 48'128, packets.size())));
        const auto index = static_cast<REFERENCE_TIME>(samples.size());
        toSend.times = std::make_pair(index * 1000, index * 1000 + 999);
        toSend.mediaTimes = std::make_pair(index * 256, index * 256 + 256);
        toSend.bSyncPoint = true;
        toSend.bDiscontinuity = samples.empty();
        samples.push_back(std::move(toSend));
    }
    return samples;
}

TEST_F(ZembrelGraphTest, ConvertsARealStreamSampleBySample) {
    const Bytes packets = SamplePackets(4 * 256);
    ASSERT_EQ(packets.size(), 4u * 48'128);
    Build(SamplesOf(packets));

    // The output type is the one the filter offers, with its stride block.
    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(m_pFilter->GetPin(1)->ConnectionMediaType(&connected), S_OK);
    EXPECT_TRUE(IsEqualGUID(connected.subtype, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE));
    EXPECT_EQ(connected.cbFormat, 12u);
    FreeMediaType(connected);

    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    const std::vector<ReceivedSample> received = m_pSink->Samples();
    ASSERT_EQ(received.size(), 4u);
    CStrideConverter reference;
    const Bytes expected = Convert(reference, packets);
    Bytes all;
    for (std::size_t i = 0; i < received.size(); ++i) {
        const ReceivedSample& sample = received[i];
        EXPECT_EQ(sample.data.size(), 49'152u);
        all.insert(all.end(), sample.data.begin(), sample.data.end());
        EXPECT_EQ(sample.hrTime, S_OK);
        EXPECT_EQ(sample.tStart, static_cast<REFERENCE_TIME>(i) * 1000);
        EXPECT_EQ(sample.tStop, static_cast<REFERENCE_TIME>(i) * 1000 + 999);
        EXPECT_EQ(sample.hrMediaTime, S_OK);
        EXPECT_EQ(sample.llMediaStart, static_cast<LONGLONG>(i) * 256);
        EXPECT_TRUE(sample.bSyncPoint);
        EXPECT_EQ(sample.bDiscontinuity, i == 0);
        EXPECT_FALSE(sample.bPreroll);
    }
    EXPECT_EQ(all, expected);
    EXPECT_EQ(m_pFilter->Converter().PacketCount(), 1024u);
    EXPECT_TRUE(m_pFilter->Converter().GetConversionState() == reference.GetConversionState());  // the filter's state is the converter's
    EXPECT_NE(m_pFilter->Converter().PcrPid(), kDefaultPcrPid);  // the sample's own PCR PID was found
}

TEST_F(ZembrelGraphTest, StopAndRunAgainContinueTheClock) {
    const Bytes packets = SamplePackets(2 * 256 + 100);  // the last sample shorter
    Build(SamplesOf(packets));
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    ASSERT_EQ(m_Graph.Control()->Stop(), S_OK);
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);  // the source sends the same samples again
    ASSERT_TRUE(m_pSink->WaitForEndOfStream(2, 10000));

    const std::vector<ReceivedSample> received = m_pSink->Samples();
    ASSERT_EQ(received.size(), 6u);
    Bytes all;
    for (const ReceivedSample& sample : received) all.insert(all.end(), sample.data.begin(), sample.data.end());
    CStrideConverter reference;
    Bytes expected = Convert(reference, packets);
    const Bytes second = Convert(reference, packets);  // one converter, on from the first run
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(received[2].data.size(), 100u * 192);
    EXPECT_EQ(all, expected);
}

class OutputAllocatorTest : public ZembrelGraphTest {
protected:
    void SetUp() override {
        ZembrelGraphTest::SetUp();
        SinkOptions options;
        options.makeAllocator = [this] { return CTestAllocator::Create(&m_Hooks); };
        m_pSink = CTestSink::Create(options);
        Build({});
    }
    AllocatorHooks m_Hooks;  // an allocator that can fail GetProperties, or run a hook inside it
};

TEST_F(OutputAllocatorTest, RecordCheckHoldsTheAllocatorAgainstADisconnectOnAnotherThread) {
    // QueryAccept may run on any thread; here a Disconnect comes in while the
    // check reads the allocator's buffer size, as another thread's would.
    m_Hooks.onGetProperties = [this] {
        m_Graph.Graph()->Disconnect(m_pFilter->GetPin(1));
        m_Graph.Graph()->Disconnect(m_pSink->InputPin());
    };
    const CMediaType narrower = StrideType({4, 184, 188});
    m_pFilter->GetPin(1)->QueryAccept(&narrower);
    EXPECT_FALSE(m_Hooks.bFreedInCall);
}

TEST_F(OutputAllocatorTest, RecordCheckRefusesWhenTheBufferSizeCannotBeRead) {
    const CMediaType narrower = StrideType({4, 184, 188});  // 256 strides fit the buffers
    EXPECT_EQ(m_pFilter->GetPin(1)->QueryAccept(&narrower), S_OK);
    m_Hooks.bFailGetProperties = true;
    const CMediaType other = StrideType({4, 188, 192});
    EXPECT_EQ(m_pFilter->GetPin(1)->QueryAccept(&other), S_FALSE);
    // The accepted change waits for the next sample; the refused one
    // changes nothing.
    EXPECT_EQ(m_pFilter->StrideFormat().dwStride, 192u);
}

// What the status reports of the conversion equals what the core found in
// the same packets.
void ExpectStatusOfCore(const ZEMBREL_STATUS& status, const CStrideConverter& core) {
    EXPECT_EQ(status.cbSize, sizeof(ZEMBREL_STATUS));
    EXPECT_EQ(status.wProgramNumber, core.ProgramNumber());
    EXPECT_EQ(status.wPmtPid, core.PmtPid());
    EXPECT_EQ(status.wPcrPid, core.PcrPid());
    EXPECT_EQ(status.bProgramNumberFound != FALSE, core.StreamFacts().bProgramNumberFound);
    EXPECT_EQ(status.bPmtPidFound != FALSE, core.StreamFacts().bPmtPidFound);
    EXPECT_EQ(status.bPcrPidFound != FALSE, core.StreamFacts().bPcrPidFound);
    EXPECT_EQ(status.dTicksPerPacket, core.TicksPerPacket());
    EXPECT_EQ(status.ullPacketsConverted, core.StreamFacts().ullPacketsConverted);
    EXPECT_EQ(status.ullPcrsRead, core.PcrCounts().ullPcrs);
    EXPECT_EQ(status.ullEstimatesAccepted, core.PcrCounts().ullAccepted);
    EXPECT_EQ(status.ullEstimatesRejected, core.PcrCounts().ullRejected);
}

Bytes Part(const Bytes& bytes, std::size_t from, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + count));
}

struct SizeCase {
    const char* name;
    std::vector<std::size_t> sizes;  // the samples' sizes, in turn
    std::size_t cbStream;
};
// gtest shows a row by its name.
void PrintTo(const SizeCase& row, std::ostream* os) { *os << row.name; }

constexpr std::size_t P = 188;

const SizeCase kSizeCases[] = {
    {"OneByte", {1}, 3 * P + 50},
    {"187Bytes", {187}, 300 * P + 11},
    {"OnePacket", {P}, 300 * P},
    {"189Bytes", {189}, 300 * P + 100},
    {"255Packets", {255 * P}, 2000 * P},
    {"256Packets", {256 * P}, 2000 * P},
    {"257Packets", {257 * P}, 2000 * P},
    {"1000Packets", {1000 * P}, 5000 * P + 77},
    {"2048Packets", {2048 * P}, 8000 * P},
    {"WholePacketsPlusPartOfOne", {300 * P + 100}, 3000 * P + 5},
    {"Mixed", {189, 1000 * P + 5, 1, 187, 256 * P, 2048 * P + 100}, 9000 * P + 60},
};

class SampleSizeTest : public ZembrelGraphTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SampleSizeTest, EveryWholePacketComesOutAsTheCoreConvertsTheirConcatenation) {
    const SizeCase& c = GetParam();
    const Bytes stream = SamplePackets(c.cbStream / P + 1);
    ASSERT_GE(stream.size(), c.cbStream);
    const Bytes input = Part(stream, 0, c.cbStream);
    const std::vector<SourceSample> samples = SplitIntoSamples(input, c.sizes);
    const std::size_t cSamples = samples.size();
    Build(samples);
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);

    CStrideConverter core;
    const Bytes expected = Convert(core, Part(input, 0, c.cbStream / P * P));
    const Bytes output = Output();
    ASSERT_EQ(output.size(), expected.size());
    EXPECT_TRUE(output == expected);

    const ZEMBREL_STATUS status = Status();
    ExpectStatusOfCore(status, core);
    EXPECT_EQ(status.ullSamplesReceived, cSamples);
    EXPECT_EQ(status.ullSamplesDelivered, m_pSink->Samples().size());
    // The bytes after the last whole packet end with the stream.
    EXPECT_EQ(status.ullUnfinishedPacketsDropped, c.cbStream % P != 0 ? 1u : 0u);
    EXPECT_EQ(status.ullUnfinishedBytesDropped, c.cbStream % P);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SampleSizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const ::testing::TestParamInfo<SizeCase>& row) { return std::string(row.param.name); });

TEST_F(ZembrelGraphTest, OutputBuffersHoldWhatTheInputBuffersHold) {
    const Bytes input = SamplePackets(3000);
    Build(SplitIntoSamples(input, {1000 * P}));
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    EXPECT_GE(m_pSink->m_NotifiedProps.cbBuffer, 1000 * 192);
    const std::vector<ReceivedSample> received = m_pSink->Samples();
    ASSERT_EQ(received.size(), 3u);  // one output sample for each input sample
    for (const ReceivedSample& sample : received) EXPECT_EQ(sample.data.size(), 1000u * 192);
}

TEST_F(ZembrelGraphTest, ASampleLargerThanTheOutputBuffersGoesOutInPieces) {
    // The source's allocator has buffers of 256 packets, so the filter's
    // output buffers hold 256 strides; the samples come from a larger
    // allocator of the source's own.
    const Bytes input = SamplePackets(2 * 2048);
    std::vector<SourceSample> samples = SplitIntoSamples(input, {2048 * P - 100, 2048 * P + 100});
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto t = static_cast<REFERENCE_TIME>(i) * 100'000;
        samples[i].times = std::make_pair(t, t + 99'999);
        samples[i].mediaTimes = std::make_pair(t, t + 1);
        samples[i].bSyncPoint = true;
        samples[i].bDiscontinuity = i == 0;
        samples[i].bPreroll = i == 1;
    }
    SourceOptions options;
    options.cbBuffer = 256 * P;
    Build(samples, options);

    // Status readings from another thread while the stream runs: each one
    // whole, and never going back.
    std::atomic<bool> bDone{false};
    std::atomic<int> cBadReadings{0};
    std::thread reader([&] {
        const ComScope com;
        ComPtr<IZembrelStatus> pStatus;
        m_pBaseFilter->QueryInterface(IID_IZembrelStatus, reinterpret_cast<void**>(pStatus.GetAddressOf()));
        ULONGLONG ullLast = 0;
        while (!bDone) {
            ZEMBREL_STATUS status{};
            status.cbSize = sizeof(status);
            if (pStatus->GetStatus(&status) != S_OK || status.cbSize != sizeof(status) ||
                status.ullPacketsConverted < ullLast || status.ullSamplesDelivered > status.ullPacketsConverted) {
                ++cBadReadings;
            }
            ullLast = status.ullPacketsConverted;
        }
    });
    const LONG lEnd = RunToEnd();
    bDone = true;
    reader.join();
    ASSERT_EQ(lEnd, EC_COMPLETE);
    EXPECT_EQ(cBadReadings, 0);

    EXPECT_EQ(m_pSink->m_NotifiedProps.cbBuffer, 256 * 192);
    CStrideConverter core;
    EXPECT_TRUE(Output() == Convert(core, input));
    const std::vector<ReceivedSample> received = m_pSink->Samples();
    // 2047 packets (and 88 bytes kept), then 2049 (the kept one completed).
    ASSERT_EQ(received.size(), 8u + 9u);
    for (std::size_t i = 0; i < received.size(); ++i) {
        const ReceivedSample& piece = received[i];
        const bool bFirst = i == 0 || i == 8;
        const std::size_t nSample = i < 8 ? 0 : 1;
        const std::size_t cPackets = i == 7 ? 2047 - 7 * 256 : i == 16 ? 2049 - 8 * 256 : 256;
        EXPECT_EQ(piece.data.size(), cPackets * 192) << i;
        // The first piece of a sample carries its properties; the later
        // ones no times, and neither sync point nor discontinuity.
        EXPECT_EQ(piece.hrTime == S_OK, bFirst) << i;
        EXPECT_EQ(piece.hrMediaTime == S_OK, bFirst) << i;
        if (bFirst) {
            EXPECT_EQ(piece.tStart, static_cast<REFERENCE_TIME>(nSample) * 100'000) << i;
        }
        EXPECT_EQ(piece.bSyncPoint, bFirst) << i;
        EXPECT_EQ(piece.bDiscontinuity, i == 0) << i;
        EXPECT_EQ(piece.bPreroll, nSample == 1) << i;  // preroll holds for every piece
    }
    const ZEMBREL_STATUS status = Status();
    ExpectStatusOfCore(status, core);
    EXPECT_EQ(status.ullSamplesReceived, 2u);
    EXPECT_EQ(status.ullSamplesDelivered, 17u);
    EXPECT_EQ(status.ullUnfinishedPacketsDropped, 0u);
}

TEST_F(ZembrelGraphTest, DiscontinuityAndEndOfStreamDropAndCountTheUnfinishedPacket) {
    const Bytes packets = SamplePackets(6);
    std::vector<SourceSample> samples(3);
    samples[0].data = Part(packets, 0, 2 * P + 100);  // packet 2 unfinished
    samples[1].data = Part(packets, 3 * P, 2 * P);   // a discontinuity: packets 3 and 4
    samples[1].bDiscontinuity = true;
    samples[2].data = Part(packets, 5 * P, 60);       // unfinished at the end
    Build(samples);
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);  // the stream still ends normally

    CStrideConverter core;
    Bytes kept = Part(packets, 0, 2 * P);
    const Bytes after = Part(packets, 3 * P, 2 * P);
    kept.insert(kept.end(), after.begin(), after.end());
    EXPECT_TRUE(Output() == Convert(core, kept));
    const ZEMBREL_STATUS status = Status();
    ExpectStatusOfCore(status, core);
    EXPECT_EQ(status.ullUnfinishedPacketsDropped, 2u);
    EXPECT_EQ(status.ullUnfinishedBytesDropped, 160u);
    EXPECT_EQ(status.ullSamplesReceived, 3u);
    EXPECT_EQ(status.ullSamplesDelivered, 2u);  // the last sample completes no packet
}

// A piece refused downstream, or one without a buffer to go in, ends its
// sample: the rest of the sample goes nowhere and upstream hears why; only
// the piece taken counts as delivered.
struct EndedSampleCase {
    const char* name;
    bool bRefused;    // the second piece is refused; else it has no buffer
    HRESULT hrHeard;  // by upstream
    std::uint64_t cConverted;
};
// gtest shows a row by its name.
void PrintTo(const EndedSampleCase& row, std::ostream* os) { *os << row.name; }

const EndedSampleCase kEndedSampleCases[] = {
    {"Refused", true, S_FALSE, 2 * 256},  // the refused piece was converted
    {"NoBuffer", false, VFW_E_NOT_COMMITTED, 256},
};

class EndedSampleTest : public ZembrelGraphTest, public ::testing::WithParamInterface<EndedSampleCase> {
protected:
    AllocatorHooks m_Hooks;
    std::atomic<int> m_cOffered{0};
    std::atomic<int> m_cBuffers{0};
};

TEST_P(EndedSampleTest, APieceThatCannotGoOutEndsItsSample) {
    const EndedSampleCase& c = GetParam();
    m_Hooks.getBuffer = [&] { return m_cBuffers++ == 1 && !c.bRefused ? VFW_E_NOT_COMMITTED : S_OK; };
    SinkOptions sinkOptions;
    sinkOptions.refuse = [&](IMediaSample*) { return m_cOffered++ == 1 && c.bRefused; };
    sinkOptions.makeAllocator = [this] { return CTestAllocator::Create(&m_Hooks); };
    m_pSink = CTestSink::Create(sinkOptions);
    SourceOptions options;
    options.cbBuffer = 256 * P;  // output buffers of 256 strides: three pieces
    const Bytes input = SamplePackets(3 * 256);
    Build(SplitIntoSamples(input, {3 * 256 * P}), options);
    // Neither ends the stream: no abort comes, and the source, told, stops.
    EXPECT_EQ(m_Graph.RunUntilEnd(1000), 0);
    ASSERT_TRUE(m_pSource->WaitForResults(1, 10000));
    EXPECT_EQ(m_pSource->DeliveryResults().front(), c.hrHeard);
    ASSERT_EQ(m_Graph.Control()->Stop(), S_OK);

    EXPECT_EQ(m_cOffered, c.bRefused ? 2 : 1);
    CStrideConverter core;
    EXPECT_TRUE(Output() == Part(Convert(core, input), 0, 256 * 192));
    const ZEMBREL_STATUS status = Status();
    EXPECT_EQ(status.ullSamplesReceived, 1u);
    EXPECT_EQ(status.ullSamplesDelivered, 1u);
    EXPECT_EQ(status.ullPacketsConverted, c.cConverted);
}

INSTANTIATE_TEST_SUITE_P(Pieces, EndedSampleTest, ::testing::ValuesIn(kEndedSampleCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ZembrelGraphTest, StopFlushAndReconnectionDropAndCountTheUnfinishedPacket) {
    // One whole packet and 50 bytes, sent again at every run; no end of
    // stream, so only the break drops the 50 bytes.
    const Bytes packets = SamplePackets(2);
    std::vector<SourceSample> samples(1);
    samples[0].data = Part(packets, 0, P + 50);
    SourceOptions options;
    options.bEndOfStream = false;
    Build(samples, options);
    IPin* const pFilterIn = m_pFilter->GetPin(0);

    const auto runOnce = [&](std::size_t cTaken) {
        ASSERT_EQ(m_Graph.Control()->Run(), S_OK);
        ASSERT_TRUE(m_pSource->WaitForResults(cTaken, 10000));
        EXPECT_EQ(m_pSource->DeliveryResults().back(), S_OK);
    };
    runOnce(1);
    EXPECT_EQ(Status().ullUnfinishedPacketsDropped, 0u);  // waiting for the rest of the packet
    // A flush, as an upstream seeking sends it.
    ASSERT_EQ(pFilterIn->BeginFlush(), S_OK);
    ASSERT_EQ(pFilterIn->EndFlush(), S_OK);
    EXPECT_EQ(Status().ullUnfinishedPacketsDropped, 1u);
    ASSERT_EQ(m_Graph.Control()->Stop(), S_OK);
    EXPECT_EQ(Status().ullUnfinishedPacketsDropped, 1u);  // nothing was left to drop

    runOnce(2);
    ASSERT_EQ(m_Graph.Control()->Stop(), S_OK);
    EXPECT_EQ(Status().ullUnfinishedPacketsDropped, 2u);

    // A new input connection starts from a whole packet too.
    ASSERT_EQ(m_Graph.Graph()->Disconnect(m_pSource->OutputPin()), S_OK);
    ASSERT_EQ(m_Graph.Graph()->Disconnect(pFilterIn), S_OK);
    ASSERT_EQ(m_Graph.Graph()->ConnectDirect(m_pSource->OutputPin(), pFilterIn, nullptr), S_OK);
    runOnce(3);
    ASSERT_EQ(m_Graph.Control()->Stop(), S_OK);

    const ZEMBREL_STATUS status = Status();
    EXPECT_EQ(status.ullUnfinishedPacketsDropped, 3u);
    EXPECT_EQ(status.ullUnfinishedBytesDropped, 150u);
    // Each run gave the first packet, whole, with the clock running on.
    CStrideConverter core;
    Bytes expected;
    for (int run = 0; run < 3; ++run) {
        const Bytes one = Convert(core, Part(packets, 0, P));
        expected.insert(expected.end(), one.begin(), one.end());
    }
    EXPECT_TRUE(Output() == expected);
    ExpectStatusOfCore(status, core);
}

}  // namespace
}  // namespace zembrel::test
