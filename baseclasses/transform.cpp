/*
 * Carries samples from an input pin to an output pin through Transform, while the pins hand their
 * connection, type and streaming calls to the filter's hooks. The pins are made as a pair on the
 * first GetPin, and connections start at the input: the output pin refuses types and peers until
 * the input has its own. Samples and the end of stream run under the receive lock, state changes
 * and flushes under the filter lock; code that needs both takes the filter lock first. Quality
 * messages and seeking travel the other way, from the output pin to the pin connected upstream.
 */
#include "transform.h"

#include <new>

#include "comptr.h"

namespace {
constexpr DWORD kTimeFlags = AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;
}

// ---------------------------------------------------------------- input pin

CTransformInputPin::CTransformInputPin(LPCWSTR pObjectName, CTransformFilter* pTransformFilter,
                                       HRESULT* phr, LPCWSTR pName)
    : CBaseInputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName,
                    L"In"),
      m_pTransformFilter(pTransformFilter) {}

HRESULT CTransformInputPin::CheckMediaType(const CMediaType* pmt) {
    HRESULT hr = m_pTransformFilter->CheckInputType(pmt);
    // S_FALSE refuses the type as a failure does, hence the test against S_OK.
    if (hr != S_OK) return hr;
    CTransformOutputPin* const pOutput = m_pTransformFilter->m_pOutput.get();
    if (pOutput != nullptr && pOutput->IsConnected()) {
        // With the output already connected, a new input type must also suit the output's type. A
        // copy is used, as ChangeConnectionType can replace the original under its own lock.
        const CMediaType output = pOutput->ConnectionType();
        hr = m_pTransformFilter->CheckTransform(pmt, &output);
    }
    return hr;
}

HRESULT CTransformInputPin::SetMediaType(const CMediaType* pmt) {
    // The base class sets the pin's type first, so the filter's hook is told only of a type that
    // the pin has taken.
    const HRESULT hr = CBaseInputPin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    return m_pTransformFilter->SetMediaType(PINDIR_INPUT, pmt);
}

HRESULT CTransformInputPin::CheckConnect(IPin* pPin) {
    const HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pPin);
    if (FAILED(hr)) return hr;
    return CBaseInputPin::CheckConnect(pPin);
}

HRESULT CTransformInputPin::BreakConnect() {
    // The hook's result is dropped: a filter can clean up when a connection breaks, but cannot
    // prevent the break.
    m_pTransformFilter->BreakConnect(PINDIR_INPUT);
    return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin* pReceivePin) {
    // The filter's hook comes before the base class completes the connection, so a filter that
    // refuses stops it before that step.
    const HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, pReceivePin);
    if (FAILED(hr)) return hr;
    return CBaseInputPin::CompleteConnect(pReceivePin);
}

// Asked before the base class's own conditions, because without a connected output pin a sample
// would have nowhere to go.
HRESULT CTransformInputPin::CheckStreaming() {
    CTransformOutputPin* const pOutput = m_pTransformFilter->m_pOutput.get();
    if (pOutput == nullptr || !pOutput->IsConnected()) {
        TRACE_NOTE(TraceObject(), Name(), L"CheckStreaming",
                   L"refuses: the output pin is not connected");
        return VFW_E_NOT_CONNECTED;
    }
    return CBaseInputPin::CheckStreaming();
}

HRESULT STDMETHODCALLTYPE CTransformInputPin::Receive(IMediaSample* pSample) {
    // Held through the transform and the delivery downstream, so samples pass one at a time. Stop
    // relies on this: once it gets the lock, no sample is still under way.
    CAutoLock lock(&m_pTransformFilter->m_csReceive);
    const HRESULT hr = CBaseInputPin::Receive(pSample);
    // Anything but S_OK ends the call, S_FALSE included: the base class has then not let the
    // sample in, and the filter never sees it.
    if (hr != S_OK) return Traced(L"IMemInputPin::Receive", hr);
    return Traced(L"IMemInputPin::Receive", m_pTransformFilter->Receive(pSample));
}

