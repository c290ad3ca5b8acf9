// Checks a registration made outside this program, by regsvr32 or by the
// installer, as a host of this program's architecture meets it. The module
// expected is named by ZEMBREL_EXPECTED_AX (a Windows path), or "none" when
// nothing may be registered. Run by the release tests, once per
// architecture: a 32-bit build reads the 32-bit registry view.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <ocidl.h>

#include "registration_probe.h"

namespace {

using namespace registration_probe;

std::wstring Widen(const std::string& text) {
    const int cch = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(cch > 0 ? cch : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), cch);
    wide.resize(wide.size() - 1);
    return wide;
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

class InstalledRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        const char* pExpected = std::getenv("ZEMBREL_EXPECTED_AX");
        ASSERT_NE(pExpected, nullptr) << "name the module expected in ZEMBREL_EXPECTED_AX, or none";
        m_expected = Widen(pExpected);
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        m_bComInitialised = true;
    }
    void TearDown() override {
        if (m_bComInitialised) CoUninitialize();
    }
    bool ExpectsNothing() const { return m_expected == L"none"; }

    std::wstring m_expected;
    bool m_bComInitialised = false;
};

TEST_F(InstalledRegistration, ClassEntriesNameTheExpectedModule) {
    if (ExpectsNothing()) {
        EXPECT_FALSE(KeyExists(kClassKey));
        return;
    }
    ExpectString(kClassKey, nullptr, L"TS Zembrel");
    const std::optional<RegValue> server = ReadValue(kServerKey, nullptr);
    ASSERT_TRUE(server.has_value());
    EXPECT_TRUE(SamePath(server->Text(), m_expected)) << Narrow(server->Text());
    ExpectString(kServerKey, L"ThreadingModel", L"Both");
}

// The property page is registered from the same module, and goes with it.
TEST_F(InstalledRegistration, PropertyPageClassNamesTheExpectedModule) {
    ComPtr<IPropertyPage> page;
    const HRESULT hr = CoCreateInstance(CLSID_ZembrelPropertyPage, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                        page.ReleaseAndGetVoidAddressOf());
    if (ExpectsNothing()) {
        EXPECT_FALSE(KeyExists(kPageClassKey));
        EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
        return;
    }
    ExpectString(kPageClassKey, nullptr, L"TS Zembrel Properties");
    const std::optional<RegValue> server = ReadValue(kPageServerKey, nullptr);
    ASSERT_TRUE(server.has_value());
    EXPECT_TRUE(SamePath(server->Text(), m_expected)) << Narrow(server->Text());
    EXPECT_EQ(hr, S_OK);
}

TEST_F(InstalledRegistration, FilterMapperListsTheFilter) {
    if (ExpectsNothing()) {
        EXPECT_FALSE(KeyExists(kInstanceKey));
        EXPECT_FALSE(OurMapperEntry().has_value());
        return;
    }
    ExpectFiledWithTheMapper();
}

TEST_F(InstalledRegistration, ClassIdentifierCreatesTheFilterFromTheExpectedModule) {
    ComPtr<IPersist> filter;
    const HRESULT hr = CoCreateInstance(CLSID_ZembrelFilter, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IPersist, filter.ReleaseAndGetVoidAddressOf());
    if (ExpectsNothing()) {
        EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
        return;
    }
    ASSERT_EQ(hr, S_OK);
    // The module COM loaded for the class: this program loads no other.
    const HMODULE hModule = GetModuleHandleW(L"zembrel.ax");
    ASSERT_NE(hModule, nullptr);
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(hModule, path.data(), MAX_PATH));
    EXPECT_TRUE(SamePath(path, m_expected)) << Narrow(path);
}

}  // namespace
