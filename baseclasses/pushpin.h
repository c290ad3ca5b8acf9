// An output pin that pushes samples downstream from a thread of its own,
// as a source filter's pin does: leaving the stopped state (Active) starts
// the thread, entering it (Inactive) stops and joins it. A pin made to
// wait for the run holds the thread back until the filter runs, so that
// every filter downstream has left the stopped state before the first
// sample.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "outputpin.h"

class CPushPin : public CBaseOutputPin {
public:
    CPushPin(LPCWSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
             LPCWSTR pId, bool bWaitForRun);
    ~CPushPin() override;

    HRESULT Active() override;
    HRESULT Run(REFERENCE_TIME tStart) override;
    HRESULT Inactive() override;

protected:
    // The thread's work, with COM started on the thread. It returns at the
    // end of its samples, or soon after StopRequested() turns true.
    virtual void Stream() = 0;
    // Whether the pin is entering the stopped state (or going away).
    bool StopRequested();
    // Stops and joins the thread; a derived pin calls it in its destructor,
    // before the members that Stream uses go.
    void StopThread();

private:
    void ThreadMain();

    const bool m_bWaitForRun;
    std::thread m_Thread;
    std::mutex m_csThread;
    std::condition_variable m_cvThread;
    bool m_bRunning = false;
    bool m_bStopRequested = false;
};