HRESULT STDMETHODCALLTYPE CTransformInputPin::EndOfStream() {
    // The same lock as in Receive keeps the order: the end of stream goes downstream after the
    // sample being delivered, not in the middle of it.
    CAutoLock lock(&m_pTransformFilter->m_csReceive);
    const HRESULT hr = CBaseInputPin::EndOfStream();
    if (hr != S_OK) return Traced(L"IPin::EndOfStream", hr);
    return Traced(L"IPin::EndOfStream", m_pTransformFilter->EndOfStream());
}

// Flushing takes the filter lock only: the streaming thread may be inside
// Receive, holding the receive lock, until the flush downstream frees it.
HRESULT STDMETHODCALLTYPE CTransformInputPin::BeginFlush() {
    CAutoLock lock(m_pLock);
    CTransformOutputPin* const pOutput = m_pTransformFilter->m_pOutput.get();
    if (!IsConnected() || pOutput == nullptr || !pOutput->IsConnected()) {
        return Traced(L"IPin::BeginFlush", VFW_E_NOT_CONNECTED);
    }
    // This pin enters the flush before the pins downstream do, so that new samples are turned away
    // here while the delivery in progress is being freed.
    const HRESULT hr = CBaseInputPin::BeginFlush();
    if (FAILED(hr)) return Traced(L"IPin::BeginFlush", hr);
    return Traced(L"IPin::BeginFlush", m_pTransformFilter->BeginFlush());
}

HRESULT STDMETHODCALLTYPE CTransformInputPin::EndFlush() {
    CAutoLock lock(m_pLock);
    CTransformOutputPin* const pOutput = m_pTransformFilter->m_pOutput.get();
    if (!IsConnected() || pOutput == nullptr || !pOutput->IsConnected()) {
        return Traced(L"IPin::EndFlush", VFW_E_NOT_CONNECTED);
    }
    // The reverse of BeginFlush: downstream leaves the flush first, and this pin opens last, so no
    // sample gets through to a pin that is still flushing.
    const HRESULT hr = m_pTransformFilter->EndFlush();
    if (FAILED(hr)) return Traced(L"IPin::EndFlush", hr);
    return Traced(L"IPin::EndFlush", CBaseInputPin::EndFlush());
}

HRESULT STDMETHODCALLTYPE CTransformInputPin::NewSegment(REFERENCE_TIME tStart,
                                                         REFERENCE_TIME tStop, double dRate) {
    // The pin records the segment itself before the filter passes it on. Neither the filter lock
    // nor the receive lock is taken here.
    CBasePin::NewSegment(tStart, tStop, dRate);
    return Traced(L"IPin::NewSegment", m_pTransformFilter->NewSegment(tStart, tStop, dRate));
}

// --------------------------------------------------------------- output pin

CTransformOutputPin::CTransformOutputPin(LPCWSTR pObjectName,
                                         CTransformFilter* pTransformFilter, HRESULT* phr,
                                         LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName,
                     L"Out"),
      m_pTransformFilter(pTransformFilter),
      m_pSeeking(std::make_unique<CSeeking>(this, pTransformFilter, pTransformFilter->m_pInput.get())) {}

// The input pin's pointer is taken once, at construction, and kept for good. The filter must
// therefore have stored its input pin before it makes the output pin, and must not replace it
// while the output pin exists.
CTransformOutputPin::CSeeking::CSeeking(CTransformOutputPin* pPin, CTransformFilter* pFilter, CBasePin* pInput)
    : CPosPassThru(L"Transform output seeking", pPin->GetOwner(),
                   pInput),
      m_pFilter(pFilter) {}

HRESULT CTransformOutputPin::CSeeking::GetPeerSeeking(IMediaSeeking** ppSeeking) {
    *ppSeeking = nullptr;
    // A filter that can seek by itself answers first, with S_OK and a pointer. The default
    // GetSeeking returns S_FALSE, which leads to the peer of the input pin.
    const HRESULT hr = m_pFilter->GetSeeking(ppSeeking);
    if (hr == S_OK && *ppSeeking != nullptr) return S_OK;
    // A pointer that came with any result but S_OK is not used, but it carries a reference that
    // would otherwise leak.
    if (*ppSeeking != nullptr) (*ppSeeking)->Release();
    *ppSeeking = nullptr;
    return CPosPassThru::GetPeerSeeking(ppSeeking);
}

