// Seeking passed upstream: IMediaSeeking and IMediaPosition for a pin of a
// filter that does not seek by itself (a transform), each call answered by
// the seeking of the pin connected to one of the filter's input pins, as
// the graph expects of every filter between a source and a renderer.
//
// The object lives inside the pin that exposes it (aggregated: its IUnknown
// is the pin's, and its references are the pin's, so the filter's).
#pragma once

#include "basepin.h"
#include "comptr.h"
#include "dshow_platform.h"
#include "trace.h"
#include "unknown.h"

class CPosPassThru : public CUnknown, public IMediaSeeking, public IMediaPosition {
public:
    // pUnk: the pin that exposes the object; pPin: the input pin whose
    // connected peer answers the calls. Neither is held with a reference:
    // both belong to the filter that holds this object.
    CPosPassThru(LPCWSTR pName, LPUNKNOWN pUnk, CBasePin* pPin);

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMediaSeeking, each passed to the upstream seeking as it is.
    HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* pCapabilities) override;
    HRESULT STDMETHODCALLTYPE CheckCapabilities(DWORD* pCapabilities) override;
    HRESULT STDMETHODCALLTYPE IsFormatSupported(const GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE QueryPreferredFormat(GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE GetTimeFormat(GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE IsUsingTimeFormat(const GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE SetTimeFormat(const GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* pDuration) override;
    HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG* pStop) override;
    HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG* pCurrent) override;
    HRESULT STDMETHODCALLTYPE ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                                const GUID* pSourceFormat) override;
    HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                           DWORD dwStopFlags) override;
    HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    HRESULT STDMETHODCALLTYPE SetRate(double dRate) override;
    HRESULT STDMETHODCALLTYPE GetRate(double* pdRate) override;
    HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG* pllPreroll) override;

    // IDispatch: no type information; IMediaPosition is called directly.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                            DISPID* rgDispId) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                     DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                     UINT* puArgErr) override;

    // IMediaPosition: seconds, carried out through the same upstream
    // IMediaSeeking (media time, 100 ns units, converted from and to the
    // upstream's time format when it uses another), so that a source that
    // answers only IMediaSeeking, as most do, serves both.
    HRESULT STDMETHODCALLTYPE get_Duration(REFTIME* plength) override;
    HRESULT STDMETHODCALLTYPE put_CurrentPosition(REFTIME llTime) override;
    HRESULT STDMETHODCALLTYPE get_CurrentPosition(REFTIME* pllTime) override;
    HRESULT STDMETHODCALLTYPE get_StopTime(REFTIME* pllTime) override;
    HRESULT STDMETHODCALLTYPE put_StopTime(REFTIME llTime) override;
    HRESULT STDMETHODCALLTYPE get_PrerollTime(REFTIME* pllTime) override;
    HRESULT STDMETHODCALLTYPE put_PrerollTime(REFTIME llTime) override;
    HRESULT STDMETHODCALLTYPE put_Rate(double dRate) override;
    HRESULT STDMETHODCALLTYPE get_Rate(double* pdRate) override;
    HRESULT STDMETHODCALLTYPE CanSeekForward(LONG* pCanSeekForward) override;
    HRESULT STDMETHODCALLTYPE CanSeekBackward(LONG* pCanSeekBackward) override;

protected:
    // The seeking that answers, with a reference: by default the one of
    // the pin connected to the input pin. VFW_E_NOT_CONNECTED while that
    // is unconnected, E_NOTIMPL when its peer cannot seek.
    virtual HRESULT GetPeerSeeking(IMediaSeeking** ppSeeking);

private:
    // An entry point's result, traced in the name of the filter's seeking.
    HRESULT Traced(LPCWSTR pCall, HRESULT hr) const {
        return TraceResult(m_pPin->TraceObject(), L"seeking", pCall, hr);
    }
    template <class TCall>
    HRESULT Forward(LPCWSTR pCall, TCall call);
    // A value of the upstream's time format as seconds, and back.
    HRESULT ToSeconds(IMediaSeeking* pSeeking, LONGLONG llValue, REFTIME* pSeconds);
    HRESULT FromSeconds(IMediaSeeking* pSeeking, REFTIME seconds, LONGLONG* pllValue);

    CBasePin* const m_pPin;
};
