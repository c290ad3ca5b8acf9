// Registering and unregistering zembrel.ax under Wine: what lands in the
// registry, what the filter mapper makes of it, and what COM then creates.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>
#include <strmif.h>
#include <uuids.h>

#include <gtest/gtest.h>

#include "module_under_test.h"
#include "result_text.h"
#include "registration_probe.h"
#include "zembrel.h"

namespace {

using namespace registration_probe;

// A program that could not be started fails the running test with the
// system's reason and the command line.
DWORD DidNotRun(const wchar_t* pWhat, const std::wstring& commandLine) {
    // Read before anything else, since building the message makes further calls that may overwrite
    // the thread's last error.
    const DWORD dwError = GetLastError();
    ADD_FAILURE() << "the program did not run: " << std::wstring(pWhat) << " " << commandLine << ": "
                  << SystemMessage(dwError) << " (error " << dwError << ")";
    // All bits set, 0xFFFFFFFF, so a caller that asserts exit code 0 stops there. A caller that
    // expects a nonzero code would accept it, but the failure added above already fails the test.
    return ~DWORD{0};
}

// Runs a program of the platform, returning its exit code and its output.
DWORD RunProgram(const std::wstring& commandLine, std::string* pOutput = nullptr) {
    // TRUE makes both pipe ends inheritable; the child needs that for the write end, and the read
    // end is taken out again below.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE hRead = nullptr;
    HANDLE hWrite = nullptr;
    if (!CreatePipe(&hRead, &hWrite, &sa, 0)) return DidNotRun(L"cannot make the output pipe of", commandLine);
    SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = hWrite;
    si.hStdError = hWrite;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into its command line buffer, so it gets a copy of its own. With no
    // application name given, the program is the first word of the line, looked up along the
    // search path.
    std::wstring mutableLine = commandLine;
    const BOOL bStarted = CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, 0,
                                         nullptr, nullptr, &si, &pi);
    if (!bStarted) {
        // Called before the handles are closed, because it reads the last error that
        // CreateProcessW left.
        const DWORD dwExit = DidNotRun(L"cannot start", commandLine);
        CloseHandle(hWrite);
        CloseHandle(hRead);
        return dwExit;
    }
    // The parent's copy of the write end has to go before the reading starts: ReadFile reports the
    // end of the pipe only once every write handle is closed, so the loop would otherwise never
    // finish.
    CloseHandle(hWrite);
    std::string output;
    char buffer[4096];
    DWORD cbRead = 0;
    // The output is drained before the wait. A child that writes more than the pipe holds blocks
    // until someone reads, and waiting for it first would hang both sides.
    while (ReadFile(hRead, buffer, sizeof(buffer), &cbRead, nullptr) && cbRead > 0) {
        output.append(buffer, cbRead);
    }
    CloseHandle(hRead);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD dwExit = ~DWORD{0};
    GetExitCodeProcess(pi.hProcess, &dwExit);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (pOutput != nullptr) *pOutput = output;
    return dwExit;
}

// Everything that registering leaves behind, for comparing two states.
struct Snapshot {
    // A value that is absent stays nullopt, and two absent values compare equal. Equal snapshots
    // therefore prove nothing about presence, which a test has to check separately.
    std::optional<RegValue> name, server, threadingModel, filterData, friendlyName, pageName, pageServer;

    static Snapshot Take() {
        return {ReadValue(kClassKey, nullptr), ReadValue(kServerKey, nullptr),
                ReadValue(kServerKey, L"ThreadingModel"), ReadValue(kInstanceKey, L"FilterData"),
                ReadValue(kInstanceKey, L"FriendlyName"), ReadValue(kPageClassKey, nullptr),
                ReadValue(kPageServerKey, nullptr)};
    }
};

bool operator==(const Snapshot& a, const Snapshot& b) {
    return a.name == b.name && a.server == b.server && a.threadingModel == b.threadingModel &&
           a.filterData == b.filterData && a.friendlyName == b.friendlyName && a.pageName == b.pageName &&
           a.pageServer == b.pageServer;
}

