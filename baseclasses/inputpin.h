// The input pin base: IMemInputPin, the allocator that the upstream pin
// delivers in, and the refusal of samples while stopped, flushing, after
// end of stream or after a run-time error.
#pragma once

#include "basepin.h"

class CBaseInputPin : public CBasePin, public IMemInputPin {
public:
    CBaseInputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                  LPCWSTR pName, LPCWSTR pId = nullptr);
    ~CBaseInputPin() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMemInputPin
    // A CLSID_MemoryAllocator of the pin's own unless one was notified.
    HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** ppAllocator) override;
    HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    // The pin states no requirements: E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    // Checks the state and records the sample's properties; a changed type
    // that CheckMediaType refuses ends the stream with an error. Derived
    // pins call this first and process the sample on S_OK.
    HRESULT STDMETHODCALLTYPE Receive(IMediaSample* pSample) override;
    HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** pSamples, long nSamples,
                                              long* nSamplesProcessed) override;
    // S_OK when a downstream pin of the filter may block, or the filter
    // delivers to none.
    HRESULT STDMETHODCALLTYPE ReceiveCanBlock() override;

    // IPin: a flush refuses samples until it ends; end of stream refuses
    // them until the next flush or stop.
    HRESULT STDMETHODCALLTYPE BeginFlush() override;
    HRESULT STDMETHODCALLTYPE EndFlush() override;
    HRESULT STDMETHODCALLTYPE EndOfStream() override;

    HRESULT BreakConnect() override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    // S_OK while samples may arrive; VFW_E_WRONG_STATE while stopped,
    // S_FALSE while flushing or after end of stream, VFW_E_RUNTIME_ERROR
    // after a run-time error.
    virtual HRESULT CheckStreaming();

    // The properties of the notified allocator, under the pin's lock;
    // VFW_E_NO_ALLOCATOR while there is none.
    HRESULT GetAllocatorProperties(ALLOCATOR_PROPERTIES* pProps);

    // The properties of the sample that Receive is processing.
    const AM_SAMPLE2_PROPERTIES* SampleProps() const { return &m_SampleProps; }
    bool IsFlushing() const { return m_bFlushing; }
    bool IsReadOnly() const { return m_bReadOnly; }
    // Marks the stream as failed: samples are refused until the next stop
    // or flush.
    void SetRunTimeError() { m_bRunTimeError = true; }

protected:
    IMemAllocator* m_pAllocator = nullptr;  // held with a reference
    bool m_bReadOnly = false;
    std::atomic<bool> m_bFlushing{false};
    std::atomic<bool> m_bEndOfStream{false};
    std::atomic<bool> m_bRunTimeError{false};
    AM_SAMPLE2_PROPERTIES m_SampleProps{};

private:
    void ClearSampleProps();
};
