// The trace of CZembrelFilter: with the trace on, a refused connection names
// the test that refused it; with the trace off, nothing is sent at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "debug_output.h"
#include "test_fixture.h"
#include "test_graph.h"
#include "trace.h"
#include "zembrel_filter.h"

namespace zembrel::test {
namespace {

CMediaType TypeOf(const GUID& majortype, const GUID& subtype) {
    CMediaType mt = StreamType(subtype);
    mt.SetType(&majortype);
    return mt;
}

// Switches the trace for the test and back off after it.
class CTraceSwitch {
public:
    explicit CTraceSwitch(bool bOn) { SetTraceOn(bOn); }
    ~CTraceSwitch() { SetTraceOn(false); }
    CTraceSwitch(const CTraceSwitch&) = delete;
    CTraceSwitch& operator=(const CTraceSwitch&) = delete;
};

// A test source into the filter's input pin and the filter's output pin
// into a test sink, each connected straight from pin to pin.
class ZembrelTraceTest : public LiveObjectsTest {
protected:
    void SetUp() override {
        HRESULT hr = S_OK;
        m_pFilter = static_cast<CZembrelFilter*>(CZembrelFilter::CreateInstance(nullptr, &hr));
        ASSERT_NE(m_pFilter.Get(), nullptr);
    }

    void TearDown() override {
        for (IPin* pPin : {static_cast<IPin*>(m_pSource->OutputPin()), static_cast<IPin*>(m_pFilter->GetPin(0)),
                           static_cast<IPin*>(m_pFilter->GetPin(1)), static_cast<IPin*>(m_pSink->InputPin())}) {
            pPin->Disconnect();
        }
    }

    // Connects source -> filter with the source's one type, then, when the
    // input took it, filter -> sink with the output type given (any when
    // none); the first failure.
    HRESULT Connect(const CMediaType& inputType, const std::optional<CMediaType>& outputType) {
        m_pSource = CTestSource::Create(inputType, {});
        const HRESULT hr = m_pSource->OutputPin()->Connect(m_pFilter->GetPin(0), nullptr);
        if (FAILED(hr)) return hr;
        return m_pFilter->GetPin(1)->Connect(m_pSink->InputPin(), outputType ? &*outputType : nullptr);
    }

    ComPtr<CZembrelFilter> m_pFilter;
    ComPtr<CTestSource> m_pSource = CTestSource::Create(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), {});
    ComPtr<CTestSink> m_pSink = CTestSink::Create();
};

struct RefusalCase {
    const char* pName;
    CMediaType inputType;
    std::optional<CMediaType> outputType;
    const wchar_t* pCall;    // the trace line of the entry point that fails
    const wchar_t* pReason;  // the trace line that names the test
};

std::vector<RefusalCase> RefusalCases() {
    const CMediaType transport = StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT);
    return {
        {"InputMajortype", TypeOf(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_TRANSPORT), std::nullopt,
         L"XForm In: IPin::ReceiveConnection -> VFW_E_TYPE_NOT_ACCEPTED (0x8004022A)",
         L"filter: CheckInputType refuses the input type: majortype MEDIATYPE_Video is not MEDIATYPE_Stream"},
        {"InputSubtype", StreamType(MEDIASUBTYPE_Avi), std::nullopt,
         L"XForm In: IPin::ReceiveConnection -> VFW_E_TYPE_NOT_ACCEPTED",
         L"filter: CheckInputType refuses the input type: subtype {E436EB88-524F-11CE-9F53-0020AF0BA770} "
         L"is not MEDIASUBTYPE_MPEG2_TRANSPORT"},
        {"OutputSubtype", transport, transport, L"XForm Out: IPin::Connect -> VFW_E_TYPE_NOT_ACCEPTED",
         L"filter: CheckTransform refuses the output type: subtype MEDIASUBTYPE_MPEG2_TRANSPORT is not "
         L"MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE"},
        {"StrideRecordOutOfBounds", transport, StrideType({8, 188, 192}),
         L"XForm Out: IPin::Connect -> VFW_E_TYPE_NOT_ACCEPTED",
         L"filter: CheckTransform refuses the output type: stride record out of bounds (offset 8, packet "
         L"length 188, stride 192)"},
        {"PacketTooShort", transport, StrideType({4, 11, 192}),
         L"XForm Out: IPin::Connect -> VFW_E_TYPE_NOT_ACCEPTED",
         L"stride record out of bounds (offset 4, packet length 11, stride 192)"},
    };
}