// Brackets each test with UnregisterServer, so that entries left by an earlier run or a failed
// test do not reach the next one. This relies on unregistering succeeding when nothing is
// registered.
class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        // Set only after CoInitialize succeeded, S_FALSE included, as each success needs its
        // CoUninitialize. GoogleTest runs TearDown even when an assertion in SetUp fails, so
        // TearDown has to know how far SetUp came.
        m_bComInitialised = true;
        ASSERT_TRUE(m_module.Loaded());
        ASSERT_EQ(m_module.UnregisterServer(), S_OK);
    }
    void TearDown() override {
        if (m_module.Loaded()) {
            EXPECT_EQ(m_module.UnregisterServer(), S_OK);
        }
        if (m_bComInitialised) CoUninitialize();
    }

    ModuleUnderTest m_module;
    bool m_bComInitialised = false;
};

TEST_F(RegistrationTest, WritesTheComClassEntries) {
    ASSERT_EQ(m_module.RegisterServer(), S_OK);
    ExpectString(kClassKey, nullptr, L"TS Zembrel");
    ExpectString(kServerKey, nullptr, m_module.LoadedPath());
    ExpectString(kServerKey, L"ThreadingModel", L"Both");
    // The property page is a class of the module too.
    ExpectString(kPageClassKey, nullptr, L"TS Zembrel Properties");
    ExpectString(kPageServerKey, nullptr, m_module.LoadedPath());
}

TEST_F(RegistrationTest, FilesTheFilterWithTheMapper) {
    ASSERT_EQ(m_module.RegisterServer(), S_OK);

    ExpectFiledWithTheMapper();
}

TEST_F(RegistrationTest, MapperMatchesByMeritAndPinTypes) {
    ASSERT_EQ(m_module.RegisterServer(), S_OK);
    // The filter is filed with merit 0x00200000, which is MERIT_DO_NOT_USE, so a minimum one
    // higher leaves it out. Its input pin is filed with a null subtype and matches any stream
    // subtype, here a program stream; its output pin names only the stride subtype, so asking for
    // a plain transport stream finds nothing.
    const struct {
        const char* pWhat;
        DWORD dwMerit;
        const GUID* pIn;
        const GUID* pOut;
        int cExpected;
    } cases[] = {
        {"transport stream in, stride out", MERIT_DO_NOT_USE, &MEDIASUBTYPE_MPEG2_TRANSPORT,
         &MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, 1},
        {"any stream subtype in", MERIT_DO_NOT_USE, &MEDIASUBTYPE_MPEG2_PROGRAM,
         &MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, 1},
        {"merit above do-not-use", MERIT_DO_NOT_USE + 1, &MEDIASUBTYPE_MPEG2_TRANSPORT,
         &MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, 0},
        {"transport stream out", MERIT_DO_NOT_USE, &MEDIASUBTYPE_MPEG2_TRANSPORT,
         &MEDIASUBTYPE_MPEG2_TRANSPORT, 0},
    };
    // Only entries with the filter's own class identifier are counted, so other filters on the
    // system do not disturb the numbers.
    for (const auto& c : cases) {
        EXPECT_EQ(CountOurs(MatchingFilters(c.dwMerit, *c.pIn, *c.pOut)), c.cExpected) << c.pWhat;
    }
}

TEST_F(RegistrationTest, CreatesTheFilterByClassIdentifier) {
    ASSERT_EQ(m_module.RegisterServer(), S_OK);
    ComPtr<IPersist> filter;
    ASSERT_EQ(CoCreateInstance(CLSID_ZembrelFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist,
                               filter.ReleaseAndGetVoidAddressOf()),
              S_OK);
    CLSID clsid = CLSID_NULL;
    EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_ZembrelFilter));
}

