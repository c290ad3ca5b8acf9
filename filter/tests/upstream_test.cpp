// CZembrelFilter among the platform's filters, on the way upstream: the
// graph's seeking reaches a seekable source through the filter's output
// pin, a renderer's quality messages reach the source in the filter's name,
// and a tuner's subtype of the transport stream connects and converts.
#include <gtest/gtest.h>

#include <vector>

#include "test_fixture.h"
#include "test_graph.h"
#include "transport_stream.h"
#include "zembrel_filter.h"

#include <ks.h>
#include <ksmedia.h>
#include <bdamedia.h>

namespace zembrel::test {
namespace {

using Bytes = std::vector<BYTE>;

// In units of 100 ns: 22,000,000 / 10,000,000 = 2.2, the figure the IMediaPosition checks expect
// back in seconds.
constexpr LONGLONG kDuration = 22'000'000;  // 2.2 s
// What the source claims it can do. The test masks the graph's answer with this set, so extra bits
// in the answer do no harm, but a missing one fails.
constexpr DWORD kSeekingCapabilities = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                                       AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetDuration |
                                       AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanGetStopPos;

// Null packets numbered in their payload, 256 to a sample.
std::vector<SourceSample> PacketSamples(std::size_t cSamples) {
    std::vector<SourceSample> samples(cSamples);
    for (std::size_t n = 0; n < cSamples; ++n) {
        for (std::size_t i = 0; i < 256; ++i) {
            // The number runs on across samples: the first packet of the second sample is 1 * 256
            // + 0 = 256, stored as the bytes 01 00. Two bytes number 65,536 packets before they
            // repeat; the largest stream here has 64 * 256 = 16,384.
            const std::size_t k = n * 256 + i;
            testkit::Append(samples[n].data, testkit::TsPacket({.pid = 0x0100}, {},
                                                               {static_cast<BYTE>(k >> 8), static_cast<BYTE>(k)}));
        }
    }
    return samples;
}

class UpstreamTest : public LiveObjectsTest {
protected:
    void SetUp() override {
        m_pZembrel = CreateFilter<CZembrelFilter>(&m_pFilter);
        ASSERT_NE(m_pZembrel, nullptr);
    }
    void TearDown() override { m_Graph.Release(); }

    // source -> TS Zembrel -> downstream (its first pin).
    HRESULT Build(const GUID& subtype, std::vector<SourceSample> samples, SourceOptions options,
                  IBaseFilter* pDownstream) {
        // The source is kept in a member because the tests ask it afterwards which seeks and
        // quality messages arrived. The samples are moved from the parameter, so a caller that
        // passed a copy still has its own.
        m_pSource = CTestSource::Create(StreamType(subtype), std::move(samples), std::move(options));
        ComPtr<IEnumPins> pPins;
        ComPtr<IPin> pIn;
        // The count argument may be null only because a single pin is asked for. A downstream
        // filter without pins ends as E_FAIL here, before the graph is touched.
        if (FAILED(pDownstream->EnumPins(pPins.GetAddressOf())) || pPins->Next(1, pIn.GetAddressOf(), nullptr) != S_OK) {
            return E_FAIL;
        }
        // Pin 0 is the filter's input and pin 1 its output; the order of the arguments is the
        // order of the data flow.
        return m_Graph.Build(m_pSource.Get(), m_pSource->OutputPin(), m_pFilter.Get(), m_pZembrel->GetPin(0),
                             m_pZembrel->GetPin(1), pDownstream, pIn.Get());
    }

    ComPtr<IBaseFilter> NullRenderer() {
        ComPtr<IBaseFilter> pRenderer;
        // EXPECT and not ASSERT, as ASSERT can only be used in a function returning void. On
        // failure the pointer comes back null, so callers check it before they use it.
        EXPECT_EQ(CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   pRenderer.ReleaseAndGetVoidAddressOf()),
                  S_OK);
        return pRenderer;
    }

    template <class T>
    ComPtr<T> OutputAs(REFIID riid) {
        ComPtr<T> p;
        // Asks the output pin and not the filter, since downstream filters and the graph's seeking
        // come in through that pin.
        EXPECT_EQ(m_pZembrel->GetPin(1)->QueryInterface(riid, p.ReleaseAndGetVoidAddressOf()), S_OK);
        return p;
    }