TEST_F(ZembrelTraceTest, OnARefusedConnectionNamesTheTestThatRefusedIt) {
    for (const RefusalCase& c : RefusalCases()) {
        SCOPED_TRACE(c.pName);
        TearDown();
        const CTraceSwitch trace(true);
        const CDebugOutputCapture capture;
        EXPECT_TRUE(FAILED(Connect(c.inputType, c.outputType)));
        // Each line comes from this filter, by its address.
        wchar_t szFilter[32];
        std::swprintf(szFilter, std::size(szFilter), L"zembrel %p ", m_pFilter->TraceObject());
        EXPECT_EQ(capture.LinesWith({szFilter, c.pCall}).size(), 1u) << ::testing::PrintToString(capture.Lines());
        EXPECT_EQ(capture.LinesWith({szFilter, c.pReason}).size(), 1u) << ::testing::PrintToString(capture.Lines());
    }
}

TEST_F(ZembrelTraceTest, OnATypeTooLargeForTheBuffersSaysSo) {
    ASSERT_EQ(Connect(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), std::nullopt), S_OK);
    const CTraceSwitch trace(true);
    const CDebugOutputCapture capture;
    const CMediaType larger = StrideType({4, 188, 400});
    EXPECT_EQ(m_pFilter->GetPin(1)->QueryAccept(&larger), S_FALSE);
    EXPECT_EQ(capture.LinesWith({L"filter: CheckTransform refuses the output type: 256 strides of 400 bytes are "
                                 L"more than the output buffers"})
                  .size(),
              1u)
        << ::testing::PrintToString(capture.Lines());
    EXPECT_EQ(capture.LinesWith({L"XForm Out: IPin::QueryAccept refuses a change of the connected type"}).size(), 1u);
    EXPECT_EQ(capture.LinesWith({L"XForm Out: IPin::QueryAccept -> S_FALSE"}).size(), 1u);
}

TEST_F(ZembrelTraceTest, SaysWhenARecordIsTakenAndWhenAChangeIsAgreed) {
    const CTraceSwitch trace(true);
    const CDebugOutputCapture capture;
    ASSERT_EQ(Connect(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), StrideType({4, 188, 200})), S_OK);
    EXPECT_EQ(capture.LinesWith({L"filter: CompleteConnect takes the stride record: offset 4, packet length 188, "
                                 L"stride 200"})
                  .size(),
              1u)
        << ::testing::PrintToString(capture.Lines());
    const CMediaType narrower = StrideType({0, 188, 188});
    EXPECT_EQ(m_pFilter->GetPin(1)->QueryAccept(&narrower), S_OK);
    EXPECT_EQ(capture.LinesWith({L"filter: AcceptOutputChange accepts a change of the output type to the stride "
                                 L"record (offset 0, packet length 188, stride 188)"})
                  .size(),
              1u)
        << ::testing::PrintToString(capture.Lines());
}

TEST_F(ZembrelTraceTest, OnAFailedSampleSaysWhy) {
    SourceSample changed;
    changed.data.resize(256 * 188);
    changed.mediaType = StreamType(MEDIASUBTYPE_Avi);
    m_pSource = CTestSource::Create(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), {changed});
    CTestGraph graph;
    ComPtr<IBaseFilter> pFilter(m_pFilter.Get());
    ASSERT_EQ(graph.Build(m_pSource.Get(), m_pSource->OutputPin(), pFilter.Get(), m_pFilter->GetPin(0),
                          m_pFilter->GetPin(1), m_pSink.Get(), m_pSink->InputPin()),
              S_OK);
    const CTraceSwitch trace(true);
    const CDebugOutputCapture capture;
    // The refusal ends the stream (EC_ERRORABORT, and EC_COMPLETE from the
    // sink for the end of stream sent on); stopping waits for the source.
    EXPECT_NE(graph.RunToEnd(), 0);
    graph.Release();
    EXPECT_EQ(capture.LinesWith({L"XForm In: IMemInputPin::Receive refuses the sample's new type MEDIATYPE_Stream "
                                 L"{E436EB88-524F-11CE-9F53-0020AF0BA770}: VFW_E_TYPE_NOT_ACCEPTED"})
                  .size(),
              1u)
        << ::testing::PrintToString(capture.Lines());
    EXPECT_EQ(capture.LinesWith({L"XForm In: IMemInputPin::Receive -> VFW_E_INVALIDMEDIATYPE"}).size(), 1u);
}

TEST_F(ZembrelTraceTest, OffSendsNothing) {
    const CTraceSwitch trace(false);
    const CDebugOutputCapture capture;
    for (const RefusalCase& c : RefusalCases()) {
        TearDown();
        EXPECT_TRUE(FAILED(Connect(c.inputType, c.outputType))) << c.pName;
    }
    // A connection that works, too.
    TearDown();
    ASSERT_EQ(Connect(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), std::nullopt), S_OK);
    // Only the test framework's own reports of failures may be there.
    EXPECT_EQ(capture.LinesWith({L"zembrel "}), std::vector<std::wstring>{});
}

}  // namespace
}  // namespace zembrel::test
