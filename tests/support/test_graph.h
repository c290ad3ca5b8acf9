// A source, one filter under test and a sink in the platform's filter graph
// manager, connected directly, with the graph's control and event queue.
#pragma once

#include <vector>

#include "test_filters.h"

namespace zembrel::test {

class CTestGraph {
public:
    // Adds the three filters and connects source -> middle -> sink with
    // the pins given. Returns the first failure.
    HRESULT Build(IBaseFilter* pSource, IPin* pSourceOut, IBaseFilter* pMiddle, IPin* pMiddleIn,
                  IPin* pMiddleOut, IBaseFilter* pSink, IPin* pSinkIn);

    // Runs the graph until it reports the end (EC_COMPLETE) or an abort
    // (EC_ERRORABORT) of the stream, or until timeoutMs pass, and gives that
    // event's code (0 after the time, with a test failure). The events
    // before it are kept in Events().
    LONG RunToEnd(DWORD timeoutMs = 10000);
    // Discards the events waiting in the queue and those kept.
    void DrainEvents();
    // Stops the graph and releases it, so that the filters are disconnected
    // and only the test's own references are left.
    void Release();

    const std::vector<LONG>& Events() const { return m_Events; }
    IGraphBuilder* Graph() const { return m_pGraph.Get(); }
    IMediaControl* Control() const { return m_pControl.Get(); }
    IMediaEvent* Event() const { return m_pEvent.Get(); }

private:
    ComPtr<IGraphBuilder> m_pGraph;
    ComPtr<IMediaControl> m_pControl;
    ComPtr<IMediaEvent> m_pEvent;
    std::vector<LONG> m_Events;
};

}  // namespace zembrel::test
