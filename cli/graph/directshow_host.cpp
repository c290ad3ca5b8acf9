#include "graph/directshow_host.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dshow_platform.h"
#include "files/utf8.h"
#include "graph/sample_stage.h"
#include "graph/windowless_desktop.h"
#include "report/exit_codes.h"
#include "report/messages.h"
#include "report/progress.h"
#include "result_text.h"
#include "stride_converter.h"
#include "timing/core_conversion.h"
#include "zembrel.h"

namespace zembrel::cli {
namespace {

constexpr std::uint32_t kStrideBytes = kDefaultStrideFormat.dwStride;
constexpr DWORD kEventWaitMs = 100;

[[noreturn]] void Fail(const std::string& text) { throw ToolError(kExitError, text); }

// An HRESULT for a message, with its name and the system's text for it.
std::string HresultText(HRESULT hr) { return ToUtf8(::HresultText(hr)); }

// COM for this thread, for as long as the graph lives. A thread that has
// COM in another apartment already keeps it.
class ComApartment {
public:
    ComApartment() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {
        if (FAILED(m_hr) && m_hr != RPC_E_CHANGED_MODE) Fail("cannot start COM: " + HresultText(m_hr));
    }
    ~ComApartment() {
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    HRESULT m_hr;
};

// The module path that the registry names for TS Zembrel, if any: in this
// program's own view of the registry, or with view KEY_WOW64_64KEY or
// KEY_WOW64_32KEY in the 64-bit or the 32-bit one.
std::optional<std::wstring> RegisteredModulePath(REGSAM view = 0) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\" ZEMBREL_FILTER_CLSID_TEXT L"\\InprocServer32", 0,
                      KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::optional<std::wstring> result;
    DWORD cb = 0;
    if (RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &cb) == ERROR_SUCCESS) {
        std::wstring path(cb / sizeof(wchar_t) + 1, L'\0');
        cb = static_cast<DWORD>(path.size() * sizeof(wchar_t));
        if (RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, path.data(), &cb) == ERROR_SUCCESS) {
            path.resize(wcsnlen(path.c_str(), path.size()));
            result = std::move(path);
        }
    }
    RegCloseKey(key);
    return result;
}

// Where TS Zembrel is registered for the other architecture only: what to
// say about it, with the regsvr32 and the module this program needs. A
// program loads a module of its own architecture only.
std::string OtherArchitectureHint() {
#if defined(_WIN64)
    const std::optional<std::wstring> other = RegisteredModulePath(KEY_WOW64_32KEY);
    if (!other) return {};
    return "TS Zembrel is not registered for 64-bit programs such as this 64-bit zembrel.exe, which loads the "
           "x64 module only: only the x86 module is registered ('" + ToUtf8(*other) +
           "'). Register the x64 zembrel.ax (the x64 folder of the release) with the 64-bit regsvr32, as "
           "administrator: '%SystemRoot%\\System32\\regsvr32.exe x64\\zembrel.ax' (under Wine: 'wine regsvr32 "
           "x64\\zembrel.ax'), or use the 32-bit zembrel.exe beside the x86 module";
#else
    BOOL wow64 = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64) return {};  // 32-bit Windows has one view
    const std::optional<std::wstring> other = RegisteredModulePath(KEY_WOW64_64KEY);
    if (!other) return {};
    return "TS Zembrel is not registered for 32-bit programs such as this 32-bit zembrel.exe, which loads the "
           "x86 module only: only the x64 module is registered ('" + ToUtf8(*other) +
           "'). Register the x86 zembrel.ax (the x86 folder of the release) with the 32-bit regsvr32, as "
           "administrator: '%SystemRoot%\\SysWOW64\\regsvr32.exe x86\\zembrel.ax' (under Wine: 'wine regsvr32 "
           "x86\\zembrel.ax'), or use the 64-bit zembrel.exe beside the x64 module";
#endif
}

