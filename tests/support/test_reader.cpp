/*
 * Serves a byte vector held in memory through IAsyncReader on an output pin, and can hold, fail or
 * cut short reads at chosen positions. Both synchronous read calls end in Read, which applies
 * those options and copies the bytes. The bytes and the blocking flags are shared under m_Mutex,
 * apart from the lock given to the filter and pin. A test that holds a read uses WaitUntilBlocked
 * to see it arrive, then Unblock to let it go on.
 */
#include "test_reader.h"

#include <algorithm>
#include <cstring>

#include "mediatype.h"

namespace zembrel::test {

namespace {

// {5b0c8a71-3d52-4e0f-9a43-6c1e2f7d9b04}
constexpr GUID kClsidTestReader = {0x5b0c8a71, 0x3d52, 0x4e0f, {0x9a, 0x43, 0x6c, 0x1e, 0x2f, 0x7d, 0x9b, 0x04}};

}  // namespace

CTestReaderPin::CTestReaderPin(CTestReader* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBasePin(L"Test reader pin", pFilter, pLock, phr, L"Out", PINDIR_OUTPUT), m_pReader(pFilter) {}

HRESULT STDMETHODCALLTYPE CTestReaderPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IAsyncReader)) return GetInterface(static_cast<IAsyncReader*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// Takes any subtype of MEDIATYPE_Stream, though GetMediaType lists only the transport stream one.
HRESULT CTestReaderPin::CheckMediaType(const CMediaType* pmt) {
    return IsEqualGUID(*pmt->Type(), MEDIATYPE_Stream) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CTestReaderPin::GetMediaType(int iPosition, CMediaType* pmt) {
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    SetStreamMediaType(pmt, MEDIASUBTYPE_MPEG2_TRANSPORT);
    return S_OK;
}

// Ignores the caller's preferred allocator and makes a new memory allocator for each call. On
// success the caller owns the one reference in *ppActual; on failure it stays null.
HRESULT STDMETHODCALLTYPE CTestReaderPin::RequestAllocator(IMemAllocator*, ALLOCATOR_PROPERTIES* pProps,
                                                           IMemAllocator** ppActual) {
    if (pProps == nullptr || ppActual == nullptr) return E_POINTER;
    *ppActual = nullptr;
    ComPtr<IMemAllocator> pAllocator;
    HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                  reinterpret_cast<void**>(pAllocator.GetAddressOf()));
    if (FAILED(hr)) return hr;
    ALLOCATOR_PROPERTIES request = *pProps;
    // The memory allocator refuses an alignment of 0, so a caller with no preference gets 1.
    request.cbAlign = std::max<LONG>(request.cbAlign, 1);
    ALLOCATOR_PROPERTIES actual{};
    if (FAILED(hr = pAllocator->SetProperties(&request, &actual))) return hr;
    *ppActual = pAllocator.Detach();
    return S_OK;
}

HRESULT CTestReaderPin::Read(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) {
    *pcbRead = 0;
    if (llPosition < 0 || cb < 0) return E_INVALIDARG;
    const ReaderOptions& options = m_pReader->m_Options;
    // True when llBlockAt is one of the bytes asked for: with 100, a read of 20 at 90 is held, one
    // of 10 at 90 is not. A negative llBlockAt holds nothing.
    const bool bHolds = options.llBlockAt >= llPosition && options.llBlockAt < llPosition + cb;
    std::unique_lock lock(m_pReader->m_Mutex);
    if (bHolds && !m_pReader->m_bUnblocked) {
        m_pReader->m_bBlocked = true;
        m_pReader->m_Changed.notify_all();
        // Waits without a timeout, so the test must call Unblock. The wait releases m_Mutex, so
        // Length and other reads go on meanwhile.
        m_pReader->m_Changed.wait(lock, [&] { return m_pReader->m_bUnblocked; });
    }
    // Tested after the hold, so a read covering both positions blocks first and then fails.
    if (options.llFailAt >= llPosition && options.llFailAt < llPosition + cb) return E_FAIL;
    std::vector<BYTE>& bytes = m_pReader->m_Bytes;
    // The cut is permanent: later reads and Length see the shorter vector, whatever position they
    // ask for.
    if (options.llShrinkFrom >= 0 && llPosition >= options.llShrinkFrom && bytes.size() > options.cbShrunk) {
        bytes.resize(options.cbShrunk);
    }
    const LONGLONG llHeld = static_cast<LONGLONG>(bytes.size());
    // With 100 bytes held, 20 asked at 90 gives 10, and at 120 the negative remainder is clamped
    // to 0; both return S_FALSE.
    const LONG cbRead = static_cast<LONG>(std::clamp<LONGLONG>(llHeld - llPosition, 0, cb));
    if (cbRead > 0) std::memcpy(pBuffer, bytes.data() + llPosition, static_cast<std::size_t>(cbRead));
    *pcbRead = cbRead;
    return cbRead == cb ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE CTestReaderPin::SyncReadAligned(IMediaSample* pSample) {
    if (!m_pReader->m_Options.bAlignedReads) return E_NOTIMPL;
    if (pSample == nullptr) return E_POINTER;
    ++m_pReader->m_cAligned;
    REFERENCE_TIME tStart = 0;
    REFERENCE_TIME tStop = 0;
    BYTE* pBuffer = nullptr;
    HRESULT hr = pSample->GetTime(&tStart, &tStop);
    if (SUCCEEDED(hr)) hr = pSample->GetPointer(&pBuffer);
    if (FAILED(hr)) return hr;
    // IAsyncReader carries byte positions as sample times, 10,000,000 units to a byte: times
    // 1,880,000,000 to 3,760,000,000 mean 188 bytes from position 188.
    const LONGLONG llPosition = tStart / 10'000'000;
    const LONG cb = static_cast<LONG>((tStop - tStart) / 10'000'000);
    if (cb > pSample->GetSize()) return VFW_E_BUFFER_OVERFLOW;
    LONG cbRead = 0;
    hr = Read(llPosition, cb, pBuffer, &cbRead);
    if (FAILED(hr)) return hr;
    // A short read also gets here, so the sample's length tells how much of it is valid when
    // S_FALSE is returned.
    pSample->SetActualDataLength(cbRead);
    return hr;
}

HRESULT STDMETHODCALLTYPE CTestReaderPin::SyncRead(LONGLONG llPosition, LONG cb, BYTE* pBuffer) {
    if (pBuffer == nullptr) return E_POINTER;
    ++m_pReader->m_cPlain;
    LONG cbRead = 0;
    // The count is dropped: a caller learns from S_FALSE that the read was short, but not by how
    // much.
    return Read(llPosition, cb, pBuffer, &cbRead);
}

HRESULT STDMETHODCALLTYPE CTestReaderPin::Length(LONGLONG* pTotal, LONGLONG* pAvailable) {
    if (pTotal == nullptr || pAvailable == nullptr) return E_POINTER;
    std::lock_guard lock(m_pReader->m_Mutex);
    *pTotal = static_cast<LONGLONG>(m_pReader->m_Bytes.size()) + m_pReader->m_Options.llOverstated;
    *pAvailable = *pTotal;
    return S_OK;
}

CTestReader::CTestReader(std::vector<BYTE> bytes, ReaderOptions options)
    : CBaseFilter(L"Test reader", nullptr, &m_csFilter, kClsidTestReader),
      m_Options(options),
      m_Bytes(std::move(bytes)),
      m_Pin(this, &m_csFilter, &m_hrPin) {}

ComPtr<CTestReader> CTestReader::Create(std::vector<BYTE> bytes, ReaderOptions options) {
    return ComPtr<CTestReader>(new CTestReader(std::move(bytes), options));
}

// m_bBlocked is never cleared, so this also returns true after the held read has gone on.
bool CTestReader::WaitUntilBlocked(DWORD dwMilliseconds) {
    std::unique_lock lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), [&] { return m_bBlocked; });
}

// Lasts for the reader's lifetime: later reads over llBlockAt pass, and a call made before the
// read arrives keeps it from being held.
void CTestReader::Unblock() {
    std::lock_guard lock(m_Mutex);
    m_bUnblocked = true;
    m_Changed.notify_all();
}

}  // namespace zembrel::test
