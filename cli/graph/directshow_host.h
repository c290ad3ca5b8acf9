// zembrel convert --directshow (Windows build): the conversion through a
// DirectShow filter graph of the platform's filter graph manager. Our
// transport stream source feeds TS Zembrel, created through COM by its
// class identifier from the registered zembrel.ax, and our stride sink
// takes what comes out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "comptr.h"

#include "files/file_io.h"
#include "stride_sink.h"
#include "timing/timing_mode.h"
#include "transport_source.h"
#include "zembrel.h"

namespace zembrel::cli {

// The platform's filter graph manager and the filter that goes between
// source and sink, made on a thread of their own from the time this is
// made: loading the DirectShow runtime is most of the graph path's start,
// and it goes on while the caller opens and checks its files. The thread
// loads the runtime on a desktop of its own (WindowlessDesktop) and stays
// in COM's multithreaded apartment until this is destroyed, so that what
// it made lives on in the caller's hands; the caller takes it from a
// thread in the same apartment. One graph's worth: Take gives it once.
class GraphStart {
public:
    // createFilter makes the filter between source and sink; when empty,
    // TS Zembrel is created through COM by its class identifier. Tests put
    // their own filters there.
    explicit GraphStart(std::function<ComPtr<IBaseFilter>()> createFilter = {});
    // Waits for the thread, which releases what was not taken.
    ~GraphStart();
    GraphStart(const GraphStart&) = delete;
    GraphStart& operator=(const GraphStart&) = delete;

    struct Made {
        ComPtr<IGraphBuilder> graph;
        ComPtr<IBaseFilter> filter;
    };
    // Waits until both are made and hands them over; a failure to make
    // either is thrown here, as ToolError with its reason and what to do.
    Made Take();

private:
    void Make(const std::function<ComPtr<IBaseFilter>()>& createFilter);

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bMade = false;  // m_made or m_error holds the outcome
    bool m_bDone = false;  // the thread may leave COM and end
    Made m_made;
    std::exception_ptr m_error;
    std::thread m_thread;
};

struct GraphRunHooks {
    // Bytes read so far, about ten times a second while the graph runs.
    std::function<void(std::uint64_t)> progress;
    // Asked as often; true stops the graph and ends the run as interrupted.
    std::function<bool()> interrupted;
    // The graph manager and filter, made ahead; when null, the run makes
    // its own with createFilter (as GraphStart's).
    GraphStart* start = nullptr;
    std::function<ComPtr<IBaseFilter>()> createFilter;
};

struct GraphRunResult {
    std::uint64_t bytesRead = 0;
    std::uint64_t packets = 0;       // transport packets converted, as the filter reports
    std::uint64_t samples = 0;       // samples the source delivered
    std::uint64_t partialBytes = 0;  // bytes of an unfinished packet the filter dropped
    ZEMBREL_STATUS status{};         // the filter's status at the end of the run
};

// Builds the graph, runs it until the sink has the whole stream, then
// stops it and releases every object. Everything read goes through the
// graph, in reads of the source's own size that need not end at a packet,
// made on the source's reading thread ahead of the conversion; write gets
// the stride stream in order. What the run converted comes from
// the filter's IZembrelStatus. A failure throws ToolError with the reason:
// an exception of read or write is rethrown as it came.
GraphRunResult ConvertThroughGraph(const TransportReader& read, const StrideWriter& write,
                                   const GraphRunHooks& hooks);
// The same run, with take given the sink's samples themselves, to keep
// while their bytes are used elsewhere. Whatever take keeps must be given
// up while COM still runs on this thread (see HeldStrideSample): the
// caller holds COM for as long as it keeps samples.
GraphRunResult ConvertThroughGraph(const TransportReader& read, const StrideSampleTaker& take,
                                   const GraphRunHooks& hooks);

// convert's engine through the graph that start made: read gives the
// input's bytes as the source asks for them, the strides go to output, and
// progress hears the bytes read about ten times a second. The report is
// the filter's own account of the run (IZembrelStatus): nothing is
// converted or read a second time for it. OUTPUT is left to the caller to
// commit.
EngineRun ConvertInGraph(const TransportReader& read, OutputFile& output,
                         const std::function<void(std::uint64_t bytesRead)>& progress, GraphStart& start);
// The same with a graph started here, its filter made by createFilter (as
// GraphStart's).
EngineRun ConvertInGraph(const TransportReader& read, OutputFile& output,
                         const std::function<void(std::uint64_t bytesRead)>& progress,
                         std::function<ComPtr<IBaseFilter>()> createFilter = {});

}  // namespace zembrel::cli
