// Samples through the pins: refusals by state, flushing and end of stream
// on directly connected pins, then whole streams through the platform's
// filter graph manager.
#include <algorithm>
#include <vector>

#include "test_fixture.h"
#include "test_graph.h"

namespace zembrel::test {
namespace {

// Pushes samples through the pass-through filter and checks what reaches the sink and what is
// returned upstream. The first tests call the input pin themselves, on the test's own thread, so
// results can be read at once. The graph tests let a source deliver from its own thread and
// therefore wait for a graph event, a result count or a stop before they read. Payloads are byte
// runs that count up from a given first value and wrap after 255, so that their contents show
// which sample arrived.
std::vector<BYTE> Bytes(BYTE first, size_t cb) {
    std::vector<BYTE> data(cb);
    for (size_t i = 0; i < cb; ++i) data[i] = static_cast<BYTE>(first + i);
    return data;
}

// Directly connected source -> pass-through -> sink; the test feeds the
// pass-through's input pin itself with samples of its own allocator.
class ReceiveTest : public LiveObjectsTest {
protected:
    void SetUp() override {
        // The input goes first, since the output pin has no types to offer until it is connected.
        ASSERT_EQ(m_pSource->OutputPin()->Connect(m_pFilter->InputPin(), nullptr), S_OK);
        ASSERT_EQ(m_pFilter->OutputPin()->Connect(m_pSink->InputPin(), nullptr), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IMemAllocator,
                                   reinterpret_cast<void**>(m_pAllocator.GetAddressOf())),
                  S_OK);
        // Four buffers of 256 bytes: more than the two samples that a test holds at the same time.
        ALLOCATOR_PROPERTIES request{4, 256, 1, 0};
        ALLOCATOR_PROPERTIES actual{};
        ASSERT_EQ(m_pAllocator->SetProperties(&request, &actual), S_OK);
        // GetBuffer fails until the allocator is committed.
        ASSERT_EQ(m_pAllocator->Commit(), S_OK);
        ASSERT_EQ(m_pFilter->InputPin()->QueryInterface(
                      IID_IMemInputPin, reinterpret_cast<void**>(m_pInput.GetAddressOf())),
                  S_OK);
    }
    void TearDown() override {
        // Filters are stopped before their pins are disconnected, because a pin refuses while its
        // filter is active. Each pin is then freed by itself, as neither end frees the other.
        m_pFilter->Stop();
        m_pSink->Stop();
        m_pSource->OutputPin()->Disconnect();
        m_pFilter->InputPin()->Disconnect();
        m_pFilter->OutputPin()->Disconnect();
        m_pSink->InputPin()->Disconnect();
        m_pAllocator->Decommit();
    }
    // Pauses the pass-through and the sink, not the source (its thread
    // would deliver too).
    void Pause() {
        // Downstream first, so that the sink already accepts samples when the filter can pass them
        // on.
        ASSERT_EQ(m_pSink->Pause(), S_OK);
        ASSERT_EQ(m_pFilter->Pause(), S_OK);
    }
    void Stop() {
        // The reverse of Pause: the filter stops delivering before the sink stops accepting.
        ASSERT_EQ(m_pFilter->Stop(), S_OK);
        ASSERT_EQ(m_pSink->Stop(), S_OK);
    }
    // Returns what Receive answers, or the allocator's error if no buffer could be had. The sample
    // is released on return, so the buffers don't run out over repeated calls.
    HRESULT ReceiveOne() {
        ComPtr<IMediaSample> pSample;
        HRESULT hr = m_pAllocator->GetBuffer(pSample.GetAddressOf(), nullptr, nullptr, 0);
        if (FAILED(hr)) return hr;
        // Any length up to the buffer's 256 bytes would do; these tests count the samples and
        // don't look at their contents.
        pSample->SetActualDataLength(16);
        return m_pInput->Receive(pSample.Get());
    }

    ComPtr<CTestSource> m_pSource =
        CTestSource::Create(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), {});
    ComPtr<CTestPassThrough> m_pFilter = CTestPassThrough::Create();
    ComPtr<CTestSink> m_pSink = CTestSink::Create();
    // Belongs to the test alone; it is not the allocator that the pins have agreed on.
    ComPtr<IMemAllocator> m_pAllocator;
    ComPtr<IMemInputPin> m_pInput;
};

