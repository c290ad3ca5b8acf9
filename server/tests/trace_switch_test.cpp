// zembrel.ax's trace switch as a user throws it: ZEMBREL_TRACE in the host's
// environment when the module is loaded.
#include <gtest/gtest.h>

#include <string>

#include "debug_output.h"
#include "module_under_test.h"

namespace {

using zembrel::test::CDebugOutputCapture;

// A class that the module does not serve.
constexpr CLSID kUnknownClass = {0x6d1b4b0e, 0x73c1, 0x4c2d, {0x9b, 0x51, 0x0f, 0x3a, 0x1c, 0x42, 0x5e, 0x77}};

struct SwitchCase {
    const wchar_t* pValue;  // null: not set
    bool bTraced;
};

TEST(TraceSwitchTest, TheEnvironmentAtLoadTurnsTheTraceOn) {
    const SwitchCase cases[] = {{nullptr, false}, {L"1", true}, {L"0", false}, {L"", false}, {L"yes", true}};
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.pValue != nullptr ? ::testing::PrintToString(std::wstring(c.pValue)) : "not set");
        ASSERT_TRUE(SetEnvironmentVariableW(L"ZEMBREL_TRACE", c.pValue) || c.pValue == nullptr);
        const CDebugOutputCapture capture;
        {
            ModuleUnderTest module;
            ASSERT_TRUE(module.Loaded());
            void* pv = nullptr;
            EXPECT_EQ(module.GetClassObject(kUnknownClass, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);
        }
        // Unloaded again, so that the next case loads the module afresh.
        ASSERT_EQ(GetModuleHandleW(ModuleUnderTest::BuiltPath().c_str()), nullptr);
        const size_t cExpected = c.bTraced ? 1 : 0;
        EXPECT_EQ(capture.LinesWith({L"zembrel module: DllGetClassObject serves no class "
                                     L"{6D1B4B0E-73C1-4C2D-9B51-0F3A1C425E77}"})
                      .size(),
                  cExpected);
        EXPECT_EQ(capture.LinesWith({L"zembrel module: DllGetClassObject -> CLASS_E_CLASSNOTAVAILABLE"}).size(),
                  cExpected);
        EXPECT_EQ(capture.LinesWith({L"zembrel "}).size(), cExpected * 2) << ::testing::PrintToString(capture.Lines());
    }
    SetEnvironmentVariableW(L"ZEMBREL_TRACE", nullptr);
}

}  // namespace
