// Connecting pins directly, without a graph: type negotiation, refusals,
// reference counts and the output pin's allocator negotiation.
#include <optional>

#include "test_fixture.h"

namespace zembrel::test {
namespace {

// Connects source, pass-through filter and sink pin to pin and checks the results, the reference
// counts and the allocator the pins agree on. Every test gets fresh, unconnected filters from the
// fixture's member initialisers. The source side has to connect first, because the pass-through's
// output pin takes its types from the input connection. A connection is made by one call on the
// output pin but is undone at each end separately, and a pin refuses both while its own filter is
// not stopped.
class ConnectionTest : public LiveObjectsTest {
protected:
    // Connected pins hold each other's filters: a graph, or here the test,
    // breaks the connections before letting go.
    void TearDown() override {
        for (CBaseFilter* const pFilter :
             {static_cast<CBaseFilter*>(m_pSource.Get()), static_cast<CBaseFilter*>(m_pFilter.Get()),
              static_cast<CBaseFilter*>(m_pSink.Get())}) {
            // Stopping comes first, since a pin of a paused or running filter answers Disconnect
            // with VFW_E_NOT_STOPPED and would go on holding its peer. Results are ignored: a pin
            // that is already free just returns S_FALSE.
            pFilter->Stop();
            for (int i = 0; i < pFilter->GetPinCount(); ++i) pFilter->GetPin(i)->Disconnect();
        }
    }

    // With a null pmt the pins look for a common type themselves; a given type is the one tried,
    // and its refusal gives a different error code.
    HRESULT ConnectInput(const AM_MEDIA_TYPE* pmt = nullptr) {
        return m_pSource->OutputPin()->Connect(m_pFilter->InputPin(), pmt);
    }
    // Needs ConnectInput to have succeeded; before that the filter's output pin has no type to
    // offer.
    HRESULT ConnectOutput(const AM_MEDIA_TYPE* pmt = nullptr) {
        return m_pFilter->OutputPin()->Connect(m_pSink->InputPin(), pmt);
    }
    // The count includes m_pFilter itself, so 1 means that no pin or other holder is left.
    ULONG FilterRefs() { return RefCount(static_cast<IBaseFilter*>(m_pFilter.Get())); }

    // Stays declared before m_pSource: members are initialised in declaration order, and the
    // source is created from this type.
    const CMediaType m_Transport = StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT);
    ComPtr<CTestSource> m_pSource = CTestSource::Create(m_Transport, {});
    ComPtr<CTestPassThrough> m_pFilter = CTestPassThrough::Create();
    ComPtr<CTestSink> m_pSink = CTestSink::Create();
};

TEST_F(ConnectionTest, ConnectsWithoutAGivenTypeAndDisconnectsTwice) {
    ASSERT_EQ(ConnectInput(), S_OK);
    ASSERT_EQ(ConnectOutput(), S_OK);
    IPin* const pins[] = {m_pSource->OutputPin(), m_pFilter->InputPin(),
                          m_pFilter->OutputPin(), m_pSink->InputPin()};
    // peers[i] is the pin expected at the other end of pins[i]: 0 with 1, and 2 with 3.
    IPin* const peers[] = {pins[1], pins[0], pins[3], pins[2]};
    for (int i = 0; i < 4; ++i) {
        // ConnectedTo hands out a reference. It has to be dropped in each pass, or the count of
        // the filter's references below would come out too high.
        ComPtr<IPin> pPeer;
        EXPECT_EQ(pins[i]->ConnectedTo(pPeer.GetAddressOf()), S_OK);
        EXPECT_EQ(pPeer.Get(), peers[i]);
        CMediaType mt;
        EXPECT_EQ(pins[i]->ConnectionMediaType(&mt), S_OK);
        EXPECT_TRUE(mt == m_Transport) << "pin " << i;
    }
    // The source's pin holds the filter's input pin as IPin and as
    // IMemInputPin, the sink's pin holds its output pin.
    EXPECT_EQ(FilterRefs(), 4u);

    // 0 and 2 are the output pins of the two links, i + 1 the input pin at the other end. Neither
    // end frees the other, so each one gives S_OK once and S_FALSE on the repeat.
    for (const int i : {0, 2}) {
        EXPECT_EQ(pins[i]->Disconnect(), S_OK);
        EXPECT_EQ(pins[i + 1]->Disconnect(), S_OK);
        EXPECT_EQ(pins[i]->Disconnect(), S_FALSE);
        EXPECT_EQ(pins[i + 1]->Disconnect(), S_FALSE);
    }
    for (IPin* const pPin : pins) {
        // The value 1 is a marker that is not null, so the check below shows that the failing call
        // cleared the pointer.
        IPin* pPeer = reinterpret_cast<IPin*>(1);
        EXPECT_EQ(pPin->ConnectedTo(&pPeer), VFW_E_NOT_CONNECTED);
        EXPECT_EQ(pPeer, nullptr);
        // Left uninitialised on purpose of the check: FreeMediaType reads the format and pUnk
        // members, so ConnectionMediaType has to reset the structure even when it fails.
        AM_MEDIA_TYPE mt;
        EXPECT_EQ(pPin->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);
        FreeMediaType(mt);
    }
    EXPECT_EQ(FilterRefs(), 1u);
    // The sink's record of the allocator it was told about outlasts the connection, while the
    // output pin gives its allocator up.
    EXPECT_EQ(m_pSink->m_pNotifiedAllocator.load() != nullptr, true);
    EXPECT_EQ(m_pFilter->OutputPin()->Allocator(), nullptr);
}

TEST_F(ConnectionTest, RefusesConnectionsItCannotMake) {
    CMediaType video(&MEDIATYPE_Video);
    video.SetSubtype(&MEDIASUBTYPE_RGB24);
    video.SetFormatType(&FORMAT_None);
    ComPtr<CTestSource> pVideo = CTestSource::Create(video, {});
    // Serves below as a second, unconnected peer for the filter's input pin.
    ComPtr<CTestSource> pWide =
        CTestSource::Create(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE), {});

