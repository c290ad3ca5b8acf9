/*
 * Supplies a push source, a copying transform and a recording sink for test graphs, each steered
 * by options or settable members. The source's streaming thread picks or makes a sample, gets a
 * buffer, stamps it and delivers it; the transform copies it on, and the sink accepts or refuses
 * it and may store a copy. Results, seek requests and quality messages gather under a mutex in the
 * source, samples and end-of-stream counts under one in the sink, and condition variables wake
 * waiting tests. A helper at the end checks whether a seeking call gets through while end of
 * stream is still being handled.
 */
#include "test_filters.h"

#include <algorithm>
#include <cstring>

#include "stride_record.h"

namespace zembrel::test {

namespace {

// {5b0c8a71-3d52-4e0f-9a43-6c1e2f7d9b01}
constexpr GUID kClsidTestSource = {
    0x5b0c8a71, 0x3d52, 0x4e0f, {0x9a, 0x43, 0x6c, 0x1e, 0x2f, 0x7d, 0x9b, 0x01}};
constexpr GUID kClsidTestPassThrough = {
    0x5b0c8a71, 0x3d52, 0x4e0f, {0x9a, 0x43, 0x6c, 0x1e, 0x2f, 0x7d, 0x9b, 0x02}};
constexpr GUID kClsidTestSink = {
    0x5b0c8a71, 0x3d52, 0x4e0f, {0x9a, 0x43, 0x6c, 0x1e, 0x2f, 0x7d, 0x9b, 0x03}};

// A new object (reference count 0) under its first reference.
template <typename T>
ComPtr<T> Adopt(T* pObject) {
    return ComPtr<T>(pObject);
}

// Sets the properties and checks that the grant covers the request.
HRESULT SetAllocatorProperties(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = pAlloc->SetProperties(pProp, &actual);
    if (FAILED(hr)) return hr;
    // SetProperties can succeed and still grant less: a request for 2 buffers of 4096 bytes
    // answered with 2 of 2048 fails here. Alignment and prefix are not compared.
    if (actual.cBuffers < pProp->cBuffers || actual.cbBuffer < pProp->cbBuffer) return E_FAIL;
    return S_OK;
}

}  // namespace

// The extra AddRef cancels out, and Release reports what remains. The caller needs a reference of
// its own, since from a count of 0 this Release would destroy the object.
ULONG RefCount(IUnknown* pUnknown) {
    pUnknown->AddRef();
    return pUnknown->Release();
}

// QueryId hands over a string from the COM task allocator, so it is copied and then freed. A
// failed query gives an empty string.
std::wstring PinId(IPin* pPin) {
    LPWSTR pId = nullptr;
    if (FAILED(pPin->QueryId(&pId))) return {};
    std::wstring id(pId);
    CoTaskMemFree(pId);
    return id;
}

CMediaType StreamType(const GUID& subtype) {
    CMediaType mt;
    SetStreamMediaType(&mt, subtype);
    return mt;
}

CMediaType StrideType(const MPEG2_TRANSPORT_STRIDE& record) {
    CMediaType mt;
    const zembrel::StrideFormatBlock block = zembrel::StrideFormatBytes(record);
    SetStreamMediaType(&mt, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, block.data(), block.size());
    return mt;
}

// ------------------------------------------------------------------ source

CTestSourcePin::CTestSourcePin(CTestSource* pFilter, CCritSec* pLock, HRESULT* phr)
    : CPushPin(L"Test source pin", pFilter, pLock, phr, L"Out", nullptr, /*bWaitForRun=*/false), m_pSource(pFilter) {}

// Stream uses members of this class, among them the large allocator, so the thread has to end
// before they are destroyed; the base class destructor would be too late.
CTestSourcePin::~CTestSourcePin() { StopThread(); }

HRESULT STDMETHODCALLTYPE CTestSourcePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IQualityControl)) return GetInterface(static_cast<IQualityControl*>(this), ppv);
    // The seeking methods read m_Options.seeking without checking it. Withholding the interface
    // when the option is empty keeps callers who ask for it through COM away from them.
    if (IsEqualIID(riid, IID_IMediaSeeking) && m_pSource->m_Options.seeking) {
        return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    }
    return CPushPin::NonDelegatingQueryInterface(riid, ppv);
}