ComPtr<IBaseFilter> CreateZembrelFilter() {
    ComPtr<IBaseFilter> filter;
    const HRESULT hr = CoCreateInstance(CLSID_ZembrelFilter, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_PPV_ARGS(filter.GetAddressOf()));
    if (SUCCEEDED(hr)) return filter;
    const std::string registerHint =
        "register it with 'regsvr32 zembrel.ax' (under Wine: 'wine regsvr32 zembrel.ax'), "
        "naming zembrel.ax where it stays, then run again";
    const std::optional<std::wstring> modulePath = RegisteredModulePath();
    if (hr == REGDB_E_CLASSNOTREG || !modulePath) {
        if (const std::string other = OtherArchitectureHint(); !other.empty()) Fail(other);
        Fail("TS Zembrel is not registered (no COM class " ZEMBREL_FILTER_CLSID_TEXT "): " + registerHint);
    }
    // The platforms answer a missing module differently (Wine: access
    // denied), so the registered path itself is looked at.
    const std::string module = "'" + ToUtf8(*modulePath) + "'";
    if (GetFileAttributesW(modulePath->c_str()) == INVALID_FILE_ATTRIBUTES) {
        Fail("TS Zembrel is registered, but its module cannot be loaded from the registered path " + module +
             ": there is no such file (" + HresultText(hr) + "); " + registerHint);
    }
    Fail("cannot create TS Zembrel from its registered module " + module + ": " + HresultText(hr));
}

// The first pin of filter facing dir.
ComPtr<IPin> FindPin(IBaseFilter* pFilter, PIN_DIRECTION dir, const char* pFilterName) {
    ComPtr<IEnumPins> pins;
    if (SUCCEEDED(pFilter->EnumPins(pins.GetAddressOf()))) {
        ComPtr<IPin> pin;
        while (pins->Next(1, pin.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
            PIN_DIRECTION pinDir{};
            if (SUCCEEDED(pin->QueryDirection(&pinDir)) && pinDir == dir) return pin;
        }
    }
    Fail(std::string(pFilterName) + " has no " + (dir == PINDIR_INPUT ? "input" : "output") + " pin");
}

void Connect(IGraphBuilder* pGraph, IBaseFilter* pFrom, const char* pFromName, IBaseFilter* pTo,
             const char* pToName) {
    const ComPtr<IPin> out = FindPin(pFrom, PINDIR_OUTPUT, pFromName);
    const ComPtr<IPin> in = FindPin(pTo, PINDIR_INPUT, pToName);
    const HRESULT hr = pGraph->ConnectDirect(out.Get(), in.Get(), nullptr);
    if (FAILED(hr)) {
        Fail(std::string("the graph cannot connect ") + pFromName + " to " + pToName + ": " + HresultText(hr));
    }
}

void AddFilter(IGraphBuilder* pGraph, IBaseFilter* pFilter, const wchar_t* pName) {
    const HRESULT hr = pGraph->AddFilter(pFilter, pName);
    if (FAILED(hr)) Fail("cannot add " + ToUtf8(pName) + " to the graph: " + HresultText(hr));
}

// The first exception that the reader or the writer threw on the
// streaming thread, to be rethrown on the application thread.
class FirstError {
public:
    void Keep(std::exception_ptr error) {
        std::lock_guard lock(m_mutex);
        if (!m_error) m_error = std::move(error);
    }
    void RethrowIfAny() {
        std::lock_guard lock(m_mutex);
        if (m_error) std::rethrow_exception(m_error);
    }

private:
    std::mutex m_mutex;
    std::exception_ptr m_error;
};

// Stops the graph on every way out once it has been started.
class RunningGraph {
public:
    explicit RunningGraph(IMediaControl* pControl) : m_pControl(pControl) {
        const HRESULT hr = m_pControl->Run();
        if (FAILED(hr)) {
            m_pControl->Stop();
            Fail("the graph does not run: " + HresultText(hr));
        }
    }
    ~RunningGraph() { m_pControl->Stop(); }
    RunningGraph(const RunningGraph&) = delete;
    RunningGraph& operator=(const RunningGraph&) = delete;

private:
    IMediaControl* const m_pControl;
};

}  // namespace

GraphStart::GraphStart(std::function<ComPtr<IBaseFilter>()> createFilter) {
    try {
        m_thread = std::thread([this, createFilter = std::move(createFilter)] { Make(createFilter); });
    } catch (const std::exception& error) {
        m_error = std::make_exception_ptr(
            ToolError(kExitError, std::string("cannot start a thread to load DirectShow: ") + error.what()));
        m_bMade = true;
    }
}

