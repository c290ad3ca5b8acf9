/*
 * Carries a pin from unconnected to connected and back, and answers the graph's questions about
 * it. Connect leads: AgreeMediaType picks candidate types, TryMediaTypes walks one enumerator, and
 * AttemptConnection runs the checks, stores the peer and calls its ReceiveConnection, which does
 * the same steps for the other side. Derived pins steer this through the virtual Check, Set,
 * Complete and Break methods, whose defaults stand at the end. Changes to the connection happen
 * under the filter lock with the filter stopped, and the peer pointer is also written under
 * m_csConnected so that ConnectedPeer can read it without the filter lock.
 */
#include "basepin.h"

#include <cstring>

#include "enumerators.h"
#include "result_text.h"
#include "trace.h"

// m_Id may copy m_Name because the class declares m_Name first, and members are initialised in
// that order.
CBasePin::CBasePin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT*,
                   LPCWSTR pName, PIN_DIRECTION dir, LPCWSTR pId)
    : CUnknown(pObjectName, nullptr),
      m_pFilter(pFilter),
      m_pLock(pLock),
      m_dir(dir),
      m_Name(pName != nullptr ? pName : L""),
      m_Id(pId != nullptr ? pId : m_Name) {}

CBasePin::~CBasePin() { ReleaseConnection(); }

HRESULT STDMETHODCALLTYPE CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IPin)) return GetInterface(static_cast<IPin*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

ULONG STDMETHODCALLTYPE CBasePin::NonDelegatingAddRef() {
    return static_cast<IBaseFilter*>(m_pFilter)->AddRef();
}

// If this was the filter's last reference, the filter goes and takes this pin with it, so a caller
// must not touch the pin afterwards.
ULONG STDMETHODCALLTYPE CBasePin::NonDelegatingRelease() {
    return static_cast<IBaseFilter*>(m_pFilter)->Release();
}

HRESULT STDMETHODCALLTYPE CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    if (pReceivePin == nullptr) return Traced(L"IPin::Connect", E_POINTER);
    // Held through the whole negotiation, including the calls into the other pin.
    CAutoLock lock(m_pLock);
    if (m_Connected != nullptr) return Traced(L"IPin::Connect", VFW_E_ALREADY_CONNECTED);
    if (!IsStopped()) return Traced(L"IPin::Connect", VFW_E_NOT_STOPPED);
    if (pmt == nullptr) return Traced(L"IPin::Connect", AgreeMediaType(pReceivePin, nullptr));
    const CMediaType mt(*pmt);
    return Traced(L"IPin::Connect", AgreeMediaType(pReceivePin, &mt));
}

HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
    // A complete type is the only one tried.
    if (pmt != nullptr && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);

    // Stays the answer when neither pin's list yields a more telling error. If both do, the one
    // from our own list, tried second, wins.
    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (IPin* const pEnumPin : {pReceivePin, static_cast<IPin*>(this)}) {
        IEnumMediaTypes* pEnum = nullptr;
        // A pin that cannot list its types does not end the search; the other list still gets its
        // turn.
        if (FAILED(pEnumPin->EnumMediaTypes(&pEnum)) || pEnum == nullptr) continue;
        const HRESULT hr = TryMediaTypes(pReceivePin, pmt, pEnum);
        pEnum->Release();
        if (SUCCEEDED(hr)) return S_OK;
        // A refusal other than of the types themselves says more.
        if (hr != VFW_E_NO_ACCEPTABLE_TYPES && hr != VFW_E_TYPE_NOT_ACCEPTED &&
            hr != E_FAIL) {
            hrFailure = hr;
        }
    }
    return hrFailure;
}

// Tries the enumerator's types one by one until a connection stands. At the end of the list it
// returns the last failure that was more than a refused type.
HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt,
                                IEnumMediaTypes* pEnum) {
    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (;;) {
        AM_MEDIA_TYPE* pType = nullptr;
        ULONG cFetched = 0;
        if (pEnum->Next(1, &pType, &cFetched) != S_OK || cFetched != 1 || pType == nullptr) {
            DeleteMediaType(pType);
            return hrFailure;
        }
        const CMediaType mt(*pType);
        // Freed as soon as it is copied, so that the skip, the success and the next round below
        // have nothing left to release.
        DeleteMediaType(pType);
        if (pmt != nullptr && !mt.MatchesPartial(pmt)) continue;
        const HRESULT hr = AttemptConnection(pReceivePin, &mt);
        if (SUCCEEDED(hr)) return S_OK;
        if (hr != VFW_E_TYPE_NOT_ACCEPTED && hr != E_FAIL) hrFailure = hr;
    }
}

