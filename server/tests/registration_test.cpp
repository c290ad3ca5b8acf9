// Registering and unregistering zembrel.ax under Wine: what lands in the
// registry, what the filter mapper makes of it, and what COM then creates.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <strmif.h>
#include <uuids.h>

#include <gtest/gtest.h>

#include "module_under_test.h"
#include "zembrel_clsid.h"

namespace {

std::wstring GuidText(const GUID& guid) {
    WCHAR wsz[39];
    StringFromGUID2(guid, wsz, 39);
    return wsz;
}

const std::wstring kClassKey = L"CLSID\\" + GuidText(CLSID_ZembrelFilter);
const std::wstring kServerKey = kClassKey + L"\\InprocServer32";
// Where the filter mapper files the filters of the default category.
const std::wstring kInstanceKey =
    L"CLSID\\" + GuidText(CLSID_LegacyAmFilterCategory) + L"\\Instance\\" +
    GuidText(CLSID_ZembrelFilter);

bool KeyExists(const std::wstring& path) {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(hKey);
    return true;
}

struct RegValue {
    DWORD dwType = REG_NONE;
    std::vector<BYTE> data;

    std::wstring Text() const {
        std::wstring text(reinterpret_cast<const wchar_t*>(data.data()),
                          data.size() / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        return text;
    }
};

// A value under HKEY_CLASSES_ROOT; a null name reads the default value.
std::optional<RegValue> ReadValue(const std::wstring& path, const wchar_t* pName) {
    DWORD cb = 0;
    RegValue value;
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), pName, RRF_RT_ANY | RRF_NOEXPAND,
                     &value.dwType, nullptr, &cb) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.data.resize(cb);
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), pName, RRF_RT_ANY | RRF_NOEXPAND,
                     &value.dwType, value.data.data(), &cb) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.data.resize(cb);
    return value;
}

void ExpectString(const std::wstring& path, const wchar_t* pName, const std::wstring& expected) {
    const std::optional<RegValue> value = ReadValue(path, pName);
    ASSERT_TRUE(value.has_value()) << ::testing::PrintToString(path);
    EXPECT_EQ(value->dwType, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(value->Text(), expected);
}

// Runs a program of the platform, returning its exit code and its output.
DWORD RunProgram(const std::wstring& commandLine, std::string* pOutput = nullptr) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE hRead = nullptr;
    HANDLE hWrite = nullptr;
    if (!CreatePipe(&hRead, &hWrite, &sa, 0)) return ~DWORD{0};
    SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = hWrite;
    si.hStdError = hWrite;
    PROCESS_INFORMATION pi{};
    std::wstring mutableLine = commandLine;
    const BOOL bStarted = CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, 0,
                                         nullptr, nullptr, &si, &pi);
    CloseHandle(hWrite);
    if (!bStarted) {
        CloseHandle(hRead);
        return ~DWORD{0};
    }
    std::string output;
    char buffer[4096];
    DWORD cbRead = 0;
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

std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());  // the texts compared here are ASCII
}

// What the filter mapper's registration data says about one filter.
struct FilterDataView {
    struct MediaType {
        GUID major;
        GUID minor;
    };
    struct Pin {
        DWORD dwFlags;
        std::vector<MediaType> types;
    };
    DWORD dwVersion = 0;
    DWORD dwMerit = 0;
    std::vector<Pin> pins;
};

// Reads the mapper's binary registration: a header (version, merit, pin
// count, reserved), then each pin (tag, flags, instances, media type count,
// medium count, category offset) followed by its media types (tag,
// reserved, offsets of major type and subtype) and medium offsets, the
// GUIDs themselves at their offsets. Returns nothing if anything lies
// outside the data.
std::optional<FilterDataView> ParseFilterData(const std::vector<BYTE>& data) {
    size_t pos = 0;
    auto dword = [&](DWORD& value) {
        if (pos + 4 > data.size()) return false;
        std::memcpy(&value, data.data() + pos, 4);
        pos += 4;
        return true;
    };
    auto guidAt = [&](DWORD offset, GUID& guid) {
        if (offset + sizeof(GUID) > data.size()) return false;
        std::memcpy(&guid, data.data() + offset, sizeof(GUID));
        return true;
    };
    FilterDataView view;
    DWORD cPins = 0;
    DWORD dwReserved = 0;
    if (!dword(view.dwVersion) || !dword(view.dwMerit) || !dword(cPins) || !dword(dwReserved)) {
        return std::nullopt;
    }
    if (cPins > 16) return std::nullopt;
    for (DWORD iPin = 0; iPin < cPins; ++iPin) {
        DWORD dwTag = 0, cInstances = 0, cTypes = 0, cMediums = 0, dwCategory = 0;
        FilterDataView::Pin pin{};
        if (!dword(dwTag) || !dword(pin.dwFlags) || !dword(cInstances) || !dword(cTypes) ||
            !dword(cMediums) || !dword(dwCategory) || cTypes > 16 || cMediums > 16) {
            return std::nullopt;
        }
        for (DWORD iType = 0; iType < cTypes; ++iType) {
            DWORD dwTypeTag = 0, dwTypeReserved = 0, dwMajor = 0, dwMinor = 0;
            FilterDataView::MediaType type{};
            if (!dword(dwTypeTag) || !dword(dwTypeReserved) || !dword(dwMajor) ||
                !dword(dwMinor) || !guidAt(dwMajor, type.major) || !guidAt(dwMinor, type.minor)) {
                return std::nullopt;
            }
            pin.types.push_back(type);
        }
        for (DWORD iMedium = 0; iMedium < cMediums; ++iMedium) {
            DWORD dwMedium = 0;
            if (!dword(dwMedium)) return std::nullopt;
        }
        view.pins.push_back(pin);
    }
    return view;
}