    // Types the filter refuses, offered or given.
    EXPECT_EQ(pVideo->OutputPin()->Connect(m_pFilter->InputPin(), nullptr),
              VFW_E_NO_ACCEPTABLE_TYPES);
    // A refused type that was given is reported as such, whereas the search without a given type
    // ends with VFW_E_NO_ACCEPTABLE_TYPES.
    EXPECT_EQ(pVideo->OutputPin()->Connect(m_pFilter->InputPin(), &video),
              VFW_E_TYPE_NOT_ACCEPTED);
    // Calls the receiving end directly, so the refusal is the input pin's own and not one of the
    // source's pin.
    EXPECT_EQ(m_pFilter->InputPin()->ReceiveConnection(pVideo->OutputPin(), &video),
              VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_FALSE(m_pFilter->InputPin()->IsConnected());
    // The output pin connects only after the input pin.
    EXPECT_EQ(ConnectOutput(), VFW_E_NO_ACCEPTABLE_TYPES);
    EXPECT_TRUE(FAILED(ConnectOutput(&m_Transport)));
    EXPECT_FALSE(m_pFilter->OutputPin()->IsConnected());
    EXPECT_EQ(m_pFilter->OutputPin()->Connect(nullptr, nullptr), E_POINTER);

    ASSERT_EQ(ConnectInput(), S_OK);
    EXPECT_EQ(ConnectInput(), VFW_E_ALREADY_CONNECTED);
    // The pin calling here is itself unconnected and the type is acceptable, so only the input
    // pin's existing connection can be the reason.
    EXPECT_EQ(m_pFilter->InputPin()->ReceiveConnection(pWide->OutputPin(), &m_Transport),
              VFW_E_ALREADY_CONNECTED);
    // Output types must match the input's.
    const CMediaType wide = StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE);
    EXPECT_EQ(ConnectOutput(&wide), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(m_pFilter->OutputPin()->QueryAccept(&wide), S_FALSE);
    EXPECT_EQ(m_pFilter->OutputPin()->QueryAccept(&m_Transport), S_OK);
    ASSERT_EQ(ConnectOutput(), S_OK);
    // With the output connected, the input's checks include CheckTransform.
    EXPECT_EQ(m_pFilter->InputPin()->QueryAccept(&m_Transport), S_OK);
    EXPECT_EQ(m_pFilter->InputPin()->QueryAccept(&wide), S_FALSE);

    // Not while the filter runs or pauses.
    ASSERT_EQ(m_pFilter->Pause(), S_OK);
    // Each pin goes by the state of its own filter, which is why the source's pin can let go while
    // the pass-through is paused.
    EXPECT_EQ(m_pFilter->InputPin()->Disconnect(), VFW_E_NOT_STOPPED);
    EXPECT_EQ(m_pFilter->OutputPin()->Disconnect(), VFW_E_NOT_STOPPED);
    EXPECT_EQ(m_pSource->OutputPin()->Disconnect(), S_OK);  // the source is stopped
    // The link is now undone at one end only: the source's pin is free, but the filter's input pin
    // still counts as connected.
    EXPECT_EQ(m_pSource->OutputPin()->Connect(m_pFilter->InputPin(), nullptr),
              VFW_E_ALREADY_CONNECTED);
    ASSERT_EQ(m_pFilter->Stop(), S_OK);
    EXPECT_EQ(m_pFilter->InputPin()->Disconnect(), S_OK);
    ASSERT_EQ(m_pFilter->Pause(), S_OK);
    // Here the receiving filter is paused and the source stopped; the next attempt has it the
    // other way round. Both ends must be stopped to connect.
    EXPECT_EQ(ConnectInput(), VFW_E_NOT_STOPPED);
    ASSERT_EQ(m_pFilter->Stop(), S_OK);
    ASSERT_EQ(m_pSource->Pause(), S_OK);
    EXPECT_EQ(ConnectInput(), VFW_E_NOT_STOPPED);
    ASSERT_EQ(m_pSource->Stop(), S_OK);
    // The refused attempts must have left nothing behind that blocks a later connection.
    EXPECT_EQ(ConnectInput(), S_OK);
}

TEST_F(ConnectionTest, EndsTheStreamDownstreamWhenNothingComesFromUpstream) {
    ASSERT_EQ(ConnectInput(), S_OK);
    ASSERT_EQ(ConnectOutput(), S_OK);
    // Both ends are freed, so the filter has a sink to deliver to but nothing that could ever send
    // it an end of stream.
    ASSERT_EQ(m_pSource->OutputPin()->Disconnect(), S_OK);
    ASSERT_EQ(m_pFilter->InputPin()->Disconnect(), S_OK);
    // The sink is paused first, so that it is ready when the filter starts and calls it.
    ASSERT_EQ(m_pSink->Pause(), S_OK);
    ASSERT_EQ(m_pFilter->Pause(), S_OK);
    ASSERT_EQ(m_pFilter->Run(0), S_OK);
    EXPECT_EQ(m_pSink->m_cEndOfStream, 1);
    // Once per run from stopped; the sink takes it again after its own stop.
    ASSERT_EQ(m_pFilter->Pause(), S_OK);
    ASSERT_EQ(m_pFilter->Stop(), S_OK);
    ASSERT_EQ(m_pSink->Stop(), S_OK);
    ASSERT_EQ(m_pSink->Pause(), S_OK);
    // This round has no Run, yet the count reaches 2.
    ASSERT_EQ(m_pFilter->Pause(), S_OK);
    EXPECT_EQ(m_pSink->m_cEndOfStream, 2);
}

TEST_F(ConnectionTest, NegotiatesTheOutputAllocator) {
    struct Case {
        const char* name;
        bool bOfferAllocator;
        std::optional<ALLOCATOR_PROPERTIES> requirements;
        // How many DecideBufferSize calls fail before one succeeds.
        int cDecideFailures;
        ALLOCATOR_PROPERTIES expectedFirst;  // what the first DecideBufferSize receives
        // DecideBufferSize calls in a successful connection; 0 marks the case where the connection
        // itself must fail.
        size_t cCalls;
        bool bUsesSinkAllocator;
    };
    // Properties are in the order cBuffers, cbBuffer, cbAlign, cbPrefix, so {3, 8192, 16, 0} is
    // three buffers of 8192 bytes aligned to 16. Without requirements the request is all zero but
    // for the alignment of 1. When the first sizing fails, the second call gets another allocator
    // and succeeds; in the last case there is no sink allocator to begin with, so the one failure
    // uses up the only try.
    const Case cases[] = {
        {"downstream allocator, no requirements", true, std::nullopt, 0, {0, 0, 1, 0}, 1, true},
        {"downstream requirements", true, ALLOCATOR_PROPERTIES{3, 8192, 16, 0}, 0,
         {3, 8192, 16, 0}, 1, true},
        {"alignment 0 raised to 1", true, ALLOCATOR_PROPERTIES{1, 100, 0, 0}, 0, {1, 100, 1, 0},
         1, true},
        {"no downstream allocator", false, std::nullopt, 0, {0, 0, 1, 0}, 1, false},
        {"first sizing fails", true, ALLOCATOR_PROPERTIES{2, 512, 1, 0}, 1, {2, 512, 1, 0}, 2,
         false},
        {"no allocator, no requirements, sizing fails once", false, std::nullopt, 1,
         {0, 0, 1, 0}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new filter and sink for each case, because the recorded calls and the failure count
        // belong to them. The source is shared.
        ComPtr<CTestPassThrough> pFilter = CTestPassThrough::Create();
        SinkOptions options;
        options.bOfferAllocator = c.bOfferAllocator;
        options.requirements = c.requirements;
        ComPtr<CTestSink> pSink = CTestSink::Create(options);
        // Has to be set before the output connects, since the allocator is sized during that call.
        pFilter->m_cDecideFailures = c.cDecideFailures;
        ComPtr<IMemAllocator> pSinkOwn;
        if (c.bOfferAllocator) {
            // Asked ahead of the connection to learn which allocator is the sink's, for comparison
            // with the ones the filter tries.
            ASSERT_EQ(pSink->InputPin()->GetAllocator(pSinkOwn.GetAddressOf()), S_OK);
        }
        ASSERT_EQ(m_pSource->OutputPin()->Connect(pFilter->InputPin(), nullptr), S_OK);
        const HRESULT hr = pFilter->OutputPin()->Connect(pSink->InputPin(), nullptr);
        if (c.cCalls == 0) {
            // Both allocators refused: no connection, nothing held.
            EXPECT_TRUE(FAILED(hr));
            EXPECT_FALSE(pFilter->OutputPin()->IsConnected());
            EXPECT_FALSE(pSink->InputPin()->IsConnected());
            EXPECT_EQ(pFilter->m_DecideCalls.size(), 1u);
        } else {
            ASSERT_EQ(hr, S_OK);
            const auto& calls = pFilter->m_DecideCalls;
            ASSERT_EQ(calls.size(), c.cCalls);
            const ALLOCATOR_PROPERTIES& first = calls[0].props;
            EXPECT_EQ(first.cBuffers, c.expectedFirst.cBuffers);
            EXPECT_EQ(first.cbBuffer, c.expectedFirst.cbBuffer);
            EXPECT_EQ(first.cbAlign, c.expectedFirst.cbAlign);
            EXPECT_EQ(first.cbPrefix, c.expectedFirst.cbPrefix);
            if (calls.size() == 2) {
                // Both tries share one properties structure, so whatever the first call wrote to
                // it is there for the second.
                EXPECT_EQ(calls[1].pProps, calls[0].pProps);
                EXPECT_NE(calls[1].pAllocator, calls[0].pAllocator);
            }
            // The last allocator tried is the one in use, and the output pin and the sink must
            // agree on it.
            IMemAllocator* const pUsed = calls.back().pAllocator;
            EXPECT_EQ(pFilter->OutputPin()->Allocator(), pUsed);
            EXPECT_EQ(pSink->m_pNotifiedAllocator.load(), pUsed);
            // The downstream pin's allocator is tried first when it has one.
            EXPECT_EQ(calls[0].pAllocator == pSinkOwn.Get(), c.bOfferAllocator);
            EXPECT_EQ(pUsed == pSinkOwn.Get(), c.bUsesSinkAllocator);
            // The real allocator granted at least what was asked.
            EXPECT_GE(pSink->m_NotifiedProps.cBuffers, std::max(c.expectedFirst.cBuffers, 2L));
            EXPECT_GE(pSink->m_NotifiedProps.cbBuffer, 4096);
            // Committed on pause, decommitted on stop: a buffer only between.
            ASSERT_EQ(pSink->Pause(), S_OK);
            ASSERT_EQ(pFilter->Pause(), S_OK);
            ComPtr<IMediaSample> pSample;
            EXPECT_EQ(pFilter->OutputPin()->GetDeliveryBuffer(pSample.GetAddressOf(), nullptr,
                                                              nullptr, 0),
                      S_OK);
            // The buffer goes back before the stop decommits its allocator, and the emptied
            // pointer is reused for the next call.
            pSample.Reset();
            ASSERT_EQ(pFilter->Stop(), S_OK);
            ASSERT_EQ(pSink->Stop(), S_OK);
            EXPECT_EQ(pFilter->OutputPin()->GetDeliveryBuffer(pSample.GetAddressOf(), nullptr,
                                                              nullptr, 0),
                      VFW_E_NOT_COMMITTED);
            EXPECT_EQ(pFilter->OutputPin()->Disconnect(), S_OK);
            EXPECT_EQ(pSink->InputPin()->Disconnect(), S_OK);
        }
        // Frees the shared source's pin, or the next case would fail with VFW_E_ALREADY_CONNECTED.
        EXPECT_EQ(m_pSource->OutputPin()->Disconnect(), S_OK);
        EXPECT_EQ(pFilter->InputPin()->Disconnect(), S_OK);
        // Holds after the refused connection too: a failed negotiation may not leak a reference.
        EXPECT_EQ(RefCount(static_cast<IBaseFilter*>(pFilter.Get())), 1u);
    }
}

}  // namespace
}  // namespace zembrel::test
