// zembrel.h on its own, as a host includes it: nothing else of the
// project before it, and all that a host needs to use the interface.
#include "zembrel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A host's own implementation compiles against the header alone.
class CHostSideStatus final : public IZembrelStatus {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = IsEqualIID(riid, IID_IZembrelStatus) || IsEqualIID(riid, IID_IUnknown) ? this : nullptr;
        return *ppv != nullptr ? S_OK : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetStatus(ZEMBREL_STATUS* pStatus) override {
        if (pStatus == nullptr) return E_POINTER;
        std::memset(pStatus, 0, sizeof(*pStatus));
        pStatus->cbSize = sizeof(*pStatus);
        return S_OK;
    }
};

TEST(StatusHeader, NamesTheInterfaceTheRecordAndTheFiltersClass) {
    CHostSideStatus status;
    IZembrelStatus* pStatus = nullptr;
    ASSERT_EQ(status.QueryInterface(IID_IZembrelStatus, reinterpret_cast<void**>(&pStatus)), S_OK);
    ZEMBREL_STATUS record{};
    EXPECT_EQ(pStatus->GetStatus(&record), S_OK);
    EXPECT_EQ(record.cbSize, sizeof(ZEMBREL_STATUS));
    EXPECT_EQ(pStatus->GetStatus(nullptr), E_POINTER);

    // The class identifier and its registry text agree; the interface has
    // an IID of its own.
    wchar_t text[39];
    ASSERT_EQ(StringFromGUID2(CLSID_ZembrelFilter, text, 39), 39);
    EXPECT_EQ(std::wstring(text), std::wstring(L"" ZEMBREL_FILTER_CLSID_TEXT));
    EXPECT_FALSE(IsEqualGUID(IID_IZembrelStatus, CLSID_ZembrelFilter));
    EXPECT_FALSE(IsEqualGUID(IID_IZembrelStatus, IID_IUnknown));
}

}  // namespace
