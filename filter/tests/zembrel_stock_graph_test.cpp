// CZembrelFilter among the platform's own filters: File Source (Async) in,
// read in pull mode; File Writer out, written at the byte positions the
// filter stamps; push sources of every kind of stamp; the stream's own time
// in pull mode; and seeking the file the filter reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "debug_output.h"
#include "filter_status.h"
#include "pullpin.h"
#include "test_fixture.h"
#include "test_graph.h"
#include "trace.h"
#include "transport_stream.h"
#include "zembrel_filter.h"
#include "zembrel.h"
#include "zembrel_pins.h"

namespace zembrel::test {
namespace {

using Bytes = std::vector<BYTE>;
constexpr std::size_t P = 188;

Bytes ReadFile(const std::string& path) {
    Bytes bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    BYTE buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) != 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(file);
    return bytes;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string TestPath(const char* name) { return std::string(ZEMBREL_TEST_DIR) + "/" + name; }

// What the command-line tool's default conversion writes: every whole packet,
// converted by the core from a fresh state.
Bytes Converted(const Bytes& file) {
    CStrideConverter core;
    Bytes out(file.size() / P * 192);
    core.ConvertPackets(file.data(), out.data(), static_cast<std::int32_t>(file.size() / P));
    return out;
}

// More than 10 MB at 10 Mbit/s: a program, a PCR every 100 packets.
Bytes LargeStream() {
    using namespace testkit;
    Bytes stream = Concat({PatPacket(1, 0x80), PmtPacket(0x80, 1, 0x100)});
    constexpr std::int64_t kStep = 100LL * 188 * 8 * 27'000'000 / 10'000'000;
    std::int64_t llPcr = 5'000'000;
    for (std::size_t i = 2; i < 60'000; ++i) {
        if (i % 100 == 2) {
            Append(stream, PcrPacket(0x100, static_cast<std::uint64_t>(llPcr)));
            llPcr += kStep;
        } else {
            Append(stream, CountingPacket({0x47, 0x01, 0x01, static_cast<std::uint8_t>(0x10 | (i & 0x0F))}));
        }
    }
    return stream;
}

// The PCRs of a file, found independently of the filter: on the PID of the
// first packet that carries one, each with its packet, its time in 100 ns
// from the first PCR of its run, and whether it restarts the clock (a step
// back or of more than a second).
struct FilePcr {
    std::size_t nPacket;
    std::int64_t llTime;
    bool bRestart;
};
std::vector<FilePcr> PcrsOf(const Bytes& file) {
    std::vector<FilePcr> pcrs;
    std::optional<int> pid;
    std::int64_t llRunStart = 0;
    std::int64_t llLast = 0;
    for (std::size_t n = 0; (n + 1) * P <= file.size(); ++n) {
        const BYTE* p = file.data() + n * P;
        const int packetPid = ((p[1] & 0x1F) << 8) | p[2];
        if ((p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) continue;
        if (pid && *pid != packetPid) continue;
        pid = packetPid;
        const std::int64_t base = (std::int64_t{p[6]} << 25) | (std::int64_t{p[7]} << 17) | (std::int64_t{p[8]} << 9) |
                                  (std::int64_t{p[9]} << 1) | (p[10] >> 7);
        const std::int64_t pcr = base * 300 + (((p[10] & 1) << 8) | p[11]);
        const bool bRestart = !pcrs.empty() && (pcr <= llLast || pcr - llLast > 27'000'000);
        if (pcrs.empty() || bRestart) llRunStart = pcr;
        llLast = pcr;
        pcrs.push_back({n, ((pcr - llRunStart) * 10 + 13) / 27, bRestart});
    }
    return pcrs;
}

// The file's PCR timeline in 100 ns: a restart goes on by the interval before.
std::vector<std::int64_t> TimelineOf(const std::vector<FilePcr>& pcrs) {
    std::vector<std::int64_t> times;
    for (std::size_t i = 0; i < pcrs.size(); ++i) {
        if (i == 0) {
            times.push_back(0);
        } else if (pcrs[i].bRestart) {
            times.push_back(times.back() + (i >= 2 ? times[i - 1] - times[i - 2] : 0));
        } else {
            times.push_back(times.back() + pcrs[i].llTime - pcrs[i - 1].llTime);
        }
    }
    return times;
}

ComPtr<IPin> PinOf(IBaseFilter* pFilter, PIN_DIRECTION dir) {
    ComPtr<IEnumPins> pEnum;
    if (FAILED(pFilter->EnumPins(pEnum.GetAddressOf()))) return {};
    for (ComPtr<IPin> pPin; pEnum->Next(1, pPin.ReleaseAndGetAddressOf(), nullptr) == S_OK;) {
        PIN_DIRECTION d{};
        if (SUCCEEDED(pPin->QueryDirection(&d)) && d == dir) return pPin;
    }
    return {};
}

// Switches the trace on for a test and back off after it.
class CTraceOn {
public:
    CTraceOn() { SetTraceOn(true); }
    ~CTraceOn() { SetTraceOn(false); }
    CTraceOn(const CTraceOn&) = delete;
    CTraceOn& operator=(const CTraceOn&) = delete;
};

// An upstream that only answers reads, and whose reads cannot be had: it
// gives no allocator.
class CUnreadablePin final : public CBasePin, public IAsyncReader {
public:
    CUnreadablePin(CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr)
        : CBasePin(L"Unreadable pin", pFilter, pLock, phr, L"Out", PINDIR_OUTPUT) {}
    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IAsyncReader)) return GetInterface(static_cast<IAsyncReader*>(this), ppv);
        return CBasePin::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override {
        if (iPosition != 0) return VFW_S_NO_MORE_ITEMS;
        *pmt = StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE EndFlush() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE RequestAllocator(IMemAllocator*, ALLOCATOR_PROPERTIES*, IMemAllocator**) override {
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE Request(IMediaSample*, DWORD_PTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WaitForNext(DWORD, IMediaSample**, DWORD_PTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SyncReadAligned(IMediaSample*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SyncRead(LONGLONG, LONG, BYTE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Length(LONGLONG* pTotal, LONGLONG* pAvailable) override {
        *pTotal = *pAvailable = 1 << 20;
        return S_OK;
    }
};

class CUnreadableSource final : public CBaseFilter {
public:
    CUnreadableSource() : CBaseFilter(L"Unreadable source", nullptr, &m_csFilter, GUID_NULL) {}
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_Pin : nullptr; }
    CUnreadablePin* OutputPin() { return &m_Pin; }

private:
    CCritSec m_csFilter;
    HRESULT m_hr = S_OK;
    CUnreadablePin m_Pin{this, &m_csFilter, &m_hr};
};

class StockGraphTest : public LiveObjectsTest {
protected:
    void SetUp() override {
        m_pFilter = CreateFilter<CZembrelFilter>(&m_pZembrel);
        ASSERT_NE(m_pFilter, nullptr);
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(m_pGraph.GetAddressOf())),
                  S_OK);
        ASSERT_EQ(m_pGraph->AddFilter(m_pZembrel.Get(), L"TS Zembrel"), S_OK);
    }

    void TearDown() override {
        if (m_pGraph) {
            ComPtr<IMediaControl> pControl;
            m_pGraph.As(&pControl);
            if (pControl) pControl->Stop();
        }
        m_pGraph = nullptr;
        m_pSink = nullptr;
        m_pSource = nullptr;
        m_pUpstream = nullptr;
        m_pWriter = nullptr;
        if (m_pZembrel) {
            EXPECT_EQ(RefCount(m_pZembrel.Get()), 1u);
        }
    }

    // A File Source (Async) with path loaded, typed pmt (none: as the
    // source types it itself), connected to the filter.
    HRESULT ConnectFileSource(const std::string& path, const AM_MEDIA_TYPE* pmt) {
        HRESULT hr = CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                      reinterpret_cast<void**>(m_pUpstream.ReleaseAndGetAddressOf()));
        if (FAILED(hr)) return hr;
        ComPtr<IFileSourceFilter> pLoad;
        if (FAILED(hr = m_pUpstream.As(&pLoad))) return hr;
        if (FAILED(hr = pLoad->Load(Wide(path).c_str(), pmt))) return hr;
        if (FAILED(hr = m_pGraph->AddFilter(m_pUpstream.Get(), L"File Source"))) return hr;
        return m_pGraph->ConnectDirect(PinOf(m_pUpstream.Get(), PINDIR_OUTPUT).Get(), m_pFilter->GetPin(0), nullptr);
    }

    HRESULT ConnectPushSource(std::vector<SourceSample> samples) {
        m_pSource = CTestSource::Create(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), std::move(samples));
        HRESULT hr = m_pGraph->AddFilter(m_pSource.Get(), L"Source");
        if (FAILED(hr)) return hr;
        return m_pGraph->ConnectDirect(m_pSource->OutputPin(), m_pFilter->GetPin(0), nullptr);
    }

    HRESULT ConnectFileWriter(const std::string& path) {
        std::remove(path.c_str());
        HRESULT hr = CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                      reinterpret_cast<void**>(m_pWriter.ReleaseAndGetAddressOf()));
        if (FAILED(hr)) return hr;
        ComPtr<IFileSinkFilter> pSink;
        if (FAILED(hr = m_pWriter.As(&pSink))) return hr;
        if (FAILED(hr = pSink->SetFileName(Wide(path).c_str(), nullptr))) return hr;
        if (FAILED(hr = m_pGraph->AddFilter(m_pWriter.Get(), L"File Writer"))) return hr;
        return m_pGraph->ConnectDirect(m_pFilter->GetPin(1), PinOf(m_pWriter.Get(), PINDIR_INPUT).Get(), nullptr);
    }

