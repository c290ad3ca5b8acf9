/*
 * Creates a filter graph, joins the given filters pin to pin, then runs it and polls its event
 * queue for the end of the stream. A Build must succeed before either run method, since they use
 * the interfaces it obtains. Neither run method stops the graph; Release or the destructor does.
 * Kept events add up over runs until DrainEvents clears them.
 */
#include "test_graph.h"

#include <gtest/gtest.h>

namespace zembrel::test {

CTestGraph::~CTestGraph() {
    if (m_pControl) m_pControl->Stop();
}

HRESULT CTestGraph::Build(IBaseFilter* pSource, IPin* pSourceOut, IBaseFilter* pMiddle, IPin* pMiddleIn,
                          IPin* pMiddleOut, IBaseFilter* pSink, IPin* pSinkIn, const AM_MEDIA_TYPE* pmtSink) {
    // Creates the graph and makes the first connection, so the middle filter's input type is
    // settled before its output is connected.
    HRESULT hr = Build(pSource, pSourceOut, pMiddle, pMiddleIn);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = m_pGraph->AddFilter(pSink, L"Sink"))) return hr;
    return m_pGraph->ConnectDirect(pMiddleOut, pSinkIn, pmtSink);
}

HRESULT CTestGraph::Build(IBaseFilter* pUpstream, IPin* pOut, IBaseFilter* pDownstream, IPin* pIn) {
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(m_pGraph.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) return hr;
    // QueryInterface by IID: mingw's headers give IMediaEvent no __uuidof.
    if (FAILED(hr = m_pGraph->QueryInterface(IID_IMediaControl,
                                             reinterpret_cast<void**>(m_pControl.ReleaseAndGetAddressOf()))) ||
        FAILED(hr = m_pGraph->QueryInterface(IID_IMediaEvent,
                                             reinterpret_cast<void**>(m_pEvent.ReleaseAndGetAddressOf())))) {
        return hr;
    }
    if (FAILED(hr = m_pGraph->AddFilter(pUpstream, L"Source"))) return hr;
    if (FAILED(hr = m_pGraph->AddFilter(pDownstream, L"Filter"))) return hr;
    return m_pGraph->ConnectDirect(pOut, pIn, nullptr);
}

LONG CTestGraph::RunToEnd(DWORD timeoutMs) {
    const LONG lCode = RunUntilEnd(timeoutMs);
    if (lCode == 0) ADD_FAILURE() << "the stream did not end";
    return lCode;
}

LONG CTestGraph::RunUntilEnd(DWORD timeoutMs) {
    EXPECT_TRUE(SUCCEEDED(m_pControl->Run()));
    // Polled: the queue's wait may end early without an event.
    const ULONGLONG ullDeadline = GetTickCount64() + timeoutMs;
    while (GetTickCount64() < ullDeadline) {
        LONG lCode = 0;
        LONG_PTR p1 = 0;
        LONG_PTR p2 = 0;
        // Each wait is at most 50 ms, so the deadline is overrun by about that much at worst. A
        // timeout of 0 skips the loop and leaves the graph running.
        if (m_pEvent->GetEvent(&lCode, &p1, &p2, 50) != S_OK) continue;
        m_pEvent->FreeEventParams(lCode, p1, p2);
        if (lCode == EC_COMPLETE || lCode == EC_ERRORABORT) {
            m_EndParam = p1;
            return lCode;
        }
        m_Events.push_back(lCode);
    }
    // m_EndParam still holds the value of an earlier run here.
    return 0;
}

void CTestGraph::DrainEvents() {
    LONG lCode = 0;
    LONG_PTR p1 = 0;
    LONG_PTR p2 = 0;
    // A zero wait ends the loop once the queue is empty.
    while (m_pEvent && m_pEvent->GetEvent(&lCode, &p1, &p2, 0) == S_OK) {
        m_pEvent->FreeEventParams(lCode, p1, p2);
    }
    m_Events.clear();
}

void CTestGraph::Release() {
    if (m_pControl) {
        EXPECT_EQ(m_pControl->Stop(), S_OK);
    }
    m_pControl.Reset();
    m_pEvent.Reset();
    // All three pointers refer to one graph object, so it goes only with the last of them.
    m_pGraph.Reset();
}

}  // namespace zembrel::test