// Both lists grow under one lock, so entry i of the senders belongs to entry i of the messages.
HRESULT STDMETHODCALLTYPE CTestSourcePin::Notify(IBaseFilter* pSelf, Quality q) {
    std::lock_guard lock(m_pSource->m_Mutex);
    m_pSource->m_QualityMessages.push_back(q);
    m_pSource->m_QualitySenders.push_back(pSelf);
    return S_OK;
}

// Accepts a sink without keeping it, so quality messages go on being recorded by Notify.
HRESULT STDMETHODCALLTYPE CTestSourcePin::SetSink(IQualityControl*) { return S_OK; }

HRESULT STDMETHODCALLTYPE CTestSourcePin::GetCapabilities(DWORD* pCapabilities) {
    if (pCapabilities == nullptr) return E_POINTER;
    *pCapabilities = m_pSource->m_Options.seeking->dwCapabilities;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CTestSourcePin::CheckCapabilities(DWORD* pCapabilities) {
    if (pCapabilities == nullptr) return E_POINTER;
    // Kept before the mask is applied, to tell a full match from a partial one. With 0x3 offered,
    // asking for 0x7 leaves 0x3 and gives S_FALSE, asking for 0x4 leaves 0 and gives E_FAIL, and
    // asking for 0 gives S_OK.
    const DWORD dwAsked = *pCapabilities;
    *pCapabilities &= m_pSource->m_Options.seeking->dwCapabilities;
    if (*pCapabilities == dwAsked) return S_OK;
    return *pCapabilities != 0 ? S_FALSE : E_FAIL;
}

HRESULT STDMETHODCALLTYPE CTestSourcePin::IsFormatSupported(const GUID* pFormat) {
    if (pFormat == nullptr) return E_POINTER;
    return IsEqualGUID(*pFormat, TIME_FORMAT_MEDIA_TIME) ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE CTestSourcePin::QueryPreferredFormat(GUID* pFormat) { return GetTimeFormat(pFormat); }

HRESULT STDMETHODCALLTYPE CTestSourcePin::GetTimeFormat(GUID* pFormat) {
    if (pFormat == nullptr) return E_POINTER;
    *pFormat = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CTestSourcePin::IsUsingTimeFormat(const GUID* pFormat) { return IsFormatSupported(pFormat); }

HRESULT STDMETHODCALLTYPE CTestSourcePin::SetTimeFormat(const GUID* pFormat) {
    // Compared with S_OK because the S_FALSE for a foreign format would pass a SUCCEEDED test. A
    // null pointer also ends up as E_INVALIDARG here.
    return IsFormatSupported(pFormat) == S_OK ? S_OK : E_INVALIDARG;
}

HRESULT STDMETHODCALLTYPE CTestSourcePin::GetDuration(LONGLONG* pDuration) {
    if (pDuration == nullptr) return E_POINTER;
    *pDuration = m_pSource->m_Options.seeking->llDuration;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CTestSourcePin::GetStopPosition(LONGLONG* pStop) {
    if (pStop == nullptr) return E_POINTER;
    std::lock_guard lock(m_pSource->m_Mutex);
    *pStop = m_pSource->m_llStop;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CTestSourcePin::GetCurrentPosition(LONGLONG* pCurrent) {
    if (pCurrent == nullptr) return E_POINTER;
    std::lock_guard lock(m_pSource->m_Mutex);
    *pCurrent = m_pSource->m_llCurrent;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CTestSourcePin::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat,
                                                            LONGLONG Source, const GUID* pSourceFormat) {
    if (pTarget == nullptr) return E_POINTER;
    // A null format means the current one, which is media time throughout, so a permitted
    // conversion is a plain copy.
    const auto isMediaTime = [](const GUID* p) { return p == nullptr || IsEqualGUID(*p, TIME_FORMAT_MEDIA_TIME); };
    if (!isMediaTime(pTargetFormat) || !isMediaTime(pSourceFormat)) return E_INVALIDARG;
    *pTarget = Source;
    return S_OK;
}

// Records each request before acting on it, with 0 standing in for a null position. Only absolute
// positioning moves the stored values; other modes are just recorded and answered with S_OK.
// Stream does not read these positions, so a seek leaves the samples sent unchanged.
HRESULT STDMETHODCALLTYPE CTestSourcePin::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                                       DWORD dwStopFlags) {
    std::lock_guard lock(m_pSource->m_Mutex);
    SeekRequest request{0, dwCurrentFlags, 0, dwStopFlags};
    if (pCurrent != nullptr) request.llCurrent = *pCurrent;
    if (pStop != nullptr) request.llStop = *pStop;
    m_pSource->m_SeekRequests.push_back(request);
    // The flags can carry modifiers beside the positioning mode. Absolute positioning with the key
    // frame flag is 0x1 | 0x4 = 0x5, which equals the absolute mode only after masking.
    constexpr DWORD kPositioning = AM_SEEKING_PositioningBitsMask;
    if ((dwCurrentFlags & kPositioning) == AM_SEEKING_AbsolutePositioning && pCurrent != nullptr) {
        m_pSource->m_llCurrent = *pCurrent;
    }
    if ((dwStopFlags & kPositioning) == AM_SEEKING_AbsolutePositioning && pStop != nullptr) {
        m_pSource->m_llStop = *pStop;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CTestSourcePin::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
    std::lock_guard lock(m_pSource->m_Mutex);
    if (pCurrent != nullptr) *pCurrent = m_pSource->m_llCurrent;
    if (pStop != nullptr) *pStop = m_pSource->m_llStop;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CTestSourcePin::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
    if (pEarliest != nullptr) *pEarliest = 0;
    if (pLatest != nullptr) *pLatest = m_pSource->m_Options.seeking->llDuration;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CTestSourcePin::SetRate(double dRate) {
    std::lock_guard lock(m_pSource->m_Mutex);
    m_pSource->m_dRate = dRate;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CTestSourcePin::GetRate(double* pdRate) {
    if (pdRate == nullptr) return E_POINTER;
    std::lock_guard lock(m_pSource->m_Mutex);
    *pdRate = m_pSource->m_dRate;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CTestSourcePin::GetPreroll(LONGLONG* pllPreroll) {
    if (pllPreroll == nullptr) return E_POINTER;
    *pllPreroll = 0;
    return S_OK;
}

// Compares major type and subtype only, so a type that differs just in its format block is
// accepted.
HRESULT CTestSourcePin::CheckMediaType(const CMediaType* pmt) {
    return IsEqualGUID(pmt->majortype, m_pSource->m_mt.majortype) &&
                   IsEqualGUID(pmt->subtype, m_pSource->m_mt.subtype)
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CTestSourcePin::GetMediaType(int iPosition, CMediaType* pMediaType) {
    if (iPosition < 0) return E_INVALIDARG;
    // A success code that ends the enumeration: the source has exactly one type to offer.
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(m_pSource->m_mt);
}

HRESULT CTestSourcePin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
    // Starts at 1 so that a source with no samples, or only empty ones, still asks for a usable
    // buffer. Samples made by options.next are unknown at this point and do not count.
    LONG cbLargest = 1;
    for (const SourceSample& toSend : m_pSource->m_Samples) {
        cbLargest = std::max(cbLargest, static_cast<LONG>(toSend.data.size()));
    }
    // The option wins even when it is smaller than the largest sample. With samples of 188 and
    // 1316 bytes the request is at least 1316; with the option at 512 it may stay at 512, and the
    // larger sample then takes the second path in GetBufferFor.
    if (m_pSource->m_Options.cbBuffer > 0) cbLargest = m_pSource->m_Options.cbBuffer;
    pProp->cBuffers = std::max(pProp->cBuffers, 2L);
    pProp->cbBuffer = std::max(pProp->cbBuffer, cbLargest);
    return SetAllocatorProperties(pAlloc, pProp);
}

// A failure to get a buffer is listed as a result but counted neither as taken nor as refused. The
// counters rise before the result is appended, so a test released by WaitForResults finds them up
// to date.
void CTestSourcePin::Record(HRESULT hr, bool bDelivered) {
    if (bDelivered) ++(hr == S_OK ? m_pSource->m_cTaken : m_pSource->m_cRefused);
    {
        std::lock_guard lock(m_pSource->m_Mutex);
        m_pSource->m_Results.push_back(hr);
    }
    m_pSource->m_Delivered.notify_all();
}

// Takes a buffer from the negotiated allocator when the data fits, otherwise from a private one,
// so a sample can exceed the size agreed on at connection.
HRESULT CTestSourcePin::GetBufferFor(std::size_t cbData, IMediaSample** ppSample) {
    ALLOCATOR_PROPERTIES props{};
    if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
    m_pAllocator->GetProperties(&props);
    if (cbData <= static_cast<std::size_t>(props.cbBuffer)) return GetDeliveryBuffer(ppSample, nullptr, nullptr, 0);
    // The private allocator is kept while it is big enough. With 1316 bytes negotiated, a sample
    // of 4000 creates one, a following sample of 3000 reuses it, and one of 5000 replaces it.
    if (m_pLargeAllocator == nullptr || m_cbLarge < static_cast<LONG>(cbData)) {
        if (m_pLargeAllocator != nullptr) m_pLargeAllocator->Decommit();
        m_pLargeAllocator.Reset();
        HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                      reinterpret_cast<void**>(m_pLargeAllocator.GetAddressOf()));
        if (FAILED(hr)) return hr;
        // With a single buffer, the next oversized GetBuffer waits until everyone downstream has
        // released the previous oversized sample.
        ALLOCATOR_PROPERTIES request{1, static_cast<LONG>(cbData), 1, 0};
        ALLOCATOR_PROPERTIES actual{};
        if (FAILED(hr = m_pLargeAllocator->SetProperties(&request, &actual))) return hr;
        // GetBuffer fails on an allocator that has not been committed. The size is noted only
        // after this succeeds.
        if (FAILED(hr = m_pLargeAllocator->Commit())) return hr;
        m_cbLarge = static_cast<LONG>(cbData);
    }
    return m_pLargeAllocator->GetBuffer(ppSample, nullptr, nullptr, 0);
}

// Runs on the pin's thread until a stop request, the end of the samples, a failure to get a buffer
// or an answer other than S_OK. Only running out of samples leads to an end of stream, and only if
// the options ask for it.
void CTestSourcePin::Stream() {
    const SourceOptions& options = m_pSource->m_Options;
    std::uint64_t n = options.bResume ? m_pSource->m_nNext : 0;
    for (;; ++n) {
        if (StopRequested()) break;
        std::optional<SourceSample> made;
        // A set generator replaces the sample list entirely; an empty optional from it marks the
        // end.
        if (options.next) {
            made = options.next(n);
        } else if (n < m_pSource->m_Samples.size()) {
            made = m_pSource->m_Samples[static_cast<std::size_t>(n)];  // below size(): fits
        }
        if (!made) {
            if (options.bEndOfStream && !StopRequested()) {
                // Called before the mutex is taken, because downstream code may call back into the
                // seeking methods, which lock the same mutex.
                const HRESULT hr = DeliverEndOfStream();
                std::lock_guard lock(m_pSource->m_Mutex);
                m_pSource->m_hrEndOfStream = hr;
                m_pSource->m_bEndOfStreamAnswered = true;
                m_pSource->m_Delivered.notify_all();
            }
            break;
        }
        const SourceSample& toSend = *made;
        IMediaSample* pSample = nullptr;
        HRESULT hr = GetBufferFor(toSend.data.size(), &pSample);
        if (FAILED(hr)) {
            Record(hr, false);
            break;
        }
        BYTE* pData = nullptr;
        pSample->GetPointer(&pData);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!toSend.data.empty()) std::memcpy(pData, toSend.data.data(), toSend.data.size());
        pSample->SetActualDataLength(static_cast<LONG>(toSend.data.size()));
        if (toSend.times) {
            REFERENCE_TIME tStart = toSend.times->first;
            REFERENCE_TIME tStop = toSend.times->second;
            // A null stop time marks only the start as valid, and GetTime then reports that there
            // is no stop time.
            pSample->SetTime(&tStart, toSend.bStartOnly ? nullptr : &tStop);
        }
        if (toSend.mediaTimes) {
            LONGLONG llStart = toSend.mediaTimes->first;
            LONGLONG llStop = toSend.mediaTimes->second;
            pSample->SetMediaTime(&llStart, &llStop);
        }
        pSample->SetSyncPoint(toSend.bSyncPoint ? TRUE : FALSE);
        pSample->SetPreroll(toSend.bPreroll ? TRUE : FALSE);
        pSample->SetDiscontinuity(toSend.bDiscontinuity ? TRUE : FALSE);
        if (toSend.mediaType) {
            CMediaType mt(*toSend.mediaType);
            pSample->SetMediaType(&mt);
        }
        hr = Deliver(pSample);
        // Gives up the reference that came with the buffer. A receiver that keeps the sample
        // beyond its call needs a reference of its own.
        pSample->Release();
        Record(hr, true);
        // S_FALSE ends the run just as an error does, and no end of stream follows.
        if (hr != S_OK) break;
    }
    // After a break, n still names the sample that did not get through. If samples 0 and 1 were
    // taken and 2 was refused, a run with bResume starts again at 2. After the last sample n
    // equals the list size, so a resumed run goes straight to the end of the stream.
    m_pSource->m_nNext = n;
    if (m_pLargeAllocator != nullptr) {
        m_pLargeAllocator->Decommit();
        m_pLargeAllocator.Reset();
        m_cbLarge = 0;
    }
}

// Cuts the bytes into pieces, cycling through the sizes and shortening the last piece to what is
// left: 10 bytes with sizes 4 and 3 give 4, 3 and 3. Unless bytes is empty, sizes needs at least
// one entry above zero, or the loop cannot advance; a zero among others yields an empty sample.
std::vector<SourceSample> SplitIntoSamples(const std::vector<BYTE>& bytes, const std::vector<std::size_t>& sizes) {
    std::vector<SourceSample> samples;
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
        const std::size_t cb = std::min(sizes[i % sizes.size()], bytes.size() - at);
        SourceSample sample;
        sample.data.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + cb));
        samples.push_back(std::move(sample));
        at += cb;
    }
    return samples;
}

// The stop position is read from m_Options, not from the parameter, which has been moved from.
// That relies on m_Options being declared before m_llStop, since members are initialised in
// declaration order.
CTestSource::CTestSource(const CMediaType& mt, std::vector<SourceSample> samples, SourceOptions options)
    : CBaseFilter(L"Test source", nullptr, &m_csFilter, kClsidTestSource),
      m_mt(mt),
      m_Samples(std::move(samples)),
      m_Options(std::move(options)),
      m_llStop(m_Options.seeking ? m_Options.seeking->llDuration : 0),
      m_Pin(this, &m_csFilter, nullptr) {}

ComPtr<CTestSource> CTestSource::Create(const CMediaType& mt, std::vector<SourceSample> samples,
                                        bool bEndOfStream) {
    SourceOptions options;
    options.bEndOfStream = bEndOfStream;
    return Adopt(new CTestSource(mt, std::move(samples), std::move(options)));
}

ComPtr<CTestSource> CTestSource::Create(const CMediaType& mt, std::vector<SourceSample> samples,
                                        SourceOptions options) {
    return Adopt(new CTestSource(mt, std::move(samples), std::move(options)));
}

CBasePin* CTestSource::GetPin(int n) { return n == 0 ? &m_Pin : nullptr; }

// Returns a copy made under the lock, so the caller can walk it while the streaming thread goes on
// appending.
std::vector<HRESULT> CTestSource::DeliveryResults() {
    std::lock_guard lock(m_Mutex);
    return m_Results;
}

// Stream appends results without clearing earlier ones, so cResults counts across runs. Returns
// false if the time runs out first.
bool CTestSource::WaitForResults(size_t cResults, DWORD dwMilliseconds) {
    std::unique_lock lock(m_Mutex);
    return m_Delivered.wait_for(lock, std::chrono::milliseconds(dwMilliseconds),
                                [&] { return m_Results.size() >= cResults; });
}

std::vector<Quality> CTestSource::QualityMessages() {
    std::lock_guard lock(m_Mutex);
    return m_QualityMessages;
}

std::vector<IBaseFilter*> CTestSource::QualitySenders() {
    std::lock_guard lock(m_Mutex);
    return m_QualitySenders;
}

std::vector<SeekRequest> CTestSource::SeekRequests() {
    std::lock_guard lock(m_Mutex);
    return m_SeekRequests;
}

// Waits at most ten seconds. When no answer arrives in that time, the value already in
// m_hrEndOfStream is returned, without a sign of the timeout.
HRESULT CTestSource::EndOfStreamResult() {
    std::unique_lock lock(m_Mutex);
    m_Delivered.wait_for(lock, std::chrono::seconds(10), [&] { return m_bEndOfStreamAnswered; });
    return m_hrEndOfStream;
}

// ------------------------------------------------------------- transform

CTestPassThrough::CTestPassThrough()
    : CTransformFilter(L"Test pass-through", nullptr, kClsidTestPassThrough) {}

ComPtr<CTestPassThrough> CTestPassThrough::Create() { return Adopt(new CTestPassThrough()); }

HRESULT CTestPassThrough::Transform(IMediaSample* pIn, IMediaSample* pOut) {
    // Numbers the calls from 0, including those that fail further down.
    const int nSample = m_cTransform++;
    BYTE* pSource = nullptr;
    BYTE* pDest = nullptr;
    if (pIn->GetPointer(&pSource) != S_OK || pOut->GetPointer(&pDest) != S_OK) return E_FAIL;
    const LONG cb = pIn->GetActualDataLength();
    if (cb > pOut->GetSize()) return E_FAIL;
    if (cb > 0) std::memcpy(pDest, pSource, static_cast<size_t>(cb));
    pOut->SetActualDataLength(cb);
    // Asked last, so the output already holds the data and its length whatever code the test
    // chooses to return.
    return m_TransformResult ? m_TransformResult(nSample) : S_OK;
}

HRESULT CTestPassThrough::CheckInputType(const CMediaType* mtIn) {
    return IsEqualGUID(mtIn->majortype, MEDIATYPE_Stream) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CTestPassThrough::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
    return IsEqualGUID(mtIn->majortype, mtOut->majortype) &&
                   IsEqualGUID(mtIn->subtype, mtOut->subtype)
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CTestPassThrough::DecideBufferSize(IMemAllocator* pAllocator,
                                           ALLOCATOR_PROPERTIES* pprop) {
    // Recorded before anything is changed, so the entry shows the properties as the caller passed
    // them, along with the address they were passed at.
    m_DecideCalls.push_back({pAllocator, *pprop, pprop});
    // Counts down planned failures: a value of 2 makes the next two calls fail and lets the third
    // go on to the allocator.
    if (m_cDecideFailures > 0) {
        --m_cDecideFailures;
        return E_FAIL;
    }
    pprop->cBuffers = std::max(pprop->cBuffers, 2L);
    pprop->cbBuffer = std::max(pprop->cbBuffer, 4096L);
    return SetAllocatorProperties(pAllocator, pprop);
}

HRESULT CTestPassThrough::GetMediaType(int iPosition, CMediaType* pMediaType) {
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    // Offers the type the input is connected with, which CheckTransform accepts because major type
    // and subtype then match.
    return pMediaType->Set(m_pInput->CurrentMediaType());
}

HRESULT CTestPassThrough::StartStreaming() {
    ++m_cStartStreaming;
    return S_OK;
}

HRESULT CTestPassThrough::StopStreaming() {
    ++m_cStopStreaming;
    return S_OK;
}

HRESULT CTestPassThrough::AlterQuality(Quality) {
    ++m_cAlterQuality;
    // Read atomically, so a test can change the answer while the graph is streaming.
    return m_hrAlterQuality.load();
}

// -------------------------------------------------------------------- sink

CTestSinkPin::CTestSinkPin(CTestSink* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(L"Test sink pin", pFilter, pLock, phr, L"In"), m_pSink(pFilter) {}

HRESULT CTestSinkPin::CheckMediaType(const CMediaType* pmt) {
    const GUID& majortype = m_pSink->m_Options.majortype;
    // GUID_NULL as the major type stands for no restriction; checkType, when set, still has its
    // say afterwards.
    if (!IsEqualGUID(majortype, GUID_NULL) && !IsEqualGUID(majortype, pmt->majortype)) return VFW_E_TYPE_NOT_ACCEPTED;
    return m_pSink->m_Options.checkType ? m_pSink->m_Options.checkType(*pmt) : S_OK;
}

HRESULT CTestSinkPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
    const std::vector<CMediaType>& offered = m_pSink->m_Options.offered;
    if (iPosition < 0) return E_INVALIDARG;
    if (static_cast<std::size_t>(iPosition) >= offered.size()) return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(offered[static_cast<std::size_t>(iPosition)]);
}

HRESULT STDMETHODCALLTYPE CTestSinkPin::GetAllocator(IMemAllocator** ppAllocator) {
    if (!m_pSink->m_Options.bOfferAllocator) {
        if (ppAllocator != nullptr) *ppAllocator = nullptr;
        return VFW_E_NO_ALLOCATOR;
    }
    if (m_pSink->m_Options.makeAllocator) {
        if (ppAllocator == nullptr) return E_POINTER;
        *ppAllocator = m_pSink->m_Options.makeAllocator().Detach();
        return *ppAllocator != nullptr ? S_OK : VFW_E_NO_ALLOCATOR;
    }
    return CBaseInputPin::GetAllocator(ppAllocator);
}

// A failing option answers without informing the base class. Otherwise the allocator and its
// properties are noted only once the base class has accepted it, as they stand at that moment.
HRESULT STDMETHODCALLTYPE CTestSinkPin::NotifyAllocator(IMemAllocator* pAllocator,
                                                        BOOL bReadOnly) {
    if (FAILED(m_pSink->m_Options.hrNotifyAllocator)) return m_pSink->m_Options.hrNotifyAllocator;
    const HRESULT hr = CBaseInputPin::NotifyAllocator(pAllocator, bReadOnly);
    if (SUCCEEDED(hr)) {
        m_pSink->m_pNotifiedAllocator = pAllocator;
        pAllocator->GetProperties(&m_pSink->m_NotifiedProps);
    }
    return hr;
}

HRESULT STDMETHODCALLTYPE CTestSinkPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) {
    // The usual answer of an input pin that has no wishes about the allocator.
    if (!m_pSink->m_Options.requirements) return E_NOTIMPL;
    if (pProps == nullptr) return E_POINTER;
    *pProps = *m_pSink->m_Options.requirements;
    return S_OK;
}

// The base class decides first, and the refuse hook is asked only about samples it let through.
// onReceive sees each sample, with the verdict as its second argument, before the counters move.
// Refused samples are counted but not stored.
HRESULT STDMETHODCALLTYPE CTestSinkPin::Receive(IMediaSample* pSample) {
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr == S_OK && m_pSink->m_Options.refuse && m_pSink->m_Options.refuse(pSample)) hr = S_FALSE;
    if (m_pSink->m_Options.onReceive) m_pSink->m_Options.onReceive(pSample, hr == S_OK);
    ++(hr == S_OK ? m_pSink->m_cTaken : m_pSink->m_cRefused);
    if (hr != S_OK) return hr;
    if (m_pSink->m_Options.bKeepSamples) m_pSink->Record(pSample);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CTestSinkPin::EndOfStream() {
    const HRESULT hr = CBaseInputPin::EndOfStream();
    if (hr != S_OK) return hr;
    // Runs before the signal, so WaitForEndOfStream does not count this end of stream until the
    // hook has returned.
    if (m_pSink->m_Options.onEndOfStream) m_pSink->m_Options.onEndOfStream();
    m_pSink->SignalEndOfStream();
    return S_OK;
}

// Here and in the two methods below the counter rises before the base class answers, so it counts
// calls received, including ones that fail.
HRESULT STDMETHODCALLTYPE CTestSinkPin::BeginFlush() {
    ++m_pSink->m_cBeginFlush;
    return CBaseInputPin::BeginFlush();
}

HRESULT STDMETHODCALLTYPE CTestSinkPin::EndFlush() {
    ++m_pSink->m_cEndFlush;
    return CBaseInputPin::EndFlush();
}

HRESULT STDMETHODCALLTYPE CTestSinkPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                                   double dRate) {
    ++m_pSink->m_cNewSegment;
    return CBaseInputPin::NewSegment(tStart, tStop, dRate);
}

CTestSink::CTestSink(SinkOptions options)
    : CBaseFilter(L"Test sink", nullptr, &m_csFilter, kClsidTestSink),
      m_Options(options),
      m_Pin(this, &m_csFilter, nullptr) {}

ComPtr<CTestSink> CTestSink::Create(SinkOptions options) {
    return Adopt(new CTestSink(options));
}

HRESULT STDMETHODCALLTYPE CTestSink::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IAMFilterMiscFlags)) {
        return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    }
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT STDMETHODCALLTYPE CTestSink::Stop() {
    m_Completion.Stopped();
    return CBaseFilter::Stop();
}