GraphStart::~GraphStart() {
    {
        std::lock_guard lock(m_mutex);
        m_bDone = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void GraphStart::Make(const std::function<ComPtr<IBaseFilter>()>& createFilter) {
    // The common controls that the graph manager loads ask for this
    // thread's desktop.
    const WindowlessDesktop desktop;
    std::optional<ComApartment> com;
    try {
        com.emplace();
        Made made;
        const HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_PPV_ARGS(made.graph.GetAddressOf()));
        if (FAILED(hr)) Fail("cannot create the DirectShow filter graph manager: " + HresultText(hr));
        made.filter = createFilter ? createFilter() : CreateZembrelFilter();
        if (made.filter == nullptr) Fail("no filter to put between the source and the sink");
        std::lock_guard lock(m_mutex);
        m_made = std::move(made);
    } catch (...) {
        std::lock_guard lock(m_mutex);
        m_error = std::current_exception();
    }
    std::unique_lock lock(m_mutex);
    m_bMade = true;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_bDone; });
    m_made = {};  // released while COM still runs here
}

GraphStart::Made GraphStart::Take() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_bMade; });
    if (m_error) std::rethrow_exception(m_error);
    return std::move(m_made);
}

GraphRunResult ConvertThroughGraph(const TransportReader& read, const StrideWriter& write,
                                   const GraphRunHooks& hooks) {
    return ConvertThroughGraph(read, StrideSampleTaker([&write](const HeldStrideSample& held) {
                                   write({held.pData, held.cbData});
                               }), hooks);
}