TEST_F(ReceiveTest, RefusesSamplesByStateFlushAndEndOfStream) {
    // Stopped is an error, unlike the S_FALSE during a flush or after the end of the stream, which
    // tells the sender to stop sending without anything having failed.
    EXPECT_EQ(ReceiveOne(), VFW_E_WRONG_STATE);
    Pause();
    EXPECT_EQ(ReceiveOne(), S_OK);

    IPin* const pInputPin = m_pFilter->InputPin();
    // Flush calls go on to the sink before they return, so its counters can be checked right away.
    EXPECT_EQ(pInputPin->BeginFlush(), S_OK);
    EXPECT_EQ(m_pSink->m_cBeginFlush, 1);
    EXPECT_EQ(ReceiveOne(), S_FALSE);
    EXPECT_EQ(pInputPin->EndFlush(), S_OK);
    EXPECT_EQ(m_pSink->m_cEndFlush, 1);
    EXPECT_EQ(ReceiveOne(), S_OK);

    EXPECT_EQ(pInputPin->NewSegment(10, 20, 1.0), S_OK);
    EXPECT_EQ(m_pSink->m_cNewSegment, 1);
    // The segment reaches the sink's pin with its values, not just as a call.
    EXPECT_EQ(m_pSink->InputPin()->CurrentStartTime(), 10);

    EXPECT_EQ(pInputPin->EndOfStream(), S_OK);
    EXPECT_EQ(m_pSink->m_cEndOfStream, 1);
    EXPECT_EQ(ReceiveOne(), S_FALSE);
    // A stop ends the end of stream.
    Stop();
    // The refusal is the stopped state's again and no longer the S_FALSE of the ended stream.
    EXPECT_EQ(ReceiveOne(), VFW_E_WRONG_STATE);
    Pause();
    EXPECT_EQ(ReceiveOne(), S_OK);
    // One sample each from after the first pause, after the flush and after the restart. The four
    // refused ones never reached the sink.
    EXPECT_EQ(m_pSink->Samples().size(), 3u);

    // Keeps the references while apRaw gives ReceiveMultiple the plain pointer array it takes.
    // Both samples are held at once, so the allocator must have two free buffers.
    ComPtr<IMediaSample> apSamples[2];
    IMediaSample* apRaw[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(m_pAllocator->GetBuffer(apSamples[i].GetAddressOf(), nullptr, nullptr, 0), S_OK);
        apRaw[i] = apSamples[i].Get();
    }
    long cProcessed = 0;
    EXPECT_EQ(m_pInput->ReceiveMultiple(apRaw, 2, &cProcessed), S_OK);
    EXPECT_EQ(cProcessed, 2);
    // S_OK here means that Receive may block, so a sender must not call it where it can't wait.
    EXPECT_EQ(m_pInput->ReceiveCanBlock(), S_OK);
    EXPECT_EQ(m_pInput->Receive(nullptr), E_POINTER);
}

TEST_F(ReceiveTest, StreamsOnlyBetweenLeavingAndEnteringTheStoppedState) {
    enum Op { Stop, Pause, Run };
    // The counts are totals since the filter was made, not changes made by the step.
    struct Step {
        Op op;
        int cStart;
        int cStop;
    };
    // Pause out of stopped starts streaming, and moving between paused and running adds nothing. A
    // second Stop doesn't stop again. Run straight from stopped counts as a start as well, giving
    // 2 and 1, and the last Stop makes it 2 and 2.
    const Step steps[] = {{Pause, 1, 0}, {Run, 1, 0}, {Pause, 1, 0}, {Stop, 1, 1},
                          {Stop, 1, 1},  {Run, 2, 1}, {Stop, 2, 2}};
    for (const Step& step : steps) {
        switch (step.op) {
            case Stop: ASSERT_EQ(m_pFilter->Stop(), S_OK); break;
            case Pause: ASSERT_EQ(m_pFilter->Pause(), S_OK); break;
            case Run: ASSERT_EQ(m_pFilter->Run(0), S_OK); break;
        }
        EXPECT_EQ(m_pFilter->m_cStartStreaming, step.cStart);
        EXPECT_EQ(m_pFilter->m_cStopStreaming, step.cStop);
    }
}