// Makes one full attempt with one type. On failure it leaves the pin unconnected again, which is
// what lets TryMediaTypes go straight on to the next type.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
    TRACE_NOTE(TraceObject(), Name(), L"IPin::Connect", L"tries %ls %ls",
               CGuidText(pmt->majortype).Text(), CGuidText(pmt->subtype).Text());
    HRESULT hr = CheckConnect(pReceivePin);
    if (FAILED(hr)) {
        TRACE_NOTE(TraceObject(), Name(), L"IPin::Connect",
                   L"CheckConnect refuses the other pin: %ls", HresultText(hr).c_str());
        // Called even though CheckConnect failed, as it may have set up part of its work. An
        // override of BreakConnect therefore has to cope with a half-made or absent set-up.
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(pmt);
    if (hr != S_OK) {
        TRACE_NOTE(TraceObject(), Name(), L"IPin::Connect",
                   L"CheckMediaType refuses the type: %ls", HresultText(hr).c_str());
        BreakConnect();
        // S_FALSE from CheckMediaType is a success code; passed on as it is, it would make the
        // callers take the refused type for a connection.
        return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // The reference comes before the pointer is published, since ConnectedPeer on another thread
    // may pick it up at once.
    pReceivePin->AddRef();
    {
        CAutoLock lockConnected(&m_csConnected);
        m_Connected = pReceivePin;
    }
    // Our type and peer are in place before the other pin is called, so it finds them set if it
    // asks back during ReceiveConnection.
    hr = SetMediaType(pmt);
    if (SUCCEEDED(hr)) {
        hr = pReceivePin->ReceiveConnection(this, pmt);
        if (SUCCEEDED(hr)) {
            hr = CompleteConnect(pReceivePin);
            if (SUCCEEDED(hr)) return S_OK;
            TRACE_NOTE(TraceObject(), Name(), L"IPin::Connect",
                       L"CompleteConnect fails: %ls", HresultText(hr).c_str());
            // The other pin has already accepted and would otherwise stay connected to us. After a
            // refused ReceiveConnection there is no such call, as that side has not connected.
            pReceivePin->Disconnect();
        } else {
            TRACE_NOTE(TraceObject(), Name(), L"IPin::Connect",
                       L"the other pin's ReceiveConnection refuses: %ls", HresultText(hr).c_str());
        }
    }
    // On this path the peer is gone before BreakConnect runs, whereas Disconnect calls
    // BreakConnect first. An override cannot count on m_Connected being set.
    ReleaseConnection();
    BreakConnect();
    return hr;
}

// The receiving half of AttemptConnection: it judges the single type offered and sets up this side
// alone, without calling ReceiveConnection or Disconnect on the connector, which handles its own
// side from our result.
HRESULT STDMETHODCALLTYPE CBasePin::ReceiveConnection(IPin* pConnector,
                                                      const AM_MEDIA_TYPE* pmt) {
    if (pConnector == nullptr || pmt == nullptr) return Traced(L"IPin::ReceiveConnection", E_POINTER);
    CAutoLock lock(m_pLock);
    if (m_Connected != nullptr) return Traced(L"IPin::ReceiveConnection", VFW_E_ALREADY_CONNECTED);
    if (!IsStopped()) return Traced(L"IPin::ReceiveConnection", VFW_E_NOT_STOPPED);
    HRESULT hr = CheckConnect(pConnector);
    if (FAILED(hr)) {
        TRACE_NOTE(TraceObject(), Name(), L"IPin::ReceiveConnection",
                   L"CheckConnect refuses the other pin: %ls", HresultText(hr).c_str());
        BreakConnect();
        return Traced(L"IPin::ReceiveConnection", hr);
    }
    const CMediaType mt(*pmt);
    hr = CheckMediaType(&mt);
    if (hr != S_OK) {
        TRACE_NOTE(TraceObject(), Name(), L"IPin::ReceiveConnection",
                   L"CheckMediaType refuses %ls %ls: %ls", CGuidText(mt.majortype).Text(),
                   CGuidText(mt.subtype).Text(), HresultText(hr).c_str());
        BreakConnect();
        // A plain S_FALSE must become an error here too, or the connector would go on to
        // CompleteConnect.
        return Traced(L"IPin::ReceiveConnection", FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED);
    }
    pConnector->AddRef();
    {
        CAutoLock lockConnected(&m_csConnected);
        m_Connected = pConnector;
    }
    hr = SetMediaType(&mt);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pConnector);
        if (SUCCEEDED(hr)) return Traced(L"IPin::ReceiveConnection", S_OK);
        TRACE_NOTE(TraceObject(), Name(), L"IPin::ReceiveConnection",
                   L"CompleteConnect fails: %ls", HresultText(hr).c_str());
    }
    ReleaseConnection();
    BreakConnect();
    return Traced(L"IPin::ReceiveConnection", hr);
}

