/*
 * Moves a filter and its connected pins between stopped, paused and running, and answers queries
 * about its clock, graph, name and pins. A state change walks the indexes below GetPinCount(),
 * calls the matching hook on connected pins and then records the new m_State. Run also stores the
 * start time that StreamTime later subtracts from the clock set by SetSyncSource. JoinFilterGraph
 * looks up the sink that NotifyEvent sends to, so events reach nobody until a graph with a sink
 * has been joined.
 */
#include "basefilter.h"

#include <cwchar>
#include <new>

#include "basepin.h"
#include "enumerators.h"

CBaseFilter::CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid)
    : CUnknown(pName, pUnk), m_clsid(clsid), m_pLock(pLock) {}

// The status pointer is never written, so a caller that reads it afterwards must have initialised
// it.
CBaseFilter::CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid,
                         HRESULT*)
    : CBaseFilter(pName, pUnk, pLock, clsid) {}

// The clock is the one pointer released here, since graph and sink are kept without references.
CBaseFilter::~CBaseFilter() {
    if (m_pClock != nullptr) m_pClock->Release();
}

HRESULT STDMETHODCALLTYPE CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    // IBaseFilter, IMediaFilter and IPersist form one inheritance chain, so a single base pointer
    // serves all three requests; IAMovieSetup is a separate base and is cast from this.
    IBaseFilter* const pFilter = this;
    if (IsEqualIID(riid, IID_IBaseFilter)) return GetInterface(pFilter, ppv);
    if (IsEqualIID(riid, IID_IMediaFilter)) {
        return GetInterface(static_cast<IMediaFilter*>(pFilter), ppv);
    }
    if (IsEqualIID(riid, IID_IPersist)) return GetInterface(static_cast<IPersist*>(pFilter), ppv);
    if (IsEqualIID(riid, IID_IAMovieSetup)) {
        return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT STDMETHODCALLTYPE CBaseFilter::GetClassID(CLSID* pClsID) {
    if (pClsID == nullptr) return Traced(L"IPersist::GetClassID", E_POINTER);
    *pClsID = m_clsid;
    return Traced(L"IPersist::GetClassID", S_OK);
}

// A failing pin does not end the loop: the remaining pins are still deactivated, the filter still
// ends up stopped, and the caller gets the first failure. If pin 0 succeeds and pins 1 and 2 fail,
// pin 1's code is returned.
HRESULT STDMETHODCALLTYPE CBaseFilter::Stop() {
    CAutoLock lock(m_pLock);
    HRESULT hrResult = S_OK;
    if (m_State != State_Stopped) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* const pPin = GetPin(i);
            if (pPin != nullptr && pPin->IsConnected()) {
                const HRESULT hr = pPin->Inactive();
                if (FAILED(hr) && SUCCEEDED(hrResult)) hrResult = hr;
            }
        }
    }
    // Set after the loop, so IsStopped() is still false while the pins run Inactive.
    m_State = State_Stopped;
    return Traced(L"IMediaFilter::Stop", hrResult);
}

// Pins are called only when coming from stopped; from running, only m_State changes. Active runs
// while IsStopped() still holds, and its first failure returns before the state is changed.
HRESULT STDMETHODCALLTYPE CBaseFilter::Pause() {
    CAutoLock lock(m_pLock);
    if (m_State == State_Stopped) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* const pPin = GetPin(i);
            if (pPin != nullptr && pPin->IsConnected()) {
                const HRESULT hr = pPin->Active();
                if (FAILED(hr)) return Traced(L"IMediaFilter::Pause", hr);
            }
        }
    }
    m_State = State_Paused;
    return Traced(L"IMediaFilter::Pause", S_OK);
}

// From stopped this passes through Pause, so pins see Active before Run. When the filter already
// runs, only the start time is replaced and the pins are not called again.
HRESULT STDMETHODCALLTYPE CBaseFilter::Run(REFERENCE_TIME tStart) {
    CAutoLock lock(m_pLock);
    m_tStart = tStart;
    if (m_State == State_Stopped) {
        // Pause takes m_pLock again on the same thread, so the lock has to be recursive.
        const HRESULT hr = Pause();
        if (FAILED(hr)) return Traced(L"IMediaFilter::Run", hr);
    }
    if (m_State != State_Running) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* const pPin = GetPin(i);
            if (pPin != nullptr && pPin->IsConnected()) {
                const HRESULT hr = pPin->Run(tStart);
                if (FAILED(hr)) return Traced(L"IMediaFilter::Run", hr);
            }
        }
    }
    m_State = State_Running;
    return Traced(L"IMediaFilter::Run", S_OK);
}

HRESULT STDMETHODCALLTYPE CBaseFilter::GetState(DWORD, FILTER_STATE* State) {
    if (State == nullptr) return Traced(L"IMediaFilter::GetState", E_POINTER);
    *State = m_State;
    return Traced(L"IMediaFilter::GetState", S_OK);
}

HRESULT STDMETHODCALLTYPE CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
    CAutoLock lock(m_pLock);
    // The new clock is referenced before the old one is released; otherwise setting the same clock
    // again could destroy it in between.
    if (pClock != nullptr) pClock->AddRef();
    if (m_pClock != nullptr) m_pClock->Release();
    m_pClock = pClock;
    return Traced(L"IMediaFilter::SetSyncSource", S_OK);
}

HRESULT STDMETHODCALLTYPE CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
    if (pClock == nullptr) return Traced(L"IMediaFilter::GetSyncSource", E_POINTER);
    CAutoLock lock(m_pLock);
    *pClock = m_pClock;
    // The caller owns this reference. Without a clock it receives null together with S_OK.
    if (m_pClock != nullptr) m_pClock->AddRef();
    return Traced(L"IMediaFilter::GetSyncSource", S_OK);
}

