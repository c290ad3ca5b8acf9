// The GoogleTest fixture base for tests of COM objects: COM on the test's
// thread, and the module's live objects back where they started when the
// test's own objects are gone; and the filter a test is about, made as its
// class factory makes it.
#pragma once

#include <gtest/gtest.h>

#include "test_filters.h"

namespace zembrel::test {

class LiveObjectsTest : public ::testing::Test {
protected:
    LiveObjectsTest() : m_cObjectsBefore(CBaseObject::ObjectsActive()) {
        EXPECT_TRUE(SUCCEEDED(m_Com.Result()));
    }
    // Runs after the derived fixture's members are released.
    ~LiveObjectsTest() override { EXPECT_EQ(CBaseObject::ObjectsActive(), m_cObjectsBefore); }

private:
    ComScope m_Com;
    const LONG m_cObjectsBefore;
};

// A new filter of our base classes, made by its creation function as its
// class factory makes it and held by *ppFilter, its one reference; the
// object itself comes back for calls of its own. Null, with the test
// failed, when it cannot be made.
template <class TFilter>
TFilter* CreateFilter(ComPtr<IBaseFilter>* ppFilter) {
    HRESULT hr = S_OK;
    CUnknown* const pUnknown = TFilter::CreateInstance(nullptr, &hr);
    EXPECT_NE(pUnknown, nullptr);
    if (pUnknown == nullptr) return nullptr;
    const HRESULT hrQuery =
        pUnknown->NonDelegatingQueryInterface(IID_IBaseFilter, ppFilter->ReleaseAndGetVoidAddressOf());
    EXPECT_EQ(hrQuery, S_OK);
    return hrQuery == S_OK ? static_cast<TFilter*>(pUnknown) : nullptr;
}

}  // namespace zembrel::test
