// A source, one filter under test and a sink (or just two filters) in the
// platform's filter graph manager, connected directly, with the graph's
// control and event queue. The graph stops when the helper goes.
#pragma once

#include <vector>

#include "test_filters.h"

namespace zembrel::test {

class CTestGraph {
public:
    CTestGraph() = default;
    CTestGraph(const CTestGraph&) = delete;
    CTestGraph& operator=(const CTestGraph&) = delete;
    ~CTestGraph();

    // Adds the three filters and connects source -> middle -> sink with
    // the pins given, the last connection with pmtSink when given. Returns
    // the first failure.
    HRESULT Build(IBaseFilter* pSource, IPin* pSourceOut, IBaseFilter* pMiddle, IPin* pMiddleIn,
                  IPin* pMiddleOut, IBaseFilter* pSink, IPin* pSinkIn, const AM_MEDIA_TYPE* pmtSink = nullptr);
    // The same with two filters, upstream -> downstream.
    HRESULT Build(IBaseFilter* pUpstream, IPin* pOut, IBaseFilter* pDownstream, IPin* pIn);

    // Runs the graph until it reports the end (EC_COMPLETE) or an abort
    // (EC_ERRORABORT) of the stream, or until timeoutMs pass, and gives that
    // event's code (0 after the time, with a test failure). The events
    // before it are kept in Events().
    LONG RunToEnd(DWORD timeoutMs = 10000);
    // The same, for a stream that may not end: 0 after the time, quietly.
    LONG RunUntilEnd(DWORD timeoutMs);
    // The first parameter of the event that ended the last run (the
    // failure of an EC_ERRORABORT).
    LONG_PTR EndParam() const { return m_EndParam; }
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
    LONG_PTR m_EndParam = 0;
};

}  // namespace zembrel::test
