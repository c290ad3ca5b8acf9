// What the image of zembrel.ax shows a host before any call: its exports,
// the modules it needs, its version entries and its manifest.
#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include "module_under_test.h"
#include "zembrel.h"

namespace {

// Reads the headers and tables of the image as the loader mapped it into this process, so
// addresses in them are offsets from the module's base.
class ModuleImageTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_module.Loaded()); }

    // A module handle obtained by loading is the address at which the image is mapped.
    const BYTE* Base() const { return reinterpret_cast<const BYTE*>(m_module.Handle()); }
    // IMAGE_NT_HEADERS has the layout of this program's own bitness, which fits because a process
    // can load only modules of the same bitness. The index is an IMAGE_DIRECTORY_ENTRY_ constant.
    const IMAGE_DATA_DIRECTORY& Directory(int index) const {
        const auto* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(Base());
        const auto* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(Base() + pDos->e_lfanew);
        return pNt->OptionalHeader.DataDirectory[index];
    }

    ModuleUnderTest m_module;
};

TEST_F(ModuleImageTest, ExportsExactlyTheFourServerFunctions) {
    const IMAGE_DATA_DIRECTORY& dir = Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    ASSERT_NE(dir.VirtualAddress, 0u);
    const auto* pExports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(Base() + dir.VirtualAddress);
    // The name table holds offsets from the base, not pointers, so each entry needs the base added
    // again.
    const auto* pNames = reinterpret_cast<const DWORD*>(Base() + pExports->AddressOfNames);
    std::set<std::string> names;
    for (DWORD i = 0; i < pExports->NumberOfNames; ++i) {
        names.insert(reinterpret_cast<const char*>(Base() + pNames[i]));
    }
    // The names alone would miss a function exported by ordinal without a name. Four functions and
    // four names together rule that out.
    EXPECT_EQ(pExports->NumberOfFunctions, 4u);
    EXPECT_EQ(names, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject",
                                            "DllRegisterServer", "DllUnregisterServer"}));
}

TEST_F(ModuleImageTest, NeedsOnlySystemModules) {
    const IMAGE_DATA_DIRECTORY& dir = Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE(dir.VirtualAddress, 0u);
    std::wstring systemDir(MAX_PATH, L'\0');
    // The call returns the length without the terminator, so resizing cuts the unused rest of the
    // buffer.
    systemDir.resize(GetSystemDirectoryW(systemDir.data(), MAX_PATH));
    int cImports = 0;
    // The import table carries no count: a descriptor whose Name is zero ends it.
    for (const auto* pImport =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(Base() + dir.VirtualAddress);
         pImport->Name != 0; ++pImport, ++cImports) {
        const std::string name = reinterpret_cast<const char*>(Base() + pImport->Name);
        const std::wstring path = systemDir + L"\\" + std::wstring(name.begin(), name.end());
        EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES)
            << name << " is not a system module";
    }
    // Without this, a loop that met no descriptor would pass unnoticed.
    EXPECT_GT(cImports, 0);
    // Delay-loaded modules are listed in a directory of their own, which the loop above does not
    // see, so that directory has to be absent.
    EXPECT_EQ(Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).VirtualAddress, 0u);
}

TEST_F(ModuleImageTest, VersionEntriesMarkASelfRegisteringFilter) {
    const std::wstring path = m_module.LoadedPath();
    DWORD dwHandle = 0;
    const DWORD cb = GetFileVersionInfoSizeW(path.c_str(), &dwHandle);
    ASSERT_GT(cb, 0u);
    std::vector<BYTE> info(cb);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, cb, info.data()));

    void* pv = nullptr;
    UINT cbValue = 0;
    // The root block gives the fixed numbers. Here and below, pv points into info, which must stay
    // alive and unchanged while it is read.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &pv, &cbValue));
    ASSERT_GE(cbValue, sizeof(VS_FIXEDFILEINFO));
    const auto* pFixed = static_cast<const VS_FIXEDFILEINFO*>(pv);
    EXPECT_EQ(pFixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(pFixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(pFixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    // The version of the CMake project, in the numbers and the texts.
    EXPECT_EQ(pFixed->dwFileVersionMS, DWORD{ZEMBREL_VERSION_MAJOR} << 16 | ZEMBREL_VERSION_MINOR);
    EXPECT_EQ(pFixed->dwFileVersionLS, DWORD{ZEMBREL_VERSION_PATCH} << 16);
    EXPECT_EQ(pFixed->dwProductVersionMS, pFixed->dwFileVersionMS);
    EXPECT_EQ(pFixed->dwProductVersionLS, pFixed->dwFileVersionLS);

    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &pv, &cbValue));
    ASSERT_GE(cbValue, 4u);
    // Language and code page name the string table read below: 0x0409 and 1200, which is 0x04B0,
    // form the key 040904b0. A change to one has to be made in both places.
    EXPECT_EQ(static_cast<const WORD*>(pv)[0], 0x0409);
    EXPECT_EQ(static_cast<const WORD*>(pv)[1], 1200);

    const std::pair<const wchar_t*, const wchar_t*> entries[] = {
        {L"OLESelfRegister", L"AM20"},
        {L"ActiveMovie", L"Filter dll"},
        {L"ProductName", L"TS Zembrel"},
        {L"OriginalFilename", L"zembrel.ax"},
        {L"FileVersion", L"" ZEMBREL_VERSION},
        {L"ProductVersion", L"" ZEMBREL_VERSION},
    };
    for (const auto& [pName, pExpected] : entries) {
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + pName;
        ASSERT_TRUE(VerQueryValueW(info.data(), query.c_str(), &pv, &cbValue))
            << ::testing::PrintToString(std::wstring(pName));
        EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(pv)), pExpected);
    }
}

