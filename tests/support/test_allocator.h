// An allocator for tests: the platform's memory allocator inside, steered
// and watched through hooks that the test owns, for the filters that take
// their buffers from it.
#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include "comptr.h"
#include "dshow_platform.h"

namespace zembrel::test {

// What a CTestAllocator does beyond the memory allocator inside it. The
// allocator reads them through a pointer, so they outlive it: the test may
// change and read them at any time, also after the allocator is gone.
struct AllocatorHooks {
    // Answers SetProperties in place of the allocator inside, when set.
    std::function<HRESULT(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual)> setProperties;
    // Runs once inside the next GetProperties, then is cleared.
    std::function<void()> onGetProperties;
    std::atomic<bool> bFailGetProperties{false};  // GetProperties answers E_FAIL
    // Fills every buffer that GetBuffer hands out, as buffers come back
    // holding the bytes of an earlier use.
    std::optional<BYTE> fill;
    // Asked before each GetBuffer: a failure it gives is the call's answer.
    std::function<HRESULT()> getBuffer;
    // Set when the last reference went while GetProperties still ran: a
    // caller without a reference of its own. The allocator then goes when
    // the call returns.
    std::atomic<bool> bFreedInCall{false};
};

class CTestAllocator final : public IMemAllocator {
public:
    // One reference, or null when the memory allocator cannot be made.
    static ComPtr<IMemAllocator> Create(AllocatorHooks* pHooks);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    STDMETHODIMP Commit() override;
    STDMETHODIMP Decommit() override;
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd,
                           DWORD dwFlags) override;
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

private:
    CTestAllocator(ComPtr<IMemAllocator> pInner, AllocatorHooks* pHooks);
    ~CTestAllocator() = default;

    std::atomic<ULONG> m_cRef{0};
    int m_cInCall = 0;
    bool m_bDeletePending = false;
    const ComPtr<IMemAllocator> m_pInner;
    AllocatorHooks* const m_pHooks;
};

}  // namespace zembrel::test
