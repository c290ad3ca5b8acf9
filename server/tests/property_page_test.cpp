// The filter's property page as a graph editor meets it, on a display (the
// tests run under a virtual X server): found through the filter's
// ISpecifyPropertyPages, made by zembrel.ax's class object, given a site
// and the filter, activated in a window of the test while the platform's
// graph streams. The tests read the page's controls, the texts a user
// sees, against what the stream must have given at that moment, choose a
// stamps setting as a user does and apply it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <strmif.h>
#include <uuids.h>

#include "module_under_test.h"
#include "test_fixture.h"
#include "test_graph.h"
#include "transport_stream.h"
#include "zembrel.h"
#include "zembrel_page_resource.h"

namespace zembrel::test {
namespace {

constexpr LONG kPacketsPerSample = 256;
constexpr LONG kSampleBytes = kPacketsPerSample * 188;
// A PCR every 16 packets from packet 2 of each sample on.
constexpr std::uint64_t kPcrsPerSample = 16;
// 27 MHz periods per packet between PCRs: 1692 is 24 Mbit/s of 188-byte
// packets, about 1540 ticks of the 24.576 MHz clock a packet.
constexpr std::uint64_t kPeriodsPerPacket = 1692;

std::wstring Fixed3(double d) {
    WCHAR sz[64];
    std::swprintf(sz, 64, L"%.3f", d);
    return sz;
}

// Sample n of a program stream: PAT (program 1, PMT PID 0x0100) and PMT
// (PCR PID 0x0101) first, PCRs at a constant rate, payload packets between.
std::vector<BYTE> MakeSample(std::uint64_t n) {
    using namespace testkit;
    std::vector<BYTE> data;
    data.reserve(kSampleBytes);
    for (LONG i = 0; i < kPacketsPerSample; ++i) {
        const std::uint64_t k = n * kPacketsPerSample + static_cast<std::uint64_t>(i);
        Bytes packet;
        if (i == 0) {
            packet = TsPacket(kPatPid, kPayloadOnly, {}, PatPayload(1, 0x0100));
        } else if (i == 1) {
            packet = TsPacket(0x0100, kPayloadOnly, {}, SectionPayload(PmtSection(1, 0x0101, {{0x02, 0x0102}})));
        } else if (i % 16 == 2) {
            packet = TsPacket(0x0101, kFieldOnly, PcrField(27'000'000 + k * kPeriodsPerPacket, 183), {});
        } else {
            packet = TsPacket(0x0102, kPayloadOnly, {}, Bytes(184, static_cast<std::uint8_t>(k)));
        }
        data.insert(data.end(), packet.begin(), packet.end());
    }
    return data;
}

// Lets the source deliver samples up to a limit that the test raises; the
// source's thread waits at the limit. Closing it ends the stream there.
class Gate {
public:
    void Open(std::uint64_t cSamples) {
        std::lock_guard lock(m_mutex);
        m_cLimit = cSamples;
        m_changed.notify_all();
    }
    void Close() {
        std::lock_guard lock(m_mutex);
        m_bClosed = true;
        m_changed.notify_all();
    }
    // After Close, for the next run: its first sample is the one that the
    // closed gate held back.
    void Reopen() {
        std::lock_guard lock(m_mutex);
        m_bClosed = false;
    }
    bool WaitFor(std::uint64_t n) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_bClosed || n < m_cLimit; });
        return !m_bClosed;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_cLimit = 0;
    bool m_bClosed = false;
};

// The frame's side of the page: records what the page tells it.
class CTestPageSite final : public IPropertyPageSite {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyPageSite)) {
            *ppv = static_cast<IPropertyPageSite*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--m_cRef); }
    STDMETHODIMP OnStatusChange(DWORD dwFlags) override {
        m_dwStatusFlags |= dwFlags;
        return S_OK;
    }
    STDMETHODIMP GetLocaleID(LCID* pLocaleID) override {
        if (pLocaleID == nullptr) return E_POINTER;
        *pLocaleID = GetUserDefaultLCID();
        return S_OK;
    }
    STDMETHODIMP GetPageContainer(IUnknown** ppUnk) override {
        if (ppUnk != nullptr) *ppUnk = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP TranslateAccelerator(MSG*) override { return S_FALSE; }

    LONG m_cRef = 0;  // the test owns the site; the page must give back what it takes
    DWORD m_dwStatusFlags = 0;
};