// Gathers the identifiers of the resources in the vector passed through lParam. A resource named
// by text has no number and is stored as all ones, so it cannot pass for an expected identifier.
// TRUE keeps the enumeration going.
BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR pName, LONG_PTR lParam) {
    auto* pIds = reinterpret_cast<std::vector<ULONG_PTR>*>(lParam);
    pIds->push_back(IS_INTRESOURCE(pName) ? reinterpret_cast<ULONG_PTR>(pName) : ~ULONG_PTR{0});
    return TRUE;
}

TEST_F(ModuleImageTest, ManifestNamesTheFilterClass) {
    std::vector<ULONG_PTR> ids;
    EnumResourceNamesW(m_module.Handle(), RT_MANIFEST, CollectName,
                       reinterpret_cast<LONG_PTR>(&ids));
    ASSERT_EQ(ids, std::vector<ULONG_PTR>{2}) << "one manifest, the one of a DLL";

    HRSRC hInfo = FindResourceW(m_module.Handle(), MAKEINTRESOURCEW(2), RT_MANIFEST);
    ASSERT_NE(hInfo, nullptr);
    const auto* pText = static_cast<const char*>(LockResource(LoadResource(m_module.Handle(), hInfo)));
    // Resource data has no terminator, so the length has to come from SizeofResource. The locked
    // memory belongs to the loaded image and is not freed here.
    const std::string manifest(pText, SizeofResource(m_module.Handle(), hInfo));

    const std::regex comClass(R"(<comClass\b[^>]*>)");
    const auto count = std::distance(
        std::sregex_iterator(manifest.begin(), manifest.end(), comClass), std::sregex_iterator());
    ASSERT_EQ(count, 1);
    std::smatch element;
    ASSERT_TRUE(std::regex_search(manifest, element, comClass));
    // Copies the matched element, so that the attribute checks below look inside this one tag and
    // not elsewhere in the manifest.
    const std::string text = element.str();
    EXPECT_NE(text.find(R"(threadingModel="Both")"), std::string::npos) << text;

    std::smatch clsidText;
    // The captured group keeps the braces, since CLSIDFromString expects them. The match refers
    // into text, which therefore has to be a named string that outlives it.
    ASSERT_TRUE(std::regex_search(text, clsidText, std::regex(R"re(clsid="(\{[^"]*\})")re")));
    const std::string narrow = clsidText[1].str();
    // Widening character by character is enough for the hexadecimal digits, hyphens and braces of
    // a class identifier.
    std::wstring wide(narrow.begin(), narrow.end());
    CLSID clsid = CLSID_NULL;
    ASSERT_EQ(CLSIDFromString(wide.data(), &clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_ZembrelFilter)) << narrow;
    EXPECT_NE(manifest.find(R"(<file name="zembrel.ax")"), std::string::npos);
#ifdef _WIN64
    // The module shares this program's bitness, so the test's own build decides which architecture
    // the manifest has to name.
    EXPECT_NE(manifest.find(R"(processorArchitecture="amd64")"), std::string::npos) << manifest;
#else
    EXPECT_NE(manifest.find(R"(processorArchitecture="x86")"), std::string::npos) << manifest;
#endif
}

}  // namespace
