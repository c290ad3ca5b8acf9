// The end of the stream at a renderer: the graph hears EC_COMPLETE once
// the stream has ended and the filter runs, at once if it runs already,
// else on its next Run. A stop forgets a notice not yet sent.
#pragma once

#include <mutex>

#include "basefilter.h"

class CCompletionNotice {
public:
    // The stream has ended.
    void EndOfStream(CBaseFilter* pFilter);
    // The filter runs now (after its Run succeeded).
    void Running(CBaseFilter* pFilter);
    // The filter has paused: a notice waits for the next Run.
    void Paused();
    // The filter has stopped.
    void Stopped();

private:
    std::mutex m_csNotice;
    bool m_bRunning = false;
    bool m_bPending = false;
};
