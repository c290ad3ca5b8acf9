// Fuzzes ParsePmt over arbitrary payloads of any length, from any state.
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
    const PmtResult result = converter.ParsePmt(payload.Data(), static_cast<std::uint32_t>(payload.Size()));
    Check(result == PmtResult::Read || result == PmtResult::OtherProgram);
    CheckInvariants(converter);
    // A program map section moves the PCR PID only, and only for the
    // followed program.
    if (result == PmtResult::OtherProgram) Check(converter.PcrPid() == expected.wPcrPid);
    expected.wPcrPid = converter.PcrPid();
    Check(converter.GetConversionState() == expected);
    return 0;
}
