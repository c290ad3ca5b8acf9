#include "transport_source.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "stride_converter.h"

namespace {

constexpr LONG kSampleBytes = static_cast<LONG>(kSourceReadBytes);
constexpr LONG kSampleBuffers = 3;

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
    // One being read, one being delivered, and one for either to go on
    // with while the other takes longer.
    if (pProp->cBuffers < kSampleBuffers) pProp->cBuffers = kSampleBuffers;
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

namespace {

// A sample read and waiting to be delivered, or the end of the reads.
struct FilledSample {
    IMediaSample* pSample = nullptr;  // held with a reference; null: no sample
    std::size_t cbGot = 0;
    bool bLast = false;               // the end of the input, or a failure
    HRESULT hrFailure = S_OK;         // why there is no sample
    std::string failureText;
};

}  // namespace

// The samples are read on a thread of their own, one buffer ahead, while
// this thread delivers the one before: reading and the work downstream
// proceed at once. Where no thread can be had, this thread reads each
// sample itself before it delivers it.
void CTransportSourcePin::Stream() {
    DeliverNewSegment(0, MAXLONGLONG, 1.0);

    std::mutex csQueue;
    std::condition_variable cvQueue;
    std::deque<FilledSample> queue;
    bool bDelivererDone = false;  // the reader stops at its next turn
    bool bReaderExited = false;

    // Reads the next sample; a failure or the end of the input ends the reads.
    const auto fill = [this]() {
        FilledSample filled;
        HRESULT hr = GetDeliveryBuffer(&filled.pSample, nullptr, nullptr, 0);
        if (FAILED(hr) || filled.pSample == nullptr) {
            filled.pSample = nullptr;
            filled.bLast = true;
            filled.hrFailure = FAILED(hr) ? hr : E_POINTER;
            filled.failureText = "no buffer for the next sample";
            return filled;
        }
        BYTE* pData = nullptr;
        if (filled.pSample->GetPointer(&pData) != S_OK || pData == nullptr ||
            filled.pSample->GetSize() < kSampleBytes) {
            filled.pSample->Release();
            filled.pSample = nullptr;
            filled.bLast = true;
            filled.hrFailure = E_UNEXPECTED;
            filled.failureText = "the sample buffer is too small for one read";
            return filled;
        }
        try {
            filled.cbGot = m_pSource->m_Reader({pData, static_cast<std::size_t>(kSampleBytes)});
        } catch (const std::exception& error) {
            filled.pSample->Release();
            filled.pSample = nullptr;
            filled.bLast = true;
            filled.hrFailure = E_FAIL;
            filled.failureText = error.what();
            return filled;
        }
        m_pSource->m_cbRead += filled.cbGot;
        filled.bLast = filled.cbGot < static_cast<std::size_t>(kSampleBytes);  // the end of the input
        return filled;
    };

    std::thread reader;
    try {
        reader = std::thread([&] {
            const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (bool bLast = false; !bLast;) {
                {
                    std::lock_guard lock(csQueue);
                    if (bDelivererDone) break;
                }
                FilledSample filled = fill();
                bLast = filled.bLast;
                {
                    std::lock_guard lock(csQueue);
                    queue.push_back(std::move(filled));
                }
                cvQueue.notify_all();
            }
            {
                std::lock_guard lock(csQueue);
                bReaderExited = true;
            }
            cvQueue.notify_all();
            if (SUCCEEDED(hrCom)) CoUninitialize();
        });
    } catch (const std::exception&) {
        // No thread: each sample is read here, below.
    }
    const auto next = [&]() {
        if (!reader.joinable()) return fill();
        std::unique_lock lock(csQueue);
        // A stop decommits the allocator, which ends the reader's wait for
        // a buffer: it queues that failure, so the wait here ends too.
        cvQueue.wait(lock, [&] { return !queue.empty(); });
        FilledSample filled = std::move(queue.front());
        queue.pop_front();
        return filled;
    };

    bool bEnded = false;
    while (!bEnded && !StopRequested()) {
        FilledSample filled = next();
        bEnded = filled.bLast;
        if (filled.pSample == nullptr) {
            if (filled.hrFailure != S_OK) Fail(filled.hrFailure, filled.failureText);
            break;
        }
        IMediaSample* const pSample = filled.pSample;
        if (filled.cbGot != 0) {
            const std::uint64_t first = m_pSource->m_cbDelivered.load();
            const std::uint64_t end = first + filled.cbGot;
            REFERENCE_TIME tStart = ByteTime(first);
            REFERENCE_TIME tStop = ByteTime(end);
            LONGLONG mStart = static_cast<LONGLONG>(first);
            LONGLONG mStop = static_cast<LONGLONG>(end);
            pSample->SetActualDataLength(static_cast<long>(filled.cbGot));
            pSample->SetTime(&tStart, &tStop);
            pSample->SetMediaTime(&mStart, &mStop);
            pSample->SetSyncPoint(TRUE);
            pSample->SetPreroll(FALSE);
            pSample->SetDiscontinuity(first == 0 ? TRUE : FALSE);
            const HRESULT hr = Deliver(pSample);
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

    // The reader ends at its next turn. The samples it queued go back to
    // the allocator, which lets a reader waiting for a buffer go on.
    if (reader.joinable()) {
        std::unique_lock lock(csQueue);
        bDelivererDone = true;
        for (;;) {
            for (FilledSample& filled : queue) {
                if (filled.pSample != nullptr) filled.pSample->Release();
            }
            queue.clear();
            if (bReaderExited) break;
            cvQueue.wait(lock, [&] { return !queue.empty() || bReaderExited; });
        }
        lock.unlock();
        reader.join();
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