GraphRunResult ConvertThroughGraph(const TransportReader& read, const StrideSampleTaker& take,
                                   const GraphRunHooks& hooks) {
    std::optional<GraphStart> ownStart;
    GraphStart& start = hooks.start != nullptr ? *hooks.start : ownStart.emplace(hooks.createFilter);
    // This thread joins the apartment of the start's thread before it takes
    // what that thread made.
    const ComApartment com;
    FirstError firstError;

    const ComPtr<CTransportSource> source = CTransportSource::Create([&](std::span<std::uint8_t> buffer) {
        try {
            return read(buffer);
        } catch (...) {
            firstError.Keep(std::current_exception());
            throw;
        }
    });
    const ComPtr<CStrideSink> sink = CStrideSink::CreateHolding([&](HeldStrideSample held) {
        try {
            take(std::move(held));
        } catch (...) {
            firstError.Keep(std::current_exception());
            throw;
        }
    });
    if (source == nullptr || sink == nullptr) Fail("out of memory for the graph's filters");
    const GraphStart::Made made = start.Take();
    const ComPtr<IGraphBuilder>& graph = made.graph;
    const ComPtr<IBaseFilter>& zembrel = made.filter;
    if (graph == nullptr || zembrel == nullptr) Fail("the graph's start was taken already");

    AddFilter(graph.Get(), source.Get(), L"Transport stream source");
    AddFilter(graph.Get(), zembrel.Get(), L"TS Zembrel");
    AddFilter(graph.Get(), sink.Get(), L"Stride stream sink");
    Connect(graph.Get(), source.Get(), "the transport stream source", zembrel.Get(), "TS Zembrel");
    Connect(graph.Get(), zembrel.Get(), "TS Zembrel", sink.Get(), "the stride stream sink");

    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    if (FAILED(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(control.GetAddressOf()))) ||
        FAILED(graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(events.GetAddressOf())))) {
        Fail("the filter graph manager offers no IMediaControl or IMediaEvent");
    }
    // No reference clock: nothing in this graph waits for a sample's time,
    // and the graph manager would otherwise make one of its own to run it.
    ComPtr<IMediaFilter> timing;
    if (SUCCEEDED(graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(timing.GetAddressOf())))) {
        timing->SetSyncSource(nullptr);
    }

    GraphRunResult result;
    std::optional<HRESULT> failure;
    std::string failureWhat;
    {
        const RunningGraph running(control.Get());
        for (;;) {
            long code = 0;
            LONG_PTR param1 = 0;
            LONG_PTR param2 = 0;
            const HRESULT hr = events->GetEvent(&code, &param1, &param2, kEventWaitMs);
            if (hr == E_ABORT || hr == VFW_E_TIMEOUT) {
                if (hooks.progress) hooks.progress(source->BytesRead());
                if (hooks.interrupted && hooks.interrupted()) {
                    throw ToolError(kExitInterrupted, "interrupted; nothing was replaced");
                }
                continue;
            }
            if (FAILED(hr)) Fail("cannot follow the graph's events: " + HresultText(hr));
            events->FreeEventParams(code, param1, param2);
            if (code == EC_COMPLETE) {
                if (FAILED(static_cast<HRESULT>(param1))) failure = static_cast<HRESULT>(param1);
                break;
            }
            if (code == EC_ERRORABORT || code == EC_STREAM_ERROR_STOPPED || code == EC_USERABORT) {
                failure = code == EC_USERABORT ? E_ABORT : static_cast<HRESULT>(param1);
                failureWhat = code == EC_USERABORT ? "the graph was stopped by its user" : "";
                break;
            }
        }
    }  // stopped: the streaming thread has ended
    result.bytesRead = source->BytesRead();
    result.samples = source->SamplesDelivered();

    firstError.RethrowIfAny();
    if (failure) {
        // The sink's reason first: a sample that the sink fails is also
        // one that the source sees refused.
        std::string reason = sink->ErrorText();
        if (reason.empty()) reason = source->ErrorText();
        if (reason.empty()) reason = failureWhat;
        if (reason.empty()) reason = "a filter of the graph failed a sample";
        Fail("the graph conversion failed after " + std::to_string(sink->BytesWritten() / kStrideBytes) +
             " packets: " + reason + " (" + HresultText(*failure) + ")");
    }
    // The filter's own account of the run, in one reading: what it
    // converted and what it found, and the unfinished packet it dropped
    // at the end of the stream.
    ComPtr<IZembrelStatus> status;
    result.status.cbSize = sizeof(result.status);
    if (FAILED(zembrel->QueryInterface(IID_IZembrelStatus, reinterpret_cast<void**>(status.GetAddressOf()))) ||
        FAILED(status->GetStatus(&result.status))) {
        Fail("TS Zembrel in the graph reports no status (IZembrelStatus); is zembrel.ax an older build?");
    }
    result.packets = result.status.ullPacketsConverted;
    result.partialBytes = result.status.ullUnfinishedBytesDropped;
    // Every whole packet that went in came out, and the filter says so.
    const std::uint64_t packetsIn = source->BytesDelivered() / kTransportPacketSize;
    if (!sink->EndOfStreamReached() || sink->BytesWritten() != packetsIn * kStrideBytes ||
        result.packets != packetsIn) {
        Fail("the graph ended without the whole stream: " + std::to_string(packetsIn) + " packets went in, " +
             std::to_string(sink->BytesWritten() / kStrideBytes) + " came out, and TS Zembrel reports " +
             std::to_string(result.packets) + " converted");
    }
    return result;
}