    HRESULT ConnectTestSink() {
        HRESULT hr = m_pGraph->AddFilter(m_pSink.Get(), L"Sink");
        if (FAILED(hr)) return hr;
        return m_pGraph->ConnectDirect(m_pFilter->GetPin(1), m_pSink->InputPin(), nullptr);
    }

    // Runs the graph until EC_COMPLETE or EC_ERRORABORT (or a minute), and
    // stops it: its code, 0 after the time.
    LONG RunToEnd() {
        ComPtr<IMediaControl> pControl;
        ComPtr<IMediaEvent> pEvent;
        m_pGraph.As(&pControl);
        m_pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(pEvent.GetAddressOf()));
        if (FAILED(pControl->Run())) return -1;
        LONG lCode = 0;
        for (int i = 0; i < 600 && lCode == 0; ++i) {
            LONG code = 0;
            LONG_PTR p1 = 0;
            LONG_PTR p2 = 0;
            while (pEvent->GetEvent(&code, &p1, &p2, 100) == S_OK) {
                pEvent->FreeEventParams(code, p1, p2);
                if (code == EC_COMPLETE || code == EC_ERRORABORT) lCode = code;
            }
        }
        pControl->Stop();
        return lCode;
    }

    ZEMBREL_STATUS Status() { return StatusOf(m_pFilter); }

    // A test sink that takes the strides of the first read (its whole
    // packets) and refuses the sample after them, which stops the reading
    // there; it takes every sample once m_bSinkRefuses is cleared.
    void UseSinkThatStopsAfterTheFirstRead() {
        SinkOptions options;
        options.refuse = [this](IMediaSample* pSample) {
            if (m_bSinkRefuses && m_cbSinkTook >= CPullPin::kReadBytes / P * 192) return true;
            m_cbSinkTook += static_cast<std::size_t>(pSample->GetActualDataLength());
            return false;
        };
        m_pSink = CTestSink::Create(options);
    }
    // Runs the graph until that sink refuses a sample, and stops it.
    void RunUntilTheSinkRefuses() {
        ComPtr<IMediaControl> pControl;
        ASSERT_EQ(m_pGraph.As(&pControl), S_OK);
        ASSERT_EQ(pControl->Run(), S_OK);
        for (int i = 0; i < 60000 && m_pSink->m_cRefused == 0; ++i) Sleep(1);
        ASSERT_NE(m_pSink->m_cRefused, 0u);
        ASSERT_EQ(pControl->Stop(), S_OK);
    }

    // Takes the file source and the test sink out of the graph, so that
    // another file can be connected; a new sink takes the old one's place.
    void TakeOutSourceAndSink() {
        m_pGraph->Disconnect(m_pFilter->GetPin(1));
        m_pGraph->Disconnect(m_pSink->InputPin());
        m_pGraph->RemoveFilter(m_pSink.Get());
        m_pGraph->RemoveFilter(m_pUpstream.Get());
        m_pSink = CTestSink::Create();
    }

    // The output pin's seeking: the filter's of the file it reads.
    ComPtr<IMediaSeeking> OutputSeeking() {
        ComPtr<IMediaSeeking> pSeeking;
        EXPECT_EQ(m_pFilter->GetPin(1)->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(pSeeking.GetAddressOf())),
                  S_OK);
        return pSeeking;
    }

    // The output pin's duration, as the filter seeking its file gives it.
    LONGLONG OutputDuration() {
        ComPtr<IMediaSeeking> pSeeking = OutputSeeking();
        LONGLONG llDuration = 0;
        if (pSeeking) {
            EXPECT_EQ(pSeeking->GetDuration(&llDuration), S_OK);
        }
        return llDuration;
    }

    Bytes SinkOutput(std::size_t nFrom = 0) {
        Bytes all;
        const std::vector<ReceivedSample> samples = m_pSink->Samples();
        for (std::size_t i = nFrom; i < samples.size(); ++i) all.insert(all.end(), samples[i].data.begin(), samples[i].data.end());
        return all;
    }

    // What the sink took from the first sample after the last seek (a
    // discontinuity) on.
    Bytes SinkOutputSinceTheSeek() {
        const std::vector<ReceivedSample> samples = m_pSink->Samples();
        std::size_t nFrom = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (samples[i].bDiscontinuity) nFrom = i;
        }
        return SinkOutput(nFrom);
    }

    ComPtr<IBaseFilter> m_pZembrel;
    CZembrelFilter* m_pFilter = nullptr;
    ComPtr<IGraphBuilder> m_pGraph;
    ComPtr<IBaseFilter> m_pUpstream;
    ComPtr<IBaseFilter> m_pWriter;
    ComPtr<CTestSource> m_pSource;
    ComPtr<CTestSink> m_pSink = CTestSink::Create();
    std::atomic<bool> m_bSinkRefuses{true};
    std::atomic<std::size_t> m_cbSinkTook{0};
};

CMediaType TransportType() { return StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT); }

struct FileCase {
    const char* name;
    std::string (*make)();  // the file's path, made if need be
    bool bTyped;            // loaded as MPEG-2 transport, else as the source types it
};

std::string SampleFile() { return ZEMBREL_SAMPLE_TS; }
std::string LargeFile() {
    const std::string path = TestPath("pull_large.ts");
    WriteFile(path, LargeStream());
    return path;
}
std::string PartialFile() {
    Bytes bytes = ReadFile(ZEMBREL_SAMPLE_TS);
    bytes.resize(1000 * P + 100);  // ends in a partial packet
    const std::string path = TestPath("pull_partial.ts");
    WriteFile(path, bytes);
    return path;
}

const FileCase kFileCases[] = {
    {"BundledSample", SampleFile, false},
    {"BundledSampleTyped", SampleFile, true},
    {"Over10MB", LargeFile, false},
    {"PartialPacketAtTheEnd", PartialFile, true},
};

