// The stride record in force is the one the downstream filter connected
// with, in the platform's filter graph: connection attempts and questions
// asked while unconnected change nothing, a change agreed through
// QueryAccept while streaming goes out with its type and holds, and every
// byte of every stride is written whatever the buffers held before.
#include <gtest/gtest.h>

#include <string>
#include <functional>
#include <vector>

#include "filter_status.h"
#include "stride_record.h"
#include "test_allocator.h"
#include "test_fixture.h"
#include "test_graph.h"
#include "transport_stream.h"
#include "zembrel_filter.h"
#include "zembrel.h"

namespace zembrel::test {
namespace {

using Bytes = std::vector<BYTE>;

constexpr MPEG2_TRANSPORT_STRIDE kWide{4, 188, 200};
constexpr std::size_t kPacketsPerSample = 256;

// Packets on PID 0x0100 numbered in their payload, 256 to a sample.
std::vector<SourceSample> PacketSamples(std::size_t cSamples) {
    std::vector<SourceSample> samples(cSamples);
    for (std::size_t n = 0; n < cSamples; ++n) {
        for (std::size_t i = 0; i < kPacketsPerSample; ++i) {
            const std::size_t k = n * kPacketsPerSample + i;
            testkit::Append(samples[n].data, testkit::TsPacket({.pid = 0x0100}, {},
                                                               {static_cast<BYTE>(k >> 8), static_cast<BYTE>(k)}));
        }
    }
    return samples;
}

// The core's conversion of the samples, sample n laid out by records[n],
// into buffers that start full of another pattern.
Bytes CoreConversion(const std::vector<SourceSample>& samples, const std::vector<MPEG2_TRANSPORT_STRIDE>& records) {
    CStrideConverter core;
    Bytes all;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const MPEG2_TRANSPORT_STRIDE& r = records[n];
        const auto count = static_cast<std::int32_t>(samples[n].data.size() / r.dwPacketLength);
        Bytes out(static_cast<std::size_t>(count) * r.dwStride, 0x5A);
        core.ConvertPackets(r, samples[n].data.data(), out.data(), count);
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

// The bytes of each stride that neither the header nor the packet covers.
std::size_t NonZeroGapBytes(const Bytes& data, const MPEG2_TRANSPORT_STRIDE& r) {
    std::size_t cNonZero = 0;
    for (std::size_t at = 0; at + r.dwStride <= data.size(); at += r.dwStride) {
        for (std::size_t b = 0; b < r.dwStride; ++b) {
            const bool bCovered = b < 4 || (b >= r.dwOffset && b < r.dwOffset + r.dwPacketLength);
            if (!bCovered && data[at + b] != 0) ++cNonZero;
        }
    }
    return cNonZero;
}

class StrideRecordTest : public LiveObjectsTest {
protected:
    void SetUp() override { NewFilter(); }
    void TearDown() override { m_Graph.Release(); }

    // A fresh filter, its clock at 0, for each case.
    void NewFilter() {
        m_Graph.Release();
        m_pZembrel = CreateFilter<CZembrelFilter>(&m_pFilter);
        ASSERT_NE(m_pZembrel, nullptr);
    }

    IPin* In() { return m_pZembrel->GetPin(0); }
    IPin* Out() { return m_pZembrel->GetPin(1); }

    // source -> TS Zembrel, and the sink in the graph, not yet connected.
    void BuildUpstream(std::vector<SourceSample> samples, SinkOptions sinkOptions, SourceOptions options = {}) {
        m_Samples = samples;
        m_pSource = CTestSource::Create(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), std::move(samples), std::move(options));
        m_pSink = CTestSink::Create(std::move(sinkOptions));
        ASSERT_EQ(m_Graph.Build(m_pSource.Get(), m_pSource->OutputPin(), m_pFilter.Get(), In()), S_OK);
        ASSERT_EQ(m_Graph.Graph()->AddFilter(m_pSink.Get(), L"Sink"), S_OK);
    }
    HRESULT ConnectSink(const AM_MEDIA_TYPE* pmt) { return m_Graph.Graph()->ConnectDirect(Out(), m_pSink->InputPin(), pmt); }

    MPEG2_TRANSPORT_STRIDE StatusRecord() {
        const ZEMBREL_STATUS status = StatusOf(m_pZembrel);
        return {status.dwStrideOffset, status.dwStridePacketLength, status.dwStride};
    }

    ComPtr<IBaseFilter> m_pFilter;
    CZembrelFilter* m_pZembrel = nullptr;  // the object behind m_pFilter
    std::vector<SourceSample> m_Samples;
    ComPtr<CTestSource> m_pSource;
    ComPtr<CTestSink> m_pSink;
    CTestGraph m_Graph;
};

// A type with a block of stride 200 is refused by this sink.
HRESULT RefuseWide(const CMediaType& mt) {
    return mt.FormatLength() >= kStrideFormatBytes && LoadStrideFormat(mt.Format()).dwStride == 200
               ? VFW_E_TYPE_NOT_ACCEPTED
               : S_OK;
}

TEST_F(StrideRecordTest, AfterEachConnectionSequenceASinkConnectedWithoutABlockGetsTheDefaultRecord) {
    const CMediaType wide = StrideType(kWide);
    const CMediaType bare = StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE);
    SinkOptions refusing;
    refusing.checkType = RefuseWide;
    SinkOptions listing = refusing;
    listing.offered = {wide, bare};
    struct Case {
        const char* name;
        SinkOptions sink;
        std::function<void()> connect;
    };
    const Case cases[] = {
        {"Connect with (4,188,200) refused by the sink, then Connect with a bare type", refusing,
         [&] {
             EXPECT_TRUE(FAILED(ConnectSink(&wide)));
             EXPECT_EQ(ConnectSink(&bare), S_OK);
         }},
        {"Connect(NULL) to a sink that lists (4,188,200) first and refuses it", listing,
         [&] { EXPECT_EQ(ConnectSink(nullptr), S_OK); }},
        {"QueryAccept(4,188,200) while unconnected, then a bare connection", {},
         [&] {
             EXPECT_EQ(Out()->QueryAccept(&wide), S_OK);
             EXPECT_EQ(ConnectSink(&bare), S_OK);
         }},
        {"connected with (4,188,200), then disconnected and connected bare", {},
         [&] {
             EXPECT_EQ(ConnectSink(&wide), S_OK);
             EXPECT_EQ(m_Graph.Graph()->Disconnect(Out()), S_OK);
             EXPECT_EQ(m_Graph.Graph()->Disconnect(m_pSink->InputPin()), S_OK);
             EXPECT_EQ(ConnectSink(&bare), S_OK);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewFilter();
        BuildUpstream(PacketSamples(3), c.sink);
        c.connect();
        EXPECT_TRUE(IsSameStrideFormat(StatusRecord(), kDefaultStrideFormat));
        EXPECT_EQ(m_pSink->m_NotifiedProps.cbBuffer, 49'152);
        ASSERT_EQ(m_Graph.RunToEnd(), EC_COMPLETE);
        Bytes output;
        for (const ReceivedSample& sample : m_pSink->Samples()) {
            EXPECT_EQ(sample.data.size(), 49'152u);
            output.insert(output.end(), sample.data.begin(), sample.data.end());
        }
        EXPECT_EQ(output, CoreConversion(m_Samples, std::vector(3, kDefaultStrideFormat)));
        m_Graph.Release();
        EXPECT_EQ(RefCount(m_pFilter.Get()), 1u);
    }
}

// Unconnected, the record the status reports is the default one at once:
// after a disconnection, and after an attempt that took the type's record
// and then failed (here the sink refuses every allocator), before anything
// connects again.
TEST_F(StrideRecordTest, UnconnectedTheStatusReportsTheDefaultRecord) {
    const CMediaType wide = StrideType(kWide);
    SinkOptions refusing;
    refusing.hrNotifyAllocator = E_FAIL;
    struct Case {
        const char* name;
        SinkOptions sink;
        std::function<void()> unconnect;
    };
    const Case cases[] = {
        {"connected with (4,188,200), then the output pin disconnected", {},
         [&] {
             ASSERT_EQ(ConnectSink(&wide), S_OK);
             EXPECT_TRUE(IsSameStrideFormat(StatusRecord(), kWide));
             EXPECT_EQ(m_Graph.Graph()->Disconnect(Out()), S_OK);
         }},
        {"a connection with (4,188,200) that fails after the type is agreed", refusing,
         [&] { EXPECT_TRUE(FAILED(ConnectSink(&wide))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewFilter();
        BuildUpstream(PacketSamples(1), c.sink);
        c.unconnect();
        EXPECT_FALSE(static_cast<CBasePin*>(m_pZembrel->GetPin(1))->IsConnected());
        EXPECT_TRUE(IsSameStrideFormat(StatusRecord(), kDefaultStrideFormat));
        EXPECT_TRUE(IsSameStrideFormat(m_pZembrel->StrideFormat(), kDefaultStrideFormat));
    }
}

TEST_F(StrideRecordTest, AChangeAgreedWhileStreamingGoesOutWithItsTypeAndHolds) {
    // Buffers of 300 strides, so that 256 of 200 bytes fit them.
    SourceOptions options;
    options.cbBuffer = 300 * 188;
    std::vector<SourceSample> samples = PacketSamples(6);
    // A type change of the input on sample 4: the output keeps its record.
    CMediaType changedInput = StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT);
    const BYTE block[] = {1, 2, 3, 4};
    ASSERT_TRUE(changedInput.SetFormat(block, sizeof(block)));
    samples[4].mediaType = changedInput;
    const CMediaType wide = StrideType(kWide);
    const CMediaType tooWide = StrideType({4, 188, 400});  // 256 strides need more than the buffers hold
    const CMediaType narrow = StrideType({0, 188, 188});   // the sink does not take it
    HRESULT hrTooWide = S_OK;
    HRESULT hrNarrow = S_OK;
    HRESULT hrWide = S_FALSE;
    SinkOptions sinkOptions;
    sinkOptions.checkType = [](const CMediaType& mt) {
        return mt.FormatLength() >= kStrideFormatBytes && LoadStrideFormat(mt.Format()).dwStride == 188
                   ? VFW_E_TYPE_NOT_ACCEPTED
                   : S_OK;
    };
    // Asked on the streaming thread, as a downstream filter asks: after
    // sample 0 a change the filter refuses and one the sink itself would
    // not take (as when another caller asks), after sample 1 one it agrees to.
    sinkOptions.onReceive = [&](IMediaSample*, bool) {
        const std::uint64_t n = m_pSink->m_cTaken.load();
        if (n == 0) {
            hrTooWide = Out()->QueryAccept(&tooWide);
            hrNarrow = Out()->QueryAccept(&narrow);
        }
        if (n == 1) hrWide = Out()->QueryAccept(&wide);
    };
    BuildUpstream(samples, sinkOptions, options);
    ASSERT_EQ(ConnectSink(nullptr), S_OK);
    ASSERT_EQ(m_Graph.RunToEnd(), EC_COMPLETE);
    EXPECT_EQ(hrTooWide, S_FALSE);
    EXPECT_EQ(hrNarrow, S_FALSE);
    EXPECT_EQ(hrWide, S_OK);

    const std::vector<ReceivedSample> received = m_pSink->Samples();
    ASSERT_EQ(received.size(), samples.size());
    Bytes output;
    for (std::size_t n = 0; n < received.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(received[n].data.size(), (n < 2 ? 192u : 200u) * kPacketsPerSample);
        // Only the first sample in the new record carries its type.
        EXPECT_EQ(received[n].mediaType.has_value(), n == 2);
        if (received[n].mediaType) {
            EXPECT_TRUE(*received[n].mediaType == wide);
        }
        output.insert(output.end(), received[n].data.begin(), received[n].data.end());
    }
    const std::vector<MPEG2_TRANSPORT_STRIDE> records{kDefaultStrideFormat, kDefaultStrideFormat, kWide,
                                                      kWide, kWide, kWide};
    EXPECT_EQ(output, CoreConversion(m_Samples, records));

    // The record and the connection type became the change.
    EXPECT_TRUE(IsSameStrideFormat(StatusRecord(), kWide));
    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(Out()->ConnectionMediaType(&connected), S_OK);
    EXPECT_TRUE(CMediaType(connected) == wide);
    FreeMediaType(connected);
}

TEST_F(StrideRecordTest, EveryByteOfEveryStrideIsWrittenOnFreshAndReusedBuffers) {
    struct Allocator {
        const char* name;
        std::function<ComPtr<IMemAllocator>()> make;  // none: the sink's own, fresh
    };
    // Buffers that come back holding the bytes of an earlier use.
    static AllocatorHooks pattern;
    pattern.fill = BYTE{0xA5};
    const Allocator allocators[] = {{"fresh", nullptr}, {"reused", [] { return CTestAllocator::Create(&pattern); }}};
    for (const MPEG2_TRANSPORT_STRIDE& record : {kWide, MPEG2_TRANSPORT_STRIDE{0, 188, 204}}) {
        for (const Allocator& allocator : allocators) {
            SCOPED_TRACE(std::string(allocator.name) + " buffers, stride " + std::to_string(record.dwStride));
            SinkOptions sinkOptions;
            if (allocator.make) sinkOptions.makeAllocator = allocator.make;
            NewFilter();
            BuildUpstream(PacketSamples(3), sinkOptions);
            const CMediaType type = StrideType(record);
            ASSERT_EQ(ConnectSink(&type), S_OK);
            EXPECT_TRUE(IsSameStrideFormat(StatusRecord(), record));
            ASSERT_EQ(m_Graph.RunToEnd(), EC_COMPLETE);
            Bytes output;
            for (const ReceivedSample& sample : m_pSink->Samples()) {
                output.insert(output.end(), sample.data.begin(), sample.data.end());
            }
            EXPECT_EQ(NonZeroGapBytes(output, record), 0u);
            EXPECT_EQ(output, CoreConversion(m_Samples, std::vector(3, record)));
        }
    }
}

}  // namespace
}  // namespace zembrel::test
