/*
 * Walks a filter's pins and a pin's media types by index, handing each item to the caller as a new
 * reference or a new copy. Neither enumerator stores a list: each keeps a raw owner pointer,
 * backed by a reference, and asks the owner for the item at its position. A call first compares
 * the stored version with the owner's, because an index means nothing once the list has changed.
 * Results leave through Traced, except those of the interface queries.
 */
#include "enumerators.h"

#include "basefilter.h"
#include "basepin.h"
#include "mediatype.h"
#include "trace.h"

// A clone takes over both position and version from pCopy, so it goes on from the same place and
// falls out of sync at the same change. Without pCopy the walk starts at 0 with the filter's
// current version.
CEnumPins::CEnumPins(CBaseFilter* pFilter, const CEnumPins* pCopy)
    : CUnknown(L"CEnumPins", nullptr),
      m_pFilter(pFilter),
      m_Position(pCopy != nullptr ? pCopy->m_Position : 0),
      m_Version(pCopy != nullptr ? pCopy->m_Version : pFilter->GetPinVersion()) {
    // Every later call goes through the raw m_pFilter pointer, so the filter must outlive the
    // enumerator; the destructor gives this reference back.
    static_cast<IBaseFilter*>(m_pFilter)->AddRef();
}

CEnumPins::~CEnumPins() { static_cast<IBaseFilter*>(m_pFilter)->Release(); }

HRESULT STDMETHODCALLTYPE CEnumPins::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IEnumPins)) return GetInterface(static_cast<IEnumPins*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Tests for inequality, not order, so any different version number counts as a change.
bool CEnumPins::OutOfSync() const { return m_Version != m_pFilter->GetPinVersion(); }

HRESULT CEnumPins::Traced(LPCWSTR pCall, HRESULT hr) const {
    return TraceResult(m_pFilter->TraceObject(), L"pin enumerator", pCall, hr);
}

// Returns up to cPins pins from the current position. With three pins and position 2, Next(2)
// hands out one pin, sets the count to 1, moves to 3 and answers S_FALSE.
HRESULT STDMETHODCALLTYPE CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) {
    if (ppPins == nullptr) return Traced(L"IEnumPins::Next", E_POINTER);
    // For a single pin S_OK or S_FALSE already tells whether one came back; for larger requests
    // the caller needs the count to know which array entries are filled.
    if (cPins != 1 && pcFetched == nullptr) return Traced(L"IEnumPins::Next", E_INVALIDARG);
    // Cleared before the version check, so an out-of-sync answer also reports no pins.
    if (pcFetched != nullptr) *pcFetched = 0;
    if (OutOfSync()) return Traced(L"IEnumPins::Next", VFW_E_ENUM_OUT_OF_SYNC);
    ULONG cFetched = 0;
    while (cFetched < cPins && m_Position < m_pFilter->GetPinCount()) {
        CBasePin* const pPin = m_pFilter->GetPin(m_Position);
        // A null pin ends the fetch early without moving past that index; the pins already stored
        // still count.
        if (pPin == nullptr) break;
        ++m_Position;
        ppPins[cFetched] = pPin;
        // This reference belongs to the caller, who must release each pin received.
        pPin->AddRef();
        ++cFetched;
    }
    if (pcFetched != nullptr) *pcFetched = cFetched;
    return Traced(L"IEnumPins::Next", cFetched == cPins ? S_OK : S_FALSE);
}

// Stops at the end when asked to go further: with three pins and position 1, Skip(5) finds two
// left, moves to 3 and answers S_FALSE. Skip(2) also ends at 3 but answers S_OK.
HRESULT STDMETHODCALLTYPE CEnumPins::Skip(ULONG cPins) {
    if (OutOfSync()) return Traced(L"IEnumPins::Skip", VFW_E_ENUM_OUT_OF_SYNC);
    const ULONG cLeft = static_cast<ULONG>(m_pFilter->GetPinCount() - m_Position);
    if (cPins > cLeft) {
        m_Position += static_cast<int>(cLeft);
        return Traced(L"IEnumPins::Skip", S_FALSE);
    }
    m_Position += static_cast<int>(cPins);
    return Traced(L"IEnumPins::Skip", S_OK);
}

// Makes no version check, as this call is what brings an outdated enumerator back into step.
HRESULT STDMETHODCALLTYPE CEnumPins::Reset() {
    m_Version = m_pFilter->GetPinVersion();
    m_Position = 0;
    return Traced(L"IEnumPins::Reset", S_OK);
}

HRESULT STDMETHODCALLTYPE CEnumPins::Clone(IEnumPins** ppEnum) {
    if (ppEnum == nullptr) return Traced(L"IEnumPins::Clone", E_POINTER);
    *ppEnum = nullptr;
    if (OutOfSync()) return Traced(L"IEnumPins::Clone", VFW_E_ENUM_OUT_OF_SYNC);
    auto* pEnum = new (std::nothrow) CEnumPins(m_pFilter, this);
    if (pEnum == nullptr) return Traced(L"IEnumPins::Clone", E_OUTOFMEMORY);
    // The query takes the caller's reference on the new enumerator.
    return Traced(L"IEnumPins::Clone",
                  GetInterface(static_cast<IEnumPins*>(pEnum), reinterpret_cast<void**>(ppEnum)));
}