TEST(UnconnectedTransform, RefusesSamplesWhileItsOutputIsUnconnected) {
    // This test has no fixture to set up COM. Declared first, the scope ends last, after all the
    // interface pointers below are released.
    const ComScope com;
    ComPtr<CTestPassThrough> pFilter = CTestPassThrough::Create();
    // Pausing succeeds without connections, so the refusal below comes from the missing connection
    // and not from the stopped state.
    ASSERT_EQ(pFilter->Pause(), S_OK);
    ComPtr<IMemInputPin> pInput;
    ASSERT_EQ(pFilter->InputPin()->QueryInterface(IID_IMemInputPin,
                                                  reinterpret_cast<void**>(pInput.GetAddressOf())),
              S_OK);
    ComPtr<IMediaSample> pSample;
    ComPtr<IMemAllocator> pAllocator;
    ASSERT_EQ(pInput->GetAllocator(pAllocator.GetAddressOf()), S_OK);  // a new memory allocator
    ALLOCATOR_PROPERTIES request{1, 16, 1, 0};
    ALLOCATOR_PROPERTIES actual{};
    // A new allocator has no buffers; it needs its properties, then Commit, before GetBuffer can
    // succeed.
    ASSERT_EQ(pAllocator->SetProperties(&request, &actual), S_OK);
    ASSERT_EQ(pAllocator->Commit(), S_OK);
    ASSERT_EQ(pAllocator->GetBuffer(pSample.GetAddressOf(), nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(pInput->Receive(pSample.Get()), VFW_E_NOT_CONNECTED);
    ALLOCATOR_PROPERTIES props{};
    // E_NOTIMPL is how an input pin says that it has no requirements of its own.
    EXPECT_EQ(pInput->GetAllocatorRequirements(&props), E_NOTIMPL);
    // A flush has to be passed downstream, which isn't possible without a connected output.
    EXPECT_EQ(pFilter->InputPin()->BeginFlush(), VFW_E_NOT_CONNECTED);
    // The buffer is returned before its allocator is decommitted.
    pSample.Reset();
    pAllocator->Decommit();
    pFilter->Stop();
}

// Source -> pass-through -> sink in the platform's filter graph manager.
class GraphTest : public LiveObjectsTest {
protected:
    // Each test calls this first, because the source can be made only once its samples are known.
    // The filter and the sink exist already, so their settings can be changed before the graph
    // runs.
    void Build(std::vector<SourceSample> samples) {
        m_Samples = samples;
        m_pSource = CTestSource::Create(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), samples);
        ASSERT_EQ(m_Graph.Build(m_pSource.Get(), m_pSource->OutputPin(), m_pFilter.Get(),
                                m_pFilter->InputPin(), m_pFilter->OutputPin(), m_pSink.Get(),
                                m_pSink->InputPin()),
                  S_OK);
    }
    // Returns the event code that ended the run, such as EC_COMPLETE or EC_ERRORABORT.
    LONG RunToEnd() { return m_Graph.RunToEnd(); }
    void DrainEvents() { m_Graph.DrainEvents(); }
    // Counts only among the events that m_Graph has collected so far.
    int Count(LONG lCode) const {
        const std::vector<LONG>& events = m_Graph.Events();
        return static_cast<int>(std::count(events.begin(), events.end(), lCode));
    }
    // Stops, releases the graph and checks that only the test's own
    // references are left.
    void ReleaseGraph() {
        // A test has to drop its own samples and interface pointers first, because a reference to
        // a pin counts on its filter and would spoil the checks for 1.
        m_Graph.Release();
        EXPECT_EQ(RefCount(static_cast<IBaseFilter*>(m_pSource.Get())), 1u);
        EXPECT_EQ(RefCount(static_cast<IBaseFilter*>(m_pFilter.Get())), 1u);
        EXPECT_EQ(RefCount(static_cast<IBaseFilter*>(m_pSink.Get())), 1u);
        EXPECT_FALSE(m_pFilter->InputPin()->IsConnected());
        EXPECT_FALSE(m_pFilter->OutputPin()->IsConnected());
    }

    std::vector<SourceSample> m_Samples;
    ComPtr<CTestSource> m_pSource;
    ComPtr<CTestPassThrough> m_pFilter = CTestPassThrough::Create();
    ComPtr<CTestSink> m_pSink = CTestSink::Create();
    // Declared last and so destroyed first, while the filters it works with still exist.
    CTestGraph m_Graph;
};

TEST_F(GraphTest, CarriesSamplesWithTimesFlagsAndTypesToTheEnd) {
    // The format block makes this type differ from the one the pins connected with, so the sink
    // can tell that the change travelled with the sample.
    CMediaType changed = StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT);
    const BYTE block[] = {1, 2, 3, 4};
    ASSERT_TRUE(changed.SetFormat(block, sizeof(block)));
    std::vector<SourceSample> samples(4);
    // The four differ so that each optional part is present in some and absent in others, with
    // sizes from 1 to 4096 bytes. The last one ends at 250 before it starts at 300, and has to be
    // carried just as it is.
    samples[0] = {Bytes(0, 188), std::pair{0LL, 100LL}, std::pair{0LL, 1LL}, true, false, true, {}};
    samples[1] = {Bytes(7, 376), std::pair{100LL, 200LL}, {}, false, true, false, {}};
    samples[2] = {Bytes(9, 1), {}, std::pair{5LL, 6LL}, true, false, false, changed};
    samples[3] = {Bytes(3, 4096), std::pair{300LL, 250LL}, {}, false, false, true, {}};
    Build(samples);

    // Tested with SUCCEEDED because Run may return S_FALSE while the filters are still changing
    // state.
    ASSERT_TRUE(SUCCEEDED(m_Graph.Control()->Run()));
    LONG lCode = 0;
    EXPECT_EQ(m_Graph.Event()->WaitForCompletion(10000, &lCode), S_OK);
    EXPECT_EQ(lCode, EC_COMPLETE);
    // A copy, so the loop below works on a list that no longer changes.
    const std::vector<ReceivedSample> received = m_pSink->Samples();
    // Has to end the test on a mismatch, since received is indexed by the number sent.
    ASSERT_EQ(received.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        const SourceSample& sent = samples[i];
        const ReceivedSample& got = received[i];
        EXPECT_EQ(got.data, sent.data);
        // A sample without times must arrive without them; the filter may not make any up. The
        // same goes for media times below.
        if (sent.times) {
            EXPECT_EQ(got.hrTime, S_OK);
            EXPECT_EQ(got.tStart, sent.times->first);
            EXPECT_EQ(got.tStop, sent.times->second);
        } else {
            EXPECT_EQ(got.hrTime, VFW_E_SAMPLE_TIME_NOT_SET);
        }
        if (sent.mediaTimes) {
            EXPECT_EQ(got.hrMediaTime, S_OK);
            EXPECT_EQ(got.llMediaStart, sent.mediaTimes->first);
            EXPECT_EQ(got.llMediaStop, sent.mediaTimes->second);
        } else {
            EXPECT_EQ(got.hrMediaTime, VFW_E_MEDIA_TIME_NOT_SET);
        }
        EXPECT_EQ(got.bSyncPoint, sent.bSyncPoint);
        EXPECT_EQ(got.bPreroll, sent.bPreroll);
        EXPECT_EQ(got.bDiscontinuity, sent.bDiscontinuity);
        // A type is expected only on the sample that brought it. The one after it carries none,
        // although the new type still applies.
        ASSERT_EQ(got.mediaType.has_value(), sent.mediaType.has_value());
        if (sent.mediaType) {
            EXPECT_TRUE(*got.mediaType == *sent.mediaType);
        }
    }
    EXPECT_EQ(m_pSource->EndOfStreamResult(), S_OK);
    EXPECT_EQ(m_pSink->m_cEndOfStream, 1);
    EXPECT_EQ(m_pFilter->m_cStartStreaming, 1);
    ReleaseGraph();
    // Checked after ReleaseGraph, because the filter is stopped there.
    EXPECT_EQ(m_pFilter->m_cStopStreaming, 1);
    for (const HRESULT hr : m_pSource->DeliveryResults()) EXPECT_EQ(hr, S_OK);
}