TEST_F(RegistrationTest, RegisteringTwiceGivesTheSameEntries) {
    ASSERT_EQ(m_module.RegisterServer(), S_OK);
    const Snapshot first = Snapshot::Take();
    ASSERT_EQ(m_module.RegisterServer(), S_OK);
    // Guards the comparison below, which two empty snapshots would pass as well.
    EXPECT_TRUE(first.name.has_value() && first.filterData.has_value() && first.pageServer.has_value());
    EXPECT_TRUE(Snapshot::Take() == first);
    // Equal registry values do not show how often the mapper lists the filter, so its entries are
    // counted too.
    EXPECT_EQ(CountOurs(MatchingFilters(MERIT_DO_NOT_USE, MEDIASUBTYPE_MPEG2_TRANSPORT,
                                        MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE)),
              1);
}

// RegDeleteKeyW refuses a key that has subkeys, so removal has to go down the tree. The planted
// keys lie two levels below each class key, with a value in the deepest.
TEST_F(RegistrationTest, UnregisteringRemovesForeignSubkeysToo) {
    ASSERT_EQ(m_module.RegisterServer(), S_OK);
    HKEY hKey = nullptr;
    for (const std::wstring& classKey : {kClassKey, kPageClassKey}) {
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (classKey + L"\\Foreign\\Deeper").c_str(), 0,
                                  nullptr, 0, KEY_SET_VALUE, nullptr, &hKey, nullptr),
                  ERROR_SUCCESS);
        const DWORD dwValue = 7;
        RegSetValueExW(hKey, L"Planted", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue),
                       sizeof(dwValue));
        // A deleted key lingers until its last handle is closed, so none may be open when the
        // module unregisters.
        RegCloseKey(hKey);
    }

    EXPECT_EQ(m_module.UnregisterServer(), S_OK);
    ExpectNothingRegistered();
}

TEST_F(RegistrationTest, UnregisteringWhatIsNotRegisteredSucceeds) {
    ExpectNothingRegistered();
    EXPECT_EQ(m_module.UnregisterServer(), S_OK);
    EXPECT_EQ(m_module.UnregisterServer(), S_OK);
    ExpectNothingRegistered();
}

TEST_F(RegistrationTest, FilterSetupInterfaceRegistersNothing) {
    ComPtr<IClassFactory> factory;
    // The factory comes straight from the module, because the class is not registered at this
    // point and CoCreateInstance could not find it.
    ASSERT_EQ(m_module.GetClassObject(CLSID_ZembrelFilter, IID_IClassFactory, factory.ReleaseAndGetVoidAddressOf()), S_OK);
    ComPtr<IAMovieSetup> setup;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAMovieSetup, setup.ReleaseAndGetVoidAddressOf()), S_OK);
    // S_FALSE is a success code, so SUCCEEDED could not tell it from S_OK; the exact value is
    // compared.
    EXPECT_EQ(setup->Register(), S_FALSE);
    ExpectNothingRegistered();
    EXPECT_EQ(setup->Unregister(), S_FALSE);
}

// Nested directories under the build tree whose path, with the module's
// file name, is longer than MAX_PATH.
std::wstring MakeLongDirectory() {
    std::wstring dir = ModuleUnderTest::BuiltPath();
    // Cuts the file name and the backslash before it, leaving the build directory.
    dir.resize(dir.rfind(L'\\'));
    dir = L"\\\\?\\" + dir + L"\\long-path";
    // The result is not checked, as the directory may exist from an earlier run. A directory that
    // is really missing shows up when the module is copied into it.
    CreateDirectoryW(dir.c_str(), nullptr);
    // The bound is 4 + 260 + 40 = 304 characters, the 4 being the prefix, and each round adds 61.
    // Starting at 100, the path grows to 161, 222, 283 and 344. Several names of 60 are needed
    // because a single name may not exceed 255.
    while (dir.size() < 4 + MAX_PATH + 40) {
        dir += L"\\" + std::wstring(60, L'd');
        CreateDirectoryW(dir.c_str(), nullptr);
    }
    return dir;
}

