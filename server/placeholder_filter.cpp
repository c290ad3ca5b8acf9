/*
 * Makes a COM object that answers for IPersist itself, leaves every other interface to CUnknown,
 * and reports the filter's class identifier.
 */
#include "placeholder_filter.h"

#include <new>

#include "zembrel_clsid.h"

CUnknown* WINAPI CPlaceholderFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    auto* pFilter = new (std::nothrow) CPlaceholderFilter(pUnk);
    // On success phr is not written here, so the value the caller put there stands.
    if (pFilter == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return pFilter;
}

CPlaceholderFilter::CPlaceholderFilter(LPUNKNOWN pUnk) : CUnknown(L"TS Zembrel", pUnk) {}

STDMETHODIMP CPlaceholderFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IPersist)) return GetInterface(static_cast<IPersist*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CPlaceholderFilter::GetClassID(CLSID* pClsID) {
    if (pClsID == nullptr) return E_POINTER;
    *pClsID = CLSID_ZembrelFilter;
    return S_OK;
}