HRESULT STDMETHODCALLTYPE CTransformOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IQualityControl)) return GetInterface(static_cast<IQualityControl*>(this), ppv);
    if (IsEqualIID(riid, IID_IMediaSeeking) || IsEqualIID(riid, IID_IMediaPosition)) {
        // The non-delegating query is needed: the seeking object's ordinary QueryInterface goes to
        // its owner, this pin, and would come straight back here.
        return m_pSeeking->NonDelegatingQueryInterface(riid, ppv);
    }
    return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

// A message is offered in three steps, and the first taker ends it: the filter's AlterQuality,
// where S_FALSE means not handled, then the sink given to SetSink, then the pin connected
// upstream. The sender passed on is this filter, not the one that called.
HRESULT STDMETHODCALLTYPE CTransformOutputPin::Notify(IBaseFilter*, Quality q) {
    HRESULT hr = m_pTransformFilter->AlterQuality(q);
    if (hr != S_FALSE) return Traced(L"IQualityControl::Notify", hr);
    if (IQualityControl* const pSink = m_pQualitySink.load()) {
        return Traced(L"IQualityControl::Notify", pSink->Notify(m_pTransformFilter, q));
    }
    // Read without the filter lock: the renderer sends its messages from
    // its streaming thread, inside a delivery that holds the receive lock,
    // and the input pin stays connected while samples flow.
    CTransformInputPin* const pInput = m_pTransformFilter->m_pInput.get();
    IPin* const pUpstream = pInput != nullptr ? pInput->GetConnected() : nullptr;
    ComPtr<IQualityControl> pQuality;
    if (pUpstream == nullptr ||
        FAILED(pUpstream->QueryInterface(IID_IQualityControl, pQuality.ReleaseAndGetVoidAddressOf()))) {
        TRACE_NOTE(TraceObject(), Name(), L"IQualityControl::Notify",
                   L"the message goes no further: no pin upstream takes quality messages");
        return Traced(L"IQualityControl::Notify", VFW_E_NOT_FOUND);
    }
    hr = pQuality->Notify(m_pTransformFilter, q);
    return Traced(L"IQualityControl::Notify", hr);
}

HRESULT STDMETHODCALLTYPE CTransformOutputPin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) return Traced(L"IPin::QueryAccept", E_POINTER);
    const CMediaType mt(*pmt);
    if (CheckMediaType(&mt) != S_OK) {
        if (IsConnected()) {
            TRACE_NOTE(TraceObject(), Name(), L"IPin::QueryAccept",
                       L"refuses a change of the connected type to %ls %ls: nothing changes",
                       CGuidText(mt.majortype).Text(), CGuidText(mt.subtype).Text());
        }
        return Traced(L"IPin::QueryAccept", S_FALSE);
    }
    // Without a connection there is no peer to ask and nothing to change, so the pin's own check
    // is enough.
    if (!IsConnected()) return Traced(L"IPin::QueryAccept", S_OK);
    // The connected pin gets the samples in that type: it must take it too
    // (the one that asks does). Read without the filter lock: a downstream
    // pin may ask from inside a delivery, which holds the receive lock.
    IPin* const pDownstream = GetConnected();
    if (pDownstream != nullptr && pDownstream->QueryAccept(&mt) != S_OK) {
        TRACE_NOTE(TraceObject(), Name(), L"IPin::QueryAccept",
                   L"refuses a change of the connected type: the connected pin does not take it; nothing changes");
        return Traced(L"IPin::QueryAccept", S_FALSE);
    }
    // The filter is asked last, so AcceptOutputChange sees only types that the transform and the
    // connected pin both take. Failures and S_FALSE alike reach the caller as S_FALSE.
    return Traced(L"IPin::QueryAccept", m_pTransformFilter->AcceptOutputChange(&mt) == S_OK ? S_OK : S_FALSE);
}

