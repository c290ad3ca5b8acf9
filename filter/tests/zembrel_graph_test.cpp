// CZembrelFilter in the platform's filter graph manager, between a test
// source and sink: real packets in, the converter's output out, the sample
// properties carried, and the clock running on across a stop.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "test_fixture.h"
#include "test_graph.h"
#include "zembrel_filter.h"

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
        HRESULT hr = S_OK;
        CUnknown* pUnknown = CZembrelFilter::CreateInstance(nullptr, &hr);
        ASSERT_NE(pUnknown, nullptr);
        ASSERT_EQ(pUnknown->NonDelegatingQueryInterface(IID_IBaseFilter,
                                                        reinterpret_cast<void**>(m_pBaseFilter.GetAddressOf())),
                  S_OK);
        m_pFilter = static_cast<CZembrelFilter*>(pUnknown);
    }

    void Build(std::vector<SourceSample> samples) {
        m_pSource = CTestSource::Create(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), std::move(samples));
        ASSERT_EQ(m_Graph.Build(m_pSource.Get(), m_pSource->OutputPin(), m_pBaseFilter.Get(), m_pFilter->GetPin(0),
                                m_pFilter->GetPin(1), m_pSink.Get(), m_pSink->InputPin()),
                  S_OK);
    }
    LONG RunToEnd() { return m_Graph.RunToEnd(20000); }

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
    EXPECT_EQ(m_pFilter->PacketCount(), 1024u);
    EXPECT_TRUE(m_pFilter->GetConversionState() == reference.GetConversionState());  // the filter's state is the converter's
    EXPECT_NE(m_pFilter->PcrPid(), kDefaultPcrPid);  // the sample's own PCR PID was found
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

}  // namespace
}  // namespace zembrel::test
