/*
 * Reads bytes from an IAsyncReader, either for a caller through ReadAt or on a thread that passes
 * consecutive samples to Receive. Connect gets the reader, its allocator and the length; Seek
 * narrows the range, and StartReading runs ReadLoop from the current position up to m_llStop. Both
 * paths go through ReadInto, which hides how the reader reports a short read. No lock here guards
 * the position and the range, which ReadLoop uses and advances, so Seek and Resume belong between
 * StopReading and StartReading.
 */
#include "pullpin.h"

#include <algorithm>
#include <cstdint>

#include "result_text.h"
#include "trace.h"

namespace {

// A caller's buffer as a media sample, for a reader to fill through
// SyncReadAligned: its times say the range, its data length what was read.
// It lives on the stack for one synchronous call and counts no references.
class CBufferSample final : public IMediaSample {
public:
    CBufferSample(BYTE* pBuffer, LONG cb) : m_pBuffer(pBuffer), m_cb(cb) {}
    CBufferSample(const CBufferSample&) = delete;
    CBufferSample& operator=(const CBufferSample&) = delete;
    virtual ~CBufferSample() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaSample)) {
            *ppv = static_cast<IMediaSample*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The constant count means that no Release destroys the object; a reader must not keep the
    // pointer after its call returns.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE GetPointer(BYTE** ppBuffer) override {
        if (ppBuffer == nullptr) return E_POINTER;
        *ppBuffer = m_pBuffer;
        return S_OK;
    }
    LONG STDMETHODCALLTYPE GetSize() override { return m_cb; }
    HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override {
        if (pStart == nullptr || pEnd == nullptr) return E_POINTER;
        *pStart = m_tStart;
        *pEnd = m_tEnd;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override {
        if (pStart == nullptr || pEnd == nullptr) return E_POINTER;
        m_tStart = *pStart;
        m_tEnd = *pEnd;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsSyncPoint() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE IsPreroll() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetPreroll(BOOL) override { return S_OK; }
    LONG STDMETHODCALLTYPE GetActualDataLength() override { return m_cbActual; }
    HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG cb) override {
        // The limit is the length asked for, not the caller's whole buffer: with 40 bytes left,
        // ReadAt makes m_cb 40 and a length of 41 is refused.
        if (cb < 0 || cb > m_cb) return VFW_E_BUFFER_OVERFLOW;
        m_cbActual = cb;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** ppType) override {
        if (ppType == nullptr) return E_POINTER;
        *ppType = nullptr;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsDiscontinuity() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG*, LONGLONG*) override { return VFW_E_MEDIA_TIME_NOT_SET; }
    HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }

private:
    BYTE* const m_pBuffer;
    const LONG m_cb;
    LONG m_cbActual = 0;
    REFERENCE_TIME m_tStart = 0;
    REFERENCE_TIME m_tEnd = 0;
};

}  // namespace

// The thread works on this object's members, and destroying a std::thread that is still joinable
// ends the process.
CPullPin::~CPullPin() { StopReading(); }

HRESULT CPullPin::Connect(IUnknown* pUnk) {
    // The old connection goes first, even when pUnk is null. The members are set only after the
    // last call that can fail, so a failed Connect leaves the pin disconnected.
    Disconnect();
    if (pUnk == nullptr) return E_POINTER;
    ComPtr<IAsyncReader> pReader;
    HRESULT hr = pUnk->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(pReader.GetAddressOf()));
    if (FAILED(hr) || pReader == nullptr) return E_NOINTERFACE;

    // Two buffers of about 1 MiB; the reader may align them as it needs.
    ALLOCATOR_PROPERTIES request{};
    request.cBuffers = 2;
    request.cbBuffer = kReadBytes;
    request.cbAlign = 1;
    ComPtr<IMemAllocator> pAllocator;
    hr = pReader->RequestAllocator(nullptr, &request, pAllocator.GetAddressOf());
    if (FAILED(hr)) {
        TRACE_NOTE(m_pTraceObject, L"pull pin", L"Connect", L"the reader gives no allocator: %ls", HresultText(hr).c_str());
        return hr;
    }
    LONGLONG llTotal = 0;
    LONGLONG llAvailable = 0;
    hr = pReader->Length(&llTotal, &llAvailable);
    if (FAILED(hr)) {
        TRACE_NOTE(m_pTraceObject, L"pull pin", L"Connect", L"the reader tells no length: %ls", HresultText(hr).c_str());
        return hr;
    }
    ALLOCATOR_PROPERTIES actual{};
    // At least 1, because ReadInto divides by it.
    m_cbAlign = SUCCEEDED(pAllocator->GetProperties(&actual)) && actual.cbAlign > 0 ? actual.cbAlign : 1;
    m_pReader = std::move(pReader);
    m_pAllocator = std::move(pAllocator);
    m_llLength = llTotal;
    m_llRangeStart = 0;
    m_llPosition = 0;
    m_llStop = llTotal;
    m_bDiscontinuity = true;
    return S_OK;
}