class FileSourceTest : public StockGraphTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileSourceTest, FileSourceToFileWriterWritesWhatConvertWrites) {
    const FileCase& c = GetParam();
    const std::string input = c.make();
    const std::string output = TestPath((std::string("pull_out_") + c.name + ".m2ts").c_str());
    const CMediaType type = TransportType();
    ASSERT_EQ(ConnectFileSource(input, c.bTyped ? &type : nullptr), S_OK);
    ASSERT_EQ(ConnectFileWriter(output), S_OK);
    EXPECT_EQ(Status().dwInputMode, static_cast<DWORD>(ZEMBREL_INPUT_PULL));
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    const ZEMBREL_STATUS status = Status();
    EXPECT_EQ(status.dwStamps, static_cast<DWORD>(ZEMBREL_STAMPS_BYTE_POSITIONS));
    m_pGraph = nullptr;  // the writer closes the file
    m_pWriter = nullptr;
    const Bytes file = ReadFile(input);
    const Bytes written = ReadFile(output);
    EXPECT_EQ(written.size(), file.size() / P * 192);
    EXPECT_TRUE(written == Converted(file));
    EXPECT_EQ(status.ullUnfinishedBytesDropped, file.size() % P);
}

INSTANTIATE_TEST_SUITE_P(Files, FileSourceTest, ::testing::ValuesIn(kFileCases),
                         [](const ::testing::TestParamInfo<FileCase>& row) { return std::string(row.param.name); });

TEST_F(StockGraphTest, AFileThatIsNoTransportStreamIsRefusedAtConnection) {
    Bytes text;
    for (int i = 0; i < 20000; ++i) text.push_back(static_cast<BYTE>("not a transport stream\n"[i % 23]));
    const std::string path = TestPath("pull_text.ts");
    WriteFile(path, text);
    const CMediaType type = TransportType();
    for (const AM_MEDIA_TYPE* pmt : {static_cast<const AM_MEDIA_TYPE*>(nullptr), static_cast<const AM_MEDIA_TYPE*>(&type)}) {
        SCOPED_TRACE(pmt == nullptr ? "as the source types it" : "typed as MPEG-2 transport");
        const CTraceOn trace;
        const CDebugOutputCapture capture;
        EXPECT_TRUE(FAILED(ConnectFileSource(path, pmt)));
        EXPECT_FALSE(static_cast<CBasePin*>(m_pFilter->GetPin(0))->IsConnected());
        EXPECT_FALSE(capture.LinesWith({L"refuses the file: not a transport stream of 188-byte packets"}).empty());
        if (m_pUpstream) m_pGraph->RemoveFilter(m_pUpstream.Get());
    }
}

// A pull-only upstream whose reads cannot be had is refused, and says why,
// rather than connected to a stream that never comes.
TEST_F(StockGraphTest, AReaderThatCannotBeReadIsRefusedAtConnection) {
    ComPtr<CUnreadableSource> pSource(new CUnreadableSource());
    ASSERT_EQ(m_pGraph->AddFilter(pSource.Get(), L"Unreadable"), S_OK);
    const CTraceOn trace;
    const CDebugOutputCapture capture;
    EXPECT_TRUE(FAILED(m_pGraph->ConnectDirect(pSource->OutputPin(), m_pFilter->GetPin(0), nullptr)));
    EXPECT_FALSE(static_cast<CBasePin*>(m_pFilter->GetPin(0))->IsConnected());
    EXPECT_FALSE(capture.LinesWith({L"answers reads (IAsyncReader), but cannot be read"}).empty());
    m_pGraph->RemoveFilter(pSource.Get());
}

// Stopped in the middle of a read, the reading thread ends and is joined:
// the graph stops and runs again, and the pins disconnect.
TEST_F(StockGraphTest, StopAndDisconnectEndTheReadingThread) {
    const std::string input = LargeFile();
    SinkOptions options;
    options.bKeepSamples = false;
    std::atomic<int> cTaken{0};
    options.onReceive = [&](IMediaSample*, bool bTaken) { cTaken += bTaken ? 1 : 0; };
    m_pSink = CTestSink::Create(options);
    ASSERT_EQ(ConnectFileSource(input, nullptr), S_OK);
    ASSERT_EQ(ConnectTestSink(), S_OK);
    ComPtr<IMediaControl> pControl;
    ASSERT_EQ(m_pGraph.As(&pControl), S_OK);
    ComPtr<IMediaSeeking> pSeeking = OutputSeeking();
    ASSERT_NE(pSeeking, nullptr);
    for (int run = 0; run < 3; ++run) {
        // From the start each time: a run goes on where the last stopped,
        // which may be the end.
        LONGLONG llStart = 0;
        ASSERT_EQ(pSeeking->SetPositions(&llStart, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
                  S_OK);
        ASSERT_EQ(pControl->Run(), S_OK);
        for (int i = 0; i < 10000 && cTaken == 0; ++i) Sleep(1);
        ASSERT_NE(cTaken, 0) << "run " << run << " reads nothing";
        ASSERT_EQ(pControl->Stop(), S_OK);
        cTaken = 0;
    }
    ASSERT_EQ(pControl->Run(), S_OK);
    ASSERT_EQ(pControl->Stop(), S_OK);
    EXPECT_EQ(m_pGraph->Disconnect(m_pFilter->GetPin(0)), S_OK);
    EXPECT_EQ(Status().dwInputMode, static_cast<DWORD>(ZEMBREL_INPUT_UNCONNECTED));
}

// Push sources with every kind of stamp: the File Writer downstream gets byte
// positions, and writes the converted stream whatever the input's stamps; a
// test sink gets the input's times, a start alone as its own stop, none as 0.
struct StampCase {
    const char* name;
    bool bTimes;
    bool bStartOnly;
    bool bByteOffsets;  // else presentation times, 40 ms a sample
};
const StampCase kStampCases[] = {
    {"ByteOffsets", true, false, true},
    {"PresentationTimes", true, false, false},
    {"StartTimesOnly", true, true, false},
    {"Nothing", false, false, false},
};

std::vector<SourceSample> StampedSamples(const Bytes& packets, const StampCase& c) {
    std::vector<SourceSample> samples = SplitIntoSamples(packets, {256 * P});
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto n = static_cast<REFERENCE_TIME>(i);
        if (!c.bTimes) continue;
        samples[i].times = c.bByteOffsets ? std::make_pair(n * 256 * 188, (n + 1) * 256 * 188)
                                          : std::make_pair(n * 400'000, (n + 1) * 400'000);
        samples[i].bStartOnly = c.bStartOnly;
    }
    return samples;
}

class PushStampTest : public StockGraphTest, public ::testing::WithParamInterface<StampCase> {};

TEST_P(PushStampTest, FileWriterWritesTheConvertedStream) {
    const Bytes file = ReadFile(ZEMBREL_SAMPLE_TS);
    const Bytes packets(file.begin(), file.begin() + 40 * 256 * P + 77);
    const std::string output = TestPath((std::string("push_out_") + GetParam().name + ".m2ts").c_str());
    ASSERT_EQ(ConnectPushSource(StampedSamples(packets, GetParam())), S_OK);
    ASSERT_EQ(ConnectFileWriter(output), S_OK);
    EXPECT_EQ(Status().dwInputMode, static_cast<DWORD>(ZEMBREL_INPUT_PUSH));
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    EXPECT_EQ(Status().dwStamps, static_cast<DWORD>(ZEMBREL_STAMPS_BYTE_POSITIONS));
    m_pGraph = nullptr;
    m_pWriter = nullptr;
    EXPECT_TRUE(ReadFile(output) == Converted(packets));
}

