#include "transport_source.h"

#include <cmath>
#include <exception>
#include <new>

#include "stride_converter.h"

namespace {

constexpr LONG kSampleBytes = static_cast<LONG>(kSourceReadBytes);

// 100-ns units per byte at the converter's starting pace of 24.576 MHz
// ticks a packet: the nominal rate of the stream's time stamps.
constexpr double kReferenceTimePerByte =
    zembrel::kDefaultTicksPerPacket * 1e7 / 24'576'000.0 / zembrel::kTransportPacketSize;

REFERENCE_TIME ByteTime(std::uint64_t offset) {
    return static_cast<REFERENCE_TIME>(std::llround(static_cast<double>(offset) * kReferenceTimePerByte));
}

}  // namespace

CTransportSourcePin::CTransportSourcePin(CTransportSource* pSource, CCritSec* pLock, HRESULT* phr)
    : CPushPin(L"Transport stream output", pSource, pLock, phr, L"Output", nullptr, /*bWaitForRun=*/true),
      m_pSource(pSource) {}

// A filter released while it still streams: the thread stops first.
CTransportSourcePin::~CTransportSourcePin() { StopThread(); }

HRESULT CTransportSourcePin::CheckMediaType(const CMediaType* pmt) {
    if (pmt == nullptr) return E_POINTER;
    return IsEqualGUID(*pmt->Type(), MEDIATYPE_Stream) &&
                   IsEqualGUID(*pmt->Subtype(), MEDIASUBTYPE_MPEG2_TRANSPORT)
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CTransportSourcePin::GetMediaType(int iPosition, CMediaType* pMediaType) {
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    SetStreamMediaType(pMediaType, MEDIASUBTYPE_MPEG2_TRANSPORT);
    return S_OK;
}

HRESULT CTransportSourcePin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
    if (pAlloc == nullptr || pProp == nullptr) return E_POINTER;
    if (pProp->cBuffers < 2) pProp->cBuffers = 2;
    if (pProp->cbBuffer < kSampleBytes) pProp->cbBuffer = kSampleBytes;
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = pAlloc->SetProperties(pProp, &actual);
    if (FAILED(hr)) return hr;
    return actual.cBuffers >= 1 && actual.cbBuffer >= kSampleBytes ? S_OK : E_FAIL;
}

void CTransportSourcePin::Fail(HRESULT hr, const std::string& text) {
    // The reason is kept even when a stop has come meanwhile: the filter
    // that failed the sample may have told the graph first, and the graph
    // may be stopping because of it.
    {
        std::lock_guard lock(m_pSource->m_csError);
        if (m_pSource->m_ErrorText.empty()) m_pSource->m_ErrorText = text;
    }
    // A refusal while the graph stops is the stop itself, not a failure.
    if (!StopRequested()) m_pSource->NotifyEvent(EC_ERRORABORT, hr, 0);
}

void CTransportSourcePin::Stream() {
    DeliverNewSegment(0, MAXLONGLONG, 1.0);
    bool bEnded = false;
    while (!bEnded && !StopRequested()) {
        IMediaSample* pSample = nullptr;
        HRESULT hr = GetDeliveryBuffer(&pSample, nullptr, nullptr, 0);
        if (FAILED(hr) || pSample == nullptr) {
            Fail(FAILED(hr) ? hr : E_POINTER, "no buffer for the next sample");
            break;
        }
        BYTE* pData = nullptr;
        if (pSample->GetPointer(&pData) != S_OK || pData == nullptr || pSample->GetSize() < kSampleBytes) {
            pSample->Release();
            Fail(E_UNEXPECTED, "the sample buffer is too small for one read");
            break;
        }

        std::size_t cbGot = 0;
        try {
            cbGot = m_pSource->m_Reader({pData, static_cast<std::size_t>(kSampleBytes)});
        } catch (const std::exception& error) {
            pSample->Release();
            Fail(E_FAIL, error.what());
            break;
        }
        m_pSource->m_cbRead += cbGot;
        if (cbGot < static_cast<std::size_t>(kSampleBytes)) bEnded = true;  // the end of the input
        if (cbGot != 0) {
            const std::uint64_t first = m_pSource->m_cbDelivered.load();
            const std::uint64_t end = first + cbGot;
            REFERENCE_TIME tStart = ByteTime(first);
            REFERENCE_TIME tStop = ByteTime(end);
            LONGLONG mStart = static_cast<LONGLONG>(first);
            LONGLONG mStop = static_cast<LONGLONG>(end);
            pSample->SetActualDataLength(static_cast<long>(cbGot));
            pSample->SetTime(&tStart, &tStop);
            pSample->SetMediaTime(&mStart, &mStop);
            pSample->SetSyncPoint(TRUE);
            pSample->SetPreroll(FALSE);
            pSample->SetDiscontinuity(first == 0 ? TRUE : FALSE);
            hr = Deliver(pSample);
            if (hr != S_OK) {
                pSample->Release();
                Fail(FAILED(hr) ? hr : E_FAIL, "the filter downstream did not take sample " +
                                                   std::to_string(m_pSource->m_cSamples.load()));
                break;
            }
            m_pSource->m_cbDelivered = end;
            ++m_pSource->m_cSamples;
        }
        pSample->Release();
        if (bEnded) DeliverEndOfStream();
    }
}

ComPtr<CTransportSource> CTransportSource::Create(TransportReader reader) {
    // The object starts with no reference; the ComPtr takes the first (its
    // Attach would add one of its own), and frees it on every way out.
    ComPtr<CTransportSource> pSource(new (std::nothrow) CTransportSource(std::move(reader)));
    if (pSource == nullptr) return nullptr;
    HRESULT hr = S_OK;
    pSource->m_pPin.reset(new (std::nothrow) CTransportSourcePin(pSource.Get(), &pSource->m_csFilter, &hr));
    if (pSource->m_pPin == nullptr || FAILED(hr)) return nullptr;
    return pSource;
}

CTransportSource::CTransportSource(TransportReader reader)
    : CBaseFilter(L"Transport stream source", nullptr, &m_csFilter, CLSID_NULL),
      m_Reader(std::move(reader)) {}

CBasePin* CTransportSource::GetPin(int n) { return n == 0 ? m_pPin.get() : nullptr; }

std::string CTransportSource::ErrorText() const {
    std::lock_guard lock(m_csError);
    return m_ErrorText;
}