// Accepts either outcome of registering: success with the whole path stored, or a Win32 error with
// no class key left behind. A shortened path fails the test in both branches.
TEST_F(RegistrationTest, LongModulePathIsRegisteredInFullOrNotAtAll) {
    const std::wstring path = MakeLongDirectory() + L"\\zembrel.ax";
    ASSERT_TRUE(CopyFileW(ModuleUnderTest::BuiltPath().c_str(), path.c_str(), FALSE))
        << GetLastError();
    {
        // The inner scope ends the module's life before DeleteFileW, since a file loaded as a
        // module cannot be deleted.
        ModuleUnderTest longModule(path);
        ASSERT_TRUE(longModule.Loaded()) << GetLastError();
        const std::wstring loadedPath = longModule.LoadedPath();
        // Makes sure that the case is really met: the path the module was loaded from must itself
        // reach 260 characters.
        ASSERT_GE(loadedPath.size(), static_cast<size_t>(MAX_PATH));

        const HRESULT hr = longModule.RegisterServer();
        if (SUCCEEDED(hr)) {
            ExpectString(kServerKey, nullptr, loadedPath);
        } else {
            EXPECT_EQ(HRESULT_FACILITY(hr), FACILITY_WIN32);
            EXPECT_FALSE(KeyExists(kClassKey)) << "a path cut short must not be registered";
        }
        EXPECT_EQ(longModule.UnregisterServer(), S_OK);
    }
    DeleteFileW(path.c_str());
}

// The platform's own tools: regsvr32 registers, reg reads back, a program
// that knows only the class identifier creates the filter, regsvr32 /u
// removes it all.
TEST_F(RegistrationTest, PlatformToolsRegisterAndReadBack) {
    const std::wstring modulePath = m_module.LoadedPath();
    // Here /s keeps regsvr32 from showing a message box, which would hold up the wait in
    // RunProgram. The quotes keep a path with spaces in one piece.
    ASSERT_EQ(RunProgram(L"regsvr32.exe /s \"" + modulePath + L"\""), 0u);
    ExpectString(kServerKey, nullptr, modulePath);
    EXPECT_TRUE(OurMapperEntry().has_value());

    std::string output;
    // For reg, /s means recursion: the threading model and the module path sit in the
    // InprocServer32 subkey, not in the class key itself.
    ASSERT_EQ(RunProgram(L"reg.exe query \"HKCR\\" + kClassKey + L"\" /s", &output), 0u);
    EXPECT_NE(output.find("TS Zembrel"), std::string::npos) << output;
    EXPECT_NE(output.find("ThreadingModel"), std::string::npos) << output;
    EXPECT_NE(output.find("Both"), std::string::npos) << output;
    EXPECT_NE(output.find(Narrow(modulePath)), std::string::npos) << output;

    ComPtr<IPersist> filter;
    EXPECT_EQ(CoCreateInstance(CLSID_ZembrelFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist,
                               filter.ReleaseAndGetVoidAddressOf()),
              S_OK);
    filter.Reset();
    // A graph editor makes the page by the class the filter names.
    ASSERT_EQ(RunProgram(L"reg.exe query \"HKCR\\" + kPageClassKey + L"\" /s", &output), 0u);
    EXPECT_NE(output.find("TS Zembrel Properties"), std::string::npos) << output;
    ComPtr<IPropertyPage> page;
    EXPECT_EQ(CoCreateInstance(CLSID_ZembrelPropertyPage, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                               page.ReleaseAndGetVoidAddressOf()),
              S_OK);
    page.Reset();

    ASSERT_EQ(RunProgram(L"regsvr32.exe /s /u \"" + modulePath + L"\""), 0u);
    ExpectNothingRegistered();
    // RunProgram replaces the text in output on each run, so the message shows this query's output
    // and not that of an earlier one.
    EXPECT_NE(RunProgram(L"reg.exe query \"HKCR\\" + kClassKey + L"\"", &output), 0u) << output;
    EXPECT_NE(RunProgram(L"reg.exe query \"HKCR\\" + kPageClassKey + L"\"", &output), 0u) << output;
    ComPtr<IPersist> gone;
    // The module is still loaded in this process, so the exact error shows that creation goes by
    // the registry and not by what happens to be in memory.
    EXPECT_EQ(CoCreateInstance(CLSID_ZembrelFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist,
                               gone.ReleaseAndGetVoidAddressOf()),
              REGDB_E_CLASSNOTREG);
}

}  // namespace