TEST_F(GraphTest, QualityMessagesGoToAlterQualityFirstAndUpstreamOnlyOnSFalse) {
    // The graph is connected but never run; quality messages travel along the pins without any
    // streaming.
    Build({});
    struct Case {
        HRESULT hrAlterQuality;
        HRESULT hrNotify;
        std::size_t cUpstream;  // messages the source has by then
    };
    // S_FALSE from AlterQuality means not handled, so the message goes on and the source has 1.
    // S_OK means handled and E_FAIL goes back to the sender; in both cases the source still has 1.
    // The final S_FALSE makes it 2.
    const Case cases[] = {{S_FALSE, S_OK, 1}, {S_OK, S_OK, 1}, {E_FAIL, E_FAIL, 1}, {S_FALSE, S_OK, 2}};
    const Quality q{Famine, 1200, 40'000, 777};
    int cAltered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hrAlterQuality);
        m_pFilter->m_hrAlterQuality = c.hrAlterQuality;
        EXPECT_EQ(m_pSink->SendQuality(q), c.hrNotify);
        // The filter is asked every time, whatever then becomes of the message.
        EXPECT_EQ(m_pFilter->m_cAlterQuality, ++cAltered);
        EXPECT_EQ(m_pSource->QualityMessages().size(), c.cUpstream);
    }
    // A sink set on the output pin takes them in place of the upstream pin.
    ComPtr<IQualityControl> pOutput;
    ASSERT_EQ(m_pFilter->OutputPin()->QueryInterface(IID_IQualityControl, pOutput.ReleaseAndGetVoidAddressOf()), S_OK);
    // The message must leave the filter for its destination to be seen.
    m_pFilter->m_hrAlterQuality = S_FALSE;
    ComPtr<CTestSource> pOther = CTestSource::Create(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), {});
    ComPtr<IQualityControl> pOtherPin;
    ASSERT_EQ(pOther->OutputPin()->QueryInterface(IID_IQualityControl, pOtherPin.ReleaseAndGetVoidAddressOf()), S_OK);
    EXPECT_EQ(pOutput->SetSink(pOtherPin.Get()), S_OK);
    EXPECT_EQ(m_pSink->SendQuality(q), S_OK);
    EXPECT_EQ(pOther->QualityMessages().size(), 1u);
    // Still 2 from the table above: the message went to the other source instead of this one, not
    // to both.
    EXPECT_EQ(m_pSource->QualityMessages().size(), 2u);
    // A null sink brings back the way to the upstream pin, so the next message raises the count to
    // 3.
    EXPECT_EQ(pOutput->SetSink(nullptr), S_OK);
    EXPECT_EQ(m_pSink->SendQuality(q), S_OK);
    EXPECT_EQ(m_pSource->QualityMessages().size(), 3u);
    // This pointer holds a reference to the filter and would make the count in ReleaseGraph 2.
    pOutput.Reset();
    ReleaseGraph();
}

