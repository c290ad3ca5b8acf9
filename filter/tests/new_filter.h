// A new TS Zembrel filter for a graph test, and its status.
#pragma once

#include <gtest/gtest.h>

#include "comptr.h"
#include "zembrel_filter.h"
#include "zembrel.h"

namespace zembrel::test {

// A new filter under the reference that pFilter takes (any it held goes);
// the object behind it, null on a failure (which fails the test).
inline CZembrelFilter* NewZembrelFilter(ComPtr<IBaseFilter>& pFilter) {
    HRESULT hr = S_OK;
    CUnknown* pUnknown = CZembrelFilter::CreateInstance(nullptr, &hr);
    EXPECT_NE(pUnknown, nullptr);
    if (pUnknown == nullptr) return nullptr;
    EXPECT_EQ(pUnknown->NonDelegatingQueryInterface(IID_IBaseFilter, pFilter.ReleaseAndGetVoidAddressOf()), S_OK);
    return static_cast<CZembrelFilter*>(pUnknown);
}

// The whole status record, as a host of this header reads it.
inline ZEMBREL_STATUS StatusOf(CZembrelFilter* pFilter) {
    ZEMBREL_STATUS status{};
    status.cbSize = sizeof(status);
    EXPECT_EQ(pFilter->GetStatus(&status), S_OK);
    return status;
}

}  // namespace zembrel::test
