// The transform filter: one input pin "XForm In" (id "In") and one output
// pin "XForm Out" (id "Out"), made together on the first request, and the
// streaming path input sample -> Transform -> output sample -> downstream.
//
// Locks: m_csFilter is the filter lock, shared by the filter and both pins
// and held while pins connect and while the filter changes state;
// m_csReceive is held by the input pin around the streaming path (Receive,
// EndOfStream). Stop takes the receive lock after the filter lock.
#pragma once

#include <memory>

#include "basefilter.h"
#include "inputpin.h"
#include "outputpin.h"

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

class CTransformOutputPin : public CBaseOutputPin {
public:
    CTransformOutputPin(LPCWSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                        LPCWSTR pName);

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
    virtual HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt);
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
