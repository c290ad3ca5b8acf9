// The pin base: IPin with media type negotiation and connection.
//
// A pin is part of its filter: its AddRef and Release go to the filter, so
// a pin held keeps the filter alive, and the filter deletes its pins. All
// pins of a filter share the filter lock.
#pragma once

#include <atomic>
#include <string>

#include "basefilter.h"
#include "comptr.h"
#include "critsec.h"
#include "dshow_platform.h"
#include "mediatype.h"
#include "unknown.h"

class CBasePin : public CUnknown, public IPin {
public:
    // pName is the name QueryPinInfo shows, pId the identifier of QueryId
    // and FindPin (the name when null).
    CBasePin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
             LPCWSTR pName, PIN_DIRECTION dir, LPCWSTR pId = nullptr);
    ~CBasePin() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // IPin
    HRESULT STDMETHODCALLTYPE Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* pConnector,
                                                const AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE Disconnect() override;
    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pPin) override;
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* pInfo) override;
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* pPinDir) override;
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* Id) override;
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    HRESULT STDMETHODCALLTYPE EndOfStream() override;
    HRESULT STDMETHODCALLTYPE BeginFlush() override = 0;
    HRESULT STDMETHODCALLTYPE EndFlush() override = 0;
    // Records the segment; pins that pass it on override this.
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                         double dRate) override;

    // S_OK when the pin accepts the type for a connection.
    virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
    // The preferred type at iPosition from 0; VFW_S_NO_MORE_ITEMS past the
    // last (none by default).
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);
    // Changes whenever the preferred types change.
    virtual LONG GetMediaTypeVersion();
    // The type agreed for the connection.
    virtual HRESULT SetMediaType(const CMediaType* pmt);
    // Checks the other pin before a connection: it must face the other way.
    virtual HRESULT CheckConnect(IPin* pPin);
    // Undoes what CheckConnect and CompleteConnect set up.
    virtual HRESULT BreakConnect();
    // The last step of a connection, after both sides agreed on the type.
    virtual HRESULT CompleteConnect(IPin* pReceivePin);
    // State changes of the filter, for connected pins: Active on leaving
    // the stopped state, Inactive on entering it, Run on running.
    virtual HRESULT Active();
    virtual HRESULT Inactive();
    virtual HRESULT Run(REFERENCE_TIME tStart);

    void IncrementTypeVersion() { m_TypeVersion.fetch_add(1); }

    bool IsConnected() const { return m_Connected != nullptr; }
    bool IsStopped() const { return m_pFilter->IsStopped(); }
    // The pin connected to, without a reference; null when unconnected.
    IPin* GetConnected() const { return m_Connected; }
    // The pin connected to, with a reference (null when unconnected), so
    // that a Disconnect on another thread cannot free it during the call.
    // Takes no filter lock: a thread that streams may ask (a renderer that
    // ends its stream asks the seeking upstream), while a Stop holds the
    // filter lock and waits for that thread.
    ComPtr<IPin> ConnectedPeer() const;
    const CMediaType& CurrentMediaType() const { return m_mt; }
    PIN_DIRECTION Direction() const { return m_dir; }
    LPCWSTR Name() const { return m_Name.c_str(); }
    LPCWSTR Id() const { return m_Id.c_str(); }
    REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
    REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
    double CurrentRate() const { return m_dRate; }

    // The trace lines of a pin carry its filter's address and the pin's name.
    const void* TraceObject() const { return m_pFilter->TraceObject(); }
    // An entry point's result, traced in the pin's name and passed on.
    HRESULT Traced(LPCWSTR pCall, HRESULT hr) const {
        return TraceResult(TraceObject(), Name(), pCall, hr);
    }

protected:
    // Connects through each type that pmt (a partial type or null) allows,
    // the receiving pin's first, then ours.
    HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
    HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
    HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
    void ReleaseConnection();

    CBaseFilter* const m_pFilter;
    CCritSec* const m_pLock;   // the filter lock
    IPin* m_Connected = nullptr;  // held with a reference while connected; set under m_csConnected too
    CMediaType m_mt;
    const PIN_DIRECTION m_dir;
    REFERENCE_TIME m_tStart = 0;
    REFERENCE_TIME m_tStop = MAXLONGLONG;
    double m_dRate = 1.0;

private:
    mutable CCritSec m_csConnected;  // guards the publication of m_Connected against ConnectedPeer
    const std::wstring m_Name;
    const std::wstring m_Id;
    std::atomic<LONG> m_TypeVersion{1};
};