TEST_F(GraphTest, DropsSamplesThatTransformSkipsAndTellsTheGraphOnce) {
    std::vector<SourceSample> samples;
    for (BYTE i = 0; i < 5; ++i) samples.push_back({Bytes(i, 10), {}, {}, true, false, false, {}});
    Build(samples);
    // The argument counts the Transform calls from 0, so samples 1 and 3 are dropped and 0, 2 and
    // 4 arrive. S_FALSE drops a sample without being a failure.
    m_pFilter->m_TransformResult = [](int n) { return n % 2 == 1 ? S_FALSE : S_OK; };

    EXPECT_EQ(RunToEnd(), EC_COMPLETE);
    const std::vector<ReceivedSample> received = m_pSink->Samples();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].data, samples[0].data);
    EXPECT_EQ(received[1].data, samples[2].data);
    EXPECT_EQ(received[2].data, samples[4].data);
    // A sample after a dropped one is marked as a break in the stream.
    EXPECT_FALSE(received[0].bDiscontinuity);
    EXPECT_TRUE(received[1].bDiscontinuity);
    // The source gets S_OK for dropped samples too, so it goes on sending.
    for (const HRESULT hr : m_pSource->DeliveryResults()) EXPECT_EQ(hr, S_OK);
    // Two samples were dropped, but the graph is told only about the first.
    EXPECT_EQ(Count(EC_QUALITY_CHANGE), 1);
    ReleaseGraph();
}