struct MapperEntry {
    std::wstring name;
    CLSID clsid = CLSID_NULL;
    std::vector<BYTE> filterData;
};

// The filters of at least dwMerit that the mapper offers between a stream
// of input subtype inSubtype and one of output subtype outSubtype.
std::vector<MapperEntry> MatchingFilters(DWORD dwMerit, const GUID& inSubtype,
                                         const GUID& outSubtype) {
    std::vector<MapperEntry> entries;
    ComPtr<IFilterMapper2> mapper;
    if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFilterMapper2, mapper.ReleaseAndGetVoidAddressOf()))) {
        ADD_FAILURE() << "no filter mapper";
        return entries;
    }
    const GUID inTypes[] = {MEDIATYPE_Stream, inSubtype};
    const GUID outTypes[] = {MEDIATYPE_Stream, outSubtype};
    ComPtr<IEnumMoniker> monikers;
    if (mapper->EnumMatchingFilters(monikers.ReleaseAndGetAddressOf(), 0, FALSE, dwMerit, TRUE, 1, inTypes,
                                    nullptr, nullptr, FALSE, TRUE, 1, outTypes, nullptr,
                                    nullptr) != S_OK) {
        ADD_FAILURE() << "EnumMatchingFilters failed";
        return entries;
    }
    ComPtr<IMoniker> moniker;
    while (monikers->Next(1, moniker.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
        ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.ReleaseAndGetVoidAddressOf()))) continue;
        MapperEntry entry;
        VARIANT var;
        VariantInit(&var);
        if (SUCCEEDED(bag->Read(L"FriendlyName", &var, nullptr)) && var.vt == VT_BSTR) {
            entry.name = var.bstrVal;
        }
        VariantClear(&var);
        if (SUCCEEDED(bag->Read(L"CLSID", &var, nullptr)) && var.vt == VT_BSTR) {
            CLSIDFromString(var.bstrVal, &entry.clsid);
        }
        VariantClear(&var);
        if (SUCCEEDED(bag->Read(L"FilterData", &var, nullptr)) &&
            var.vt == (VT_ARRAY | VT_UI1)) {
            void* pData = nullptr;
            if (SUCCEEDED(SafeArrayAccessData(var.parray, &pData))) {
                const auto* pBytes = static_cast<const BYTE*>(pData);
                entry.filterData.assign(pBytes, pBytes + var.parray->rgsabound[0].cElements);
                SafeArrayUnaccessData(var.parray);
            }
        }
        VariantClear(&var);
        entries.push_back(std::move(entry));
    }
    return entries;
}

int CountOurs(const std::vector<MapperEntry>& entries) {
    int count = 0;
    for (const MapperEntry& entry : entries) count += IsEqualCLSID(entry.clsid, CLSID_ZembrelFilter);
    return count;
}

std::optional<MapperEntry> OurMapperEntry() {
    for (MapperEntry& entry : MatchingFilters(MERIT_DO_NOT_USE, MEDIASUBTYPE_MPEG2_TRANSPORT,
                                              MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE)) {
        if (IsEqualCLSID(entry.clsid, CLSID_ZembrelFilter)) return entry;
    }
    return std::nullopt;
}

// Everything that registering leaves behind, for comparing two states.
struct Snapshot {
    std::optional<RegValue> name, server, threadingModel, filterData, friendlyName;

    static Snapshot Take() {
        return {ReadValue(kClassKey, nullptr), ReadValue(kServerKey, nullptr),
                ReadValue(kServerKey, L"ThreadingModel"), ReadValue(kInstanceKey, L"FilterData"),
                ReadValue(kInstanceKey, L"FriendlyName")};
    }
};

bool operator==(const RegValue& a, const RegValue& b) {
    return a.dwType == b.dwType && a.data == b.data;
}
bool operator==(const Snapshot& a, const Snapshot& b) {
    return a.name == b.name && a.server == b.server && a.threadingModel == b.threadingModel &&
           a.filterData == b.filterData && a.friendlyName == b.friendlyName;
}