void CPullPin::Disconnect() {
    // The thread uses the reader and the allocator without references of its own, so it must have
    // ended before they are released.
    StopReading();
    m_pAllocator = nullptr;
    m_pReader = nullptr;
    m_llLength = 0;
}

HRESULT CPullPin::ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) {
    *pcbRead = 0;
    if (m_pReader == nullptr) return VFW_E_NOT_CONNECTED;
    // A position past the end leaves 0 bytes and gives S_FALSE. With length 1000, position 900 and
    // cb 200, 100 bytes are asked for, and the answer is S_FALSE even when all 100 arrive, since
    // the count is compared with cb.
    const LONGLONG llLeft = std::max<LONGLONG>(m_llLength - llPosition, 0);
    const LONG cbAsked = static_cast<LONG>(std::min<LONGLONG>(cb, llLeft));
    if (cbAsked == 0) return S_FALSE;
    CBufferSample sample(pBuffer, cbAsked);
    const HRESULT hr = ReadInto(&sample, llPosition, cbAsked, pcbRead);
    if (FAILED(hr)) return hr;
    return *pcbRead == cb ? S_OK : S_FALSE;
}

HRESULT CPullPin::ReadInto(IMediaSample* pSample, LONGLONG llPosition, LONG cb, LONG* pcbRead) {
    *pcbRead = 0;
    BYTE* pBuffer = nullptr;
    HRESULT hr = pSample->GetPointer(&pBuffer);
    if (FAILED(hr)) return hr;
    // The sample form tells how much was read; it takes a range on the
    // reader's alignment.
    if (llPosition % m_cbAlign == 0 && cb % m_cbAlign == 0 &&
        reinterpret_cast<std::uintptr_t>(pBuffer) % static_cast<std::uintptr_t>(m_cbAlign) == 0) {
        // Byte positions travel as times, 10,000,000 units a byte: 1024 bytes at position 512 run
        // from 5,120,000,000 to 15,360,000,000.
        REFERENCE_TIME tStart = llPosition * 10'000'000;
        REFERENCE_TIME tStop = (llPosition + cb) * 10'000'000;
        pSample->SetTime(&tStart, &tStop);
        // Cleared so that a length left from earlier use of the sample is not taken for the count
        // of a short read.
        pSample->SetActualDataLength(0);
        hr = m_pReader->SyncReadAligned(pSample);
        if (hr == S_OK) {
            *pcbRead = cb;
            return S_OK;
        }
        if (hr == S_FALSE) {
            *pcbRead = std::clamp<LONG>(pSample->GetActualDataLength(), 0, cb);
            return S_FALSE;
        }
        // Only E_NOTIMPL leads on to SyncRead; other failures are final.
        if (hr != E_NOTIMPL) return hr;
    }
    // SyncRead has no parameter for the count, so S_FALSE says only that bytes are missing and
    // CountShortRead has to find how many.
    hr = m_pReader->SyncRead(llPosition, cb, pBuffer);
    if (FAILED(hr)) return hr;
    *pcbRead = hr == S_OK ? cb : CountShortRead(llPosition, cb);
    return *pcbRead == cb ? S_OK : S_FALSE;
}

LONG CPullPin::CountShortRead(LONGLONG llPosition, LONG cb) {
    // The first byte that cannot be read: a read of one byte answers S_OK
    // before it and S_FALSE (or fails) from it on. The last byte asked for
    // is missing, or the read would not have been short.
    LONGLONG llHave = llPosition;      // every byte before it is there
    LONGLONG llMissing = llPosition + cb - 1;
    // A binary search, about 20 one-byte reads for 1 MiB. With 8 bytes asked for at 100 and the
    // file ending after byte 103, it probes 103 (there), 105 and 104 (missing), and returns 4.
    while (llHave < llMissing) {
        const LONGLONG llMiddle = llHave + (llMissing - llHave) / 2;
        BYTE one = 0;
        if (m_pReader->SyncRead(llMiddle, 1, &one) == S_OK) {
            llHave = llMiddle + 1;
        } else {
            llMissing = llMiddle;
        }
    }
    return static_cast<LONG>(llHave - llPosition);
}

void CPullPin::Seek(LONGLONG llStart, LONGLONG llStop) {
    // The start is clamped first because it is the lower bound of the stop. With length 1000,
    // Seek(1200, 500) gives the empty range 1000 to 1000, for which ReadLoop only signals the end
    // of stream.
    m_llPosition = std::clamp<LONGLONG>(llStart, 0, m_llLength);
    m_llRangeStart = m_llPosition;
    m_llStop = std::clamp<LONGLONG>(llStop, m_llPosition, m_llLength);
    m_bDiscontinuity = true;
}