// Works like the pin enumerator's constructor, with the pin's media type version in place of the
// filter's pin version.
CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, const CEnumMediaTypes* pCopy)
    : CUnknown(L"CEnumMediaTypes", nullptr),
      m_pPin(pPin),
      m_Position(pCopy != nullptr ? pCopy->m_Position : 0),
      m_Version(pCopy != nullptr ? pCopy->m_Version : pPin->GetMediaTypeVersion()) {
    static_cast<IPin*>(m_pPin)->AddRef();
}

CEnumMediaTypes::~CEnumMediaTypes() { static_cast<IPin*>(m_pPin)->Release(); }

HRESULT STDMETHODCALLTYPE CEnumMediaTypes::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IEnumMediaTypes)) {
        return GetInterface(static_cast<IEnumMediaTypes*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

bool CEnumMediaTypes::OutOfSync() const { return m_Version != m_pPin->GetMediaTypeVersion(); }

HRESULT CEnumMediaTypes::Traced(LPCWSTR pCall, HRESULT hr) const {
    return TraceResult(m_pPin->TraceObject(), m_pPin->Name(), pCall, hr);
}

// The pin gives no count of its types, so the end of the list is found by asking for the next
// index until GetMediaType answers something other than S_OK.
HRESULT STDMETHODCALLTYPE CEnumMediaTypes::Next(ULONG cTypes, AM_MEDIA_TYPE** ppTypes,
                                                ULONG* pcFetched) {
    if (ppTypes == nullptr) return Traced(L"IEnumMediaTypes::Next", E_POINTER);
    if (cTypes != 1 && pcFetched == nullptr) return Traced(L"IEnumMediaTypes::Next", E_INVALIDARG);
    if (pcFetched != nullptr) *pcFetched = 0;
    if (OutOfSync()) return Traced(L"IEnumMediaTypes::Next", VFW_E_ENUM_OUT_OF_SYNC);
    ULONG cFetched = 0;
    while (cFetched < cTypes) {
        CMediaType mt;
        if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) break;
        // The caller gets a task memory copy to free with DeleteMediaType; mt frees its own
        // contents at the end of each pass.
        AM_MEDIA_TYPE* const pType = CreateMediaType(&mt);
        if (pType == nullptr) {
            // Hands out nothing rather than part of the request.
            for (ULONG i = 0; i < cFetched; ++i) {
                DeleteMediaType(ppTypes[i]);
                ppTypes[i] = nullptr;
            }
            // Goes back to where the call began, so a retry misses nothing. Starting at 1 with two
            // types stored, the position is 3 and returns to 1; *pcFetched is still 0 from above.
            m_Position -= static_cast<int>(cFetched);
            return Traced(L"IEnumMediaTypes::Next", E_OUTOFMEMORY);
        }
        ppTypes[cFetched++] = pType;
        ++m_Position;
    }
    if (pcFetched != nullptr) *pcFetched = cFetched;
    return Traced(L"IEnumMediaTypes::Next", cFetched == cTypes ? S_OK : S_FALSE);
}

// Fetches and drops each type passed over. With four types and position 3, Skip(2) moves to 4,
// finds nothing there and answers S_FALSE.
HRESULT STDMETHODCALLTYPE CEnumMediaTypes::Skip(ULONG cTypes) {
    if (OutOfSync()) return Traced(L"IEnumMediaTypes::Skip", VFW_E_ENUM_OUT_OF_SYNC);
    // Moves only over types that exist.
    for (; cTypes > 0; --cTypes) {
        CMediaType mt;
        if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) {
            return Traced(L"IEnumMediaTypes::Skip", S_FALSE);
        }
        ++m_Position;
    }
    return Traced(L"IEnumMediaTypes::Skip", S_OK);
}

HRESULT STDMETHODCALLTYPE CEnumMediaTypes::Reset() {
    m_Version = m_pPin->GetMediaTypeVersion();
    m_Position = 0;
    return Traced(L"IEnumMediaTypes::Reset", S_OK);
}

HRESULT STDMETHODCALLTYPE CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum) {
    if (ppEnum == nullptr) return Traced(L"IEnumMediaTypes::Clone", E_POINTER);
    *ppEnum = nullptr;
    if (OutOfSync()) return Traced(L"IEnumMediaTypes::Clone", VFW_E_ENUM_OUT_OF_SYNC);
    auto* pEnum = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
    if (pEnum == nullptr) return Traced(L"IEnumMediaTypes::Clone", E_OUTOFMEMORY);
    return Traced(L"IEnumMediaTypes::Clone", GetInterface(static_cast<IEnumMediaTypes*>(pEnum),
                                                          reinterpret_cast<void**>(ppEnum)));
}