HRESULT STDMETHODCALLTYPE CTransformOutputPin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) return Traced(L"IPin::ConnectionMediaType", E_POINTER);
    CAutoLock lock(m_pLock);
    // The filter lock alone would not do, as ChangeConnectionType replaces the type under the type
    // lock only. The type lock is taken second and held briefly.
    CAutoLock lockType(&m_csType);
    return CBaseOutputPin::ConnectionMediaType(pmt);
}

// Returns a copy, which stays valid after the lock is freed. It avoids the filter lock so that a
// streaming thread can call it: Stop holds that lock while it waits for the receive lock, and the
// two threads would block each other.
CMediaType CTransformOutputPin::ConnectionType() const {
    CAutoLock lock(&m_csType);
    return m_mt;
}

HRESULT CTransformOutputPin::ChangeConnectionType(const CMediaType& mt) {
    CAutoLock lock(&m_csType);
    return m_mt.Set(mt);
}

HRESULT STDMETHODCALLTYPE CTransformOutputPin::SetSink(IQualityControl* piqc) {
    // Kept without a reference, so the sink must outlive its use here or be replaced first. The
    // store is atomic because Notify loads the pointer without a lock, and null sends messages
    // upstream again.
    m_pQualitySink.store(piqc);
    return Traced(L"IQualityControl::SetSink", S_OK);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType* pmt) {
    CTransformInputPin* const pInput = m_pTransformFilter->m_pInput.get();
    if (pInput == nullptr || !pInput->IsConnected()) {
        TRACE_NOTE(TraceObject(), Name(), L"CheckMediaType",
                   L"refuses every type: the input pin is not connected");
        return E_INVALIDARG;
    }
    // CheckTransform judges a pair of types, which is why no output type can be accepted before
    // the input has one.
    return m_pTransformFilter->CheckTransform(&pInput->CurrentMediaType(), pmt);
}

HRESULT CTransformOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
    CTransformInputPin* const pInput = m_pTransformFilter->m_pInput.get();
    if (pInput == nullptr || !pInput->IsConnected()) {
        TRACE_NOTE(TraceObject(), Name(), L"GetMediaType",
                   L"offers no type: the input pin is not connected");
        // A success code that ends the enumeration: a caller listing the types finds an empty
        // list, not an error.
        return VFW_S_NO_MORE_ITEMS;
    }
    return m_pTransformFilter->GetMediaType(iPosition, pMediaType);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType* pmt) {
    const HRESULT hr = CBaseOutputPin::SetMediaType(pmt);
    if (FAILED(hr)) return hr;
    return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, pmt);
}

HRESULT CTransformOutputPin::CheckConnect(IPin* pPin) {
    CTransformInputPin* const pInput = m_pTransformFilter->m_pInput.get();
    if (pInput == nullptr || !pInput->IsConnected()) {
        TRACE_NOTE(TraceObject(), Name(), L"CheckConnect",
                   L"refuses: the input pin must be connected first");
        return E_UNEXPECTED;
    }
    const HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pPin);
    if (FAILED(hr)) return hr;
    return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CTransformOutputPin::BreakConnect() {
    m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
    return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin* pReceivePin) {
    const HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, pReceivePin);
    if (FAILED(hr)) return hr;
    return CBaseOutputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* pAlloc,
                                              ALLOCATOR_PROPERTIES* pProp) {
    return m_pTransformFilter->DecideBufferSize(pAlloc, pProp);
}

// ------------------------------------------------------------------- filter

CTransformFilter::CTransformFilter(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid) {}

CTransformFilter::~CTransformFilter() = default;