TEST_P(PushStampTest, ATestSinkSeesTheInputsTimes) {
    const StampCase& c = GetParam();
    const Bytes file = ReadFile(ZEMBREL_SAMPLE_TS);
    const Bytes packets(file.begin(), file.begin() + 10 * 256 * P);
    const std::vector<SourceSample> sent = StampedSamples(packets, c);
    ASSERT_EQ(ConnectPushSource(sent), S_OK);
    ASSERT_EQ(ConnectTestSink(), S_OK);
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    EXPECT_EQ(Status().dwStamps, static_cast<DWORD>(ZEMBREL_STAMPS_INPUT_TIMES));
    const std::vector<ReceivedSample> received = m_pSink->Samples();
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received[i].hrTime, S_OK);
        const REFERENCE_TIME tStart = c.bTimes ? sent[i].times->first : 0;
        const REFERENCE_TIME tStop = !c.bTimes ? 0 : c.bStartOnly ? tStart : sent[i].times->second;
        EXPECT_EQ(received[i].tStart, tStart);
        EXPECT_EQ(received[i].tStop, tStop);
    }
}

INSTANTIATE_TEST_SUITE_P(Stamps, PushStampTest, ::testing::ValuesIn(kStampCases),
                         [](const ::testing::TestParamInfo<StampCase>& row) { return std::string(row.param.name); });

// Read from a file into a renderer, the samples carry the PCR timeline: each
// PCR starts a sample stamped with its time from the first PCR. Where the PCR
// clock restarts (the bundled sample has a join), the time goes on without a
// jump, and from there by the new clock's PCRs.
TEST_F(StockGraphTest, FileSourceToATestSinkStampsThePcrTimeline) {
    ASSERT_EQ(ConnectFileSource(ZEMBREL_SAMPLE_TS, nullptr), S_OK);
    ASSERT_EQ(ConnectTestSink(), S_OK);
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    EXPECT_EQ(Status().dwStamps, static_cast<DWORD>(ZEMBREL_STAMPS_STREAM_TIME));
    const Bytes file = ReadFile(ZEMBREL_SAMPLE_TS);
    EXPECT_TRUE(SinkOutput() == Converted(file));

    const std::vector<FilePcr> pcrs = PcrsOf(file);
    ASSERT_GT(pcrs.size(), 10u);
    std::size_t nPacket = 0;
    std::size_t nPcr = 0;
    std::int64_t llRunOffset = 0;  // the stamp of the PCR that began the run
    std::int64_t llLastPcrStamp = 0;
    for (const ReceivedSample& sample : m_pSink->Samples()) {
        ASSERT_EQ(sample.hrTime, S_OK);
        if (nPcr < pcrs.size() && pcrs[nPcr].nPacket == nPacket) {
            if (pcrs[nPcr].bRestart) {
                // No jump: on from the last PCR's stamp, by less than a second.
                EXPECT_GT(sample.tStart, llLastPcrStamp);
                EXPECT_LT(sample.tStart, llLastPcrStamp + 10'000'000);
                llRunOffset = sample.tStart;
            }
            EXPECT_NEAR(static_cast<double>(sample.tStart), static_cast<double>(llRunOffset + pcrs[nPcr].llTime), 1.0)
                << "PCR " << nPcr << " at packet " << nPacket;
            llLastPcrStamp = sample.tStart;
            ++nPcr;
        } else if (nPcr == 0) {
            EXPECT_EQ(sample.tStart, 0);  // before the first PCR
        }
        nPacket += sample.data.size() / 192;
        // A PCR inside a sample would not have a stamp of its own.
        if (nPcr < pcrs.size()) {
            EXPECT_GE(pcrs[nPcr].nPacket, nPacket);
        }
    }
    EXPECT_EQ(nPcr, pcrs.size());
}

