/*
 * Takes in samples for a filter. An allocator is agreed on through GetAllocator and
 * NotifyAllocator, then each Receive passes CheckStreaming and leaves the sample's details in
 * m_SampleProps for the derived pin to read. Three atomic flags, for flushing, end of stream and
 * run-time error, decide whether samples are taken; they are set and cleared without the pin's
 * lock. Inactive and EndFlush clear all three, while Active leaves the flushing flag alone.
 */
#include "inputpin.h"

#include "result_text.h"
#include "trace.h"

CBaseInputPin::CBaseInputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock,
                             HRESULT* phr, LPCWSTR pName, LPCWSTR pId)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT, pId) {}

// The pin owns two things here: the media type copy kept from the last sample and one reference to
// the allocator.
CBaseInputPin::~CBaseInputPin() {
    ClearSampleProps();
    if (m_pAllocator != nullptr) m_pAllocator->Release();
}

HRESULT STDMETHODCALLTYPE CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IMemInputPin)) {
        return GetInterface(static_cast<IMemInputPin*>(this), ppv);
    }
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// Creates the allocator on first request and keeps it, so later calls return the same one until
// NotifyAllocator replaces it or BreakConnect drops it.
HRESULT STDMETHODCALLTYPE CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
    if (ppAllocator == nullptr) return Traced(L"IMemInputPin::GetAllocator", E_POINTER);
    CAutoLock lock(m_pLock);
    if (m_pAllocator == nullptr) {
        const HRESULT hr =
            CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IMemAllocator, reinterpret_cast<void**>(&m_pAllocator));
        if (FAILED(hr)) {
            m_pAllocator = nullptr;
            *ppAllocator = nullptr;
            return Traced(L"IMemInputPin::GetAllocator", hr);
        }
    }
    *ppAllocator = m_pAllocator;
    // The pin keeps its own reference; this second one is for the caller to release.
    m_pAllocator->AddRef();
    return Traced(L"IMemInputPin::GetAllocator", S_OK);
}

HRESULT STDMETHODCALLTYPE CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator,
                                                         BOOL bReadOnly) {
    if (pAllocator == nullptr) return Traced(L"IMemInputPin::NotifyAllocator", E_POINTER);
    CAutoLock lock(m_pLock);
    // Taken before the old allocator is released, because both may be the same object: the
    // upstream pin may notify the very allocator it got from GetAllocator, and releasing first
    // could destroy it.
    pAllocator->AddRef();
    if (m_pAllocator != nullptr) m_pAllocator->Release();
    m_pAllocator = pAllocator;
    m_bReadOnly = bReadOnly != FALSE;
    return Traced(L"IMemInputPin::NotifyAllocator", S_OK);
}

HRESULT CBaseInputPin::GetAllocatorProperties(ALLOCATOR_PROPERTIES* pProps) {
    if (pProps == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->GetProperties(pProps);
}

HRESULT STDMETHODCALLTYPE CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) {
    return Traced(L"IMemInputPin::GetAllocatorRequirements", E_NOTIMPL);
}

// The order decides the answer when several conditions hold: a stopped filter gives
// VFW_E_WRONG_STATE even during a flush, and an ended stream gives S_FALSE even after a run-time
// error.
HRESULT CBaseInputPin::CheckStreaming() {
    const auto refuse = [this](HRESULT hr, LPCWSTR pReason) {
        TRACE_NOTE(TraceObject(), Name(), L"CheckStreaming", L"refuses: %ls", pReason);
        return hr;
    };
    if (IsStopped()) return refuse(VFW_E_WRONG_STATE, L"the filter is stopped");
    if (m_bFlushing) return refuse(S_FALSE, L"the pin is flushing");
    if (m_bEndOfStream) return refuse(S_FALSE, L"the stream has ended");
    if (m_bRunTimeError) return refuse(VFW_E_RUNTIME_ERROR, L"the stream failed earlier");
    return S_OK;
}

// The properties own pMediaType, so it must be freed before the structure is zeroed.
// DeleteMediaType accepts the null left when the last sample had no new type.
void CBaseInputPin::ClearSampleProps() {
    DeleteMediaType(m_SampleProps.pMediaType);
    m_SampleProps = AM_SAMPLE2_PROPERTIES{};
}

