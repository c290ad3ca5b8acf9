// The output pin base: allocator negotiation with the downstream input pin
// and delivery to it.
#pragma once

#include "basepin.h"

class CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                   LPCWSTR pName, LPCWSTR pId = nullptr);
    ~CBaseOutputPin() override;

    // The downstream pin must take samples (IMemInputPin).
    HRESULT CheckConnect(IPin* pPin) override;
    // Agrees on the allocator.
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    // Commit the allocator on leaving the stopped state, decommit on
    // entering it (which also ends waits in GetDeliveryBuffer).
    HRESULT Active() override;
    HRESULT Inactive() override;

    // Calls for input pins only: E_UNEXPECTED.
    HRESULT STDMETHODCALLTYPE EndOfStream() override;
    HRESULT STDMETHODCALLTYPE BeginFlush() override;
    HRESULT STDMETHODCALLTYPE EndFlush() override;

    // The downstream pin's allocator first, then one of our own; each
    // sized by DecideBufferSize with the downstream pin's requirements.
    virtual HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc);
    virtual HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) = 0;
    // A new CLSID_MemoryAllocator.
    virtual HRESULT InitAllocator(IMemAllocator** ppAlloc);

    // An empty sample from the agreed allocator; may wait for a free one.
    virtual HRESULT GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                      REFERENCE_TIME* pEndTime, DWORD dwFlags);
    // The downstream pin's answer to the sample.
    virtual HRESULT Deliver(IMediaSample* pSample);
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

    // The agreed allocator, without a reference; null while unconnected.
    // For the pin's own thread of control: another thread may disconnect.
    IMemAllocator* Allocator() const { return m_pAllocator; }
    // The agreed allocator's properties, read under a reference of its own,
    // so that a Disconnect on another thread cannot free the allocator
    // meanwhile. Takes no filter lock: any thread may ask, also one that
    // holds the receive lock. VFW_E_NO_ALLOCATOR while there is none.
    HRESULT GetAllocatorProperties(ALLOCATOR_PROPERTIES* pProps) const;

protected:
    IMemAllocator* m_pAllocator = nullptr;  // held with a reference
    IMemInputPin* m_pInputPin = nullptr;    // the downstream pin's, held with a reference

private:
    // Guards the publication of m_pAllocator against GetAllocatorProperties.
    mutable CCritSec m_csAllocator;
};