namespace {

// The report of a run through the graph, from what the filter reported
// of it: its status and what its conversion's walk met, which a filter
// older than this tool (a record of an earlier form) does not tell; its
// summary then says what the status has.
RunReport GraphReport(const GraphRunResult& result) {
    const ZEMBREL_STATUS& status = result.status;
    RunReport report;
    ConversionSummary& summary = report.summary;
    summary.packets = status.ullPacketsConverted;
    summary.programNumber = status.wProgramNumber;
    summary.pmtPid = status.wPmtPid;
    summary.pcrPid = status.wPcrPid;
    summary.programFound = status.bProgramNumberFound != FALSE;
    summary.pcrPidFound = status.bPcrPidFound != FALSE;
    summary.pcrs = {status.ullPcrsRead, status.ullEstimatesAccepted, status.ullEstimatesRejected};
    summary.ticksPerPacket = status.dTicksPerPacket;
    summary.streamTicks = status.ullClockTicks;
    const bool hasFacts = status.cbSize >= sizeof(ZEMBREL_STATUS);
    if (hasFacts) {
        StreamFactsValues seen;
        for (DWORD i = 0; i < std::min<DWORD>(status.cPrograms, ZEMBREL_MAX_PROGRAMS); ++i) {
            seen.patPrograms.push_back({status.Programs[i].wProgramNumber, status.Programs[i].wPmtPid});
        }
        seen.pcrs = status.ullPcrsRead;
        for (DWORD i = 0; i < std::min<DWORD>(status.cPcrPidsElsewhere, ZEMBREL_PCR_PIDS_LISTED); ++i) {
            seen.pcrsElsewhere[status.PcrPidsElsewhere[i].wPid] = status.PcrPidsElsewhere[i].ullPcrs;
        }
        seen.pidsElsewhere = status.cPcrPidsElsewhere;
        seen.missingSync = status.ullPacketsWithoutSync;
        seen.intervals = status.ullPcrIntervals;
        seen.restarts = status.ullPcrRestarts;
        seen.outOfWindow = status.ullIntervalsOutOfWindow;
        seen.intervalPackets = status.ullIntervalPackets;
        seen.periods = status.llIntervalPeriods;
        seen.minMbps = status.dMinMbps;
        seen.maxMbps = status.dMaxMbps;
        seen.minIntervalMs = status.dMinIntervalMs;
        seen.maxIntervalMs = status.dMaxIntervalMs;
        seen.minPace = status.dMinPaceEstimate;
        seen.maxPace = status.dMaxPaceEstimate;
        if (status.bEstimateAccepted) seen.firstAccepted = status.ullFirstAcceptedPacket;
        seen.programChanges = status.ullProgramChanges;
        if (status.dwFirstProgramChange <= ZEMBREL_PROGRAM_PCR_PID) {
            seen.firstChange = {static_cast<ProgramChange::Kind>(status.dwFirstProgramChange), status.wChangedProgram,
                                status.wChangedFrom, status.wChangedTo};
        }
        summary.missingSync = status.ullPacketsWithoutSync;
        summary.facts.emplace(std::move(seen));
        TimingSummary offsets;
        offsets.pcrs = status.ullOffsetPcrs;
        offsets.minMs = status.dMinOffsetMs;
        offsets.maxMs = status.dMaxOffsetMs;
        offsets.finalMs = status.dFinalOffsetMs;
        summary.offsets = offsets;
    }
    report.timingLines = PaceLines(summary);
    report.clockWarning = ClockWarning(summary);
    char through[256];
    std::snprintf(through, sizeof through,
                  "a DirectShow graph: source, TS Zembrel, sink (%" PRIu64 " samples of up to %zu bytes in, %" PRIu64
                  " out)",
                  result.samples, kSourceReadBytes, status.ullSamplesDelivered);
    report.engineLines.push_back({"through", through});
    if (!hasFacts) {
        report.engineLines.push_back(
            {"stream facts", "not reported: the registered zembrel.ax is older than this zembrel.exe, and tells its "
                             "status only"});
    }
    return report;
}

}  // namespace

EngineRun ConvertInGraph(const TransportReader& read, OutputFile& output,
                         const std::function<void(std::uint64_t bytesRead)>& progress, GraphStart& start) {
    // COM for as long as the stage below keeps the graph's samples.
    const ComApartment com;
    // The strides are written from the samples themselves, on a thread of
    // their own, as without the graph the writer's thread writes behind.
    SampleStage writing([&](const HeldStrideSample& held) { output.Write({held.pData, held.cbData}); });
    GraphRunHooks hooks;
    hooks.progress = progress;
    hooks.interrupted = [] { return InterruptRequested(); };
    hooks.start = &start;
    // The source reads the input on a thread of its own, straight into its
    // samples, ahead of the sample the graph converts, as the tool reads
    // ahead without the graph.
    const GraphRunResult result = FinishStage(writing, [&] {
        return ConvertThroughGraph(read, StrideSampleTaker([&](HeldStrideSample held) { writing.Give(std::move(held)); }),
                                   hooks);
    });
    return {GraphReport(result), result.partialBytes};
}

EngineRun ConvertInGraph(const TransportReader& read, OutputFile& output,
                         const std::function<void(std::uint64_t bytesRead)>& progress,
                         std::function<ComPtr<IBaseFilter>()> createFilter) {
    GraphStart start(std::move(createFilter));
    return ConvertInGraph(read, output, progress, start);
}

}  // namespace zembrel::cli