HRESULT STDMETHODCALLTYPE CTestSink::Pause() {
    m_Completion.Paused();
    return CBaseFilter::Pause();
}

// m_Completion hears of a run only after the base class has accepted it, whereas Stop and Pause
// tell it beforehand.
HRESULT STDMETHODCALLTYPE CTestSink::Run(REFERENCE_TIME tStart) {
    const HRESULT hr = CBaseFilter::Run(tStart);
    if (SUCCEEDED(hr)) m_Completion.Running(this);
    return hr;
}

CBasePin* CTestSink::GetPin(int n) { return n == 0 ? &m_Pin : nullptr; }

std::vector<ReceivedSample> CTestSink::Samples() {
    std::lock_guard lock(m_Mutex);
    return m_Samples;
}

// SignalEndOfStream adds to one running count, so the end of a second run is awaited with 2.
// Returns false on timeout.
bool CTestSink::WaitForEndOfStream(int cEndOfStream, DWORD dwMilliseconds) {
    std::unique_lock lock(m_Mutex);
    return m_EndOfStream.wait_for(lock, std::chrono::milliseconds(dwMilliseconds),
                                  [&] { return m_cEndOfStream >= cEndOfStream; });
}

// Copies everything out of the sample first and takes the mutex only to append, so readers are not
// held up by the copying. The codes of GetTime and GetMediaTime are kept because they tell whether
// the times mean anything.
void CTestSink::Record(IMediaSample* pSample) {
    ReceivedSample received;
    BYTE* pData = nullptr;
    if (pSample->GetPointer(&pData) == S_OK) {
        received.data.assign(pData, pData + pSample->GetActualDataLength());
    }
    received.hrTime = pSample->GetTime(&received.tStart, &received.tStop);
    received.hrMediaTime = pSample->GetMediaTime(&received.llMediaStart, &received.llMediaStop);
    received.bSyncPoint = pSample->IsSyncPoint() == S_OK;
    received.bPreroll = pSample->IsPreroll() == S_OK;
    received.bDiscontinuity = pSample->IsDiscontinuity() == S_OK;
    AM_MEDIA_TYPE* pmt = nullptr;
    // S_OK means the sample carries a type of its own; without one the answer is S_FALSE. The
    // returned block belongs to the caller, hence the DeleteMediaType that follows.
    if (pSample->GetMediaType(&pmt) == S_OK && pmt != nullptr) received.mediaType.emplace(*pmt);
    DeleteMediaType(pmt);
    std::lock_guard lock(m_Mutex);
    m_Samples.push_back(std::move(received));
}

