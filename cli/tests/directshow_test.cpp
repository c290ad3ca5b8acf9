// zembrel.exe convert --directshow under Wine, with zembrel.ax registered
// in the test tree's prefix: the graph run gives byte for byte what the
// native convert gives and what the core's converter gives, reports the
// same, fails with a clear message and nothing written, and leaves no
// object behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <windows.h>

#include "commands/commands.h"
#include "core_reference.h"
#include "files/file_io.h"
#include "graph/directshow_host.h"
#include "graph/sample_stage.h"
#include "stride_converter.h"
#include "test_fixture.h"
#include "tool_runner.h"
#include "tool_test.h"
#include "transport_stream.h"
#include "zembrel_filter.h"

namespace zembrel::cli::test {
namespace {

using namespace zembrel::testkit;

namespace fs = std::filesystem;
using zembrel::test::CTestPassThrough;
using zembrel::test::LiveObjectsTest;

// Exit codes as --help documents them.
constexpr int kOk = 0, kError = 1, kPartial = 3;

// ---- Generated streams ------------------------------------------------------

// PCRs in 27 MHz periods for a pace of ticksPerPacket over a spacing of packets.
std::uint64_t PcrStep(double ticksPerPacket, std::size_t packets) {
    return static_cast<std::uint64_t>(ticksPerPacket * static_cast<double>(packets) * 27.0 / 24.576) / 300 * 300;
}

// Program 1 on PMT 0x0100, its PCRs on 0x0101 every 37 packets, PAT and PMT
// again every 300, PCRs falling on sample boundaries too. Each PCR tells
// its packet's time at a steady 1800 ticks per packet, so that every
// estimate lies inside the window the pace follows.
Bytes PcrStream(std::size_t packets) {
    Bytes ts;
    for (std::size_t i = 0; i < packets; ++i) {
        if (i % 300 == 0) {
            Append(ts, PatPacket(1, 0x0100));
        } else if (i % 300 == 1) {
            Append(ts, PmtPacket(0x0100, 1, 0x0101));
        } else if (i % 37 == 3 || i % 256 == 255 || i % 256 == 0) {
            Append(ts, PcrPacket(0x0101, 27'000'000 + PcrStep(1800.0, i)));
        } else {
            Append(ts, NullPacket(static_cast<std::uint8_t>(i)));
        }
    }
    return ts;
}

// The PAT moves to program 2 on PMT 0x0200, whose PCRs are on 0x0300 at
// another pace, while PCRs go on on the old PCR PID (no longer followed).
Bytes PidChangeStream() {
    Bytes ts = PcrStream(700);
    std::uint64_t oldPcr = 90'000'000;
    std::uint64_t newPcr = 50'000'000;
    for (std::size_t i = 0; i < 900; ++i) {
        if (i == 0) {
            Append(ts, PatPacket(2, 0x0200));
        } else if (i == 5) {
            Append(ts, PmtPacket(0x0200, 2, 0x0300));
        } else if (i % 50 == 7) {
            Append(ts, PcrPacket(0x0300, newPcr));
            newPcr += PcrStep(3100.0, 50);
        } else if (i % 40 == 9) {
            Append(ts, PcrPacket(0x0101, oldPcr));
            oldPcr += PcrStep(900.0, 40);
        } else {
            Append(ts, NullPacket(static_cast<std::uint8_t>(i * 3)));
        }
    }
    return ts;
}

// A PCR stream with damage of every kind: lost sync bytes, odd
// adaptation_field_control values, adaptation fields and sections whose
// lengths run past the packet, PCRs that jump, and packets of noise.
Bytes DamagedStream() {
    Bytes ts = PcrStream(1300);
    std::mt19937 random(20240611);
    for (std::size_t i = 0; i < 1300; ++i) {
        std::uint8_t* p = ts.data() + i * 188;
        switch (random() % 16) {
            case 0: p[0] = static_cast<std::uint8_t>(random()); break;              // sync byte
            case 1: p[3] = static_cast<std::uint8_t>((p[3] & 0x0F) | 0x30); break;  // AF and payload
            case 2: p[3] = static_cast<std::uint8_t>(p[3] & 0x0F); break;           // reserved AFC 0
            case 3: p[4] = 0xFF; break;                                             // field past the end
            case 4: p[6] = static_cast<std::uint8_t>(random()); p[7] = static_cast<std::uint8_t>(random()); break;
            case 5:
                for (std::size_t j = 0; j < 188; ++j) p[j] = static_cast<std::uint8_t>(random());
                break;
            case 6: p[1] = static_cast<std::uint8_t>(p[1] | 0x80); break;  // transport_error_indicator
            default: break;
        }
    }
    return ts;
}

// Programs 40 to 59 listed by PATs of their own, PCRs on 20 PIDs that no
// PMT names, then the PCR stream: more programs and PIDs than a summary
// lists by name.
Bytes ManyProgramsStream() {
    Bytes ts;
    for (std::uint16_t k = 0; k < 20; ++k) {
        Append(ts, PatPacket(static_cast<std::uint16_t>(40 + k), static_cast<std::uint16_t>(0x0400 + k)));
    }
    for (std::uint16_t k = 0; k < 20; ++k) Append(ts, PcrPacket(static_cast<std::uint16_t>(0x0600 + 7 * k), 1000u * k));
    Append(ts, PcrStream(900));
    return ts;
}

struct StreamCase {
    const char* name;
    std::function<Bytes()> make;
    int exitCode;
};
// gtest shows a row by its name.
void PrintTo(const StreamCase& row, std::ostream* os) { *os << row.name; }

const StreamCase kStreams[] = {
    {"BundledSample", [] { return ReadFile(fs::path(ZEMBREL_SAMPLES) / "sample.ts"); }, kOk},
    {"PcrsAcrossSampleBoundaries", [] { return PcrStream(3 * 256 + 77); }, kOk},
    {"PidChanges", PidChangeStream, kOk},
    {"ManyProgramsAndPcrPids", ManyProgramsStream, kOk},
    {"DamagedPackets", DamagedStream, kOk},
    {"TrailingPartialPacket",
     [] {
         Bytes ts = PcrStream(600);
         ts.insert(ts.end(), 100, 0x47);
         return ts;
     },
     kPartial},
    {"Empty", [] { return Bytes{}; }, kOk},
    {"OnlyAPartialPacket", [] { return Bytes(150, 0x47); }, kPartial},
    {"OnePacket", [] { return PcrStream(1); }, kOk},
    {"WholeSamplesOnly", [] { return PcrStream(2 * 256); }, kOk},
    // Over several of the source's 1 MiB reads, which end inside packets.
    {"PcrsAcrossReadBoundaries", [] { return PcrStream(3 * 5578 + 77); }, kOk},
    {"TrailingPartialPacketAfterSeveralReads",
     [] {
         Bytes ts = PcrStream(12'000);
         ts.insert(ts.end(), 187, 0x47);
         return ts;
     },
     kPartial},
};

// ---- Fixture ----------------------------------------------------------------

class DirectShowTest : public ToolTest {
protected:
    DirectShowTest() : ToolTest("zembrel-ds-") {}
};

// ---- Equivalence ------------------------------------------------------------

class EquivalenceTest : public DirectShowTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(EquivalenceTest, GraphOutputEqualsTheNativeConvertAndTheCore) {
    const Bytes ts = GetParam().make();
    ASSERT_TRUE(!ts.empty() || std::string(GetParam().name) == "Empty");
    WriteFile(Path("in.ts"), ts);
    const std::string in = Path("in.ts").string();
    const std::string out = Path("out.m2ts").string();

    // --force: the damaged streams are converted too, both ways; and once
    // more with --strict and a bound the headers pass, for the exit codes
    // and warnings that judge the headers against the PCRs.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--force"}, std::vector<std::string>{"--force", "--strict", "--max-offset", "1"}}) {
        SCOPED_TRACE(options.size() == 1 ? "as it is" : "--strict --max-offset 1");
        std::vector<std::string> args{"convert"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {in, out});
        const ToolResult native = Run(args);
        const Bytes nativeBytes = ReadFile(out);
        fs::remove(out);
        args.insert(args.begin() + 1, "--directshow");
        const ToolResult graph = Run(args);
        ASSERT_TRUE(fs::exists(out)) << graph.err;
        const Bytes graphBytes = ReadFile(out);
        fs::remove(out);

        if (options.size() == 1) {
            EXPECT_EQ(native.exitCode, GetParam().exitCode) << native.err;
        }
        EXPECT_EQ(graph.exitCode, native.exitCode) << graph.err;
        EXPECT_EQ(nativeBytes, CoreConversionOf(ts));
        EXPECT_TRUE(graphBytes == nativeBytes) << "the graph's output differs: " << graphBytes.size()
                                               << " bytes against " << nativeBytes.size();
        // The same summary and warnings, and a line that names the graph.
        const std::size_t through = graph.out.find("  through          a DirectShow graph: source, TS Zembrel, sink (");
        ASSERT_NE(through, std::string::npos) << graph.out;
        EXPECT_EQ(graph.out.substr(0, through), native.out);
        EXPECT_EQ(graph.out.find('\n', through), graph.out.size() - 1) << graph.out;
        EXPECT_EQ(graph.err, native.err);
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Streams, EquivalenceTest, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& param) { return std::string(param.param.name); });

TEST_F(DirectShowTest, GraphRunToStandardOutputAndQuiet) {
    const Bytes ts = PcrStream(1000);
    WriteFile(Path("in.ts"), ts);
    const ToolResult piped = Run({"convert", "--directshow", Path("in.ts").string(), "-"});
    ASSERT_EQ(piped.exitCode, kOk) << piped.err;
    EXPECT_TRUE(Bytes(piped.out.begin(), piped.out.end()) == CoreConversionOf(ts));
    EXPECT_NE(piped.err.find("converted 1000 packets"), std::string::npos) << piped.err;  // the summary moves

    const ToolResult quiet = Run({"convert", "--directshow", "--quiet", Path("in.ts").string(), Path("q.m2ts").string()});
    ASSERT_EQ(quiet.exitCode, kOk) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    EXPECT_TRUE(ReadFile(Path("q.m2ts")) == CoreConversionOf(ts));

    // From standard input, cut in a packet at its end: as the native convert
    // reads it, byte for byte and word for word.
    Bytes cut = ts;
    cut.resize(cut.size() - 100);
    WriteFile(Path("cut.ts"), cut);
    std::vector<ToolResult> fromStdin;
    std::vector<Bytes> written;
    for (const bool graph : {false, true}) {
        std::vector<std::string> args{"convert", "-", Path("s.m2ts").string()};
        if (graph) args.insert(args.begin() + 1, "--directshow");
        fromStdin.push_back(RunTool(ToolRun{args, Path("cut.ts")}, m_dir / "scratch"));
        written.push_back(ReadFile(Path("s.m2ts")));
    }
    EXPECT_EQ(fromStdin[0].exitCode, kPartial) << fromStdin[0].err;
    EXPECT_EQ(fromStdin[1].exitCode, kPartial) << fromStdin[1].err;
    EXPECT_EQ(fromStdin[1].err, fromStdin[0].err);
    EXPECT_EQ(fromStdin[1].out.substr(0, fromStdin[0].out.size()), fromStdin[0].out);
    EXPECT_TRUE(written[1] == written[0]);
}

// ---- Registration -----------------------------------------------------------

// zembrel.ax of this build, loaded as a host loads it; re-registers it when
// it goes, as the fixture left it.
class BuiltModule {
public:
    static std::wstring Path() {
        std::wstring path = L"Z:";
        for (const char c : std::string(ZEMBREL_AX_PATH)) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
        return path;
    }
    BuiltModule() : m_hModule(LoadLibraryW(Path().c_str())) {}
    ~BuiltModule() {
        if (m_hModule == nullptr) return;
        EXPECT_EQ(Call("DllRegisterServer"), S_OK);
        FreeLibrary(m_hModule);
    }
    BuiltModule(const BuiltModule&) = delete;
    BuiltModule& operator=(const BuiltModule&) = delete;

