#include "seeking.h"

#include <cmath>

#include "trace.h"

namespace {

// Media time counts 100 ns units.
constexpr double kUnitsPerSecond = 10'000'000.0;

// The automation booleans of IMediaPosition's answers.
constexpr LONG kOaTrue = -1;
constexpr LONG kOaFalse = 0;

}  // namespace

CPosPassThru::CPosPassThru(LPCWSTR pName, LPUNKNOWN pUnk, CBasePin* pPin) : CUnknown(pName, pUnk), m_pPin(pPin) {}

HRESULT STDMETHODCALLTYPE CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IMediaSeeking)) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    if (IsEqualIID(riid, IID_IMediaPosition) || IsEqualIID(riid, IID_IDispatch)) {
        return GetInterface(static_cast<IMediaPosition*>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CPosPassThru::GetPeerSeeking(IMediaSeeking** ppSeeking) {
    *ppSeeking = nullptr;
    // The peer with a reference, so that a Disconnect on another thread
    // cannot free it during the call; without the filter lock, as the
    // renderer downstream asks the stop position on the streaming thread
    // at the end of the stream, while a Stop may hold that lock waiting
    // for the stream to leave the filter.
    const ComPtr<IPin> pPeer = m_pPin->ConnectedPeer();
    if (!pPeer) {
        TRACE_NOTE(m_pPin->TraceObject(), L"seeking", L"IMediaSeeking",
                   L"cannot pass the call upstream: %ls is not connected", m_pPin->Name());
        return VFW_E_NOT_CONNECTED;
    }
    if (FAILED(pPeer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(ppSeeking)))) {
        *ppSeeking = nullptr;
        TRACE_NOTE(m_pPin->TraceObject(), L"seeking", L"IMediaSeeking",
                   L"cannot pass the call upstream: the pin upstream of %ls has no IMediaSeeking", m_pPin->Name());
        return E_NOTIMPL;
    }
    return S_OK;
}

template <class TCall>
HRESULT CPosPassThru::Forward(LPCWSTR pCall, TCall call) {
    ComPtr<IMediaSeeking> pSeeking;
    HRESULT hr = GetPeerSeeking(pSeeking.GetAddressOf());
    if (SUCCEEDED(hr)) hr = call(pSeeking.Get());
    return Traced(pCall, hr);
}

HRESULT CPosPassThru::GetCapabilities(DWORD* pCapabilities) {
    return Forward(L"IMediaSeeking::GetCapabilities", [&](IMediaSeeking* p) { return p->GetCapabilities(pCapabilities); });
}

HRESULT CPosPassThru::CheckCapabilities(DWORD* pCapabilities) {
    return Forward(L"IMediaSeeking::CheckCapabilities",
                   [&](IMediaSeeking* p) { return p->CheckCapabilities(pCapabilities); });
}

HRESULT CPosPassThru::IsFormatSupported(const GUID* pFormat) {
    return Forward(L"IMediaSeeking::IsFormatSupported", [&](IMediaSeeking* p) { return p->IsFormatSupported(pFormat); });
}

HRESULT CPosPassThru::QueryPreferredFormat(GUID* pFormat) {
    return Forward(L"IMediaSeeking::QueryPreferredFormat",
                   [&](IMediaSeeking* p) { return p->QueryPreferredFormat(pFormat); });
}

HRESULT CPosPassThru::GetTimeFormat(GUID* pFormat) {
    return Forward(L"IMediaSeeking::GetTimeFormat", [&](IMediaSeeking* p) { return p->GetTimeFormat(pFormat); });
}

HRESULT CPosPassThru::IsUsingTimeFormat(const GUID* pFormat) {
    return Forward(L"IMediaSeeking::IsUsingTimeFormat", [&](IMediaSeeking* p) { return p->IsUsingTimeFormat(pFormat); });
}

HRESULT CPosPassThru::SetTimeFormat(const GUID* pFormat) {
    return Forward(L"IMediaSeeking::SetTimeFormat", [&](IMediaSeeking* p) { return p->SetTimeFormat(pFormat); });
}

HRESULT CPosPassThru::GetDuration(LONGLONG* pDuration) {
    return Forward(L"IMediaSeeking::GetDuration", [&](IMediaSeeking* p) { return p->GetDuration(pDuration); });
}

HRESULT CPosPassThru::GetStopPosition(LONGLONG* pStop) {
    return Forward(L"IMediaSeeking::GetStopPosition", [&](IMediaSeeking* p) { return p->GetStopPosition(pStop); });
}

HRESULT CPosPassThru::GetCurrentPosition(LONGLONG* pCurrent) {
    return Forward(L"IMediaSeeking::GetCurrentPosition",
                   [&](IMediaSeeking* p) { return p->GetCurrentPosition(pCurrent); });
}

HRESULT CPosPassThru::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                        const GUID* pSourceFormat) {
    return Forward(L"IMediaSeeking::ConvertTimeFormat", [&](IMediaSeeking* p) {
        return p->ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat);
    });
}

