/*
 * Pulls a byte range from an IAsyncReader on a worker thread and hands it on as samples. Connect
 * takes the reader, its allocator and the length, Seek sets the range, and StartReading commits
 * the allocator and runs ReadLoop, which reports through Receive, EndOfStream or OnError. Only
 * m_bStop is atomic; the position and range have no lock, so they may be changed from outside only
 * while no thread runs.
 */
#include "pullpin.h"

#include <algorithm>

#include "result_text.h"
#include "trace.h"

CPullPin::~CPullPin() { StopReading(); }

HRESULT CPullPin::Connect(IUnknown* pUnk) {
    // This comes before any check, so a Connect that fails leaves the pin disconnected; the
    // members below are set only after every reader call has succeeded.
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
    m_pReader = std::move(pReader);
    m_pAllocator = std::move(pAllocator);
    m_llLength = llTotal;
    m_llPosition = 0;
    m_llStop = llTotal;
    m_bDiscontinuity = true;
    return S_OK;
}

void CPullPin::Disconnect() {
    StopReading();
    m_pAllocator = nullptr;
    m_pReader = nullptr;
    m_llLength = 0;
}

HRESULT CPullPin::ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) {
    *pcbRead = 0;
    if (m_pReader == nullptr) return VFW_E_NOT_CONNECTED;
    // With a length of 1000, asking for 200 bytes at 900 reads 100 and returns S_FALSE; at 1000 or
    // beyond nothing is read.
    const LONGLONG llLeft = std::max<LONGLONG>(m_llLength - llPosition, 0);
    const LONG cbRead = static_cast<LONG>(std::min<LONGLONG>(cb, llLeft));
    if (cbRead == 0) return S_FALSE;
    const HRESULT hr = m_pReader->SyncRead(llPosition, cbRead, pBuffer);
    if (FAILED(hr)) return hr;
    *pcbRead = cbRead;
    return cbRead == cb ? S_OK : S_FALSE;
}

void CPullPin::Seek(LONGLONG llStart, LONGLONG llStop) {
    m_llPosition = std::clamp<LONGLONG>(llStart, 0, m_llLength);
    // The lower bound is the position just clipped, so a stop before the start gives an empty
    // range: with a length of 1000, Seek(800, 500) sets both to 800, and the next reading goes
    // straight to EndOfStream.
    m_llStop = std::clamp<LONGLONG>(llStop, m_llPosition, m_llLength);
    m_bDiscontinuity = true;
}

HRESULT CPullPin::StartReading() {
    if (m_pReader == nullptr) return VFW_E_NOT_CONNECTED;
    // A thread that ended on its own (end of the range, a refusal) is
    // joined first.
    StopReading();
    // Committing has to follow StopReading, which decommits this same allocator.
    const HRESULT hr = m_pAllocator->Commit();
    if (FAILED(hr)) return hr;
    m_bStop = false;
    try {
        m_Thread = std::thread([this] { ReadLoop(); });
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CPullPin::StopReading() {
    if (!m_Thread.joinable()) return;
    m_bStop = true;
    // A thread waiting for a buffer of the reader's allocator wakes with a
    // failure.
    if (m_pAllocator != nullptr) m_pAllocator->Decommit();
    // Receive, EndOfStream and OnError run on this thread, so none of them may call StopReading:
    // the thread would be joining itself.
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
        BYTE* pBuffer = nullptr;
        hr = pSample->GetPointer(&pBuffer);
        LONG cbRead = 0;
        if (SUCCEEDED(hr)) {
            // The last read is cut to the range: with buffers of 1,048,576 bytes and a stop at
            // 1,500,000, a reading from 0 asks for 451,424 the second time.
            const LONG cb = static_cast<LONG>(std::min<LONGLONG>(pSample->GetSize(), m_llStop - m_llPosition));
            hr = ReadAt(m_llPosition, cb, pBuffer, &cbRead);
        }
        // A success with no bytes would leave the position where it is and repeat without end, so
        // it counts as E_FAIL.
        if (FAILED(hr) || cbRead == 0) {
            TRACE_NOTE(m_pTraceObject, L"pull pin", L"ReadLoop", L"reading at byte %lld fails: %ls",
                       static_cast<long long>(m_llPosition), HresultText(FAILED(hr) ? hr : E_FAIL).c_str());
            OnError(FAILED(hr) ? hr : E_FAIL);
            break;
        }
        REFERENCE_TIME tStart = m_llPosition * 10'000'000;
        REFERENCE_TIME tStop = (m_llPosition + cbRead) * 10'000'000;
        pSample->SetTime(&tStart, &tStop);
        pSample->SetActualDataLength(cbRead);
        pSample->SetDiscontinuity(m_bDiscontinuity ? TRUE : FALSE);
        pSample->SetSyncPoint(TRUE);
        m_bDiscontinuity = false;
        // A refusal stops the reading: the sample path has said why (a stop,
        // a flush, a failed stream).
        if (Receive(pSample.Get()) != S_OK) break;
        // The position moves only past accepted samples, so a restart without a Seek reads a
        // refused one again.
        m_llPosition += cbRead;
    }
    if (SUCCEEDED(hrCom)) CoUninitialize();
}
