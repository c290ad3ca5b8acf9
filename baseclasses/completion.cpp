/*
 * Two flags under one mutex decide whether EndOfStream or a later Running sends EC_COMPLETE.
 */
#include "completion.h"

void CCompletionNotice::EndOfStream(CBaseFilter* pFilter) {
    bool bNotify = false;
    {
        std::lock_guard lock(m_csNotice);
        bNotify = m_bRunning;
        m_bPending = !m_bRunning;
    }
    // Sent after the mutex is released, because it is not recursive and a sink calling back into
    // this object would deadlock.
    if (bNotify) pFilter->NotifyEvent(EC_COMPLETE, S_OK, 0);
}

void CCompletionNotice::Running(CBaseFilter* pFilter) {
    bool bNotify = false;
    {
        std::lock_guard lock(m_csNotice);
        m_bRunning = true;
        bNotify = m_bPending;
        m_bPending = false;
    }
    if (bNotify) pFilter->NotifyEvent(EC_COMPLETE, S_OK, 0);
}

void CCompletionNotice::Paused() {
    std::lock_guard lock(m_csNotice);
    // m_bPending is kept, unlike in Stopped.
    m_bRunning = false;
}

void CCompletionNotice::Stopped() {
    std::lock_guard lock(m_csNotice);
    m_bRunning = false;
    m_bPending = false;
}
