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
    if (actual.cBuffers < pProp->cBuffers || actual.cbBuffer < pProp->cbBuffer) return E_FAIL;
    return S_OK;
}

}  // namespace

ULONG RefCount(IUnknown* pUnknown) {
    pUnknown->AddRef();
    return pUnknown->Release();
}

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

CTestSourcePin::~CTestSourcePin() { StopThread(); }

HRESULT CTestSourcePin::CheckMediaType(const CMediaType* pmt) {
    return IsEqualGUID(pmt->majortype, m_pSource->m_mt.majortype) &&
                   IsEqualGUID(pmt->subtype, m_pSource->m_mt.subtype)
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CTestSourcePin::GetMediaType(int iPosition, CMediaType* pMediaType) {
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(m_pSource->m_mt);
}

HRESULT CTestSourcePin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
    LONG cbLargest = 1;
    for (const SourceSample& toSend : m_pSource->m_Samples) {
        cbLargest = std::max(cbLargest, static_cast<LONG>(toSend.data.size()));
    }
    if (m_pSource->m_Options.cbBuffer > 0) cbLargest = m_pSource->m_Options.cbBuffer;
    pProp->cBuffers = std::max(pProp->cBuffers, 2L);
    pProp->cbBuffer = std::max(pProp->cbBuffer, cbLargest);
    return SetAllocatorProperties(pAlloc, pProp);
}

void CTestSourcePin::Record(HRESULT hr, bool bDelivered) {
    if (bDelivered) ++(hr == S_OK ? m_pSource->m_cTaken : m_pSource->m_cRefused);
    {
        std::lock_guard lock(m_pSource->m_Mutex);
        m_pSource->m_Results.push_back(hr);
    }
    m_pSource->m_Delivered.notify_all();
}

HRESULT CTestSourcePin::GetBufferFor(std::size_t cbData, IMediaSample** ppSample) {
    ALLOCATOR_PROPERTIES props{};
    if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
    m_pAllocator->GetProperties(&props);
    if (cbData <= static_cast<std::size_t>(props.cbBuffer)) return GetDeliveryBuffer(ppSample, nullptr, nullptr, 0);
    if (m_pLargeAllocator == nullptr || m_cbLarge < static_cast<LONG>(cbData)) {
        if (m_pLargeAllocator != nullptr) m_pLargeAllocator->Decommit();
        m_pLargeAllocator.Reset();
        HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                      reinterpret_cast<void**>(m_pLargeAllocator.GetAddressOf()));
        if (FAILED(hr)) return hr;
        ALLOCATOR_PROPERTIES request{1, static_cast<LONG>(cbData), 1, 0};
        ALLOCATOR_PROPERTIES actual{};
        if (FAILED(hr = m_pLargeAllocator->SetProperties(&request, &actual))) return hr;
        if (FAILED(hr = m_pLargeAllocator->Commit())) return hr;
        m_cbLarge = static_cast<LONG>(cbData);
    }
    return m_pLargeAllocator->GetBuffer(ppSample, nullptr, nullptr, 0);
}