// Undoes this side only; the peer needs its own Disconnect. An unconnected pin answers S_FALSE,
// which is not a failure.
HRESULT STDMETHODCALLTYPE CBasePin::Disconnect() {
    CAutoLock lock(m_pLock);
    if (!IsStopped()) return Traced(L"IPin::Disconnect", VFW_E_NOT_STOPPED);
    if (m_Connected == nullptr) return Traced(L"IPin::Disconnect", S_FALSE);
    const HRESULT hr = BreakConnect();
    // A BreakConnect that fails keeps the connection, with peer and type untouched.
    if (FAILED(hr)) return Traced(L"IPin::Disconnect", hr);
    ReleaseConnection();
    return Traced(L"IPin::Disconnect", S_OK);
}

// Drops the peer and the agreed type; harmless on an unconnected pin, so the destructor can call
// it regardless.
void CBasePin::ReleaseConnection() {
    IPin* pConnected = nullptr;
    {
        CAutoLock lock(&m_csConnected);
        pConnected = m_Connected;
        m_Connected = nullptr;
    }
    // Released outside m_csConnected, because the call runs the other filter's code, possibly its
    // destruction, and ConnectedPeer should not wait for that.
    if (pConnected != nullptr) pConnected->Release();
    m_mt = CMediaType();
}

ComPtr<IPin> CBasePin::ConnectedPeer() const {
    CAutoLock lock(&m_csConnected);
    // The reference is taken while the lock keeps ReleaseConnection from clearing the pointer, so
    // the pin's own reference still holds the peer at this moment.
    ComPtr<IPin> pPeer(m_Connected);
    return pPeer;
}

HRESULT STDMETHODCALLTYPE CBasePin::ConnectedTo(IPin** pPin) {
    if (pPin == nullptr) return Traced(L"IPin::ConnectedTo", E_POINTER);
    CAutoLock lock(m_pLock);
    *pPin = m_Connected;
    // The caller's pointer has already been set to null in this case.
    if (m_Connected == nullptr) return Traced(L"IPin::ConnectedTo", VFW_E_NOT_CONNECTED);
    m_Connected->AddRef();
    return Traced(L"IPin::ConnectedTo", S_OK);
}