// The stamps chosen through the setting hold from the next run on: byte
// positions to any filter, or none.
TEST_F(StockGraphTest, TheStampsSettingTakesEffectAtTheNextRun) {
    ComPtr<IZembrelSettings> pSettings;
    ASSERT_EQ(m_pZembrel->QueryInterface(IID_IZembrelSettings, reinterpret_cast<void**>(pSettings.GetAddressOf())), S_OK);
    ASSERT_EQ(ConnectFileSource(ZEMBREL_SAMPLE_TS, nullptr), S_OK);
    ASSERT_EQ(ConnectTestSink(), S_OK);
    ASSERT_EQ(pSettings->SetStamps(ZEMBREL_STAMPS_BYTE_POSITIONS), S_OK);
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    std::uint64_t ullOffset = 0;
    for (const ReceivedSample& sample : m_pSink->Samples()) {
        ASSERT_EQ(sample.hrTime, S_OK);
        EXPECT_EQ(sample.tStart, static_cast<REFERENCE_TIME>(ullOffset));
        ullOffset += sample.data.size();
        EXPECT_EQ(sample.tStop, static_cast<REFERENCE_TIME>(ullOffset));
    }
    ASSERT_EQ(pSettings->SetStamps(ZEMBREL_STAMPS_NONE), S_OK);
    EXPECT_EQ(Status().dwStamps, static_cast<DWORD>(ZEMBREL_STAMPS_BYTE_POSITIONS));  // until the next run
    EXPECT_EQ(Status().dwStampsSetting, static_cast<DWORD>(ZEMBREL_STAMPS_NONE));

    ComPtr<IMediaSeeking> pSeeking = OutputSeeking();
    ASSERT_NE(pSeeking, nullptr);
    LONGLONG llStart = 0;
    ASSERT_EQ(pSeeking->SetPositions(&llStart, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    const std::size_t cBefore = m_pSink->Samples().size();
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    EXPECT_EQ(Status().dwStamps, static_cast<DWORD>(ZEMBREL_STAMPS_NONE));
    const std::vector<ReceivedSample> samples = m_pSink->Samples();
    ASSERT_GT(samples.size(), cBefore);
    for (std::size_t i = cBefore; i < samples.size(); ++i) EXPECT_NE(samples[i].hrTime, S_OK) << i;
}

// The filter reading the file seeks it: the duration by the PCRs, and a
// seek to the middle, stopped, paused or running, gives the file's packets
// from the packet of that time on.
TEST_F(StockGraphTest, PullModeSeeksTheFileItReads) {
    const Bytes file = ReadFile(ZEMBREL_SAMPLE_TS);
    const std::vector<FilePcr> pcrs = PcrsOf(file);
    const std::vector<std::int64_t> timeline = TimelineOf(pcrs);
    ASSERT_GT(pcrs.size(), 10u);
    for (const OAFilterState seekIn : {State_Stopped, State_Paused, State_Running}) {
        SCOPED_TRACE(seekIn == State_Stopped ? "stopped" : seekIn == State_Paused ? "paused" : "running");
        ASSERT_EQ(ConnectFileSource(ZEMBREL_SAMPLE_TS, nullptr), S_OK);
        ASSERT_EQ(ConnectTestSink(), S_OK);
        ComPtr<IMediaSeeking> pSeeking = OutputSeeking();
        ASSERT_NE(pSeeking, nullptr);
        LONGLONG llDuration = 0;
        ASSERT_EQ(pSeeking->GetDuration(&llDuration), S_OK);
        // The PCRs' time, across the join too (within one PCR interval).
        EXPECT_NEAR(static_cast<double>(llDuration), static_cast<double>(timeline.back()), 400'000.0);

        ComPtr<IMediaControl> pControl;
        ASSERT_EQ(m_pGraph.As(&pControl), S_OK);
        if (seekIn != State_Stopped) {
            ASSERT_NE(seekIn == State_Paused ? pControl->Pause() : pControl->Run(), E_FAIL);
            OAFilterState state{};
            pControl->GetState(5000, &state);
        }
        LONGLONG llMiddle = llDuration / 2;
        ASSERT_EQ(pSeeking->SetPositions(&llMiddle, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
                  S_OK);
        const int cEndsBefore = m_pSink->m_cEndOfStream;
        ASSERT_EQ(pSeeking->SetTimeFormat(&TIME_FORMAT_BYTE), S_OK);
        LONGLONG llAt = 0;
        ASSERT_EQ(pSeeking->GetCurrentPosition(&llAt), S_OK);
        ASSERT_EQ(pSeeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
        EXPECT_EQ(llAt % 188, 0);
        ASSERT_EQ(pControl->Run(), S_OK);
        ASSERT_TRUE(m_pSink->WaitForEndOfStream(cEndsBefore + 1, 60000));
        pControl->Stop();

        // From the first sample after the seek (a discontinuity) on: the
        // file's packets from llAt on, each in its stride.
        const Bytes output = SinkOutputSinceTheSeek();
        const std::size_t nFirst = static_cast<std::size_t>(llAt) / P;
        ASSERT_EQ(output.size(), (file.size() / P - nFirst) * 192);
        for (std::size_t n = nFirst; n < file.size() / P; ++n) {
            ASSERT_TRUE(std::equal(file.begin() + static_cast<long>(n * P), file.begin() + static_cast<long>((n + 1) * P),
                                   output.begin() + static_cast<long>((n - nFirst) * 192 + 4)))
                << n;
        }
        // That packet is the one of the middle's time, by the PCRs around it.
        std::size_t k = 0;
        while (k + 1 < pcrs.size() && pcrs[k + 1].nPacket <= nFirst) ++k;
        EXPECT_NEAR(static_cast<double>(timeline[k]), static_cast<double>(llMiddle),
                    static_cast<double>(llDuration) * 0.02);

        // Again from the start.
        TakeOutSourceAndSink();
    }
}

// A recording with bytes added on the way (here 50 before a packet, 40 %
// into the file) has its later packets off the file's 188-byte grid: its
// duration is still its PCRs' span, for a file of one clock (read at its
// start and end) and for the sample, whose clock restarts (read whole).
TEST_F(StockGraphTest, ARecordingWithBytesAddedKeepsItsDuration) {
    struct Row {
        const char* name;
        Bytes clean;
    };
    const Row rows[] = {{"Sample", ReadFile(ZEMBREL_SAMPLE_TS)}, {"OneClock", LargeStream()}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::int64_t> timeline = TimelineOf(PcrsOf(row.clean));
        Bytes damaged = row.clean;
        const std::size_t at = damaged.size() / P * 2 / 5 * P;
        Bytes stray(50);
        for (std::size_t i = 0; i < stray.size(); ++i) stray[i] = static_cast<std::uint8_t>(i);  // no 0x47
        damaged.insert(damaged.begin() + static_cast<long>(at), stray.begin(), stray.end());
        const std::string path = TestPath((std::string("pull_stray_") + row.name + ".ts").c_str());
        WriteFile(path, damaged);

        ASSERT_EQ(ConnectFileSource(path, nullptr), S_OK);
        ASSERT_EQ(ConnectTestSink(), S_OK);
        EXPECT_NEAR(static_cast<double>(OutputDuration()), static_cast<double>(timeline.back()), 400'000.0);
        TakeOutSourceAndSink();
    }
}

// In bytes, a position is taken back to the boundary of its packet.
TEST_F(StockGraphTest, PullModeSeeksInBytesToAPacketBoundary) {
    const Bytes file = ReadFile(ZEMBREL_SAMPLE_TS);
    ASSERT_EQ(ConnectFileSource(ZEMBREL_SAMPLE_TS, nullptr), S_OK);
    ASSERT_EQ(ConnectTestSink(), S_OK);
    ComPtr<IMediaSeeking> pSeeking = OutputSeeking();
    ASSERT_NE(pSeeking, nullptr);
    ASSERT_EQ(pSeeking->SetTimeFormat(&TIME_FORMAT_BYTE), S_OK);
    LONGLONG llLength = 0;
    ASSERT_EQ(pSeeking->GetDuration(&llLength), S_OK);
    EXPECT_EQ(llLength, static_cast<LONGLONG>(file.size()));
    LONGLONG llAt = 1000 * 188 + 50;
    ASSERT_EQ(pSeeking->SetPositions(&llAt, AM_SEEKING_AbsolutePositioning | AM_SEEKING_ReturnTime, nullptr,
                                     AM_SEEKING_NoPositioning),
              S_OK);
    EXPECT_EQ(llAt, 1000 * 188);
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    const Bytes output = SinkOutput();
    ASSERT_EQ(output.size(), (file.size() / P - 1000) * 192);
    EXPECT_TRUE(std::equal(file.begin() + 1000 * P, file.begin() + 1001 * P, output.begin() + 4));
    EXPECT_TRUE(std::equal(file.end() - P, file.end(), output.end() - P));
}

// A conversion between the two formats goes from the source's format to the
// target's, and IMediaPosition (seconds) reads the same while the pin counts
// bytes.
TEST_F(StockGraphTest, PullSeekingConvertsFromTheSourceFormatToTheTarget) {
    const LONGLONG llLength = static_cast<LONGLONG>(ReadFile(ZEMBREL_SAMPLE_TS).size());
    ASSERT_EQ(ConnectFileSource(ZEMBREL_SAMPLE_TS, nullptr), S_OK);
    ASSERT_EQ(ConnectTestSink(), S_OK);
    ComPtr<IMediaSeeking> pSeeking = OutputSeeking();
    ASSERT_NE(pSeeking, nullptr);
    LONGLONG llDuration = 0;
    ASSERT_EQ(pSeeking->GetDuration(&llDuration), S_OK);
    LONGLONG llBytes = -1;
    ASSERT_EQ(pSeeking->ConvertTimeFormat(&llBytes, &TIME_FORMAT_BYTE, llDuration / 2, &TIME_FORMAT_MEDIA_TIME), S_OK);
    EXPECT_EQ(llBytes % 188, 0);
    // The middle's packet: the rate varies, so not the middle byte.
    EXPECT_NEAR(static_cast<double>(llBytes), static_cast<double>(llLength) / 2, static_cast<double>(llLength) * 0.25);
    LONGLONG llTime = -1;
    ASSERT_EQ(pSeeking->ConvertTimeFormat(&llTime, &TIME_FORMAT_MEDIA_TIME, llBytes, &TIME_FORMAT_BYTE), S_OK);
    EXPECT_NEAR(static_cast<double>(llTime), static_cast<double>(llDuration) / 2, static_cast<double>(llDuration) * 0.02);

    ASSERT_EQ(pSeeking->SetTimeFormat(&TIME_FORMAT_BYTE), S_OK);
    ComPtr<IMediaPosition> pPosition;
    ASSERT_EQ(pSeeking->QueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(pPosition.GetAddressOf())), S_OK);
    REFTIME dDuration = 0;
    ASSERT_EQ(pPosition->get_Duration(&dDuration), S_OK);
    EXPECT_NEAR(dDuration, static_cast<double>(llDuration) / 1e7, 1e-6);
    ASSERT_EQ(pPosition->put_CurrentPosition(static_cast<double>(llDuration) / 2e7), S_OK);
    LONGLONG llAt = -1;
    ASSERT_EQ(pSeeking->GetCurrentPosition(&llAt), S_OK);
    EXPECT_EQ(llAt, llBytes);
}

// A run after a stop in the middle of the file goes on where the reading
// stopped, with whole packets: a read (1 MiB) ends inside a packet, and the
// stop dropped that packet's first bytes.
TEST_F(StockGraphTest, ARunAfterAStopGoesOnWithWholePackets) {
    const Bytes file = ReadFile(ZEMBREL_SAMPLE_TS);
    const std::size_t nFirstRead = static_cast<std::size_t>(CPullPin::kReadBytes) / P;  // its whole packets
    UseSinkThatStopsAfterTheFirstRead();
    ASSERT_EQ(ConnectFileSource(ZEMBREL_SAMPLE_TS, nullptr), S_OK);
    ASSERT_EQ(ConnectTestSink(), S_OK);
    ComPtr<IMediaControl> pControl;
    ASSERT_EQ(m_pGraph.As(&pControl), S_OK);
    RunUntilTheSinkRefuses();
    ASSERT_EQ(SinkOutput().size(), nFirstRead * 192);

    m_bSinkRefuses = false;
    const std::size_t nBefore = m_pSink->Samples().size();
    const int cEnds = m_pSink->m_cEndOfStream;
    ASSERT_EQ(pControl->Run(), S_OK);
    ASSERT_TRUE(m_pSink->WaitForEndOfStream(cEnds + 1, 60000));
    pControl->Stop();
    const Bytes output = SinkOutput(nBefore);
    ASSERT_EQ(output.size(), (file.size() / P - nFirstRead) * 192);
    for (std::size_t n = nFirstRead; n < file.size() / P; ++n) {
        ASSERT_TRUE(std::equal(file.begin() + static_cast<long>(n * P), file.begin() + static_cast<long>((n + 1) * P),
                               output.begin() + static_cast<long>((n - nFirstRead) * 192 + 4)))
            << n;
    }
}

// The file File Source reads shrinks while the graph runs: it holds the
// file open for reading only, so the test has it cut from outside Wine, by
// the system's truncate, while the sink holds the first sample. What was
// read goes out, whole packets only, nothing after the cut is made up, and
// the application learns that the file ended early.
TEST_F(StockGraphTest, AFileThatShrinksWhileFileSourceReadsItEndsEarly) {
    const Bytes file = LargeStream();
    const std::string path = TestPath("pull_shrinks.ts");
    WriteFile(path, file);
    constexpr std::size_t kCut = 13'944 * P + 77;
    std::atomic<bool> bCut{false};
    SinkOptions options;
    options.onReceive = [&](IMediaSample*, bool) {
        if (bCut.exchange(true)) return;
        const std::string unixPath = path.substr(2);  // from Z:
        std::string command = "/usr/bin/truncate -s " + std::to_string(kCut) + " " + unixPath;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &process));
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        // Wine does not wait for a process of the system: the size tells.
        WIN32_FILE_ATTRIBUTE_DATA data{};
        for (int i = 0; i < 10000; ++i, Sleep(1)) {
            if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) && data.nFileSizeHigh == 0 &&
                data.nFileSizeLow == kCut) {
                break;
            }
        }
        EXPECT_EQ(data.nFileSizeLow, kCut);
    };
    m_pSink = CTestSink::Create(options);
    ASSERT_EQ(ConnectFileSource(path, nullptr), S_OK);
    ASSERT_EQ(ConnectTestSink(), S_OK);
    ComPtr<IMediaControl> pControl;
    ComPtr<IMediaEvent> pEvent;
    ASSERT_EQ(m_pGraph.As(&pControl), S_OK);
    ASSERT_EQ(m_pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(pEvent.GetAddressOf())), S_OK);
    ASSERT_EQ(pControl->Run(), S_OK);
    LONG lCode = 0;
    LONG_PTR lParam = 0;
    for (int i = 0; i < 600 && lCode != EC_COMPLETE && lCode != EC_ERRORABORT; ++i) {
        LONG_PTR p2 = 0;
        if (pEvent->GetEvent(&lCode, &lParam, &p2, 100) == S_OK) pEvent->FreeEventParams(lCode, lParam, p2);
    }
    ASSERT_EQ(lCode, EC_ERRORABORT);
    EXPECT_EQ(static_cast<HRESULT>(lParam), kEndedEarly);
    pControl->Stop();
    EXPECT_TRUE(SinkOutput() == Converted(Bytes(file.begin(), file.begin() + static_cast<long>(kCut))));
    EXPECT_EQ(Status().ullUnfinishedBytesDropped, 77u);
}

