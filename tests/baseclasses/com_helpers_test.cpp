// The layer's COM helpers: ComPtr's reference counting, and HresultText.
#include <gtest/gtest.h>

#include <string>

#include "comptr.h"
#include "dshow_platform.h"
#include "result_text.h"

namespace {

// An IUnknown that only counts; it lives on the test's stack.
class CCounted final : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }

    ULONG m_cRef = 1;  // the test's own
};

TEST(ComPtrTest, HoldsExactlyTheReferencesItTakes) {
    CCounted object;
    {
        ComPtr<IUnknown> held(&object);  // a raw pointer: one more
        EXPECT_EQ(object.m_cRef, 2u);
        ComPtr<IUnknown> copy = held;
        EXPECT_EQ(object.m_cRef, 3u);
        ComPtr<IUnknown> moved = std::move(copy);
        EXPECT_EQ(object.m_cRef, 3u);
        EXPECT_EQ(copy.Get(), nullptr);
        EXPECT_EQ(moved.Reset(), 2u);
        // Attach takes over a reference already held and adds none.
        object.AddRef();
        ComPtr<IUnknown> attached;
        attached.Attach(&object);
        EXPECT_EQ(object.m_cRef, 3u);
        IUnknown* const pDetached = attached.Detach();
        EXPECT_EQ(object.m_cRef, 3u);
        pDetached->Release();
        ComPtr<IUnknown> queried;
        EXPECT_EQ(held.As(&queried), S_OK);
        EXPECT_EQ(object.m_cRef, 3u);
        // An out parameter into a pointer that holds one releases it first.
        EXPECT_EQ(object.QueryInterface(IID_IUnknown, queried.ReleaseAndGetVoidAddressOf()), S_OK);
        EXPECT_EQ(object.m_cRef, 3u);
    }
    EXPECT_EQ(object.m_cRef, 1u);
}

TEST(HresultTextTest, GivesNameMessageAndValueWhereThereAreAny) {
    // The system's words differ between Windows and Wine: they are taken
    // from SystemMessage, the form around them is what is tested.
    ASSERT_NE(SystemMessage(ERROR_ACCESS_DENIED), L"");
    const std::wstring accessDenied = SystemMessage(ERROR_ACCESS_DENIED);
    const std::wstring fileNotFound = SystemMessage(ERROR_FILE_NOT_FOUND);
    const struct {
        HRESULT hr;
        std::wstring text;
    } cases[] = {
        {S_OK, L"S_OK (0x00000000)"},
        // Success codes are not read as Windows error codes (1 would be
        // ERROR_INVALID_FUNCTION).
        {S_FALSE, L"S_FALSE (0x00000001)"},
        {static_cast<HRESULT>(0x00040999), L"0x00040999"},
        {VFW_E_TYPE_NOT_ACCEPTED, L"VFW_E_TYPE_NOT_ACCEPTED (0x8004022A)"},
        // A Windows error code in an HRESULT has the code's message.
        {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), accessDenied + L" (E_ACCESSDENIED, 0x80070005)"},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), fileNotFound + L" (0x80070002)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HresultText(c.hr), c.text) << std::hex << c.hr;
    }
    // Without the closing full stop and line break that the system adds.
    EXPECT_NE(accessDenied.back(), L'.');
    EXPECT_NE(accessDenied.back(), L'\n');
}

}  // namespace