// GetPin calls this with the filter lock held, so two threads cannot both make the pins. After a
// failure m_pOutput is still null, and the next GetPin tries again.
bool CTransformFilter::CreatePins() {
    // The output pin comes last: with it, both pins are there.
    if (m_pOutput != nullptr) return true;
    // The pins' constructors allocate their names: out of memory there
    // is a pin that cannot be had, not an exception out of GetPin.
    try {
        return CreatePinPair();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool CTransformFilter::CreatePinPair() {
    HRESULT hr = S_OK;
    std::unique_ptr<CTransformInputPin> pInput(CreateInputPin(&hr));
    // A pin can exist and still have failed in its constructor, which reports through hr. The
    // unique_ptr then destroys it on return.
    if (pInput == nullptr || FAILED(hr)) return false;
    // First, as the output pin's seeking reaches upstream through it.
    m_pInput = std::move(pInput);
    std::unique_ptr<CTransformOutputPin> pOutput(CreateOutputPin(&hr));
    if (pOutput == nullptr || FAILED(hr)) return false;
    // Not a change of the pin set: GetPinCount has always counted both.
    m_pOutput = std::move(pOutput);
    return true;
}

CTransformInputPin* CTransformFilter::CreateInputPin(HRESULT* phr) {
    // The nothrow form turns only a lack of memory for the pin object itself into null. A
    // bad_alloc thrown inside the constructor passes through and is caught in CreatePins.
    return new (std::nothrow) CTransformInputPin(L"Transform input pin", this, phr, L"XForm In");
}

CTransformOutputPin* CTransformFilter::CreateOutputPin(HRESULT* phr) {
    return new (std::nothrow) CTransformOutputPin(L"Transform output pin", this, phr, L"XForm Out");
}

int CTransformFilter::GetPinCount() { return 2; }

// Index 0 is the input pin and 1 the output pin, and any other gives null. The filter keeps
// ownership, and no reference is added for the caller.
CBasePin* CTransformFilter::GetPin(int n) {
    CAutoLock lock(&m_csFilter);
    if (!CreatePins()) {
        TRACE_NOTE(TraceObject(), L"filter", L"GetPin", L"cannot make the pins: out of memory");
        return nullptr;
    }
    switch (n) {
        case 0: return m_pInput.get();
        case 1: return m_pOutput.get();
        default: return nullptr;
    }
}

HRESULT STDMETHODCALLTYPE CTransformFilter::Stop() {
    CAutoLock lock(&m_csFilter);
    if (m_State == State_Stopped) return Traced(L"IMediaFilter::Stop", S_OK);
    // Pause calls StartStreaming only when both pins are connected, so with one of them free there
    // is no streaming to stop and StopStreaming is left out.
    if (m_pInput == nullptr || !m_pInput->IsConnected() || !m_pOutput->IsConnected()) {
        m_State = State_Stopped;
        m_bEOSDelivered = false;
        return Traced(L"IMediaFilter::Stop", S_OK);
    }
    // The input pin first: it then refuses samples, so the streaming
    // thread leaves Receive and frees the receive lock.
    m_pInput->Inactive();
    // Waits for the streaming thread to leave Receive. Only after that may the output pin be made
    // inactive and the work of StartStreaming be undone, as a delivery could still be using both.
    CAutoLock lockReceive(&m_csReceive);
    m_pOutput->Inactive();
    const HRESULT hr = StopStreaming();
    if (SUCCEEDED(hr)) {
        m_State = State_Stopped;
        m_bEOSDelivered = false;
    }
    return Traced(L"IMediaFilter::Stop", hr);
}

HRESULT STDMETHODCALLTYPE CTransformFilter::Pause() {
    CAutoLock lock(&m_csFilter);
    const bool bInputConnected = m_pInput != nullptr && m_pInput->IsConnected();
    const bool bOutputConnected = m_pOutput != nullptr && m_pOutput->IsConnected();
    HRESULT hr = S_OK;
    if (!bInputConnected) {
        // Nothing will come from upstream: the stream downstream ends at once.
        if (bOutputConnected && !m_bEOSDelivered) {
            m_pOutput->DeliverEndOfStream();
            m_bEOSDelivered = true;
        }
    } else if (bOutputConnected && m_State == State_Stopped) {
        // Streaming starts only when leaving the stopped state, so going from running to paused
        // does not start it a second time. It comes before CBaseFilter::Pause, so a failure
        // returns before the base class has done its part.
        CAutoLock lockReceive(&m_csReceive);
        hr = StartStreaming();
    }
    if (FAILED(hr)) return Traced(L"IMediaFilter::Pause", hr);
    hr = CBaseFilter::Pause();
    // Each pause begins a new count: the first sample is not marked as following a dropped one,
    // and the next drop may send EC_QUALITY_CHANGE again.
    m_bSampleSkipped = false;
    m_bQualityChanged = false;
    return hr;
}

// A filter that keeps the default Receive must override this. Otherwise its first media sample is
// treated as a failed transform, which stops the stream with EC_ERRORABORT.
HRESULT CTransformFilter::Transform(IMediaSample*, IMediaSample*) { return E_UNEXPECTED; }

HRESULT CTransformFilter::StartStreaming() { return S_OK; }

HRESULT CTransformFilter::StopStreaming() { return S_OK; }

// S_FALSE means the message was not handled, so the output pin's Notify passes it on.
HRESULT CTransformFilter::AlterQuality(Quality) { return S_FALSE; }

HRESULT CTransformFilter::GetSeeking(IMediaSeeking** ppSeeking) {
    *ppSeeking = nullptr;
    return S_FALSE;
}

HRESULT CTransformFilter::SetMediaType(PIN_DIRECTION, const CMediaType*) { return S_OK; }

HRESULT CTransformFilter::AcceptOutputChange(const CMediaType*) { return S_OK; }

HRESULT CTransformFilter::CheckConnect(PIN_DIRECTION, IPin*) { return S_OK; }

HRESULT CTransformFilter::BreakConnect(PIN_DIRECTION) { return S_OK; }

HRESULT CTransformFilter::CompleteConnect(PIN_DIRECTION, IPin*) { return S_OK; }

// Gets an empty buffer from the output pin and gives it the properties of the input sample. Except
// for the media time, these are read from the input pin's SampleProps and not from pSample, so
// this must be called for the sample that the pin is receiving. On success the caller owns a
// reference to the new sample; on failure *ppOutSample is null.
HRESULT CTransformFilter::InitializeOutputSample(IMediaSample* pSample,
                                                 IMediaSample** ppOutSample) {
    *ppOutSample = nullptr;
    const AM_SAMPLE2_PROPERTIES* const pProps = m_pInput->SampleProps();
    // Both times must be valid for the pair to go to GetDeliveryBuffer. A sample with a start but
    // no stop counts as untimed there, yet still has its start set on the output sample below.
    const bool bTimes = (pProps->dwSampleFlags & kTimeFlags) == kTimeFlags;
    const bool bSyncPoint = (pProps->dwSampleFlags & AM_SAMPLE_SPLICEPOINT) != 0;
    DWORD dwFlags = 0;
    if (m_bSampleSkipped) dwFlags |= AM_GBF_PREVFRAMESKIPPED;
    if (!bSyncPoint) dwFlags |= AM_GBF_NOTASYNCPOINT;
    // Local copies, because GetDeliveryBuffer and SetTime take pointers to times they could write
    // to, while the pin's properties are const.
    REFERENCE_TIME tStart = pProps->tStart;
    REFERENCE_TIME tStop = pProps->tStop;
    IMediaSample* pOutSample = nullptr;
    const HRESULT hr = m_pOutput->GetDeliveryBuffer(
        &pOutSample, bTimes ? &tStart : nullptr, bTimes ? &tStop : nullptr, dwFlags);
    if (FAILED(hr)) return hr;

    if ((pProps->dwSampleFlags & AM_SAMPLE_TIMEVALID) != 0) {
        pOutSample->SetTime(&tStart,
                            (pProps->dwSampleFlags & AM_SAMPLE_STOPVALID) != 0 ? &tStop : nullptr);
    } else {
        // Allocators hand out the same buffers again, so absent times are cleared explicitly;
        // otherwise a buffer could carry the times of an earlier sample. The media time below is
        // treated the same way.
        pOutSample->SetTime(nullptr, nullptr);
    }
    LONGLONG llMediaStart = 0;
    LONGLONG llMediaStop = 0;
    if (pSample->GetMediaTime(&llMediaStart, &llMediaStop) == S_OK) {
        pOutSample->SetMediaTime(&llMediaStart, &llMediaStop);
    } else {
        pOutSample->SetMediaTime(nullptr, nullptr);
    }
    pOutSample->SetSyncPoint(bSyncPoint ? TRUE : FALSE);
    pOutSample->SetPreroll((pProps->dwSampleFlags & AM_SAMPLE_PREROLL) != 0 ? TRUE : FALSE);
    // A dropped sample before this one breaks the stream.
    pOutSample->SetDiscontinuity(
        (pProps->dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY) != 0 || m_bSampleSkipped ? TRUE
                                                                                      : FALSE);
    pOutSample->SetMediaType((pProps->dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0
                                 ? pProps->pMediaType
                                 : nullptr);
    *ppOutSample = pOutSample;
    return S_OK;
}

// Transform's result decides what happens: S_OK delivers the output, any other success drops it,
// and a failure stops the stream. If samples 1, 3 and 4 are delivered and 2 is dropped, 2 still
// returns S_OK upstream, 3 is marked as a discontinuity, and 4 is marked only if its input was.
HRESULT CTransformFilter::Receive(IMediaSample* pSample) {
    // Samples of other streams than the media stream pass unchanged.
    if (m_pInput->SampleProps()->dwStreamId != AM_STREAM_MEDIA) {
        return m_pOutput->Deliver(pSample);
    }
    IMediaSample* pOutSample = nullptr;
    HRESULT hr = InitializeOutputSample(pSample, &pOutSample);
    // No buffer is to be had when, for instance, the output's allocator has been decommitted for a
    // stop. That goes upstream as it is, without a run-time error or an event to the graph.
    if (FAILED(hr)) return hr;
    hr = Transform(pSample, pOutSample);
    if (hr == S_OK) {
        hr = m_pOutput->Deliver(pOutSample);
        // Cleared only now, since InitializeOutputSample has already used it to mark this sample.
        // Deliver's own result, whatever it is, goes back upstream.
        m_bSampleSkipped = false;
    } else if (SUCCEEDED(hr)) {
        // Dropped: upstream carries on; the graph hears of it once.
        hr = S_OK;
        m_bSampleSkipped = true;
        TRACE_NOTE(TraceObject(), L"filter", L"Receive", L"Transform drops the sample");
        if (!m_bQualityChanged) {
            // Set until the next Pause, so a long run of dropped samples sends a single event.
            m_bQualityChanged = true;
            NotifyEvent(EC_QUALITY_CHANGE, 0, 0);
        }
    } else {
        // The stream cannot go on: later samples are refused until the
        // next stop or flush, and the application learns why.
        TRACE_NOTE(TraceObject(), L"filter", L"Receive", L"Transform fails, the stream stops: %ls",
                   HresultText(hr).c_str());
        m_pInput->SetRunTimeError();
        NotifyEvent(EC_ERRORABORT, hr, 0);
    }
    // Reached after a delivery, a drop and a failure alike. A downstream pin that keeps the sample
    // longer holds its own reference.
    pOutSample->Release();
    return hr;
}

// The end can go on at once: Receive delivers an output sample before it returns, so nothing is
// waiting here. Without an output pin there is nobody to tell, which counts as success, as in the
// three methods below.
HRESULT CTransformFilter::EndOfStream() {
    if (m_pOutput == nullptr) return S_OK;
    return m_pOutput->DeliverEndOfStream();
}

// The input pin calls this with the filter lock but without the receive lock. An override must not
// wait for the receive lock before the flush has gone downstream, as its holder may be the very
// thread that the flush has to free.
HRESULT CTransformFilter::BeginFlush() {
    if (m_pOutput == nullptr) return S_OK;
    return m_pOutput->DeliverBeginFlush();
}

HRESULT CTransformFilter::EndFlush() {
    if (m_pOutput == nullptr) return S_OK;
    return m_pOutput->DeliverEndFlush();
}

HRESULT CTransformFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    if (m_pOutput == nullptr) return S_OK;
    return m_pOutput->DeliverNewSegment(tStart, tStop, dRate);
}