HRESULT STDMETHODCALLTYPE CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) return Traced(L"IPin::ConnectionMediaType", E_POINTER);
    CAutoLock lock(m_pLock);
    if (m_Connected == nullptr) {
        // An empty record, which the caller may free like a filled one.
        std::memset(pmt, 0, sizeof(*pmt));
        return Traced(L"IPin::ConnectionMediaType", VFW_E_NOT_CONNECTED);
    }
    return Traced(L"IPin::ConnectionMediaType", CopyMediaType(pmt, &m_mt));
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
    if (pInfo == nullptr) return Traced(L"IPin::QueryPinInfo", E_POINTER);
    pInfo->pFilter = m_pFilter;
    // The caller owns this reference and has to release pFilter.
    pInfo->pFilter->AddRef();
    // Leaves room for the terminator, which copy does not write: a name of MAX_PIN_NAME characters
    // or more is cut to MAX_PIN_NAME - 1.
    const size_t cch = m_Name.size() < MAX_PIN_NAME ? m_Name.size() : MAX_PIN_NAME - 1;
    m_Name.copy(pInfo->achName, cch);
    pInfo->achName[cch] = L'\0';
    pInfo->dir = m_dir;
    return Traced(L"IPin::QueryPinInfo", S_OK);
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
    if (pPinDir == nullptr) return Traced(L"IPin::QueryDirection", E_POINTER);
    *pPinDir = m_dir;
    return Traced(L"IPin::QueryDirection", S_OK);
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryId(LPWSTR* Id) {
    if (Id == nullptr) return Traced(L"IPin::QueryId", E_POINTER);
    // Size in bytes with the terminator: a five-letter identifier takes 12. The caller frees the
    // block with CoTaskMemFree.
    const size_t cb = (m_Id.size() + 1) * sizeof(WCHAR);
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc(cb));
    if (*Id == nullptr) return Traced(L"IPin::QueryId", E_OUTOFMEMORY);
    std::memcpy(*Id, m_Id.c_str(), cb);
    return Traced(L"IPin::QueryId", S_OK);
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) return Traced(L"IPin::QueryAccept", E_POINTER);
    const CMediaType mt(*pmt);
    // Every refusal, error codes included, is reported as S_FALSE. The answer does not depend on
    // whether the pin is connected or stopped.
    return Traced(L"IPin::QueryAccept", CheckMediaType(&mt) == S_OK ? S_OK : S_FALSE);
}

HRESULT STDMETHODCALLTYPE CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
    if (ppEnum == nullptr) return Traced(L"IPin::EnumMediaTypes", E_POINTER);
    auto* pEnum = new (std::nothrow) CEnumMediaTypes(this, nullptr);
    if (pEnum == nullptr) {
        *ppEnum = nullptr;
        return Traced(L"IPin::EnumMediaTypes", E_OUTOFMEMORY);
    }
    // GetInterface stores the pointer and adds the reference that the caller will release.
    return Traced(L"IPin::EnumMediaTypes", GetInterface(static_cast<IEnumMediaTypes*>(pEnum),
                                                        reinterpret_cast<void**>(ppEnum)));
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryInternalConnections(IPin**, ULONG*) {
    return Traced(L"IPin::QueryInternalConnections", E_NOTIMPL);
}

HRESULT STDMETHODCALLTYPE CBasePin::EndOfStream() { return Traced(L"IPin::EndOfStream", S_OK); }

HRESULT STDMETHODCALLTYPE CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                               double dRate) {
    m_tStart = tStart;
    m_tStop = tStop;
    m_dRate = dRate;
    return S_OK;
}

// A pin that keeps this default proposes no types, so its Connect depends on a complete type from
// the caller or on the receiving pin's list.
HRESULT CBasePin::GetMediaType(int, CMediaType*) { return VFW_S_NO_MORE_ITEMS; }

LONG CBasePin::GetMediaTypeVersion() { return m_TypeVersion.load(); }

// Runs after the peer is stored; a failure here makes the connection attempt roll back.
HRESULT CBasePin::SetMediaType(const CMediaType* pmt) { return m_mt.Set(*pmt); }

// Two inputs or two outputs are refused. An override that adds checks should still call this one
// to keep that rule.
HRESULT CBasePin::CheckConnect(IPin* pPin) {
    PIN_DIRECTION dir = PINDIR_INPUT;
    const HRESULT hr = pPin->QueryDirection(&dir);
    if (FAILED(hr)) return hr;
    return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

// This and the hooks below succeed without doing anything, so a derived pin overrides just the
// steps where it has work to do.
HRESULT CBasePin::BreakConnect() { return S_OK; }

HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }

HRESULT CBasePin::Active() { return S_OK; }

HRESULT CBasePin::Inactive() { return S_OK; }

HRESULT CBasePin::Run(REFERENCE_TIME) { return S_OK; }
