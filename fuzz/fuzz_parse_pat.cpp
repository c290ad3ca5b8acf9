// Fuzzes ParsePat over arbitrary payloads of any length, from any state.
// Input: the state block, then the payload (from its pointer_field), which
// is placed in a heap block of exactly its size.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zembrel;
    using namespace zembrel::fuzz;

    ByteReader reader({data, size});
    CStrideConverter converter;
    converter.SetConversionState(ReadState(reader));
    ExactBuffer payload(reader.Rest());

    ConversionState expected = converter.GetConversionState();
    const PatResult result = converter.ParsePat(payload.Data(), static_cast<std::uint32_t>(payload.Size()));
    Check(result == PatResult::Read || result == PatResult::NotYetApplicable);
    CheckInvariants(converter);
    // A program association section moves the program and its PMT PID only,
    // and only when it is applicable.
    if (result == PatResult::NotYetApplicable) Check(converter.GetConversionState() == expected);
    expected.wPmtPid = converter.PmtPid();
    expected.wProgramNumber = converter.ProgramNumber();
    Check(converter.GetConversionState() == expected);
    return 0;
}