// Fills m_SampleProps afresh for each accepted sample. A refused sample returns before the
// clearing and leaves the previous properties in place.
HRESULT STDMETHODCALLTYPE CBaseInputPin::Receive(IMediaSample* pSample) {
    if (pSample == nullptr) return E_POINTER;
    HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;

    ClearSampleProps();
    m_SampleProps.cbData = sizeof(m_SampleProps);
    IMediaSample2* pSample2 = nullptr;
    if (SUCCEEDED(pSample->QueryInterface(IID_IMediaSample2,
                                          reinterpret_cast<void**>(&pSample2)))) {
        AM_SAMPLE2_PROPERTIES props{};
        // Only the stream identifier is taken from here; the rest comes
        // through IMediaSample alike for every sample. The media type
        // pointer of these properties is the sample's own, not a copy.
        if (SUCCEEDED(pSample2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)))) {
            m_SampleProps.dwStreamId = props.dwStreamId;
        }
        pSample2->Release();
    }
    // A sample may have no times, or a start without a stop. VFW_S_NO_STOP_TIME is a success code,
    // so it sets the start flag but not the stop flag; a failure sets neither.
    const HRESULT hrTime = pSample->GetTime(&m_SampleProps.tStart, &m_SampleProps.tStop);
    if (SUCCEEDED(hrTime)) {
        m_SampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
        if (hrTime != VFW_S_NO_STOP_TIME) m_SampleProps.dwSampleFlags |= AM_SAMPLE_STOPVALID;
    }
    // These queries answer S_FALSE for no, which SUCCEEDED would take for yes, hence the
    // comparison with S_OK.
    if (pSample->IsSyncPoint() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
    if (pSample->IsPreroll() == S_OK) m_SampleProps.dwSampleFlags |= AM_SAMPLE_PREROLL;
    if (pSample->IsDiscontinuity() == S_OK) {
        m_SampleProps.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
    }
    m_SampleProps.lActual = pSample->GetActualDataLength();
    m_SampleProps.cbBuffer = pSample->GetSize();
    // Points into the sample's own buffer, so it is good only while the sample is held.
    pSample->GetPointer(&m_SampleProps.pbBuffer);

    AM_MEDIA_TYPE* pmt = nullptr;
    // GetMediaType answers S_OK only when the type changes with this sample, and then allocates a
    // copy that the receiver must free.
    if (pSample->GetMediaType(&pmt) == S_OK && pmt != nullptr) {
        const CMediaType mt(*pmt);
        // Ownership passes to m_SampleProps, and the next ClearSampleProps frees it, also when the
        // type is refused below.
        m_SampleProps.pMediaType = pmt;
        m_SampleProps.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
        // Any answer but S_OK refuses the type, S_FALSE included.
        hr = CheckMediaType(&mt);
        if (hr != S_OK) {
            TRACE_NOTE(TraceObject(), Name(), L"IMemInputPin::Receive",
                       L"refuses the sample's new type %ls %ls: %ls", CGuidText(mt.majortype).Text(),
                       CGuidText(mt.subtype).Text(), HresultText(hr).c_str());
            // A type the pin cannot take ends the stream with an error.
            EndOfStream();
            // Set after EndOfStream, which calls CheckStreaming itself: with the error flag
            // already up, the base version would be refused and never mark the end of the stream.
            m_bRunTimeError = true;
            m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
            return VFW_E_INVALIDMEDIATYPE;
        }
    } else {
        DeleteMediaType(pmt);
    }
    return S_OK;
}

// Stops at the first sample not taken and returns that result. If the third of five is refused,
// *nSamplesProcessed is 2. With nSamples 0 it answers S_OK and a count of 0.
HRESULT STDMETHODCALLTYPE CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, long nSamples,
                                                         long* nSamplesProcessed) {
    if (pSamples == nullptr || nSamplesProcessed == nullptr) {
        return Traced(L"IMemInputPin::ReceiveMultiple", E_POINTER);
    }
    HRESULT hr = S_OK;
    *nSamplesProcessed = 0;
    while (*nSamplesProcessed < nSamples) {
        hr = Receive(pSamples[*nSamplesProcessed]);
        if (hr != S_OK) break;
        ++*nSamplesProcessed;
    }
    return Traced(L"IMemInputPin::ReceiveMultiple", hr);
}

// Passes the question on to the pins that the filter's connected outputs deliver to. S_FALSE, a
// promise not to block, needs at least one such pin and that answer from each.
HRESULT STDMETHODCALLTYPE CBaseInputPin::ReceiveCanBlock() {
    int cConnectedOutputs = 0;
    for (int i = 0; i < m_pFilter->GetPinCount(); ++i) {
        CBasePin* const pPin = m_pFilter->GetPin(i);
        if (pPin == nullptr || pPin->Direction() != PINDIR_OUTPUT || !pPin->IsConnected()) {
            continue;
        }
        ++cConnectedOutputs;
        IMemInputPin* pInput = nullptr;
        if (SUCCEEDED(pPin->GetConnected()->QueryInterface(
                IID_IMemInputPin, reinterpret_cast<void**>(&pInput)))) {
            const HRESULT hr = pInput->ReceiveCanBlock();
            pInput->Release();
            // Errors land here too: whatever is not a clear S_FALSE counts as possibly blocking.
            if (hr != S_FALSE) return Traced(L"IMemInputPin::ReceiveCanBlock", S_OK);
        } else {
            // A connected pin without IMemInputPin cannot be asked, so it is taken as one that may
            // block.
            return Traced(L"IMemInputPin::ReceiveCanBlock", S_OK);
        }
    }
    return Traced(L"IMemInputPin::ReceiveCanBlock", cConnectedOutputs == 0 ? S_OK : S_FALSE);
}

HRESULT STDMETHODCALLTYPE CBaseInputPin::BeginFlush() {
    m_bFlushing = true;
    return S_OK;
}

// Samples after a flush belong to a new run of data, so an earlier end of stream or error no
// longer holds them back.
HRESULT STDMETHODCALLTYPE CBaseInputPin::EndFlush() {
    m_bFlushing = false;
    m_bEndOfStream = false;
    m_bRunTimeError = false;
    return S_OK;
}

// Marks the end only while samples are still accepted. A second call in a row gets S_FALSE from
// CheckStreaming and changes nothing.
HRESULT STDMETHODCALLTYPE CBaseInputPin::EndOfStream() {
    const HRESULT hr = CheckStreaming();
    if (hr == S_OK) m_bEndOfStream = true;
    return hr;
}

// Drops the allocator with the connection, so the next GetAllocator creates a new one.
HRESULT CBaseInputPin::BreakConnect() {
    if (m_pAllocator != nullptr) {
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    return S_OK;
}

HRESULT CBaseInputPin::Active() {
    m_bEndOfStream = false;
    m_bRunTimeError = false;
    return S_OK;
}

// Decommitting also wakes a thread that waits in the allocator for a free buffer. A pin without an
// allocator has nothing to decommit and answers S_OK.
HRESULT CBaseInputPin::Inactive() {
    m_bRunTimeError = false;
    m_bFlushing = false;
    m_bEndOfStream = false;
    return m_pAllocator != nullptr ? m_pAllocator->Decommit() : S_OK;
}
