/*
 * Keeps the module's live-object count and the reference count and identity of each COM object.
 * Calls through the owner reach the non-delegating methods here when the object is not aggregated,
 * and the outer object otherwise.
 */
#include "unknown.h"

#include "trace.h"

std::atomic<LONG> CBaseObject::s_cActiveObjects{0};

CBaseObject::CBaseObject(LPCWSTR) { s_cActiveObjects.fetch_add(1); }

CBaseObject::~CBaseObject() { s_cActiveObjects.fetch_sub(1); }

LONG CBaseObject::ObjectsActive() noexcept { return s_cActiveObjects.load(); }

// An outer object is stored without AddRef, since it holds this object and a counted reference
// back would be a cycle.
CUnknown::CUnknown(LPCWSTR pName, LPUNKNOWN pUnk)
    : CBaseObject(pName),
      // Not aggregated: the object is its own owner, through its
      // non-delegating IUnknown, which has the IUnknown layout.
      m_pUnknown(pUnk != nullptr ? pUnk
                                 : reinterpret_cast<LPUNKNOWN>(
                                       static_cast<INonDelegatingUnknown*>(this))) {}

CUnknown::CUnknown(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT*) : CUnknown(pName, pUnk) {}

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
        // Even under aggregation this must be the non-delegating IUnknown, so that the outer
        // object's references count here.
        return GetInterface(
            reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown*>(this)), ppv);
    }
    TRACE_NOTE(this, L"object", L"QueryInterface", L"%ls -> E_NOINTERFACE", CGuidText(riid).Text());
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() {
    // The count starts at 0, so the first AddRef returns 1.
    return static_cast<ULONG>(m_cRef.fetch_add(1) + 1);
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease() {
    const LONG cRef = m_cRef.fetch_sub(1) - 1;
    if (cRef == 0) {
        // Guards against a release from inside the destructor ending it twice.
        m_cRef.store(1);
        delete this;
        return 0;
    }
    // 0 is returned only after deletion; a count below zero reads as 1.
    return static_cast<ULONG>(cRef > 0 ? cRef : 1);
}

HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = pUnk;
    pUnk->AddRef();
    return S_OK;
}
