// The transform filter: one input pin "XForm In" (id "In") and one output
// pin "XForm Out" (id "Out"), made together on the first request, and the
// streaming path input sample -> Transform -> output sample -> downstream.
//
// Locks: m_csFilter is the filter lock, shared by the filter and both pins
// and held while pins connect and while the filter changes state;
// m_csReceive is held by the input pin around the streaming path (Receive,
// EndOfStream). Stop takes the receive lock after the filter lock.
#pragma once

#include <atomic>
#include <memory>

#include "basefilter.h"
#include "inputpin.h"
#include "outputpin.h"
#include "seeking.h"

class CTransformFilter;

class CTransformInputPin : public CBaseInputPin {
public:
    CTransformInputPin(LPCWSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                       LPCWSTR pName);

    // CheckInputType, then CheckTransform with the output's type while the
    // output pin is connected.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    // Refuses samples while the output pin is unconnected.
    HRESULT CheckStreaming() override;

    HRESULT STDMETHODCALLTYPE Receive(IMediaSample* pSample) override;
    HRESULT STDMETHODCALLTYPE EndOfStream() override;
    HRESULT STDMETHODCALLTYPE BeginFlush() override;
    HRESULT STDMETHODCALLTYPE EndFlush() override;
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                         double dRate) override;

protected:
    CTransformFilter* const m_pTransformFilter;
};

// The output pin also answers IMediaSeeking and IMediaPosition, passing
// every call upstream (or to the filter's own seeking, GetSeeking), and
// IQualityControl, handing a downstream filter's quality messages to the
// filter's AlterQuality and then upstream.
class CTransformOutputPin : public CBaseOutputPin, public IQualityControl {
public:
    CTransformOutputPin(LPCWSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                        LPCWSTR pName);

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IQualityControl. Notify: the filter's AlterQuality first; when that
    // gives S_FALSE, the message goes on, sent in the filter's name, to the
    // sink set by SetSink or else to the pin upstream of the input pin.
    // SetSink records the sink without a reference (null: upstream again).
    HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* pSelf, Quality q) override;
    HRESULT STDMETHODCALLTYPE SetSink(IQualityControl* piqc) override;

    // While the pin is connected, a type that CheckMediaType accepts, and
    // the connected pin takes as well, is a change of the connection that
    // the downstream pin asks for: the filter's AcceptOutputChange has the
    // last word (S_OK or S_FALSE).
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    // The connection type, which the streaming thread may change while it
    // is read (ChangeConnectionType): read and replaced under a lock of the
    // pin's own, never the filter lock, which the streaming thread may not
    // take.
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    CMediaType ConnectionType() const;
    HRESULT ChangeConnectionType(const CMediaType& mt);

    // While the input pin is unconnected: E_INVALIDARG; else CheckTransform
    // with the input's type.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // While the input pin is unconnected: VFW_S_NO_MORE_ITEMS; else the
    // filter's GetMediaType.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    // The input pin must be connected first.
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;

protected:
    CTransformFilter* const m_pTransformFilter;

private:
    // Seeking on the output pin: the filter's own when GetSeeking gives
    // one, else the seeking of the pin upstream of the input pin.
    class CSeeking final : public CPosPassThru {
    public:
        CSeeking(CTransformOutputPin* pPin, CTransformFilter* pFilter, CBasePin* pInput);

    protected:
        HRESULT GetPeerSeeking(IMediaSeeking** ppSeeking) override;

    private:
        CTransformFilter* const m_pFilter;
    };
    std::unique_ptr<CSeeking> m_pSeeking;  // made with the pin
    mutable CCritSec m_csType;             // guards m_mt against a change while streaming
    std::atomic<IQualityControl*> m_pQualitySink{nullptr};  // no reference, as SetSink asks
};

class CTransformFilter : public CBaseFilter {
    friend class CTransformInputPin;
    friend class CTransformOutputPin;

public:
    CTransformFilter(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid);
    ~CTransformFilter() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Pause() override;

    // The operations a transform supplies or may override, in this order.
    // Transform fills the output sample: S_OK delivers it, S_FALSE drops
    // it, a failure drops it and fails the stream.
    virtual HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut);
    virtual HRESULT CheckInputType(const CMediaType* mtIn) = 0;
    virtual HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) = 0;
    virtual HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) = 0;
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) = 0;
    // Called with the receive lock held, on leaving and entering the
    // stopped state with both pins connected.
    virtual HRESULT StartStreaming();
    virtual HRESULT StopStreaming();
    // A quality message from downstream; S_FALSE passes it upstream.
    virtual HRESULT AlterQuality(Quality q);
    // The seeking that answers the output pin's IMediaSeeking and
    // IMediaPosition, asked on every call: S_OK with a reference for a
    // filter that seeks its stream itself; S_FALSE (the default) passes the
    // call upstream.
    virtual HRESULT GetSeeking(IMediaSeeking** ppSeeking);
    virtual HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt);
    // A change of the connected output type to pmt, which CheckTransform
    // has accepted, asked for through QueryAccept on any thread: S_OK
    // agrees (the default: a transform whose output follows the type by
    // itself), S_FALSE refuses. A filter that agrees carries the change out
    // on its streaming path (ChangeConnectionType and the next sample).
    virtual HRESULT AcceptOutputChange(const CMediaType* pmt);
    virtual HRESULT CheckConnect(PIN_DIRECTION dir, IPin* pPin);
    virtual HRESULT BreakConnect(PIN_DIRECTION dir);
    virtual HRESULT CompleteConnect(PIN_DIRECTION direction, IPin* pReceivePin);
    // Called by the input pin with the receive lock held, after the pin has
    // checked the state and recorded the sample's properties.
    virtual HRESULT Receive(IMediaSample* pSample);
    // Passed on downstream through the output pin.
    virtual HRESULT EndOfStream();
    virtual HRESULT BeginFlush();
    virtual HRESULT EndFlush();
    virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

protected:
    // Make the filter's pins, on the first request for one: the input pin
    // first, then the output pin. A filter that needs a pin of its own (an
    // input pin that also pulls, an output pin that answers more) makes it
    // here, derived from the pin below; null, with a failure through phr or
    // without, is a pin that cannot be had. Called under the filter lock.
    virtual CTransformInputPin* CreateInputPin(HRESULT* phr);
    virtual CTransformOutputPin* CreateOutputPin(HRESULT* phr);

    // An empty output sample carrying the input sample's times, media
    // times, flags and changed media type.
    HRESULT InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOutSample);

    bool m_bEOSDelivered = false;    // end of stream sent downstream since the last stop
    bool m_bSampleSkipped = false;   // the last sample was dropped
    bool m_bQualityChanged = false;  // EC_QUALITY_CHANGE sent since the last pause

    CCritSec m_csFilter;   // the filter lock
    CCritSec m_csReceive;  // the receive lock

    std::unique_ptr<CTransformInputPin> m_pInput;
    std::unique_ptr<CTransformOutputPin> m_pOutput;

private:
    bool CreatePins();
    bool CreatePinPair();
};