// Handles the messages of this thread's windows (the page's timer among
// them) for about the time given.
void PumpMessages(DWORD dwMilliseconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    do {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    } while (std::chrono::steady_clock::now() < until);
}

// The test's windows go to a desktop of its own, made with this process's
// display: the prefix's default desktop may have been started by a program
// without one (the other tests run without a display, at the same time).
// Once for the thread, before it has any window.
bool UseOwnDesktop() {
    static const bool bSwitched = [] {
        const HDESK hDesktop = CreateDesktopW(L"zembrel-page-test", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
        return hDesktop != nullptr && SetThreadDesktop(hDesktop);
    }();
    return bSwitched;
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::wstring ControlText(HWND hPage, int iControl) {
    WCHAR sz[256] = {};
    GetDlgItemTextW(hPage, iControl, sz, 256);
    return sz;
}

// zembrel.ax's filter between the test source, held at the gate, and the
// sink, in the platform's graph; its page in a window of the test.
class PropertyPageTest : public LiveObjectsTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(UseOwnDesktop()) << "no desktop of the test's own: " << GetLastError();
        ASSERT_TRUE(m_Module.Loaded()) << "cannot load zembrel.ax";
        ComPtr<IClassFactory> pFactory;
        ASSERT_EQ(m_Module.GetClassObject(CLSID_ZembrelFilter, IID_IClassFactory, pFactory.ReleaseAndGetVoidAddressOf()),
                  S_OK);
        ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_IBaseFilter, m_pFilter.ReleaseAndGetVoidAddressOf()), S_OK);
        ASSERT_EQ(m_pFilter->QueryInterface(IID_IZembrelStatus, m_pStatus.ReleaseAndGetVoidAddressOf()), S_OK);
        ASSERT_EQ(m_pFilter->QueryInterface(IID_IZembrelSettings, m_pSettings.ReleaseAndGetVoidAddressOf()), S_OK);

        m_hParent = CreateWindowExW(0, L"STATIC", L"TS Zembrel page test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                    800, 600, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(m_hParent, nullptr) << "no window: the test needs a display (run it under xvfb-run)";
    }

    void TearDown() override {
        if (m_pPage) {
            if (m_hPage != nullptr) m_pPage->Deactivate();
            m_pPage->SetObjects(0, nullptr);
            m_pPage->SetPageSite(nullptr);
            EXPECT_EQ(m_pPage.Reset(), 0u);
        }
        EXPECT_EQ(m_Site.m_cRef, 0) << "the page keeps a reference of its site";
        m_Gate->Close();
        m_Graph.Release();
        m_pStatus.Reset();
        m_pSettings.Reset();
        if (m_pFilter) {
            EXPECT_EQ(m_pFilter.Reset(), 0u);
        }
        m_pSource.Reset();
        m_pSink.Reset();
        if (m_hParent != nullptr) DestroyWindow(m_hParent);
        EXPECT_EQ(m_Module.CanUnloadNow(), S_OK) << "objects of zembrel.ax left behind";
    }

    void BuildGraph() {
        SourceOptions options;
        options.next = [gate = m_Gate](std::uint64_t n) -> std::optional<SourceSample> {
            if (!gate->WaitFor(n)) return std::nullopt;
            SourceSample sample;
            sample.data = MakeSample(n);
            return sample;
        };
        options.bEndOfStream = false;
        options.bResume = true;
        options.cbBuffer = kSampleBytes;
        m_pSource = CTestSource::Create(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), {}, options);
        SinkOptions sinkOptions;
        sinkOptions.bKeepSamples = m_bKeepSamples;
        m_pSink = CTestSink::Create(sinkOptions);
        ComPtr<IPin> pIn;
        ComPtr<IPin> pOut;
        ASSERT_EQ(m_pFilter->FindPin(L"In", pIn.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_EQ(m_pFilter->FindPin(L"Out", pOut.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_EQ(m_Graph.Build(m_pSource.Get(), m_pSource->OutputPin(), m_pFilter.Get(), pIn.Get(), pOut.Get(),
                                m_pSink.Get(), m_pSink->InputPin()),
                  S_OK);
    }

    // The page, as a frame makes it: the class the filter names, from the
    // module's class object, with the site and the filter, activated in
    // the test's window at the size it asks for, and shown.
    void OpenPage() {
        ComPtr<ISpecifyPropertyPages> pSpecify;
        ASSERT_EQ(m_pFilter->QueryInterface(IID_ISpecifyPropertyPages, pSpecify.ReleaseAndGetVoidAddressOf()), S_OK);
        CAUUID pages{};
        ASSERT_EQ(pSpecify->GetPages(&pages), S_OK);
        ASSERT_EQ(pages.cElems, 1u);
        const CLSID clsid = pages.pElems[0];
        CoTaskMemFree(pages.pElems);
        ComPtr<IClassFactory> pFactory;
        ASSERT_EQ(m_Module.GetClassObject(clsid, IID_IClassFactory, pFactory.ReleaseAndGetVoidAddressOf()), S_OK);
        ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_IPropertyPage, m_pPage.ReleaseAndGetVoidAddressOf()), S_OK);

        ASSERT_EQ(m_pPage->SetPageSite(&m_Site), S_OK);
        PROPPAGEINFO info{};
        ASSERT_EQ(m_pPage->GetPageInfo(&info), S_OK);
        ASSERT_NE(info.pszTitle, nullptr);
        EXPECT_STREQ(info.pszTitle, L"TS Zembrel");
        CoTaskMemFree(info.pszTitle);
        EXPECT_GT(info.size.cx, 200);
        EXPECT_GT(info.size.cy, 200);

        IUnknown* pObject = m_pFilter.Get();
        ASSERT_EQ(m_pPage->SetObjects(1, &pObject), S_OK);
        const RECT rc{10, 10, 10 + info.size.cx, 10 + info.size.cy};
        ASSERT_EQ(m_pPage->Activate(m_hParent, &rc, FALSE), S_OK);
        ASSERT_EQ(m_pPage->Show(SW_SHOW), S_OK);
        m_hPage = FindWindowExW(m_hParent, nullptr, MAKEINTATOM(32770), nullptr);
        ASSERT_NE(m_hPage, nullptr) << "no dialog in the parent window";
        EXPECT_TRUE(IsWindowVisible(m_hPage));
        RECT placed{};
        GetWindowRect(m_hPage, &placed);
        MapWindowPoints(HWND_DESKTOP, m_hParent, reinterpret_cast<POINT*>(&placed), 2);
        EXPECT_EQ(placed.left, rc.left);
        EXPECT_EQ(placed.bottom, rc.bottom);
    }

    ZEMBREL_STATUS Status() const {
        ZEMBREL_STATUS status{};
        status.cbSize = sizeof(status);
        EXPECT_EQ(m_pStatus->GetStatus(&status), S_OK);
        return status;
    }

    // Lets the source deliver cSamples in all and waits until the filter
    // has converted them and the sink has taken all that it delivered.
    void StreamUpTo(std::uint64_t cSamples) {
        m_Gate->Open(cSamples);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const ZEMBREL_STATUS status = Status();
            if (status.ullPacketsConverted == cSamples * kPacketsPerSample &&
                m_pSink->m_cTaken == status.ullSamplesDelivered) {
                return;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the graph did not take " << cSamples << " samples";
            PumpMessages(10);
        }
    }

    // Handles the window messages, as a frame's message loop does, until
    // the page shows every text expected, or 10 s pass; then checks them.
    // Nothing but the page's own timer brings a new reading onto it.
    void ExpectShown(const std::map<int, std::wstring>& expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto allShown = [&] {
            for (const auto& [iControl, text] : expected) {
                if (ControlText(m_hPage, iControl).rfind(text, 0) != 0) return false;
            }
            return true;
        };
        while (!allShown() && std::chrono::steady_clock::now() < deadline) PumpMessages(50);
        for (const auto& [iControl, text] : expected) {
            const std::wstring shown = ControlText(m_hPage, iControl);
            EXPECT_EQ(shown.rfind(text, 0), 0u)
                << "control " << iControl << " shows \"" << Narrow(shown) << "\", expected \"" << Narrow(text) << "\"";
        }
    }

    // What the page must show after cSamples of the stream.
    static std::map<int, std::wstring> ExpectedAfter(std::uint64_t cSamples, const ZEMBREL_STATUS& status) {
        return {
            {IDC_PROGRAM, L"1 (found)"},
            {IDC_PMT_PID, L"0x0100 (found)"},
            {IDC_PCR_PID, L"0x0101 (found)"},
            {IDC_PACE, Fixed3(status.dTicksPerPacket) + L" ticks per packet"},
            // 24.576 MHz ticks a second over ticks a packet: packets a
            // second, of 188 bytes.
            {IDC_RATE, Fixed3(24'576'000.0 / status.dTicksPerPacket * 188 * 8 / 1e6) + L" Mbit/s"},
            {IDC_PACKETS_CONVERTED, std::to_wstring(cSamples * kPacketsPerSample)},
            {IDC_PCRS_READ, std::to_wstring(cSamples * kPcrsPerSample)},
            {IDC_ESTIMATES_ACCEPTED, std::to_wstring(cSamples * kPcrsPerSample - 1)},
            {IDC_ESTIMATES_REJECTED, L"0"},
            {IDC_SAMPLES_IN, std::to_wstring(cSamples)},
            {IDC_SAMPLES_OUT, std::to_wstring(status.ullSamplesDelivered)},
            {IDC_UNFINISHED_DROPPED, L"0 (0 bytes)"},
            {IDC_STRIDE_RECORD, L"offset 4, packet length 188, stride 192"},
            {IDC_INPUT_MODE, L"push"},
            {IDC_OUTPUT_STAMPS, L"the input's times"},
        };
    }

    // Picks a choice of the stamps list as a user does: the list changes
    // its selection and tells the page.
    void ChooseStamps(DWORD dwStamps) {
        const HWND hList = GetDlgItem(m_hPage, IDC_STAMPS_SETTING);
        ASSERT_NE(hList, nullptr);
        SendMessageW(hList, CB_SETCURSEL, dwStamps, 0);
        SendMessageW(m_hPage, WM_COMMAND, MAKEWPARAM(IDC_STAMPS_SETTING, CBN_SELCHANGE), reinterpret_cast<LPARAM>(hList));
    }

    DWORD FilterStamps() const {
        DWORD dwStamps = 99;
        EXPECT_EQ(m_pSettings->GetStamps(&dwStamps), S_OK);
        return dwStamps;
    }

    bool m_bKeepSamples = false;  // the sink keeps what it takes, for Samples()
    ModuleUnderTest m_Module;
    std::shared_ptr<Gate> m_Gate = std::make_shared<Gate>();
    ComPtr<IBaseFilter> m_pFilter;
    ComPtr<IZembrelStatus> m_pStatus;
    ComPtr<IZembrelSettings> m_pSettings;
    ComPtr<CTestSource> m_pSource;
    ComPtr<CTestSink> m_pSink;
    CTestGraph m_Graph;
    CTestPageSite m_Site;
    ComPtr<IPropertyPage> m_pPage;
    HWND m_hParent = nullptr;
    HWND m_hPage = nullptr;
};