TEST_F(GraphTest, ReturnsATransformFailureUpstreamAndAbortsTheStream) {
    std::vector<SourceSample> samples;
    for (BYTE i = 0; i < 4; ++i) samples.push_back({Bytes(i, 10), {}, {}, false, false, false, {}});
    Build(samples);
    // Fails the second of four samples, so that one has been delivered before and two would still
    // follow.
    m_pFilter->m_TransformResult = [](int n) { return n == 1 ? E_UNEXPECTED : S_OK; };

    EXPECT_EQ(RunToEnd(), EC_ERRORABORT);
    // The graph's event can arrive before the source's thread has noted the result of its second
    // delivery, so this waits for it.
    ASSERT_TRUE(m_pSource->WaitForResults(2, 10000));
    EXPECT_EQ(m_pSink->Samples().size(), 1u);
    const std::vector<HRESULT> results = m_pSource->DeliveryResults();
    // Two results for four samples: the source gave up after the failure.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1], E_UNEXPECTED);
    // Later samples are refused until the stream restarts.
    IMemInputPin* pInput = m_pFilter->InputPin();
    ComPtr<IMediaSample> pSample;
    // Works because the graph hasn't been stopped yet, so the connection's allocator is still
    // committed.
    ASSERT_EQ(m_pSource->OutputPin()->GetDeliveryBuffer(pSample.GetAddressOf(), nullptr, nullptr, 0),
              S_OK);
    EXPECT_EQ(pInput->Receive(pSample.Get()), VFW_E_RUNTIME_ERROR);
    // The sample has to go back before the graph stops and the pins give up their allocator.
    pSample.Reset();
    ReleaseGraph();
}

TEST_F(GraphTest, EndsTheStreamWhenASampleBringsATypeTheFilterRefuses) {
    CMediaType video(&MEDIATYPE_Video);
    video.SetSubtype(&MEDIASUBTYPE_RGB24);
    video.SetFormatType(&FORMAT_None);
    std::vector<SourceSample> samples(2);
    samples[0] = {Bytes(0, 10), {}, {}, false, false, false, {}};
    // The type comes with the second sample, after the pins have connected and the first has gone
    // through.
    samples[1] = {Bytes(1, 10), {}, {}, false, false, false, video};
    Build(samples);

    // The refusal ends the stream downstream and aborts it in the graph.
    const LONG lCode = RunToEnd();
    // Both events are sent for the refusal, and either may be the first to reach the test.
    EXPECT_TRUE(lCode == EC_ERRORABORT || lCode == EC_COMPLETE) << lCode;
    ASSERT_EQ(m_Graph.Control()->Stop(), S_OK);  // the source's thread has ended
    EXPECT_EQ(m_pSink->Samples().size(), 1u);
    const std::vector<HRESULT> results = m_pSource->DeliveryResults();
    ASSERT_EQ(results.size(), 2u);
    // The source receives the refusal as an error, while the sink sees an orderly end of stream,
    // once.
    EXPECT_EQ(results[1], VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(m_pSink->m_cEndOfStream, 1);
    ReleaseGraph();
}

TEST_F(GraphTest, RunsAgainAfterStopAndPause) {
    std::vector<SourceSample> samples;
    for (BYTE i = 0; i < 3; ++i) samples.push_back({Bytes(i, 64), {}, {}, true, false, false, {}});
    Build(samples);
    EXPECT_EQ(RunToEnd(), EC_COMPLETE);
    ASSERT_EQ(m_Graph.Control()->Stop(), S_OK);
    // Events left from the first run would otherwise be taken for the end of the second.
    DrainEvents();
    // May return S_FALSE while the sink still waits for data, so only a failure counts.
    ASSERT_TRUE(SUCCEEDED(m_Graph.Control()->Pause()));
    EXPECT_EQ(RunToEnd(), EC_COMPLETE);
    // Waits for the second end of stream, so that all samples of that run are in before they are
    // counted.
    ASSERT_TRUE(m_pSink->WaitForEndOfStream(2, 10000));
    // The source starts from its first sample again after a stop: three per run make 6.
    EXPECT_EQ(m_pSink->Samples().size(), 6u);
    // The Pause and the Run that follows it are one start, so two runs give 2.
    EXPECT_EQ(m_pFilter->m_cStartStreaming, 2);
    ReleaseGraph();
    EXPECT_EQ(m_pFilter->m_cStopStreaming, 2);
}

}  // namespace
}  // namespace zembrel::test