    bool Loaded() const { return m_hModule != nullptr; }
    HRESULT Call(const char* pExport) const {
        using Fn = HRESULT(STDAPICALLTYPE*)();
        const auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m_hModule, pExport)));
        return fn != nullptr ? fn() : E_NOINTERFACE;
    }

private:
    HMODULE m_hModule;
};

TEST_F(DirectShowTest, UnregisteredFilterSaysHowToRegisterAndWritesNothing) {
    const Bytes precious{'k', 'e', 'e', 'p'};
    WriteFile(Path("in.ts"), PcrStream(300));
    WriteFile(Path("out.m2ts"), precious);
    const BuiltModule module;
    ASSERT_TRUE(module.Loaded());
    ASSERT_EQ(module.Call("DllUnregisterServer"), S_OK);

    const ToolResult r = Run({"convert", "--directshow", Path("in.ts").string(), Path("out.m2ts").string()});
    EXPECT_EQ(r.exitCode, kError);
    EXPECT_EQ(r.err.rfind("zembrel: error: TS Zembrel is not registered", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("regsvr32 zembrel.ax"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(Path("out.m2ts")), precious);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(DirectShowTest, RegisteredModuleGoneSaysSo) {
    // A copy registered from a folder and then deleted: the class is there,
    // its module is not.
    const fs::path copy = Path("gone") / "zembrel.ax";
    fs::create_directories(copy.parent_path());
    fs::copy_file(fs::path(BuiltModule::Path()), copy);
    {
        const HMODULE hCopy = LoadLibraryW(copy.wstring().c_str());
        ASSERT_NE(hCopy, nullptr);
        using Fn = HRESULT(STDAPICALLTYPE*)();
        const auto registerServer =
            reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(hCopy, "DllRegisterServer")));
        ASSERT_NE(registerServer, nullptr);
        EXPECT_EQ(registerServer(), S_OK);
        FreeLibrary(hCopy);
    }
    fs::remove(copy);
    const BuiltModule module;  // registers the build's module again at the end
    ASSERT_TRUE(module.Loaded());

    WriteFile(Path("in.ts"), PcrStream(300));
    const ToolResult r = Run({"convert", "--directshow", Path("in.ts").string(), Path("out.m2ts").string()});
    EXPECT_EQ(r.exitCode, kError);
    EXPECT_NE(r.err.find("its module cannot be loaded from the registered path"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("gone\\zembrel.ax': there is no such file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("regsvr32 zembrel.ax"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("out.m2ts")));
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// ---- In the same process ----------------------------------------------------

// Reads and writes bytes in memory for ConvertThroughGraph; the n-th call
// (from 0) of either throws when its failAt is n.
struct MemoryStreams {
    explicit MemoryStreams(Bytes input) : in(std::move(input)) {}

    Bytes in;
    Bytes out;
    std::size_t at = 0;
    int reads = 0, writes = 0;
    int failRead = -1, failWrite = -1;

    TransportReader Reader() {
        return [this](std::span<std::uint8_t> buffer) {
            if (reads++ == failRead) throw std::runtime_error("cannot read 'in.ts': the disk went away");
            const std::size_t n = std::min(buffer.size(), in.size() - at);
            std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
            at += n;
            return n;
        };
    }
    StrideWriter Writer() {
        return [this](std::span<const std::uint8_t> data) {
            if (writes++ == failWrite) throw std::runtime_error("cannot write 'out.m2ts': no space left");
            out.insert(out.end(), data.begin(), data.end());
        };
    }
};

// The DllCanUnloadNow of zembrel.ax as COM loaded it into this process.
HRESULT LoadedModuleCanUnloadNow() {
    const HMODULE hModule = GetModuleHandleW(L"zembrel.ax");
    if (hModule == nullptr) return E_HANDLE;
    using Fn = HRESULT(STDAPICALLTYPE*)();
    const auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(hModule, "DllCanUnloadNow")));
    return fn != nullptr ? fn() : E_NOINTERFACE;
}

// COM stays up on the test's thread, so that zembrel.ax stays loaded after
// a run and can be asked; the tool's own filters are all gone at the end.
class InProcessTest : public LiveObjectsTest {};

TEST_F(InProcessTest, EachRunHasAFreshFilterAndReleasesEverything) {
    const Bytes ts = PcrStream(5 * 256 + 9);
    const Bytes expected = CoreConversionOf(ts);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        MemoryStreams streams(ts);
        const GraphRunResult result = ConvertThroughGraph(streams.Reader(), streams.Writer(), {});
        EXPECT_EQ(result.packets, 5u * 256 + 9);
        EXPECT_EQ(result.samples, 1u);  // one read of the source's size holds it all
        EXPECT_EQ(result.bytesRead, ts.size());
        // Every run starts at cycle time 0 and converts as a new converter does.
        ASSERT_GE(streams.out.size(), 4u);
        EXPECT_EQ(Bytes(streams.out.begin(), streams.out.begin() + 4), (Bytes{0, 0, 0, 0}));
        EXPECT_TRUE(streams.out == expected);
        EXPECT_EQ(LoadedModuleCanUnloadNow(), S_OK) << "objects of zembrel.ax left alive";
    }
}

// The runtime loads ahead while the tool opens its files: a start that a
// failure on the files leaves untaken ends and lets go of what it made, and
// one taken gives its graph once.
TEST_F(InProcessTest, AGraphStartIsTakenOnceAndLetsGoOfWhatItMade) {
    { const GraphStart untaken; }
    EXPECT_EQ(LoadedModuleCanUnloadNow(), S_OK) << "objects of zembrel.ax left alive";
    GraphStart start;
    {
        const GraphStart::Made made = start.Take();
        EXPECT_NE(made.graph, nullptr);
        EXPECT_NE(made.filter, nullptr);
    }
    MemoryStreams streams(PcrStream(10));
    GraphRunHooks hooks;
    hooks.start = &start;
    try {
        ConvertThroughGraph(streams.Reader(), streams.Writer(), hooks);
        ADD_FAILURE() << "a second graph from one start";
    } catch (const ToolError& error) {
        EXPECT_NE(std::string(error.what()).find("the graph's start was taken already"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(LoadedModuleCanUnloadNow(), S_OK) << "objects of zembrel.ax left alive";
}

// A TS Zembrel whose Transform fails one sample.
class CFailingZembrel final : public CZembrelFilter {
public:
    explicit CFailingZembrel(int failAt) : CZembrelFilter(nullptr, nullptr, &m_hr), m_failAt(failAt) {}
    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override {
        return m_cSamples++ == m_failAt ? E_FAIL : CZembrelFilter::Transform(pIn, pOut);
    }

private:
    HRESULT m_hr = S_OK;
    const int m_failAt;
    int m_cSamples = 0;
};

// A TS Zembrel that hides its status, as an older build would.
class CSilentZembrel final : public CZembrelFilter {
public:
    CSilentZembrel() : CZembrelFilter(nullptr, nullptr, &m_hr) {}
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IZembrelStatus)) {
            if (ppv != nullptr) *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return CZembrelFilter::NonDelegatingQueryInterface(riid, ppv);
    }

private:
    HRESULT m_hr = S_OK;
};

// A TS Zembrel built before the record had the stream's facts: it fills
// the second form at most.
class CSecondFormZembrel final : public CZembrelFilter {
public:
    CSecondFormZembrel() : CZembrelFilter(nullptr, nullptr, &m_hr) {}
    HRESULT STDMETHODCALLTYPE GetStatus(ZEMBREL_STATUS* pStatus) override {
        if (pStatus != nullptr && pStatus->cbSize > ZEMBREL_STATUS_SECOND_SIZE) {
            pStatus->cbSize = ZEMBREL_STATUS_SECOND_SIZE;
        }
        return CZembrelFilter::GetStatus(pStatus);
    }

private:
    HRESULT m_hr = S_OK;
};

// An older zembrel.ax still converts; its summary says what its status
// has, and that the stream's facts are missing and why.
TEST_F(InProcessTest, AnOlderFilterGivesTheSummaryItsStatusHas) {
    const Bytes ts = PcrStream(3 * 256 + 5);
    MemoryStreams streams(ts);
    const fs::path path = fs::temp_directory_path() / ("zembrel-ds-older-" + std::to_string(std::random_device{}()));
    {
        OutputFile output(path.string());
        const EngineRun run = ConvertInGraph(streams.Reader(), output, {},
                                             [] { return ComPtr<IBaseFilter>(new CSecondFormZembrel()); });
        output.Commit(false);
        const std::string text = SummaryText(run.report, "'out.m2ts'");
        EXPECT_NE(text.find("zembrel: converted 773 packets"), std::string::npos) << text;
        EXPECT_NE(text.find("  PCRs read        "), std::string::npos) << text;
        EXPECT_EQ(text.find("  stream rate      "), std::string::npos) << text;
        EXPECT_NE(text.find("  stream facts     not reported: the registered zembrel.ax is older"), std::string::npos)
            << text;
        EXPECT_FALSE(run.report.summary.facts);
        EXPECT_EQ(run.report.clockWarning, "");
    }
    EXPECT_TRUE(ReadFile(path) == CoreConversionOf(ts));
    std::error_code ignored;
    fs::remove(path, ignored);
}

struct FailureCase {
    const char* name;
    std::function<ComPtr<IBaseFilter>()> createFilter;
    const char* message;
};
// gtest shows a row by its name.
void PrintTo(const FailureCase& row, std::ostream* os) { *os << row.name; }

const FailureCase kFailures[] = {
    {"ConnectionRefused",
     [] {
         // Passes the transport stream on as it is: the sink takes only strides.
         const ComPtr<CTestPassThrough> filter = CTestPassThrough::Create();
         return ComPtr<IBaseFilter>(static_cast<IBaseFilter*>(filter.Get()));
     },
     "the graph cannot connect TS Zembrel to the stride stream sink"},
    // The first read holds 5577 packets and 100 bytes of the next.
    {"FailedSample", [] { return ComPtr<IBaseFilter>(new CFailingZembrel(1)); },
     "the graph conversion failed after 5577 packets: the filter downstream did not take sample 1"},
    {"NoStatus", [] { return ComPtr<IBaseFilter>(new CSilentZembrel()); },
     "TS Zembrel in the graph reports no status (IZembrelStatus)"},
};

class GraphFailureTest : public InProcessTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(GraphFailureTest, EndsWithItsMessageAndLeavesOutputAsItWas) {
    const fs::path dir = fs::temp_directory_path() /
                         ("zembrel-ds-failure-" + std::string(GetParam().name) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    const Bytes precious{'k', 'e', 'e', 'p'};
    WriteFile(dir / "in.ts", PcrStream(3 * 5600));  // three reads
    WriteFile(dir / "out.m2ts", precious);
    {
        ConvertOptions options;
        options.input = (dir / "in.ts").string();
        options.output = (dir / "out.m2ts").string();
        options.quiet = true;
        InputFile input(options.input);
        OutputFile output(options.output);
        try {
            ConvertInGraph([&input](std::span<std::uint8_t> buffer) { return input.ReadFull(buffer); }, output, {},
                           GetParam().createFilter);
            ADD_FAILURE() << "the run succeeded";
        } catch (const ToolError& error) {
            EXPECT_EQ(error.Code(), kExitError);
            EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
        }
    }  // the output goes without a commit
    EXPECT_EQ(ReadFile(dir / "out.m2ts"), precious);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"in.ts", "out.m2ts"}));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

INSTANTIATE_TEST_SUITE_P(Cases, GraphFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

TEST_F(InProcessTest, AFailedReadOrWriteEndsTheRunWithItsOwnError) {
    for (const bool failRead : {true, false}) {
        SCOPED_TRACE(failRead ? "read" : "write");
        MemoryStreams streams(PcrStream(20'000));  // four reads
        (failRead ? streams.failRead : streams.failWrite) = 2;
        try {
            ConvertThroughGraph(streams.Reader(), streams.Writer(), {});
            ADD_FAILURE() << "the run succeeded";
        } catch (const ToolError& error) {
            ADD_FAILURE() << "not the reader's or writer's own error: " << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), failRead ? "cannot read 'in.ts': the disk went away"
                                                          : "cannot write 'out.m2ts': no space left");
        }
        // What came before, in order: the whole packets of two reads.
        EXPECT_EQ(streams.out.size(), 2u * kSourceReadBytes / 188 * 192);
        EXPECT_EQ(LoadedModuleCanUnloadNow(), S_OK) << "objects of zembrel.ax left alive";
    }
}


// The stages of RunGraphConvert: every sample in the order given, and after
// a failure none more, with the failure thrown at the end (and by a Give
// that comes after it).
TEST(SampleStageTest, WorksOnEverySampleInOrderAndStopsAtTheFirstFailure) {
    std::array<std::uint8_t, 8> bytes{};
    for (const int failAt : {-1, 0, 2, 7}) {
        SCOPED_TRACE("failing at " + std::to_string(failAt));
        std::vector<int> done;
        SampleStage stage([&](const HeldStrideSample& held) {
            const int index = static_cast<int>(held.pData - bytes.data());
            if (index == failAt) throw std::runtime_error("cannot write 'out.m2ts': no space left");
            done.push_back(index);
        });
        int thrown = 0;
        for (int i = 0; i < static_cast<int>(bytes.size()); ++i) {
            HeldStrideSample held;
            held.pData = bytes.data() + i;
            held.cbData = 1;
            try {
                stage.Give(held);
            } catch (const std::runtime_error&) {
                ++thrown;  // the work thread got there first
            }
        }
        std::vector<int> expected;
        for (int i = 0; i < (failAt < 0 ? static_cast<int>(bytes.size()) : failAt); ++i) expected.push_back(i);
        if (failAt < 0) {
            EXPECT_NO_THROW(stage.Finish());
            EXPECT_EQ(thrown, 0);
        } else {
            try {
                stage.Finish();
                ADD_FAILURE() << "Finish did not throw the failure";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()), "cannot write 'out.m2ts': no space left");
            }
        }
        EXPECT_EQ(done, expected);
    }
}

}  // namespace
}  // namespace zembrel::cli::test