void ExpectNothingRegistered() {
    EXPECT_FALSE(KeyExists(kClassKey));
    EXPECT_FALSE(KeyExists(kInstanceKey));
    EXPECT_FALSE(OurMapperEntry().has_value());
}

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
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
}

TEST_F(RegistrationTest, FilesTheFilterWithTheMapper) {
    ASSERT_EQ(m_module.RegisterServer(), S_OK);

    const std::optional<MapperEntry> entry = OurMapperEntry();
    ASSERT_TRUE(entry.has_value()) << "the mapper does not list the filter";
    EXPECT_EQ(entry->name, L"TS Zembrel");

    const std::optional<FilterDataView> data = ParseFilterData(entry->filterData);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->dwMerit, 0x00200000u);
    ASSERT_EQ(data->pins.size(), 2u);
    const struct {
        DWORD dwFlags;
        const GUID* pMinor;
    } expected[] = {{0, &MEDIASUBTYPE_NULL}, {REG_PINFLAG_B_OUTPUT, &MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "input pin" : "output pin");
        EXPECT_EQ(data->pins[i].dwFlags, expected[i].dwFlags);
        ASSERT_EQ(data->pins[i].types.size(), 1u);
        EXPECT_TRUE(IsEqualGUID(data->pins[i].types[0].major, MEDIATYPE_Stream));
        EXPECT_TRUE(IsEqualGUID(data->pins[i].types[0].minor, *expected[i].pMinor));
    }
}

TEST_F(RegistrationTest, MapperMatchesByMeritAndPinTypes) {
    ASSERT_EQ(m_module.RegisterServer(), S_OK);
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
    EXPECT_TRUE(first.name.has_value() && first.filterData.has_value());
    EXPECT_TRUE(Snapshot::Take() == first);
    EXPECT_EQ(CountOurs(MatchingFilters(MERIT_DO_NOT_USE, MEDIASUBTYPE_MPEG2_TRANSPORT,
                                        MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE)),
              1);
}

TEST_F(RegistrationTest, UnregisteringRemovesForeignSubkeysToo) {
    ASSERT_EQ(m_module.RegisterServer(), S_OK);
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (kClassKey + L"\\Foreign\\Deeper").c_str(), 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    const DWORD dwValue = 7;
    RegSetValueExW(hKey, L"Planted", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue),
                   sizeof(dwValue));
    RegCloseKey(hKey);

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
    ASSERT_EQ(m_module.GetClassObject(CLSID_ZembrelFilter, IID_IClassFactory, factory.ReleaseAndGetVoidAddressOf()), S_OK);
    ComPtr<IAMovieSetup> setup;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAMovieSetup, setup.ReleaseAndGetVoidAddressOf()), S_OK);
    EXPECT_EQ(setup->Register(), S_FALSE);
    ExpectNothingRegistered();
    EXPECT_EQ(setup->Unregister(), S_FALSE);
}

// Nested directories under the build tree whose path, with the module's
// file name, is longer than MAX_PATH.
std::wstring MakeLongDirectory() {
    std::wstring dir = ModuleUnderTest::BuiltPath();
    dir.resize(dir.rfind(L'\\'));
    dir = L"\\\\?\\" + dir + L"\\long-path";
    CreateDirectoryW(dir.c_str(), nullptr);
    while (dir.size() < 4 + MAX_PATH + 40) {
        dir += L"\\" + std::wstring(60, L'd');
        CreateDirectoryW(dir.c_str(), nullptr);
    }
    return dir;
}

TEST_F(RegistrationTest, LongModulePathIsRegisteredInFullOrNotAtAll) {
    const std::wstring path = MakeLongDirectory() + L"\\zembrel.ax";
    ASSERT_TRUE(CopyFileW(ModuleUnderTest::BuiltPath().c_str(), path.c_str(), FALSE))
        << GetLastError();
    {
        ModuleUnderTest longModule(path);
        ASSERT_TRUE(longModule.Loaded()) << GetLastError();
        const std::wstring loadedPath = longModule.LoadedPath();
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
    ASSERT_EQ(RunProgram(L"regsvr32.exe /s \"" + modulePath + L"\""), 0u);
    ExpectString(kServerKey, nullptr, modulePath);
    EXPECT_TRUE(OurMapperEntry().has_value());

    std::string output;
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

    ASSERT_EQ(RunProgram(L"regsvr32.exe /s /u \"" + modulePath + L"\""), 0u);
    ExpectNothingRegistered();
    EXPECT_NE(RunProgram(L"reg.exe query \"HKCR\\" + kClassKey + L"\"", &output), 0u) << output;
    ComPtr<IPersist> gone;
    EXPECT_EQ(CoCreateInstance(CLSID_ZembrelFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist,
                               gone.ReleaseAndGetVoidAddressOf()),
              REGDB_E_CLASSNOTREG);
}

}  // namespace