HRESULT CPosPassThru::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop, DWORD dwStopFlags) {
    return Forward(L"IMediaSeeking::SetPositions", [&](IMediaSeeking* p) {
        return p->SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
    });
}

HRESULT CPosPassThru::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
    return Forward(L"IMediaSeeking::GetPositions", [&](IMediaSeeking* p) { return p->GetPositions(pCurrent, pStop); });
}

HRESULT CPosPassThru::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
    return Forward(L"IMediaSeeking::GetAvailable",
                   [&](IMediaSeeking* p) { return p->GetAvailable(pEarliest, pLatest); });
}

HRESULT CPosPassThru::SetRate(double dRate) {
    return Forward(L"IMediaSeeking::SetRate", [&](IMediaSeeking* p) { return p->SetRate(dRate); });
}

HRESULT CPosPassThru::GetRate(double* pdRate) {
    return Forward(L"IMediaSeeking::GetRate", [&](IMediaSeeking* p) { return p->GetRate(pdRate); });
}

HRESULT CPosPassThru::GetPreroll(LONGLONG* pllPreroll) {
    return Forward(L"IMediaSeeking::GetPreroll", [&](IMediaSeeking* p) { return p->GetPreroll(pllPreroll); });
}

// ------------------------------------------------------------ IDispatch

HRESULT CPosPassThru::GetTypeInfoCount(UINT* pctinfo) {
    if (pctinfo == nullptr) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
}

HRESULT CPosPassThru::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
    if (ppTInfo != nullptr) *ppTInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT CPosPassThru::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }

HRESULT CPosPassThru::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    return E_NOTIMPL;
}

// ------------------------------------------------------- IMediaPosition

HRESULT CPosPassThru::ToSeconds(IMediaSeeking* pSeeking, LONGLONG llValue, REFTIME* pSeconds) {
    if (pSeeking->IsUsingTimeFormat(&TIME_FORMAT_MEDIA_TIME) != S_OK) {
        LONGLONG llTime = 0;
        const HRESULT hr = pSeeking->ConvertTimeFormat(&llTime, &TIME_FORMAT_MEDIA_TIME, llValue, nullptr);
        if (FAILED(hr)) return hr;
        llValue = llTime;
    }
    *pSeconds = static_cast<double>(llValue) / kUnitsPerSecond;
    return S_OK;
}

HRESULT CPosPassThru::FromSeconds(IMediaSeeking* pSeeking, REFTIME seconds, LONGLONG* pllValue) {
    // Rounded: 0.1 s is 999,999.99... units in a double.
    const LONGLONG llTime = std::llround(seconds * kUnitsPerSecond);
    if (pSeeking->IsUsingTimeFormat(&TIME_FORMAT_MEDIA_TIME) == S_OK) {
        *pllValue = llTime;
        return S_OK;
    }
    return pSeeking->ConvertTimeFormat(pllValue, nullptr, llTime, &TIME_FORMAT_MEDIA_TIME);
}

HRESULT CPosPassThru::get_Duration(REFTIME* plength) {
    if (plength == nullptr) return Traced(L"IMediaPosition::get_Duration", E_POINTER);
    return Forward(L"IMediaPosition::get_Duration", [&](IMediaSeeking* p) {
        LONGLONG llDuration = 0;
        const HRESULT hr = p->GetDuration(&llDuration);
        return FAILED(hr) ? hr : ToSeconds(p, llDuration, plength);
    });
}

