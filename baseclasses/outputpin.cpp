/*
 * Connects an output pin to a downstream input pin and moves samples to it. CheckConnect keeps the
 * downstream IMemInputPin, CompleteConnect uses it to settle an allocator, and BreakConnect gives
 * both up. While connected, Active commits the allocator, GetDeliveryBuffer draws samples from it
 * and Deliver passes them to the kept IMemInputPin, whereas stream events go to the connected
 * IPin. The allocator pointer is exchanged under m_csAllocator, which lets GetAllocatorProperties
 * take a reference from another thread.
 */
#include "outputpin.h"

#include "result_text.h"
#include "trace.h"

CBaseOutputPin::CBaseOutputPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock,
                               HRESULT* phr, LPCWSTR pName, LPCWSTR pId)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT, pId) {}

CBaseOutputPin::~CBaseOutputPin() {
    if (m_pAllocator != nullptr) m_pAllocator->Release();
    if (m_pInputPin != nullptr) m_pInputPin->Release();
}

HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr)) return hr;
    IMemInputPin* pInputPin = nullptr;
    hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&pInputPin));
    if (FAILED(hr)) return hr;
    // The pointer from an earlier check is released only once the new one is in hand, so repeated
    // checks leak no reference.
    if (m_pInputPin != nullptr) m_pInputPin->Release();
    m_pInputPin = pInputPin;
    return S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin*) {
    // CheckConnect must have succeeded first, since it fills m_pInputPin.
    if (m_pInputPin == nullptr) return E_UNEXPECTED;
    IMemAllocator* pAllocator = nullptr;
    const HRESULT hr = DecideAllocator(m_pInputPin, &pAllocator);
    if (FAILED(hr)) return hr;
    IMemAllocator* pOld = nullptr;
    {
        // The lock covers just the exchange. The old allocator is released after it, because a
        // last Release runs the allocator's own teardown.
        CAutoLock lock(&m_csAllocator);
        pOld = m_pAllocator;
        m_pAllocator = pAllocator;
    }
    if (pOld != nullptr) pOld->Release();
    return hr;
}

HRESULT CBaseOutputPin::BreakConnect() {
    IMemAllocator* pAllocator = nullptr;
    {
        CAutoLock lock(&m_csAllocator);
        pAllocator = m_pAllocator;
        m_pAllocator = nullptr;
    }
    if (pAllocator != nullptr) {
        // Decommitting comes before the release because others may still hold references: the
        // release alone would not end a wait in GetBuffer.
        pAllocator->Decommit();
        pAllocator->Release();
    }
    if (m_pInputPin != nullptr) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
    *ppAlloc = nullptr;
    // The downstream pin's needs, with zeros where it states none.
    ALLOCATOR_PROPERTIES prop{};
    // A failed call may have written some fields, so all are zeroed again.
    if (FAILED(pPin->GetAllocatorRequirements(&prop))) prop = ALLOCATOR_PROPERTIES{};
    if (prop.cbAlign == 0) prop.cbAlign = 1;

    // Sizes the buffers of the allocator an attempt gave and hands it to the
    // downstream pin; releases it again when either step fails.
    const auto offer = [&](HRESULT hr) {
        // The call that fills *ppAlloc is the lambda's argument, so it has finished before this
        // body runs and *ppAlloc is already set. A success that left it null becomes
        // VFW_E_NO_ALLOCATOR.
        if (SUCCEEDED(hr) && *ppAlloc != nullptr) {
            hr = DecideBufferSize(*ppAlloc, &prop);
            if (SUCCEEDED(hr)) {
                hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
                if (SUCCEEDED(hr)) return S_OK;
            }
        } else if (SUCCEEDED(hr)) {
            hr = VFW_E_NO_ALLOCATOR;
        }
        TRACE_NOTE(TraceObject(), Name(), L"DecideAllocator",
                   L"an allocator fails: %ls", HresultText(hr).c_str());
        if (*ppAlloc != nullptr) {
            (*ppAlloc)->Release();
            *ppAlloc = nullptr;
        }
        return hr;
    };

    if (offer(pPin->GetAllocator(ppAlloc)) == S_OK) return S_OK;
    // A new allocator of our own, with the needs as the first attempt left them.
    return offer(InitAllocator(ppAlloc));
}

HRESULT CBaseOutputPin::GetAllocatorProperties(ALLOCATOR_PROPERTIES* pProps) const {
    if (pProps == nullptr) return E_POINTER;
    IMemAllocator* pAllocator = nullptr;
    {
        // The reference is taken inside the lock: otherwise BreakConnect could release the last
        // one between the read and the AddRef. GetProperties then runs outside the lock, on a
        // reference that outlives a disconnect.
        CAutoLock lock(&m_csAllocator);
        pAllocator = m_pAllocator;
        if (pAllocator != nullptr) pAllocator->AddRef();
    }
    if (pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
    const HRESULT hr = pAllocator->GetProperties(pProps);
    pAllocator->Release();
    return hr;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) {
    return CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                            IID_IMemAllocator, reinterpret_cast<void**>(ppAlloc));
}

HRESULT CBaseOutputPin::Active() {
    if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
    if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Decommit();
}

HRESULT STDMETHODCALLTYPE CBaseOutputPin::EndOfStream() {
    return Traced(L"IPin::EndOfStream", E_UNEXPECTED);
}

HRESULT STDMETHODCALLTYPE CBaseOutputPin::BeginFlush() {
    return Traced(L"IPin::BeginFlush", E_UNEXPECTED);
}

HRESULT STDMETHODCALLTYPE CBaseOutputPin::EndFlush() {
    return Traced(L"IPin::EndFlush", E_UNEXPECTED);
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags) {
    if (ppSample == nullptr) return E_POINTER;
    *ppSample = nullptr;
    if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
    // Unless dwFlags forbids waiting, this blocks until a sample is free or the allocator is
    // decommitted, which gives a failure. On success the caller owns a reference and must release
    // it, or the buffer does not return to the pool.
    const HRESULT hr = m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
    if (FAILED(hr)) {
        TRACE_NOTE(TraceObject(), Name(), L"GetDeliveryBuffer",
                   L"the allocator gives no sample: %ls", HresultText(hr).c_str());
    }
    return hr;
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
    if (m_pInputPin == nullptr) return VFW_E_NOT_CONNECTED;
    const HRESULT hr = m_pInputPin->Receive(pSample);
    // S_FALSE passes as a success and is not traced, yet it tells the sender to stop, so callers
    // must compare with S_OK.
    if (FAILED(hr)) {
        TRACE_NOTE(TraceObject(), Name(), L"Deliver",
                   L"the downstream pin refuses the sample: %ls", HresultText(hr).c_str());
    }
    return hr;
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
    // EndOfStream belongs after the last Deliver, on the same thread, so that it cannot overtake a
    // sample.
    if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
    return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
    if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
    return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
    if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
    return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                          double dRate) {
    if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
    return m_Connected->NewSegment(tStart, tStop, dRate);
}
