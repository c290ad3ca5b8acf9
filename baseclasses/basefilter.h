// The filter object: IBaseFilter with its states, the graph and reference
// clock it has joined, its pins and its setup data.
#pragma once

#include <atomic>
#include <string>

#include "critsec.h"
#include "dshow_platform.h"
#include "trace.h"
#include "unknown.h"

class CBasePin;

// The filter's setup record, defined with the module's registration code.
struct AMOVIESETUP_FILTER;
using LPAMOVIESETUP_FILTER = AMOVIESETUP_FILTER*;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
public:
    // pLock is the filter lock, shared with the pins; it must outlive the
    // filter.
    CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid);
    CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPersist
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClsID) override;

    // IMediaFilter. Pause from stopped activates every connected pin, Stop
    // deactivates them, Run from stopped pauses first.
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Pause() override;
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME tStart) override;
    HRESULT STDMETHODCALLTYPE GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override;
    HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* pClock) override;
    HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** pClock) override;

    // IBaseFilter
    HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** ppEnum) override;
    HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR Id, IPin** ppPin) override;
    HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* pInfo) override;
    HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* pVendorInfo) override;

    // IAMovieSetup: S_FALSE without setup data. Registration from setup
    // data goes through the module's exports, not through the filter.
    HRESULT STDMETHODCALLTYPE Register() override;
    HRESULT STDMETHODCALLTYPE Unregister() override;

    // The time since Run's start on the reference clock; VFW_E_NO_CLOCK
    // without one.
    virtual HRESULT StreamTime(REFERENCE_TIME& rtStream);
    // Changes whenever the set of pins changes (enumerators go out of sync).
    virtual LONG GetPinVersion();
    virtual int GetPinCount() = 0;
    // The pin at index n, or null; no reference is added.
    virtual CBasePin* GetPin(int n) = 0;
    // The setup record for registration; none by default.
    virtual LPAMOVIESETUP_FILTER GetSetupData();

    void IncrementPinVersion() { m_PinVersion.fetch_add(1); }

    // Sends an event to the graph's IMediaEventSink; EC_COMPLETE names
    // this filter as its second parameter. E_NOTIMPL outside a graph.
    HRESULT NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);

    bool IsStopped() const { return m_State == State_Stopped; }
    bool IsActive() const { return m_State != State_Stopped; }
    FILTER_STATE State() const { return m_State; }
    // The graph joined, without a reference (the graph holds the filter).
    IFilterGraph* GetFilterGraph() const { return m_pGraph; }
    CCritSec* FilterLock() const { return m_pLock; }

    // The trace lines of the filter and its pins carry the filter's address.
    const void* TraceObject() const { return this; }
    // An entry point's result, traced in the filter's name and passed on.
    HRESULT Traced(LPCWSTR pCall, HRESULT hr) const { return TraceResult(this, L"filter", pCall, hr); }

protected:
    std::atomic<FILTER_STATE> m_State{State_Stopped};
    IReferenceClock* m_pClock = nullptr;  // held with a reference
    REFERENCE_TIME m_tStart = 0;
    CLSID m_clsid;
    CCritSec* const m_pLock;
    std::wstring m_Name;                // the name given by JoinFilterGraph
    IFilterGraph* m_pGraph = nullptr;   // weak: the graph holds us
    IMediaEventSink* m_pSink = nullptr; // weak, the graph's own sink

private:
    std::atomic<LONG> m_PinVersion{1};
};
