// Fuzzes ParsePat over arbitrary payloads of any length, from any state.
// Input: the state block, then the payload (from its pointer_field), which
// is placed in a heap block of exactly its size.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zembrel::fuzz;

    CByteReader reader({data, size});
    CTestConverter converter;
    ApplyState(converter, ReadState(reader));
    CExactBuffer payload(reader.Rest());

    CFuzzState expected = CaptureState(converter);
    const std::uint32_t result =
        converter.ParsePat(payload.Data(), static_cast<std::uint32_t>(payload.Size()));
    Check(result <= 1);
    CheckInvariants(converter);
    // A program association section moves the program and its PMT PID only.
    expected.wPmtPid = converter.m_wPmtPid;
    expected.wProgramNumber = converter.m_wProgramNumber;
    Check(CaptureState(converter) == expected);
    return 0;
}
