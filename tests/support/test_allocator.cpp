/*
 * Stands between a filter and the platform's memory allocator: calls go on to the inner allocator,
 * while hooks read at call time can replace, fail or follow up some of them. Release and
 * GetProperties share the in-call count and the pending-delete flag, which keep the object alive
 * until a GetProperties that lost its last reference has finished.
 */
#include "test_allocator.h"

#include <cstring>
#include <utility>

namespace zembrel::test {

ComPtr<IMemAllocator> CTestAllocator::Create(AllocatorHooks* pHooks) {
    ComPtr<IMemAllocator> pInner;
    if (FAILED(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                pInner.ReleaseAndGetVoidAddressOf()))) {
        return nullptr;
    }
    return ComPtr<IMemAllocator>(new CTestAllocator(std::move(pInner), pHooks));
}

CTestAllocator::CTestAllocator(ComPtr<IMemAllocator> pInner, AllocatorHooks* pHooks)
    : m_pInner(std::move(pInner)), m_pHooks(pHooks) {}

STDMETHODIMP CTestAllocator::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMemAllocator)) {
        *ppv = static_cast<IMemAllocator*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CTestAllocator::AddRef() { return ++m_cRef; }

STDMETHODIMP_(ULONG) CTestAllocator::Release() {
    const ULONG cRef = --m_cRef;
    if (cRef == 0) {
        // GetProperties is still on the stack and will use members after its hook, so deletion is
        // only marked here and carried out at its end.
        if (m_cInCall > 0) {
            if (m_pHooks != nullptr) m_pHooks->bFreedInCall = true;
            m_bDeletePending = true;
        } else {
            delete this;
        }
    }
    return cRef;
}

STDMETHODIMP CTestAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
    if (m_pHooks != nullptr && m_pHooks->setProperties) return m_pHooks->setProperties(pRequest, pActual);
    return m_pInner->SetProperties(pRequest, pActual);
}

STDMETHODIMP CTestAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
    ++m_cInCall;
    bool bFail = false;
    if (m_pHooks != nullptr) {
        // Moved out and cleared before it runs, so a hook that calls GetProperties again does not
        // start itself, and one that installs a successor keeps it.
        std::function<void()> hook = std::move(m_pHooks->onGetProperties);
        m_pHooks->onGetProperties = nullptr;
        if (hook) hook();
        bFail = m_pHooks->bFailGetProperties;
    }
    const HRESULT hr = bFail ? E_FAIL : m_pInner->GetProperties(pProps);
    --m_cInCall;
    // Has to follow the last use of a member; hr is a local and survives the delete.
    if (m_bDeletePending) delete this;
    return hr;
}

STDMETHODIMP CTestAllocator::Commit() { return m_pInner->Commit(); }

STDMETHODIMP CTestAllocator::Decommit() { return m_pInner->Decommit(); }

STDMETHODIMP CTestAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd,
                                       DWORD dwFlags) {
    if (m_pHooks != nullptr && m_pHooks->getBuffer) {
        const HRESULT hrHook = m_pHooks->getBuffer();
        if (FAILED(hrHook)) {
            *ppBuffer = nullptr;
            return hrHook;
        }
    }
    const HRESULT hr = m_pInner->GetBuffer(ppBuffer, pStart, pEnd, dwFlags);
    BYTE* pData = nullptr;
    // Fills the whole capacity, not just the valid length, so bytes the filter never wrote show up
    // as the fill value.
    if (SUCCEEDED(hr) && m_pHooks != nullptr && m_pHooks->fill && (*ppBuffer)->GetPointer(&pData) == S_OK) {
        std::memset(pData, *m_pHooks->fill, static_cast<std::size_t>((*ppBuffer)->GetSize()));
    }
    return hr;
}

STDMETHODIMP CTestAllocator::ReleaseBuffer(IMediaSample* pBuffer) { return m_pInner->ReleaseBuffer(pBuffer); }

}  // namespace zembrel::test
