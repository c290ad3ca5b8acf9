// The status of a TS Zembrel filter in a graph test, as a host reads it.
#pragma once

#include <gtest/gtest.h>

#include "zembrel_filter.h"
#include "zembrel.h"

namespace zembrel::test {

// The whole status record, as a host of this header reads it.
inline ZEMBREL_STATUS StatusOf(CZembrelFilter* pFilter) {
    ZEMBREL_STATUS status{};
    status.cbSize = sizeof(status);
    EXPECT_EQ(pFilter->GetStatus(&status), S_OK);
    return status;
}

}  // namespace zembrel::test