HRESULT STDMETHODCALLTYPE CBaseFilter::EnumPins(IEnumPins** ppEnum) {
    if (ppEnum == nullptr) return Traced(L"IBaseFilter::EnumPins", E_POINTER);
    auto* pEnum = new (std::nothrow) CEnumPins(this, nullptr);
    if (pEnum == nullptr) {
        *ppEnum = nullptr;
        return Traced(L"IBaseFilter::EnumPins", E_OUTOFMEMORY);
    }
    return Traced(L"IBaseFilter::EnumPins",
                  GetInterface(static_cast<IEnumPins*>(pEnum), reinterpret_cast<void**>(ppEnum)));
}

// Compares identifiers exactly, including case, and the lowest index wins if two pins share one.
// The out pointer is cleared first, so a failed search leaves null.
HRESULT STDMETHODCALLTYPE CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
    if (ppPin == nullptr) return Traced(L"IBaseFilter::FindPin", E_POINTER);
    *ppPin = nullptr;
    if (Id == nullptr) return Traced(L"IBaseFilter::FindPin", E_POINTER);
    CAutoLock lock(m_pLock);
    for (int i = 0; i < GetPinCount(); ++i) {
        CBasePin* const pPin = GetPin(i);
        if (pPin != nullptr && std::wcscmp(pPin->Id(), Id) == 0) {
            return Traced(L"IBaseFilter::FindPin",
                          GetInterface(static_cast<IPin*>(pPin), reinterpret_cast<void**>(ppPin)));
        }
    }
    return Traced(L"IBaseFilter::FindPin", VFW_E_NOT_FOUND);
}

HRESULT STDMETHODCALLTYPE CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
    if (pInfo == nullptr) return Traced(L"IBaseFilter::QueryFilterInfo", E_POINTER);
    CAutoLock lock(m_pLock);
    // Leaves room for the terminator, which copy does not write. With MAX_FILTER_NAME at 128, a
    // name of 128 characters is cut to 127 and the null goes to index 127.
    const size_t cch = m_Name.size() < MAX_FILTER_NAME ? m_Name.size() : MAX_FILTER_NAME - 1;
    m_Name.copy(pInfo->achName, cch);
    pInfo->achName[cch] = L'\0';
    pInfo->pGraph = m_pGraph;
    // The caller must release pGraph when it is not null.
    if (m_pGraph != nullptr) m_pGraph->AddRef();
    return Traced(L"IBaseFilter::QueryFilterInfo", S_OK);
}

HRESULT STDMETHODCALLTYPE CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
    CAutoLock lock(m_pLock);
    // The name first: out of memory for it leaves the filter as it was.
    try {
        if (pName != nullptr) {
            m_Name = pName;
        } else {
            m_Name.clear();
        }
    } catch (const std::bad_alloc&) {
        return Traced(L"IBaseFilter::JoinFilterGraph", E_OUTOFMEMORY);
    }
    m_pGraph = pGraph;
    // Cleared before the lookup, so leaving the graph, or joining one without an event sink, makes
    // NotifyEvent return E_NOTIMPL.
    m_pSink = nullptr;
    if (pGraph != nullptr) {
        // Kept without a reference: the graph holds the filter, and the
        // sink lives as long as the graph.
        IMediaEventSink* pSink = nullptr;
        if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink,
                                             reinterpret_cast<void**>(&pSink)))) {
            m_pSink = pSink;
            pSink->Release();
        }
    }
    return Traced(L"IBaseFilter::JoinFilterGraph", S_OK);
}

HRESULT STDMETHODCALLTYPE CBaseFilter::QueryVendorInfo(LPWSTR* pVendorInfo) {
    if (pVendorInfo == nullptr) return Traced(L"IBaseFilter::QueryVendorInfo", E_POINTER);
    *pVendorInfo = nullptr;
    return Traced(L"IBaseFilter::QueryVendorInfo", E_NOTIMPL);
}

HRESULT STDMETHODCALLTYPE CBaseFilter::Register() {
    return Traced(L"IAMovieSetup::Register", GetSetupData() == nullptr ? S_FALSE : E_NOTIMPL);
}

HRESULT STDMETHODCALLTYPE CBaseFilter::Unregister() {
    return Traced(L"IAMovieSetup::Unregister", GetSetupData() == nullptr ? S_FALSE : E_NOTIMPL);
}

// Works in 100-nanosecond units: a clock at 50,000,000 and a start of 20,000,000 give 30,000,000,
// or 3 seconds. The result is negative before the start time, and rtStream is left untouched on
// failure.
HRESULT CBaseFilter::StreamTime(REFERENCE_TIME& rtStream) {
    CAutoLock lock(m_pLock);
    if (m_pClock == nullptr) return VFW_E_NO_CLOCK;
    REFERENCE_TIME rtNow = 0;
    const HRESULT hr = m_pClock->GetTime(&rtNow);
    if (FAILED(hr)) return hr;
    rtStream = rtNow - m_tStart;
    return S_OK;
}

LONG CBaseFilter::GetPinVersion() { return m_PinVersion.load(); }

LPAMOVIESETUP_FILTER CBaseFilter::GetSetupData() { return nullptr; }

HRESULT CBaseFilter::NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
    IMediaEventSink* const pSink = m_pSink;
    if (pSink == nullptr) return E_NOTIMPL;
    if (EventCode == EC_COMPLETE) {
        // Replaces whatever the caller passed as second parameter, which is why a caller can pass
        // 0 for EC_COMPLETE.
        EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
    }
    return pSink->Notify(EventCode, EventParam1, EventParam2);
}