void CTestSourcePin::Stream() {
    const SourceOptions& options = m_pSource->m_Options;
    std::uint64_t n = options.bResume ? m_pSource->m_nNext : 0;
    for (;; ++n) {
        if (StopRequested()) break;
        std::optional<SourceSample> made;
        if (options.next) {
            made = options.next(n);
        } else if (n < m_pSource->m_Samples.size()) {
            made = m_pSource->m_Samples[static_cast<std::size_t>(n)];  // below size(): fits
        }
        if (!made) {
            if (options.bEndOfStream && !StopRequested()) {
                const HRESULT hr = DeliverEndOfStream();
                std::lock_guard lock(m_pSource->m_Mutex);
                m_pSource->m_hrEndOfStream = hr;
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
        if (!toSend.data.empty()) std::memcpy(pData, toSend.data.data(), toSend.data.size());
        pSample->SetActualDataLength(static_cast<LONG>(toSend.data.size()));
        if (toSend.times) {
            REFERENCE_TIME tStart = toSend.times->first;
            REFERENCE_TIME tStop = toSend.times->second;
            pSample->SetTime(&tStart, &tStop);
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
        pSample->Release();
        Record(hr, true);
        if (hr != S_OK) break;
    }
    m_pSource->m_nNext = n;
    if (m_pLargeAllocator != nullptr) {
        m_pLargeAllocator->Decommit();
        m_pLargeAllocator.Reset();
        m_cbLarge = 0;
    }
}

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

CTestSource::CTestSource(const CMediaType& mt, std::vector<SourceSample> samples, SourceOptions options)
    : CBaseFilter(L"Test source", nullptr, &m_csFilter, kClsidTestSource),
      m_mt(mt),
      m_Samples(std::move(samples)),
      m_Options(std::move(options)),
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

std::vector<HRESULT> CTestSource::DeliveryResults() {
    std::lock_guard lock(m_Mutex);
    return m_Results;
}

bool CTestSource::WaitForResults(size_t cResults, DWORD dwMilliseconds) {
    std::unique_lock lock(m_Mutex);
    return m_Delivered.wait_for(lock, std::chrono::milliseconds(dwMilliseconds),
                                [&] { return m_Results.size() >= cResults; });
}

HRESULT CTestSource::EndOfStreamResult() {
    std::lock_guard lock(m_Mutex);
    return m_hrEndOfStream;
}

// ------------------------------------------------------------- transform

CTestPassThrough::CTestPassThrough()
    : CTransformFilter(L"Test pass-through", nullptr, kClsidTestPassThrough) {}

ComPtr<CTestPassThrough> CTestPassThrough::Create() { return Adopt(new CTestPassThrough()); }

HRESULT CTestPassThrough::Transform(IMediaSample* pIn, IMediaSample* pOut) {
    const int nSample = m_cTransform++;
    BYTE* pSource = nullptr;
    BYTE* pDest = nullptr;
    if (pIn->GetPointer(&pSource) != S_OK || pOut->GetPointer(&pDest) != S_OK) return E_FAIL;
    const LONG cb = pIn->GetActualDataLength();
    if (cb > pOut->GetSize()) return E_FAIL;
    if (cb > 0) std::memcpy(pDest, pSource, static_cast<size_t>(cb));
    pOut->SetActualDataLength(cb);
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
    m_DecideCalls.push_back({pAllocator, *pprop, pprop});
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

// -------------------------------------------------------------------- sink

CTestSinkPin::CTestSinkPin(CTestSink* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(L"Test sink pin", pFilter, pLock, phr, L"In"), m_pSink(pFilter) {}

HRESULT CTestSinkPin::CheckMediaType(const CMediaType* pmt) {
    const GUID& majortype = m_pSink->m_Options.majortype;
    return IsEqualGUID(majortype, GUID_NULL) || IsEqualGUID(majortype, pmt->majortype)
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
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

HRESULT STDMETHODCALLTYPE CTestSinkPin::NotifyAllocator(IMemAllocator* pAllocator,
                                                        BOOL bReadOnly) {
    const HRESULT hr = CBaseInputPin::NotifyAllocator(pAllocator, bReadOnly);
    if (SUCCEEDED(hr)) {
        m_pSink->m_pNotifiedAllocator = pAllocator;
        pAllocator->GetProperties(&m_pSink->m_NotifiedProps);
    }
    return hr;
}

HRESULT STDMETHODCALLTYPE CTestSinkPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) {
    if (!m_pSink->m_Options.requirements) return E_NOTIMPL;
    if (pProps == nullptr) return E_POINTER;
    *pProps = *m_pSink->m_Options.requirements;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CTestSinkPin::Receive(IMediaSample* pSample) {
    const HRESULT hr = CBaseInputPin::Receive(pSample);
    if (m_pSink->m_Options.onReceive) m_pSink->m_Options.onReceive(pSample, hr == S_OK);
    ++(hr == S_OK ? m_pSink->m_cTaken : m_pSink->m_cRefused);
    if (hr != S_OK) return hr;
    if (m_pSink->m_Options.bKeepSamples) m_pSink->Record(pSample);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CTestSinkPin::EndOfStream() {
    const HRESULT hr = CBaseInputPin::EndOfStream();
    if (hr != S_OK) return hr;
    m_pSink->SignalEndOfStream();
    return S_OK;
}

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

bool CTestSink::WaitForEndOfStream(int cEndOfStream, DWORD dwMilliseconds) {
    std::unique_lock lock(m_Mutex);
    return m_EndOfStream.wait_for(lock, std::chrono::milliseconds(dwMilliseconds),
                                  [&] { return m_cEndOfStream >= cEndOfStream; });
}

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
    if (pSample->GetMediaType(&pmt) == S_OK && pmt != nullptr) received.mediaType.emplace(*pmt);
    DeleteMediaType(pmt);
    std::lock_guard lock(m_Mutex);
    m_Samples.push_back(std::move(received));
}

void CTestSink::SignalEndOfStream() {
    {
        std::lock_guard lock(m_Mutex);
        ++m_cEndOfStream;
    }
    m_EndOfStream.notify_all();
    m_Completion.EndOfStream(this);
}

}  // namespace zembrel::test