// Opened before the stream flows, the page follows it on its own: at each
// of two moments of a running graph it shows that moment's status.
TEST_F(PropertyPageTest, ShowsTheStatusOfTheMomentWhileTheGraphStreams) {
    BuildGraph();
    OpenPage();
    ExpectShown({{IDC_PROGRAM, L"1 (default)"}, {IDC_PMT_PID, L"0x006E (default)"},
                 {IDC_PCR_PID, L"0x0FFF (default)"}, {IDC_PACKETS_CONVERTED, L"0"}, {IDC_INPUT_MODE, L"push"}});
    ASSERT_EQ(m_Graph.Control()->Run(), S_OK);
    for (const std::uint64_t cSamples : {3u, 8u}) {
        SCOPED_TRACE(::testing::Message() << "after " << cSamples << " samples");
        StreamUpTo(cSamples);
        ExpectShown(ExpectedAfter(cSamples, Status()));
    }
}

// A choice on the page waits for Apply; Apply hands it to the filter, for
// each value of the setting, and the page then shows the filter's setting.
TEST_F(PropertyPageTest, AppliesTheStampsChosen) {
    BuildGraph();
    ASSERT_EQ(m_pSettings->SetStamps(ZEMBREL_STAMPS_BYTE_POSITIONS), S_OK);
    OpenPage();
    EXPECT_EQ(SendDlgItemMessageW(m_hPage, IDC_STAMPS_SETTING, CB_GETCURSEL, 0, 0), ZEMBREL_STAMPS_BYTE_POSITIONS)
        << "the page opens with the filter's setting";
    EXPECT_EQ(m_pPage->IsPageDirty(), S_FALSE);
    ASSERT_EQ(m_Graph.Control()->Run(), S_OK);
    StreamUpTo(1);

    for (const DWORD dwStamps : {ZEMBREL_STAMPS_NONE, ZEMBREL_STAMPS_STREAM_TIME, ZEMBREL_STAMPS_INPUT_TIMES,
                                 ZEMBREL_STAMPS_AUTOMATIC, ZEMBREL_STAMPS_BYTE_POSITIONS}) {
        SCOPED_TRACE(::testing::Message() << "stamps " << dwStamps);
        const DWORD dwBefore = FilterStamps();
        m_Site.m_dwStatusFlags = 0;
        ChooseStamps(dwStamps);
        EXPECT_EQ(m_pPage->IsPageDirty(), S_OK);
        EXPECT_TRUE(m_Site.m_dwStatusFlags & PROPPAGESTATUS_DIRTY) << "the frame's Apply stays disabled";
        PumpMessages(700);  // a refresh of the page between keeps the choice
        EXPECT_EQ(FilterStamps(), dwBefore) << "taken before Apply";
        EXPECT_EQ(SendDlgItemMessageW(m_hPage, IDC_STAMPS_SETTING, CB_GETCURSEL, 0, 0), static_cast<LRESULT>(dwStamps));

        ASSERT_EQ(m_pPage->Apply(), S_OK);
        EXPECT_EQ(FilterStamps(), dwStamps);
        EXPECT_EQ(Status().dwStampsSetting, dwStamps);
        EXPECT_EQ(m_pPage->IsPageDirty(), S_FALSE);
    }

    // A setting made elsewhere shows on the page while nothing is chosen.
    ASSERT_EQ(m_pSettings->SetStamps(ZEMBREL_STAMPS_NONE), S_OK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (SendDlgItemMessageW(m_hPage, IDC_STAMPS_SETTING, CB_GETCURSEL, 0, 0) != ZEMBREL_STAMPS_NONE &&
           std::chrono::steady_clock::now() < deadline) {
        PumpMessages(50);
    }
    EXPECT_EQ(SendDlgItemMessageW(m_hPage, IDC_STAMPS_SETTING, CB_GETCURSEL, 0, 0), ZEMBREL_STAMPS_NONE);
}

// A choice applied on the page while the graph runs leaves that run's
// stamps as they are; the next run stamps its output by it.
TEST_F(PropertyPageTest, TheStampsAppliedReachTheNextRun) {
    m_bKeepSamples = true;
    BuildGraph();
    OpenPage();
    ASSERT_EQ(m_Graph.Control()->Run(), S_OK);
    StreamUpTo(1);
    ChooseStamps(ZEMBREL_STAMPS_BYTE_POSITIONS);
    ASSERT_EQ(m_pPage->Apply(), S_OK);
    StreamUpTo(2);
    EXPECT_EQ(Status().dwStamps, DWORD{ZEMBREL_STAMPS_INPUT_TIMES}) << "changed in the middle of a run";
    ExpectShown({{IDC_OUTPUT_STAMPS, L"the input's times"}});

    m_Gate->Close();
    ASSERT_EQ(m_Graph.Control()->Stop(), S_OK);
    m_Gate->Reopen();
    const std::size_t cBefore = m_pSink->Samples().size();
    ASSERT_EQ(m_Graph.Control()->Run(), S_OK);
    StreamUpTo(3);
    EXPECT_EQ(Status().dwStamps, DWORD{ZEMBREL_STAMPS_BYTE_POSITIONS});
    ExpectShown({{IDC_OUTPUT_STAMPS, L"byte positions"}});
    // The run's output as offsets in its own stream: its first sample from 0.
    const std::vector<ReceivedSample> samples = m_pSink->Samples();
    ASSERT_GT(samples.size(), cBefore);
    const ReceivedSample& first = samples[cBefore];
    EXPECT_EQ(first.hrTime, S_OK);
    EXPECT_EQ(first.tStart, 0);
    EXPECT_EQ(first.tStop, static_cast<REFERENCE_TIME>(first.data.size()));
}

// Read by the filter from the platform's File Source (Async), the bundled
// sample shows as pulled and stamped with the stream's own time, its
// program and PIDs found, every packet converted.
TEST_F(PropertyPageTest, ShowsAPulledStream) {
    ComPtr<IBaseFilter> pFileSource;
    ASSERT_EQ(CoCreateInstance(CLSID_AsyncReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               pFileSource.ReleaseAndGetVoidAddressOf()),
              S_OK);
    ComPtr<IFileSourceFilter> pLoad;
    ASSERT_EQ(pFileSource.As(&pLoad), S_OK);
    ASSERT_EQ(pLoad->Load(L"" ZEMBREL_SAMPLE_TS, nullptr), S_OK);
    ComPtr<IEnumPins> pPins;
    ComPtr<IPin> pSourceOut;
    ASSERT_EQ(pFileSource->EnumPins(pPins.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(pPins->Next(1, pSourceOut.ReleaseAndGetAddressOf(), nullptr), S_OK);
    SinkOptions sinkOptions;
    sinkOptions.bKeepSamples = false;
    m_pSink = CTestSink::Create(sinkOptions);
    ComPtr<IPin> pIn;
    ComPtr<IPin> pOut;
    ASSERT_EQ(m_pFilter->FindPin(L"In", pIn.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(m_pFilter->FindPin(L"Out", pOut.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(m_Graph.Build(pFileSource.Get(), pSourceOut.Get(), m_pFilter.Get(), pIn.Get(), pOut.Get(), m_pSink.Get(),
                            m_pSink->InputPin()),
              S_OK);
    OpenPage();
    ASSERT_EQ(m_Graph.RunToEnd(), EC_COMPLETE);
    const ZEMBREL_STATUS status = Status();
    ExpectShown({{IDC_PROGRAM, L"3 (found)"},
                 {IDC_PMT_PID, L"0x0042 (found)"},
                 {IDC_PCR_PID, L"0x0101 (found)"},
                 {IDC_PACKETS_CONVERTED, L"20053"},
                 {IDC_SAMPLES_OUT, std::to_wstring(status.ullSamplesDelivered)},
                 {IDC_INPUT_MODE, L"pull"},
                 {IDC_OUTPUT_STAMPS, L"the stream's own time"}});
}

// The page's part of the contract that frames rely on: calls out of order
// are refused, objects that are no TS Zembrel filter too, and the module
// cannot unload while a page lives, whether open or closed.
TEST_F(PropertyPageTest, RefusesWhatFramesMustNotDoAndHoldsTheModuleWhileItLives) {
    BuildGraph();
    OpenPage();
    const RECT rc{0, 0, 100, 100};
    EXPECT_EQ(m_pPage->Activate(m_hParent, &rc, FALSE), E_UNEXPECTED) << "active twice";
    EXPECT_EQ(m_pPage->SetPageSite(&m_Site), E_UNEXPECTED) << "a second site";
    IUnknown* pNotAFilter = m_pSink.Get()->GetOwner();
    EXPECT_EQ(m_pPage->SetObjects(1, &pNotAFilter), E_NOINTERFACE);
    EXPECT_EQ(m_pPage->SetObjects(1, nullptr), E_POINTER);
    EXPECT_EQ(m_pPage->Help(nullptr), E_NOTIMPL);
    EXPECT_EQ(m_pPage->TranslateAccelerator(nullptr), E_POINTER);
    EXPECT_EQ(m_Module.CanUnloadNow(), S_FALSE) << "with the page open";

    ASSERT_EQ(m_pPage->Deactivate(), S_OK);
    EXPECT_FALSE(IsWindow(m_hPage)) << "the dialog outlives Deactivate";
    m_hPage = nullptr;
    EXPECT_EQ(m_pPage->Deactivate(), E_UNEXPECTED);
    EXPECT_EQ(m_pPage->Move(&rc), E_UNEXPECTED);
    EXPECT_EQ(m_pPage->Show(SW_SHOW), E_UNEXPECTED);
    // The page still holds the filter it was given: a closed page may yet
    // be applied.
    ASSERT_EQ(m_pPage->SetObjects(0, nullptr), S_OK);
    EXPECT_EQ(m_pPage->SetPageSite(nullptr), S_OK);
    EXPECT_EQ(m_Site.m_cRef, 0);
    EXPECT_EQ(m_Module.CanUnloadNow(), S_FALSE) << "with the page closed but alive";
    EXPECT_EQ(m_pPage.Reset(), 0u);
    // TearDown lets the filter go and expects the module free to unload.
}

// A frame that releases an active page without Deactivate leaves no window
// of the module behind.
TEST_F(PropertyPageTest, ReleasedWhileActiveTakesItsWindowAlong) {
    BuildGraph();
    OpenPage();
    ASSERT_EQ(m_pPage->SetObjects(0, nullptr), S_OK);
    ASSERT_EQ(m_pPage->SetPageSite(nullptr), S_OK);
    EXPECT_EQ(m_pPage.Reset(), 0u);
    EXPECT_FALSE(IsWindow(m_hPage));
    m_hPage = nullptr;
    PumpMessages(700);  // no timer of the page fires into freed memory
}

// What the frame test's timer saw inside the frame's modal loop.
struct FrameVisit {
    bool bFound = false;
    std::wstring samplesIn;
    std::wstring program;
};
FrameVisit g_FrameVisit;

BOOL CALLBACK FindStampsList(HWND hwnd, LPARAM lParam) {
    if (GetDlgCtrlID(hwnd) != IDC_STAMPS_SETTING) return TRUE;
    *reinterpret_cast<HWND*>(lParam) = hwnd;
    return FALSE;
}

BOOL CALLBACK FindVisible(HWND hwnd, LPARAM lParam) {
    if (!IsWindowVisible(hwnd)) return TRUE;
    *reinterpret_cast<HWND*>(lParam) = hwnd;
    return FALSE;
}

// Finds the page in the frame, reads it and presses the frame's OK.
void CALLBACK UseTheFrame(HWND, UINT, UINT_PTR idTimer, DWORD) {
    KillTimer(nullptr, idTimer);
    HWND hFrame = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), FindVisible, reinterpret_cast<LPARAM>(&hFrame));
    if (hFrame == nullptr) return;
    HWND hList = nullptr;
    EnumChildWindows(hFrame, FindStampsList, reinterpret_cast<LPARAM>(&hList));
    if (hList != nullptr) {
        const HWND hPage = GetParent(hList);
        g_FrameVisit.bFound = true;
        g_FrameVisit.samplesIn = ControlText(hPage, IDC_SAMPLES_IN);
        g_FrameVisit.program = ControlText(hPage, IDC_PROGRAM);
    }
    PostMessageW(hFrame, WM_COMMAND, IDOK, 0);
}

// The platform's property frame, as graph editors open it, makes the page
// by the class the filter names and shows the stream's status on it; when
// it closes, the page lets go of the filter and the frame's site (this
// frame releases the page without SetObjects(0) or SetPageSite(null)), so
// the module may unload. (Wine's frame never calls Apply, so a choice made
// in it is not applied there: the other tests apply as frames do.)
TEST_F(PropertyPageTest, ThePlatformsFrameShowsThePageAndLetsEverythingGo) {
    // The frame makes the page with CoCreateInstance: the module's class
    // object stands for the registry.
    ComPtr<IClassFactory> pFactory;
    ASSERT_EQ(m_Module.GetClassObject(CLSID_ZembrelPropertyPage, IID_IClassFactory,
                                      pFactory.ReleaseAndGetVoidAddressOf()),
              S_OK);
    DWORD dwCookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_ZembrelPropertyPage, pFactory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &dwCookie),
              S_OK);
    BuildGraph();
    ASSERT_EQ(m_Graph.Control()->Run(), S_OK);
    StreamUpTo(2);

    g_FrameVisit = FrameVisit{};
    ComPtr<ISpecifyPropertyPages> pSpecify;
    ASSERT_EQ(m_pFilter->QueryInterface(IID_ISpecifyPropertyPages, pSpecify.ReleaseAndGetVoidAddressOf()), S_OK);
    CAUUID pages{};
    ASSERT_EQ(pSpecify->GetPages(&pages), S_OK);
    // Long enough for the page's first readings, which are of this moment.
    SetTimer(nullptr, 0, 1200, UseTheFrame);
    IUnknown* pObject = m_pFilter.Get();
    const HRESULT hr = OleCreatePropertyFrame(m_hParent, 0, 0, L"TS Zembrel", 1, &pObject, pages.cElems, pages.pElems,
                                              GetUserDefaultLCID(), 0, nullptr);
    CoTaskMemFree(pages.pElems);
    CoRevokeClassObject(dwCookie);
    pFactory.Reset();
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(g_FrameVisit.bFound) << "no page in the frame";
    EXPECT_EQ(Narrow(g_FrameVisit.samplesIn), "2");
    EXPECT_EQ(Narrow(g_FrameVisit.program), "1 (found)");
    // TearDown expects the filter's last reference to be the test's and
    // the module free to unload.
}

}  // namespace
}  // namespace zembrel::test