HRESULT CPosPassThru::put_CurrentPosition(REFTIME llTime) {
    return Forward(L"IMediaPosition::put_CurrentPosition", [&](IMediaSeeking* p) {
        LONGLONG llCurrent = 0;
        const HRESULT hr = FromSeconds(p, llTime, &llCurrent);
        if (FAILED(hr)) return hr;
        return p->SetPositions(&llCurrent, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    });
}

HRESULT CPosPassThru::get_CurrentPosition(REFTIME* pllTime) {
    if (pllTime == nullptr) return Traced(L"IMediaPosition::get_CurrentPosition", E_POINTER);
    return Forward(L"IMediaPosition::get_CurrentPosition", [&](IMediaSeeking* p) {
        LONGLONG llCurrent = 0;
        const HRESULT hr = p->GetCurrentPosition(&llCurrent);
        return FAILED(hr) ? hr : ToSeconds(p, llCurrent, pllTime);
    });
}

HRESULT CPosPassThru::get_StopTime(REFTIME* pllTime) {
    if (pllTime == nullptr) return Traced(L"IMediaPosition::get_StopTime", E_POINTER);
    return Forward(L"IMediaPosition::get_StopTime", [&](IMediaSeeking* p) {
        LONGLONG llStop = 0;
        const HRESULT hr = p->GetStopPosition(&llStop);
        return FAILED(hr) ? hr : ToSeconds(p, llStop, pllTime);
    });
}

HRESULT CPosPassThru::put_StopTime(REFTIME llTime) {
    return Forward(L"IMediaPosition::put_StopTime", [&](IMediaSeeking* p) {
        LONGLONG llStop = 0;
        const HRESULT hr = FromSeconds(p, llTime, &llStop);
        if (FAILED(hr)) return hr;
        return p->SetPositions(nullptr, AM_SEEKING_NoPositioning, &llStop, AM_SEEKING_AbsolutePositioning);
    });
}

HRESULT CPosPassThru::get_PrerollTime(REFTIME* pllTime) {
    if (pllTime == nullptr) return Traced(L"IMediaPosition::get_PrerollTime", E_POINTER);
    return Forward(L"IMediaPosition::get_PrerollTime", [&](IMediaSeeking* p) {
        LONGLONG llPreroll = 0;
        const HRESULT hr = p->GetPreroll(&llPreroll);
        return FAILED(hr) ? hr : ToSeconds(p, llPreroll, pllTime);
    });
}

HRESULT CPosPassThru::put_PrerollTime(REFTIME) {
    // IMediaSeeking has no way to set the preroll.
    return Traced(L"IMediaPosition::put_PrerollTime", E_NOTIMPL);
}

HRESULT CPosPassThru::put_Rate(double dRate) {
    return Forward(L"IMediaPosition::put_Rate", [&](IMediaSeeking* p) { return p->SetRate(dRate); });
}

HRESULT CPosPassThru::get_Rate(double* pdRate) {
    return Forward(L"IMediaPosition::get_Rate", [&](IMediaSeeking* p) { return p->GetRate(pdRate); });
}

HRESULT CPosPassThru::CanSeekForward(LONG* pCanSeekForward) {
    if (pCanSeekForward == nullptr) return Traced(L"IMediaPosition::CanSeekForward", E_POINTER);
    return Forward(L"IMediaPosition::CanSeekForward", [&](IMediaSeeking* p) {
        DWORD dwCapabilities = AM_SEEKING_CanSeekForwards;
        *pCanSeekForward = p->CheckCapabilities(&dwCapabilities) == S_OK ? kOaTrue : kOaFalse;
        return S_OK;
    });
}

HRESULT CPosPassThru::CanSeekBackward(LONG* pCanSeekBackward) {
    if (pCanSeekBackward == nullptr) return Traced(L"IMediaPosition::CanSeekBackward", E_POINTER);
    return Forward(L"IMediaPosition::CanSeekBackward", [&](IMediaSeeking* p) {
        DWORD dwCapabilities = AM_SEEKING_CanSeekBackwards;
        *pCanSeekBackward = p->CheckCapabilities(&dwCapabilities) == S_OK ? kOaTrue : kOaFalse;
        return S_OK;
    });
}