void CPullPin::Resume(LONGLONG llAt) {
    // Moves within the range that Seek set and leaves its ends alone.
    m_llPosition = std::clamp<LONGLONG>(llAt, m_llRangeStart, m_llStop);
    m_bDiscontinuity = true;
}

HRESULT CPullPin::StartReading() {
    if (m_pReader == nullptr) return VFW_E_NOT_CONNECTED;
    // A thread that ended on its own (end of the range, a refusal) is
    // joined first.
    StopReading();
    // Without the commit GetBuffer would fail and the new thread would end at once.
    const HRESULT hr = m_pAllocator->Commit();
    if (FAILED(hr)) return hr;
    // Cleared only after the old thread is joined, which might otherwise miss its stop.
    m_bStop = false;
    try {
        m_Thread = std::thread([this] { ReadLoop(); });
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CPullPin::StopReading() {
    // A thread that ended on its own is still joinable, so it too is joined and the allocator
    // decommitted.
    if (!m_Thread.joinable()) return;
    m_bStop = true;
    // A thread waiting for a buffer of the reader's allocator wakes with a
    // failure.
    if (m_pAllocator != nullptr) m_pAllocator->Decommit();
    // Waits for a read or a Receive in progress to return. The reading thread must not get here
    // itself, as a thread cannot join itself.
    m_Thread.join();
}

void CPullPin::ReadLoop() {
    const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
        if (m_bStop) break;
        if (m_llPosition >= m_llStop) {
            EndOfStream();
            break;
        }
        ComPtr<IMediaSample> pSample;
        HRESULT hr = m_pAllocator->GetBuffer(pSample.GetAddressOf(), nullptr, nullptr, 0);
        if (FAILED(hr)) break;  // decommitted: a stop
        // The last sample is cut to the range: with 4096-byte buffers, 10000 bytes go out as 4096,
        // 4096 and 1808. On a 512-byte alignment the 1808 do not fit, so ReadInto uses SyncRead
        // for them.
        const LONG cbAsked = static_cast<LONG>(std::min<LONGLONG>(pSample->GetSize(), m_llStop - m_llPosition));
        LONG cbRead = 0;
        hr = ReadInto(pSample.Get(), m_llPosition, cbAsked, &cbRead);
        if (FAILED(hr)) {
            TRACE_NOTE(m_pTraceObject, L"pull pin", L"ReadLoop", L"reading at byte %lld fails: %ls",
                       static_cast<long long>(m_llPosition), HresultText(hr).c_str());
            OnError(hr);
            break;
        }
        if (cbRead > 0) {
            // Set again from the bytes really read, since ReadInto stamped the range asked for.
            REFERENCE_TIME tStart = m_llPosition * 10'000'000;
            REFERENCE_TIME tStop = (m_llPosition + cbRead) * 10'000'000;
            pSample->SetTime(&tStart, &tStop);
            pSample->SetActualDataLength(cbRead);
            pSample->SetDiscontinuity(m_bDiscontinuity ? TRUE : FALSE);
            pSample->SetSyncPoint(TRUE);
            m_bDiscontinuity = false;
            // A refusal stops the reading: the sample path has said why (a
            // stop, a flush, a failed stream).
            if (Receive(pSample.Get()) != S_OK) break;
            // Advanced only after acceptance, so after a refusal the position is still the start
            // of the refused sample.
            m_llPosition += cbRead;
        }
        if (cbRead < cbAsked) {
            // The file ends here, sooner than its reader said: what was read
            // has gone on, and nothing after it is made up.
            TRACE_NOTE(m_pTraceObject, L"pull pin", L"ReadLoop",
                       L"the file ends at byte %lld, before byte %lld, where its reader's length put the end of the "
                       L"reading",
                       static_cast<long long>(m_llPosition), static_cast<long long>(m_llStop));
            // Kept for EndedEarly, as m_llStop is about to be overwritten.
            const LONGLONG llExpected = m_llStop;
            // Later Seek and ReadAt calls are then limited to the end really found, until the next
            // Connect.
            m_llLength = std::min<LONGLONG>(m_llLength, m_llPosition);
            m_llStop = m_llPosition;
            // Gives the buffer back before the two notifications run.
            pSample = nullptr;
            EndedEarly(m_llPosition, llExpected);
            EndOfStream();
            break;
        }
    }
    // Balances only a successful CoInitializeEx, S_FALSE included.
    if (SUCCEEDED(hrCom)) CoUninitialize();
}
