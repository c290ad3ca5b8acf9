// The GoogleTest fixture base for tests of COM objects: COM on the test's
// thread, and the module's live objects back where they started when the
// test's own objects are gone.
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

}  // namespace zembrel::test