// Sends the message straight to the connected output pin, naming this filter as the sender. An
// upstream pin without IQualityControl makes it return the QueryInterface error.
HRESULT CTestSink::SendQuality(const Quality& q) {
    IPin* const pUpstream = m_Pin.GetConnected();
    if (pUpstream == nullptr) return VFW_E_NOT_CONNECTED;
    ComPtr<IQualityControl> pQuality;
    const HRESULT hr = pUpstream->QueryInterface(IID_IQualityControl, pQuality.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) return hr;
    return pQuality->Notify(this, q);
}

void CTestSink::SignalEndOfStream() {
    {
        // Held for the count alone: waiting tests are woken and m_Completion is called with the
        // mutex free.
        std::lock_guard lock(m_Mutex);
        ++m_cEndOfStream;
    }
    m_EndOfStream.notify_all();
    m_Completion.EndOfStream(this);
}

// A manual-reset event, so once the end has come each later WaitForEnd succeeds at once.
CEndOfStreamQuestion::CEndOfStreamQuestion() : m_hEnded(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CEndOfStreamQuestion::~CEndOfStreamQuestion() {
    // The thread uses members of this object, and destroying a std::thread that is still joinable
    // terminates the process.
    if (m_Asker.joinable()) m_Asker.join();
    if (m_hEnded != nullptr) CloseHandle(m_hEnded);
}

// Returns a hook that finds out whether GetStopPosition, called from a second thread, returns
// while the end-of-stream call is still held open. It captures this, so the object must outlive
// each use of the hook, and m_pSeeking must be set before the stream ends.
std::function<void()> CEndOfStreamQuestion::Hook() {
    return [this] {
        // Only the first end of stream asks; a second would assign to a thread that may still be
        // joinable.
        if (m_bAsked.exchange(true)) return;
        SetEvent(m_hEnded);
        // Leaves a test woken through WaitForEnd half a second to act before the question is put.
        Sleep(500);
        m_Asker = std::thread([this] {
            LONGLONG llAt = 0;
            m_pSeeking->GetStopPosition(&llAt);
            m_bDone = true;
        });
        // Polls for about ten seconds (1000 times 10 ms), so a blocked call shows up as false in
        // m_bInTime instead of hanging the stream for good.
        for (int i = 0; i < 1000 && !m_bDone; ++i) Sleep(10);
        m_bInTime = m_bDone.load();
    };
}

bool CEndOfStreamQuestion::WaitForEnd(DWORD dwMilliseconds) {
    return WaitForSingleObject(m_hEnded, dwMilliseconds) == WAIT_OBJECT_0;
}

// Joining waits for the seeking call to return, however late, while the result tells whether it
// did so within the hook's time. The hook sets that result as its last step, so ask only after it
// has returned.
bool CEndOfStreamQuestion::Answered() {
    if (m_Asker.joinable()) m_Asker.join();
    return m_bInTime;
}

}  // namespace zembrel::test