// A stop position set through the filter's seeking ends the output with
// the last whole packet before it: in bytes (a stop inside a packet leaves
// that packet out) and in time (the packet of the stop's time, as
// ConvertTimeFormat gives it).
TEST_F(StockGraphTest, PullModeEndsAtTheStopPosition) {
    const Bytes file = ReadFile(ZEMBREL_SAMPLE_TS);
    for (const bool bBytes : {true, false}) {
        SCOPED_TRACE(bBytes ? "in bytes" : "in time");
        ASSERT_EQ(ConnectFileSource(ZEMBREL_SAMPLE_TS, nullptr), S_OK);
        ASSERT_EQ(ConnectTestSink(), S_OK);
        ComPtr<IMediaSeeking> pSeeking = OutputSeeking();
        ASSERT_NE(pSeeking, nullptr);
        LONGLONG llStart = 1000 * 188;
        LONGLONG llStop = 3000 * 188 + 50;
        std::size_t nEnd = 3000;
        if (!bBytes) {
            ASSERT_EQ(pSeeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
            LONGLONG llDuration = 0;
            ASSERT_EQ(pSeeking->GetDuration(&llDuration), S_OK);
            llStart = 0;
            llStop = llDuration / 2;
            LONGLONG llStopAt = 0;
            ASSERT_EQ(pSeeking->ConvertTimeFormat(&llStopAt, &TIME_FORMAT_BYTE, llStop, &TIME_FORMAT_MEDIA_TIME), S_OK);
            nEnd = static_cast<std::size_t>(llStopAt) / P;
        }
        ASSERT_EQ(pSeeking->SetTimeFormat(bBytes ? &TIME_FORMAT_BYTE : &TIME_FORMAT_MEDIA_TIME), S_OK);
        ASSERT_EQ(pSeeking->SetPositions(&llStart, AM_SEEKING_AbsolutePositioning, &llStop, AM_SEEKING_AbsolutePositioning),
                  S_OK);
        LONGLONG llStopNow = 0;
        ASSERT_EQ(pSeeking->GetStopPosition(&llStopNow), S_OK);
        if (bBytes) {
            EXPECT_EQ(llStopNow, llStop);
        }
        ASSERT_EQ(RunToEnd(), EC_COMPLETE);
        const std::size_t nFirst = static_cast<std::size_t>(llStart) / P;
        const Bytes output = SinkOutput();
        ASSERT_EQ(output.size(), (nEnd - nFirst) * 192);
        for (std::size_t n = nFirst; n < nEnd; ++n) {
            ASSERT_TRUE(std::equal(file.begin() + static_cast<long>(n * P), file.begin() + static_cast<long>((n + 1) * P),
                                   output.begin() + static_cast<long>((n - nFirst) * 192 + 4)))
                << n;
        }
        TakeOutSourceAndSink();
    }
}

// A renderer that ends its stream asks the stop position upstream, on the
// thread that delivers the end: the filter's reading thread. A seek that
// comes meanwhile waits for that thread to stop, and the question it asks
// on its way out is answered, not held until the seek is over (which would
// never be: the platform's renderers hung the graph so).
TEST_F(StockGraphTest, ASeekWhileTheEndAsksTheStopPositionIsAnswered) {
    CEndOfStreamQuestion question;
    SinkOptions options;
    options.onEndOfStream = question.Hook();
    m_pSink = CTestSink::Create(options);
    ASSERT_EQ(ConnectFileSource(ZEMBREL_SAMPLE_TS, nullptr), S_OK);
    ASSERT_EQ(ConnectTestSink(), S_OK);
    const ComPtr<IMediaSeeking> pSeeking = OutputSeeking();
    ASSERT_NE(pSeeking, nullptr);
    question.AskOf(pSeeking.Get());
    ASSERT_EQ(pSeeking->SetTimeFormat(&TIME_FORMAT_BYTE), S_OK);
    LONGLONG llStart = 0;
    LONGLONG llStop = 100 * P;
    ASSERT_EQ(pSeeking->SetPositions(&llStart, AM_SEEKING_AbsolutePositioning, &llStop, AM_SEEKING_AbsolutePositioning),
              S_OK);
    ComPtr<IMediaControl> pControl;
    ASSERT_EQ(m_pGraph.As(&pControl), S_OK);
    ASSERT_EQ(pControl->Run(), S_OK);
    ASSERT_TRUE(question.WaitForEnd(60000));
    EXPECT_EQ(pSeeking->SetPositions(&llStart, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    EXPECT_TRUE(question.Answered()) << "the stop position asked at the end was answered only once the seek was over";
    pControl->Stop();
}

// With byte positions as stamps, the first sample after a seek (stopped or
// running), and the first of a run that goes on mid-file, is stamped with
// its packet's offset in the converted file, and each sample after it
// follows on.
TEST_F(StockGraphTest, BytePositionsAfterASeekOrAResumeAreTheOutputsOffsets) {
    ComPtr<IZembrelSettings> pSettings;
    ASSERT_EQ(m_pZembrel->QueryInterface(IID_IZembrelSettings, reinterpret_cast<void**>(pSettings.GetAddressOf())), S_OK);
    ASSERT_EQ(pSettings->SetStamps(ZEMBREL_STAMPS_BYTE_POSITIONS), S_OK);
    UseSinkThatStopsAfterTheFirstRead();
    ASSERT_EQ(ConnectFileSource(ZEMBREL_SAMPLE_TS, nullptr), S_OK);
    ASSERT_EQ(ConnectTestSink(), S_OK);
    ComPtr<IMediaSeeking> pSeeking = OutputSeeking();
    ASSERT_NE(pSeeking, nullptr);
    ASSERT_EQ(pSeeking->SetTimeFormat(&TIME_FORMAT_BYTE), S_OK);
    // A seek to packet 1000, then a run that the sink stops after the
    // first read's strides, then a run that goes on from there.
    LONGLONG llAt = 1000 * 188 + 50;
    ASSERT_EQ(pSeeking->SetPositions(&llAt, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    ComPtr<IMediaControl> pControl;
    ASSERT_EQ(m_pGraph.As(&pControl), S_OK);
    RunUntilTheSinkRefuses();
    const std::size_t nFirstRun = m_pSink->Samples().size();
    m_bSinkRefuses = false;
    int cEnds = m_pSink->m_cEndOfStream;
    ASSERT_EQ(pControl->Run(), S_OK);
    ASSERT_TRUE(m_pSink->WaitForEndOfStream(cEnds + 1, 60000));
    const std::size_t nSecondRun = m_pSink->Samples().size();
    // And a seek while running, to packet 5000.
    cEnds = m_pSink->m_cEndOfStream;
    llAt = 5000 * 188;
    ASSERT_EQ(pSeeking->SetPositions(&llAt, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    ASSERT_TRUE(m_pSink->WaitForEndOfStream(cEnds + 1, 60000));
    pControl->Stop();
    const std::vector<ReceivedSample> afterSeek = m_pSink->Samples();
    ASSERT_GT(afterSeek.size(), nSecondRun);
    EXPECT_EQ(afterSeek[nSecondRun].tStart, REFERENCE_TIME{5000 * 192});

    const std::vector<ReceivedSample> samples(afterSeek.begin(), afterSeek.begin() + static_cast<long>(nSecondRun));
    ASSERT_GT(nFirstRun, 0u);
    ASSERT_GT(samples.size(), nFirstRun);
    // The reads are of whole MiBs from the seek's packet on; the resumed
    // run starts with the packet the stop cut.
    const std::size_t nResumed = 1000 + (CPullPin::kReadBytes - 50 + 188 - 1) / P - 1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(samples[i].hrTime, S_OK);
        if (i == 0) {
            EXPECT_EQ(samples[i].tStart, REFERENCE_TIME{1000 * 192});
        }
        if (i == nFirstRun) {
            EXPECT_EQ(samples[i].tStart, static_cast<REFERENCE_TIME>(nResumed * 192));
        }
        if (i != 0 && i != nFirstRun) {
            EXPECT_EQ(samples[i].tStart, samples[i - 1].tStop);
        }
        EXPECT_EQ(samples[i].tStop - samples[i].tStart, static_cast<REFERENCE_TIME>(samples[i].data.size()));
    }
}

// A recording damaged on the way: 50 stray bytes added before a packet at
// 40 % of the file, or 200 bytes overwritten from inside a packet at 60 %
// (the packet after it loses its sync byte).
struct DamagedFile {
    Bytes bytes;
    std::size_t at;       // where the damage starts
    std::size_t cb;       // its bytes
    std::size_t cbShift;  // how far it moves the packets after it
};
DamagedFile WithBytesAdded(const Bytes& clean) {
    DamagedFile damaged{clean, clean.size() / P * 2 / 5 * P, 50, 50};
    Bytes stray(50);
    for (std::size_t i = 0; i < stray.size(); ++i) stray[i] = static_cast<std::uint8_t>(i);  // no 0x47
    damaged.bytes.insert(damaged.bytes.begin() + static_cast<long>(damaged.at), stray.begin(), stray.end());
    return damaged;
}
DamagedFile WithBytesDamaged(const Bytes& clean) {
    DamagedFile damaged{clean, clean.size() / P * 3 / 5 * P + 60, 200, 0};
    for (std::size_t i = 0; i < damaged.cb; ++i) damaged.bytes[damaged.at + i] = static_cast<std::uint8_t>(0xA0 + i % 7);
    return damaged;
}

// The strides of output are the packets of file from byte from on, to the
// end, each whole and in sync but where the damage overwrote a sync byte.
void ExpectPacketsFrom(const DamagedFile& file, const Bytes& output, std::size_t from) {
    ASSERT_EQ(output.size(), (file.bytes.size() - from) / P * 192);
    for (std::size_t k = 0; k * 192 < output.size(); ++k) {
        const std::size_t at = from + k * P;
        if (at < file.at || at >= file.at + file.cb) {
            ASSERT_EQ(file.bytes[at], 0x47) << "packet " << k;
        }
        ASSERT_TRUE(std::equal(file.bytes.begin() + static_cast<long>(at), file.bytes.begin() + static_cast<long>(at + P),
                               output.begin() + static_cast<long>(k * 192 + 4)))
            << "packet " << k;
    }
}

// A seek past the damage, or into it, by time or by bytes, stopped or
// running, reads on from a whole packet in sync, and the follow finds the
// program and its PCR PID again. By time (0.75 of the duration, past the
// damage) the reading starts on the packets' grid after the damage; in
// the added bytes, with the first packet after them; in a packet that the
// overwritten bytes leave its sync byte, there, and in one whose sync byte
// they overwrote, with the next.
TEST_F(StockGraphTest, SeeksInADamagedRecordingLandOnWholePacketsInSync) {
    const Bytes clean = ReadFile(ZEMBREL_SAMPLE_TS);
    CStrideConverter core;
    Bytes converted(clean.size() / P * 192);
    core.ConvertPackets(clean.data(), converted.data(), static_cast<std::int32_t>(clean.size() / P));
    const DamagedFile added = WithBytesAdded(clean);
    const DamagedFile damaged = WithBytesDamaged(clean);
    const std::size_t nDamaged = damaged.at / P;  // keeps its sync byte; the next one loses it
    struct Row {
        const char* name;
        const DamagedFile& file;
        std::optional<std::size_t> position;  // in bytes; else 0.75 of the duration
        std::size_t from;                     // where the reading starts (by time: 0)
        bool bRunning;
    };
    const Row rows[] = {
        {"AddedBytesByTimeStopped", added, std::nullopt, 0, false},
        {"AddedBytesByTimeRunning", added, std::nullopt, 0, true},
        {"AddedBytesInThemByBytes", added, added.at + 20, added.at + 50, false},
        {"DamagedBytesByTime", damaged, std::nullopt, 0, false},
        {"DamagedBytesInAPacketWithItsSync", damaged, damaged.at + 20, nDamaged * P, false},
        {"DamagedBytesInAPacketWithoutItsSyncRunning", damaged, (nDamaged + 1) * P + 20, (nDamaged + 2) * P, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = TestPath((std::string("pull_damaged_") + row.name + ".ts").c_str());
        WriteFile(path, row.file.bytes);
        m_pGraph->RemoveFilter(m_pZembrel.Get());
        ASSERT_NE(m_pFilter = CreateFilter<CZembrelFilter>(&m_pZembrel), nullptr);  // a fresh follow for each
        ASSERT_EQ(m_pGraph->AddFilter(m_pZembrel.Get(), L"TS Zembrel"), S_OK);
        ASSERT_EQ(ConnectFileSource(path, nullptr), S_OK);
        ASSERT_EQ(ConnectTestSink(), S_OK);
        ComPtr<IMediaSeeking> pSeeking = OutputSeeking();
        ASSERT_NE(pSeeking, nullptr);
        LONGLONG llPosition = 0;
        if (row.position) {
            ASSERT_EQ(pSeeking->SetTimeFormat(&TIME_FORMAT_BYTE), S_OK);
            llPosition = static_cast<LONGLONG>(*row.position);
        } else {
            ASSERT_EQ(pSeeking->GetDuration(&llPosition), S_OK);
            llPosition = llPosition * 3 / 4;
        }
        ComPtr<IMediaControl> pControl;
        ASSERT_EQ(m_pGraph.As(&pControl), S_OK);
        if (row.bRunning) {
            ASSERT_EQ(pControl->Run(), S_OK);
            OAFilterState state{};
            pControl->GetState(5000, &state);
        }
        ASSERT_EQ(pSeeking->SetPositions(&llPosition, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
                  S_OK);
        // The seek stops the reading of the run before it, whose end of
        // stream, when the whole file went out first, came before the seek
        // returned: the end to wait for is the one after.
        const int cEnds = m_pSink->m_cEndOfStream;
        ASSERT_EQ(pSeeking->SetTimeFormat(&TIME_FORMAT_BYTE), S_OK);
        LONGLONG llFrom = 0;
        ASSERT_EQ(pSeeking->GetCurrentPosition(&llFrom), S_OK);
        const auto from = static_cast<std::size_t>(llFrom);
        if (row.position) {
            EXPECT_EQ(from, row.from);
        } else {
            EXPECT_GT(from, row.file.at + row.file.cb);
            EXPECT_EQ((from - row.file.cbShift) % P, 0u);  // on the grid of the packets after the damage
        }
        ASSERT_EQ(pSeeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
        ASSERT_EQ(pControl->Run(), S_OK);
        ASSERT_TRUE(m_pSink->WaitForEndOfStream(cEnds + 1, 60000));
        pControl->Stop();
        ExpectPacketsFrom(row.file, SinkOutputSinceTheSeek(), from);
        const ZEMBREL_STATUS status = Status();
        EXPECT_TRUE(status.bProgramNumberFound);
        EXPECT_TRUE(status.bPcrPidFound);
        EXPECT_EQ(status.wProgramNumber, core.ProgramNumber());
        EXPECT_EQ(status.wPcrPid, core.PcrPid());
        TakeOutSourceAndSink();
    }
}

// A graph that ends in File Writer cannot seek; the application seeks the
// filter's output pin, converting the time to bytes: the file written from
// there holds whole packets in sync, at their offsets in the output.
TEST_F(StockGraphTest, AFileWriterGraphSeeksPastAddedBytesThroughConvertTimeFormat) {
    const DamagedFile damaged = WithBytesAdded(ReadFile(ZEMBREL_SAMPLE_TS));
    const std::string input = TestPath("pull_damaged_writer.ts");
    const std::string output = TestPath("pull_damaged_writer.m2ts");
    WriteFile(input, damaged.bytes);
    ASSERT_EQ(ConnectFileSource(input, nullptr), S_OK);
    ASSERT_EQ(ConnectFileWriter(output), S_OK);
    ComPtr<IMediaSeeking> pSeeking = OutputSeeking();
    ASSERT_NE(pSeeking, nullptr);
    LONGLONG llDuration = 0;
    ASSERT_EQ(pSeeking->GetDuration(&llDuration), S_OK);
    LONGLONG llAt = 0;
    ASSERT_EQ(pSeeking->ConvertTimeFormat(&llAt, &TIME_FORMAT_BYTE, llDuration * 3 / 4, &TIME_FORMAT_MEDIA_TIME), S_OK);
    const auto from = static_cast<std::size_t>(llAt);
    ASSERT_GT(from, damaged.at);
    EXPECT_EQ((from - damaged.cbShift) % P, 0u);
    ASSERT_EQ(pSeeking->SetTimeFormat(&TIME_FORMAT_BYTE), S_OK);
    ASSERT_EQ(pSeeking->SetPositions(&llAt, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    m_pGraph = nullptr;
    m_pWriter = nullptr;
    const Bytes written = ReadFile(output);
    const std::size_t cbOffset = from / P * 192;
    ASSERT_GE(written.size(), cbOffset);
    ExpectPacketsFrom(damaged, Bytes(written.begin() + static_cast<long>(cbOffset), written.end()), from);
}

// The platform's Null Renderer (declared with the editing services' headers).
constexpr CLSID kNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

// Through the graph, as an application seeks: a stock renderer passes the
// graph's IMediaSeeking up to the filter, which answers for the file.
TEST_F(StockGraphTest, TheGraphSeeksTheFileThroughAStockRenderer) {
    ASSERT_EQ(ConnectFileSource(ZEMBREL_SAMPLE_TS, nullptr), S_OK);
    ComPtr<IBaseFilter> pRenderer;
    ASSERT_EQ(CoCreateInstance(kNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(pRenderer.GetAddressOf())),
              S_OK);
    ASSERT_EQ(m_pGraph->AddFilter(pRenderer.Get(), L"Null Renderer"), S_OK);
    ASSERT_EQ(m_pGraph->ConnectDirect(m_pFilter->GetPin(1), PinOf(pRenderer.Get(), PINDIR_INPUT).Get(), nullptr), S_OK);
    // As fast as the samples come, not at the stream's pace.
    ComPtr<IMediaFilter> pGraphFilter;
    ASSERT_EQ(m_pGraph.As(&pGraphFilter), S_OK);
    ASSERT_EQ(pGraphFilter->SetSyncSource(nullptr), S_OK);

    ComPtr<IMediaSeeking> pSeeking;
    ASSERT_EQ(m_pGraph.As(&pSeeking), S_OK);
    DWORD dwCapabilities = 0;
    ASSERT_EQ(pSeeking->GetCapabilities(&dwCapabilities), S_OK);
    EXPECT_NE(dwCapabilities & AM_SEEKING_CanSeekAbsolute, 0u);
    EXPECT_NE(dwCapabilities & AM_SEEKING_CanGetDuration, 0u);
    LONGLONG llDuration = 0;
    ASSERT_EQ(pSeeking->GetDuration(&llDuration), S_OK);
    const std::vector<std::int64_t> timeline = TimelineOf(PcrsOf(ReadFile(ZEMBREL_SAMPLE_TS)));
    EXPECT_NEAR(static_cast<double>(llDuration), static_cast<double>(timeline.back()), 400'000.0);
    LONGLONG llMiddle = llDuration / 2;
    ASSERT_EQ(pSeeking->SetPositions(&llMiddle, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
              S_OK);
    ASSERT_EQ(RunToEnd(), EC_COMPLETE);
    // The packets from the middle on, and no more.
    const std::uint64_t ullPackets = ReadFile(ZEMBREL_SAMPLE_TS).size() / P;
    const ZEMBREL_STATUS status = Status();
    EXPECT_GT(status.ullPacketsConverted, ullPackets / 3);
    EXPECT_LT(status.ullPacketsConverted, ullPackets * 2 / 3);
    m_pGraph->RemoveFilter(pRenderer.Get());
}

}  // namespace
}  // namespace zembrel::test
