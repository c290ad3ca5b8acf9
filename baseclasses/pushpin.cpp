/*
 * Runs Stream on a worker thread between Active and Inactive. Active commits the allocator and
 * starts the thread, Run releases a thread that was made to wait for it, and Inactive requests a
 * stop, decommits and joins. The two flags are shared under m_csThread, and m_cvThread wakes the
 * waiting thread.
 */
#include "pushpin.h"

#include <exception>

CPushPin::CPushPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
                   LPCWSTR pId, bool bWaitForRun)
    : CBaseOutputPin(pObjectName, pFilter, pLock, phr, pName, pId), m_bWaitForRun(bWaitForRun) {}

CPushPin::~CPushPin() { StopThread(); }

HRESULT CPushPin::Active() {
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    if (m_Thread.joinable()) m_Thread.join();  // the thread of an earlier run, finished
    {
        // Both flags are reset before the thread starts, or it would still see the stop request of
        // the last run.
        std::lock_guard lock(m_csThread);
        m_bRunning = false;
        m_bStopRequested = false;
    }
    try {
        m_Thread = std::thread([this] { ThreadMain(); });
    } catch (const std::exception&) {
        TRACE_NOTE(TraceObject(), Name(), L"Active", L"cannot start the streaming thread");
        CBaseOutputPin::Inactive();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CPushPin::Run(REFERENCE_TIME tStart) {
    {
        std::lock_guard lock(m_csThread);
        // Set under the mutex, so the change cannot fall between the thread's test and its sleep,
        // where the notify would be lost.
        m_bRunning = true;
    }
    m_cvThread.notify_all();
    return CBaseOutputPin::Run(tStart);
}

HRESULT CPushPin::Inactive() {
    {
        std::lock_guard lock(m_csThread);
        m_bStopRequested = true;
    }
    m_cvThread.notify_all();
    // Decommitting ends a wait for a free buffer, so the thread can end.
    const HRESULT hr = CBaseOutputPin::Inactive();
    if (m_Thread.joinable()) m_Thread.join();
    return hr;
}

bool CPushPin::StopRequested() {
    std::lock_guard lock(m_csThread);
    return m_bStopRequested;
}

void CPushPin::StopThread() {
    {
        std::lock_guard lock(m_csThread);
        m_bStopRequested = true;
    }
    m_cvThread.notify_all();
    if (m_Thread.joinable()) m_Thread.join();
}

void CPushPin::ThreadMain() {
    const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool bGo = true;
    if (m_bWaitForRun) {
        std::unique_lock lock(m_csThread);
        m_cvThread.wait(lock, [this] { return m_bRunning || m_bStopRequested; });
        // A stop wins even when Run came too: Stream is then not called.
        bGo = !m_bStopRequested;
    }
    if (bGo) Stream();
    if (SUCCEEDED(hrCom)) CoUninitialize();
}
