#include "stride_sink.h"

#include <exception>
#include <new>

#include "stride_converter.h"
#include "stride_record.h"

namespace {

// Buffers a holding sink asks of its allocator: one being filled upstream
// and some held here (being written, being read for the summary, waiting).
constexpr long kHoldingBuffers = 4;

}  // namespace

CStrideSinkPin::CStrideSinkPin(CStrideSink* pSink, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(L"Stride stream input", pSink, pLock, phr, L"Input"), m_pSink(pSink) {}

HRESULT CStrideSinkPin::CheckMediaType(const CMediaType* pmt) {
    if (pmt == nullptr) return E_POINTER;
    if (!IsEqualGUID(*pmt->Type(), MEDIATYPE_Stream) ||
        !IsEqualGUID(*pmt->Subtype(), MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE)) {
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // The bytes are written as they come, so only the layout of the
    // stride stream this tool writes will do.
    const BYTE* pBlock = pmt->Format();
    if (pBlock == nullptr || pmt->FormatLength() < zembrel::kStrideFormatBytes) return S_OK;
    return zembrel::IsSameStrideFormat(zembrel::LoadStrideFormat(pBlock), zembrel::kDefaultStrideFormat)
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT STDMETHODCALLTYPE CStrideSinkPin::Receive(IMediaSample* pSample) {
    CAutoLock lock(&m_pSink->m_csReceive);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK) return hr;

    BYTE* pData = nullptr;
    const long cbData = pSample->GetActualDataLength();
    hr = pSample->GetPointer(&pData);
    if (hr != S_OK || pData == nullptr || cbData < 0 || cbData > pSample->GetSize()) {
        hr = FAILED(hr) ? hr : E_POINTER;
        {
            std::lock_guard errorLock(m_pSink->m_csError);
            if (m_pSink->m_ErrorText.empty()) m_pSink->m_ErrorText = "a stride sample without readable data";
        }
    } else {
        try {
            // The allocator notified for the connection is the one whose
            // buffers the upstream filter delivers.
            HeldStrideSample held;
            held.pAllocator = m_pAllocator;
            held.pSample = pSample;
            held.pData = pData;
            held.cbData = static_cast<std::size_t>(cbData);
            m_pSink->m_Taker(std::move(held));
            m_pSink->m_cbWritten += static_cast<std::uint64_t>(cbData);
            return S_OK;
        } catch (const std::exception& error) {
            std::lock_guard errorLock(m_pSink->m_csError);
            if (m_pSink->m_ErrorText.empty()) m_pSink->m_ErrorText = error.what();
        }
        hr = E_FAIL;
    }
    SetRunTimeError();
    m_pSink->NotifyEvent(EC_ERRORABORT, hr, 0);
    return hr;
}

HRESULT STDMETHODCALLTYPE CStrideSinkPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
    // A sink whose samples are kept while other threads use them leaves the
    // filter upstream fewer buffers to fill meanwhile: the allocator gets
    // more of them, of the size agreed, before it is committed. Where it
    // refuses, the samples are only held back longer.
    if (pAllocator != nullptr && m_pSink->m_bHolding) {
        ALLOCATOR_PROPERTIES properties{};
        if (SUCCEEDED(pAllocator->GetProperties(&properties)) && properties.cbBuffer > 0 &&
            properties.cBuffers < kHoldingBuffers) {
            properties.cBuffers = kHoldingBuffers;
            ALLOCATOR_PROPERTIES actual{};
            pAllocator->SetProperties(&properties, &actual);
        }
    }
    return CBaseInputPin::NotifyAllocator(pAllocator, bReadOnly);
}

HRESULT STDMETHODCALLTYPE CStrideSinkPin::EndOfStream() {
    CAutoLock lock(&m_pSink->m_csReceive);
    const HRESULT hr = CBaseInputPin::EndOfStream();
    if (hr == S_OK) m_pSink->Complete();
    return hr;
}

ComPtr<CStrideSink> CStrideSink::Create(StrideWriter writer) {
    return Make([writer = std::move(writer)](const HeldStrideSample& held) { writer({held.pData, held.cbData}); });
}

ComPtr<CStrideSink> CStrideSink::CreateHolding(StrideSampleTaker taker) {
    ComPtr<CStrideSink> pSink = Make(std::move(taker));
    if (pSink != nullptr) pSink->m_bHolding = true;
    return pSink;
}

ComPtr<CStrideSink> CStrideSink::Make(StrideSampleTaker taker) {
    // The object starts with no reference; the ComPtr takes the first (its
    // Attach would add one of its own), and frees it on every way out.
    ComPtr<CStrideSink> pSink(new (std::nothrow) CStrideSink(std::move(taker)));
    if (pSink == nullptr) return nullptr;
    HRESULT hr = S_OK;
    pSink->m_pPin.reset(new (std::nothrow) CStrideSinkPin(pSink.Get(), &pSink->m_csFilter, &hr));
    if (pSink->m_pPin == nullptr || FAILED(hr)) return nullptr;
    return pSink;
}

CStrideSink::CStrideSink(StrideSampleTaker taker)
    : CBaseFilter(L"Stride stream sink", nullptr, &m_csFilter, CLSID_NULL),
      m_Taker(std::move(taker)) {}

HRESULT STDMETHODCALLTYPE CStrideSink::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IAMFilterMiscFlags)) {
        return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    }
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

ULONG STDMETHODCALLTYPE CStrideSink::GetMiscFlags() { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

CBasePin* CStrideSink::GetPin(int n) { return n == 0 ? m_pPin.get() : nullptr; }

HRESULT STDMETHODCALLTYPE CStrideSink::Stop() {
    CAutoLock lock(&m_csFilter);
    m_Completion.Stopped();
    // No sample is being written once the receive lock is ours.
    CAutoLock receiveLock(&m_csReceive);
    return CBaseFilter::Stop();
}

HRESULT STDMETHODCALLTYPE CStrideSink::Run(REFERENCE_TIME tStart) {
    CAutoLock lock(&m_csFilter);
    const HRESULT hr = CBaseFilter::Run(tStart);
    if (FAILED(hr)) return hr;
    m_Completion.Running(this);
    return S_OK;
}

void CStrideSink::Complete() {
    m_bEndOfStream = true;
    m_Completion.EndOfStream(this);
}

std::string CStrideSink::ErrorText() const {
    std::lock_guard lock(m_csError);
    return m_ErrorText;
}