    ComPtr<IBaseFilter> m_pFilter;
    CZembrelFilter* m_pZembrel = nullptr;  // the object behind m_pFilter
    ComPtr<CTestSource> m_pSource;
    CTestGraph m_Graph;
};

TEST_F(UpstreamTest, TheGraphsSeekingReachesASeekableSourceThroughTheFilter) {
    SourceOptions options;
    // Without this the source has no IMediaSeeking; the next test relies on that default.
    options.seeking = SourceSeeking{kDuration, kSeekingCapabilities};
    const ComPtr<IBaseFilter> pRenderer = NullRenderer();
    ASSERT_TRUE(pRenderer);
    ASSERT_EQ(Build(MEDIASUBTYPE_MPEG2_TRANSPORT, PacketSamples(1), options, pRenderer.Get()), S_OK);

    // The graph asks its renderer, which asks the pin upstream of it.
    ComPtr<IMediaSeeking> pGraphSeeking;
    ASSERT_EQ(m_Graph.Graph()->QueryInterface(IID_IMediaSeeking, pGraphSeeking.ReleaseAndGetVoidAddressOf()), S_OK);
    DWORD dwCapabilities = 0;
    EXPECT_EQ(pGraphSeeking->GetCapabilities(&dwCapabilities), S_OK);
    EXPECT_EQ(dwCapabilities & kSeekingCapabilities, kSeekingCapabilities);
    LONGLONG llDuration = 0;
    EXPECT_EQ(pGraphSeeking->GetDuration(&llDuration), S_OK);
    EXPECT_EQ(llDuration, kDuration);
    // 0.5 s and 1.5 s. The stop stays in force through the position changes below and is read back
    // as 1.5 near the end.
    LONGLONG llCurrent = 5'000'000;
    LONGLONG llStop = 15'000'000;
    EXPECT_EQ(pGraphSeeking->SetPositions(&llCurrent, AM_SEEKING_AbsolutePositioning, &llStop,
                                          AM_SEEKING_AbsolutePositioning),
              S_OK);
    std::vector<SeekRequest> requests = m_pSource->SeekRequests();
    ASSERT_FALSE(requests.empty());
    // Only the last request counts: the graph is free to send more than one on the way to the
    // final positions.
    EXPECT_EQ(requests.back().llCurrent, 5'000'000);
    EXPECT_EQ(requests.back().llStop, 15'000'000);

    // The output pin's IMediaPosition, in seconds, through the same seeking.
    const ComPtr<IMediaPosition> pPosition = OutputAs<IMediaPosition>(IID_IMediaPosition);
    ASSERT_TRUE(pPosition);
    REFTIME length = 0;
    EXPECT_EQ(pPosition->get_Duration(&length), S_OK);
    EXPECT_DOUBLE_EQ(length, 2.2);
    EXPECT_EQ(pPosition->put_CurrentPosition(1.5), S_OK);
    requests = m_pSource->SeekRequests();
    // 1.5 s * 10,000,000 units. The request must arrive as an absolute position, whatever other
    // flags come with it, hence the mask on the next check.
    EXPECT_EQ(requests.back().llCurrent, 15'000'000);
    EXPECT_EQ(requests.back().dwCurrentFlags & AM_SEEKING_PositioningBitsMask,
              static_cast<DWORD>(AM_SEEKING_AbsolutePositioning));
    // Seconds to units rounded, not cut: 0.043 s is 429,999.99... units
    // in a double.
    EXPECT_EQ(pPosition->put_CurrentPosition(0.043), S_OK);
    EXPECT_EQ(m_pSource->SeekRequests().back().llCurrent, 430'000);
    REFTIME stop = 0;
    EXPECT_EQ(pPosition->get_StopTime(&stop), S_OK);
    // The stop time set through the graph, 15,000,000 units, untouched by the two
    // put_CurrentPosition calls in between.
    EXPECT_DOUBLE_EQ(stop, 1.5);
    LONG lCanSeek = 0;
    EXPECT_EQ(pPosition->CanSeekBackward(&lCanSeek), S_OK);
    EXPECT_EQ(lCanSeek, -1);  // OATRUE
}

TEST_F(UpstreamTest, SeekingWithoutASeekableSourceSaysWhy) {
    // Source without IMediaSeeking: the pin still answers, and says no.
    ASSERT_EQ(Build(MEDIASUBTYPE_MPEG2_TRANSPORT, PacketSamples(1), {}, CTestSink::Create().Get()), S_OK);
    LONGLONG llDuration = 0;
    // The query itself succeeds, since OutputAs expects S_OK; only the call is refused.
    EXPECT_EQ(OutputAs<IMediaSeeking>(IID_IMediaSeeking)->GetDuration(&llDuration), E_NOTIMPL);
    REFTIME length = 0;
    EXPECT_EQ(OutputAs<IMediaPosition>(IID_IMediaPosition)->get_Duration(&length), E_NOTIMPL);

    // Nothing upstream at all.
    m_Graph.Release();
    // Releasing the graph leaves the input pin unconnected while m_pFilter keeps the filter alive.
    // The error differs from the one above, so a caller can tell a source that cannot seek from no
    // source at all.
    EXPECT_EQ(OutputAs<IMediaSeeking>(IID_IMediaSeeking)->GetDuration(&llDuration), VFW_E_NOT_CONNECTED);
}

TEST_F(UpstreamTest, QualityMessagesReachTheSourceInTheFiltersName) {
    const ComPtr<CTestSink> pSink = CTestSink::Create();
    ASSERT_EQ(Build(MEDIASUBTYPE_MPEG2_TRANSPORT, PacketSamples(1), {}, pSink.Get()), S_OK);
    // The fields are type, proportion, lateness and time stamp. A proportion of 800 asks for 80
    // percent of the current rate, and a negative lateness of 250,000 units means 25 ms early.
    // Four different values show a field that is swapped or lost.
    const Quality q{Flood, 800, -250'000, 12'345'678};
    EXPECT_EQ(pSink->SendQuality(q), S_OK);
    const std::vector<Quality> messages = m_pSource->QualityMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Type, Flood);
    EXPECT_EQ(messages[0].Proportion, 800);
    EXPECT_EQ(messages[0].Late, -250'000);
    EXPECT_EQ(messages[0].TimeStamp, 12'345'678);
    // The source is handed the sender with each message. It must see this filter and not the sink
    // the message began at.
    EXPECT_EQ(m_pSource->QualitySenders(), std::vector<IBaseFilter*>{m_pFilter.Get()});
}

TEST_F(UpstreamTest, TheNullRenderersQualityMessagesForLateSamplesReachTheSource) {
    // Every sample stamped at the start of the stream: all but the first
    // arrive late on the graph's clock, and the renderer says so.
    std::vector<SourceSample> samples = PacketSamples(64);
    // A stop one unit after the start keeps each interval valid while the whole stream falls due
    // at time zero.
    for (SourceSample& sample : samples) sample.times = std::make_pair(REFERENCE_TIME{0}, REFERENCE_TIME{1});
    const ComPtr<IBaseFilter> pRenderer = NullRenderer();
    ASSERT_TRUE(pRenderer);
    ASSERT_EQ(Build(MEDIASUBTYPE_MPEG2_TRANSPORT, std::move(samples), {}, pRenderer.Get()), S_OK);
    ASSERT_EQ(m_Graph.RunToEnd(), EC_COMPLETE);
    const std::vector<IBaseFilter*> senders = m_pSource->QualitySenders();
    // No exact count is expected, because how many samples the renderer finds late depends on how
    // fast the machine runs.
    EXPECT_FALSE(senders.empty()) << "no quality message came through the filter";
    for (IBaseFilter* pSender : senders) EXPECT_EQ(pSender, m_pFilter.Get());
}

// A renderer that ends its stream asks the stop position upstream, on the
// thread that delivers the end, which holds the stream inside the filter;
// a Stop meanwhile holds the filter lock and waits for that thread. The
// question goes upstream without that lock, or the graph hangs (as it did
// with the platform's Null Renderer, stopped at the end of the stream).
TEST_F(UpstreamTest, AStopWhileTheEndAsksTheStopPositionHangsNothing) {
    CEndOfStreamQuestion question;
    SinkOptions sinkOptions;
    sinkOptions.onEndOfStream = question.Hook();
    const ComPtr<CTestSink> pSink = CTestSink::Create(sinkOptions);
    SourceOptions options;
    options.seeking = SourceSeeking{kDuration, kSeekingCapabilities};
    ASSERT_EQ(Build(MEDIASUBTYPE_MPEG2_TRANSPORT, PacketSamples(1), std::move(options), pSink.Get()), S_OK);
    const ComPtr<IMediaSeeking> pSeeking = OutputAs<IMediaSeeking>(IID_IMediaSeeking);
    ASSERT_NE(pSeeking, nullptr);
    question.AskOf(pSeeking.Get());
    ComPtr<IMediaControl> pControl;
    ASSERT_EQ(m_Graph.Graph()->QueryInterface(IID_IMediaControl, pControl.ReleaseAndGetVoidAddressOf()), S_OK);
    ASSERT_EQ(pControl->Run(), S_OK);
    ASSERT_TRUE(question.WaitForEnd(60000));
    EXPECT_EQ(m_pFilter->Stop(), S_OK);
    EXPECT_TRUE(question.Answered()) << "the stop position asked at the end was answered only once the Stop was over";
    pControl->Stop();
}

TEST_F(UpstreamTest, TheTunersSubtypeConnectsAndConverts) {
    const std::vector<SourceSample> samples = PacketSamples(3);
    Bytes packets;
    // The source's samples joined into one run of 3 * 256 = 768 packets, for the reference
    // conversion below.
    for (const SourceSample& sample : samples) packets.insert(packets.end(), sample.data.begin(), sample.data.end());
    const ComPtr<CTestSink> pSink = CTestSink::Create();
    ASSERT_EQ(Build(KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT, samples, {}, pSink.Get()), S_OK);
    ASSERT_EQ(m_Graph.RunToEnd(), EC_COMPLETE);

    CStrideConverter reference;
    Bytes expected(packets.size() / 188 * 192);
    // A fresh converter takes all 768 packets in one call, whereas the filter gets them in three
    // samples. The bytes agree only if the filter carries its converter's state from one sample to
    // the next.
    reference.ConvertPackets(packets.data(), expected.data(), static_cast<std::int32_t>(packets.size() / 188));
    Bytes output;
    for (const ReceivedSample& sample : pSink->Samples()) {
        output.insert(output.end(), sample.data.begin(), sample.data.end());
    }
    // The received samples are joined first, so the comparison does not depend on where the filter
    // ends one output sample and starts another.
    EXPECT_EQ(output, expected);
}

}  // namespace
}  // namespace zembrel::test
