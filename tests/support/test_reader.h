// A file source of the tests' own: one output pin that only answers reads
// (IAsyncReader), over bytes in memory, and that misbehaves as readers do:
// it overstates its length, its data shrinks while it is read, a read
// blocks until the test lets it go, a read fails. Like any reader at the
// end of its data it answers a read with fewer bytes S_FALSE: SyncRead
// leaves the rest of the buffer as it was, SyncReadAligned sets the
// sample's data length to the bytes read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "basefilter.h"
#include "basepin.h"
#include "comptr.h"
#include "dshow_platform.h"

namespace zembrel::test {

struct ReaderOptions {
    // Length claims this many bytes more than the data holds.
    LONGLONG llOverstated = 0;
    // A read from byte llShrinkFrom on finds the data cut to cbShrunk bytes
    // (Length then says so too); none when llShrinkFrom is negative.
    LONGLONG llShrinkFrom = -1;
    std::size_t cbShrunk = 0;
    // A read of a range that holds this byte fails with E_FAIL (negative:
    // none).
    LONGLONG llFailAt = -1;
    // The first read of a range that holds this byte waits until Unblock
    // (negative: none).
    LONGLONG llBlockAt = -1;
    // SyncReadAligned answers; without, it gives E_NOTIMPL, and only
    // SyncRead reads.
    bool bAlignedReads = true;
};

class CTestReader;

class CTestReaderPin final : public CBasePin, public IAsyncReader {
public:
    CTestReaderPin(CTestReader* pFilter, CCritSec* pLock, HRESULT* phr);

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    // IPin's and IAsyncReader's alike: nothing waits that a flush would end.
    HRESULT STDMETHODCALLTYPE BeginFlush() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE EndFlush() override { return S_OK; }

    HRESULT STDMETHODCALLTYPE RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                               IMemAllocator** ppActual) override;
    HRESULT STDMETHODCALLTYPE Request(IMediaSample*, DWORD_PTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WaitForNext(DWORD, IMediaSample**, DWORD_PTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SyncReadAligned(IMediaSample* pSample) override;
    HRESULT STDMETHODCALLTYPE SyncRead(LONGLONG llPosition, LONG cb, BYTE* pBuffer) override;
    HRESULT STDMETHODCALLTYPE Length(LONGLONG* pTotal, LONGLONG* pAvailable) override;

private:
    // Copies what the data holds of the range; the count read.
    HRESULT Read(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead);

    CTestReader* const m_pReader;
};

class CTestReader final : public CBaseFilter {
public:
    static ComPtr<CTestReader> Create(std::vector<BYTE> bytes, ReaderOptions options = {});

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_Pin : nullptr; }
    CTestReaderPin* OutputPin() { return &m_Pin; }

    // Waits until a read is held at llBlockAt; false on timeout.
    bool WaitUntilBlocked(DWORD dwMilliseconds);
    // Lets the held read go on.
    void Unblock();
    // The reads asked for of each form.
    std::uint64_t AlignedReads() const { return m_cAligned; }
    std::uint64_t PlainReads() const { return m_cPlain; }

private:
    friend class CTestReaderPin;
    CTestReader(std::vector<BYTE> bytes, ReaderOptions options);

    CCritSec m_csFilter;
    HRESULT m_hrPin = S_OK;
    const ReaderOptions m_Options;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<BYTE> m_Bytes;
    bool m_bBlocked = false;    // a read waits at llBlockAt
    bool m_bUnblocked = false;  // and may go on, or has
    std::atomic<std::uint64_t> m_cAligned{0};
    std::atomic<std::uint64_t> m_cPlain{0};
    CTestReaderPin m_Pin;  // last: made after, and gone before, what it uses
};

}  // namespace zembrel::test
