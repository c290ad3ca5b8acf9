// Fuzzes ParsePcr over arbitrary adaptation fields of any length, from any
// state.
//
// Input: the state block, one byte for the stated length, then the field
// (from its adaptation_field_length byte), placed in a heap block of exactly
// its size. The length passed is the field's size, or for fields of 8 bytes
// or more sometimes a larger stated length: a damaged packet can state more
// than it holds, while its first eight field bytes always lie inside it.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zembrel;
    using namespace zembrel::fuzz;

    ByteReader reader({data, size});
    CStrideConverter converter;
    converter.SetConversionState(ReadState(reader));
    const std::uint8_t stated = reader.U8();
    ExactBuffer field(reader.Rest());

    auto cbLength = static_cast<std::uint32_t>(field.Size());
    if (cbLength >= 8 && (stated & 0x80) != 0) cbLength = std::max(cbLength, stated + 1u);

    ConversionState expected = converter.GetConversionState();
    const std::uint64_t ullPcrsBefore = converter.PcrCounts().ullPcrs;
    const PcrResult result = converter.ParsePcr(field.Data(), cbLength);
    Check(result == (cbLength < 8 ? PcrResult::FieldTooShort : PcrResult::Read));
    CheckInvariants(converter);

    // A PCR moves the reference to this packet and may move the pace;
    // nothing else changes, and without a PCR nothing changes at all.
    if (converter.PcrCounts().ullPcrs != ullPcrsBefore) {
        const ConversionState after = converter.GetConversionState();
        Check(converter.PcrCounts().ullPcrs == ullPcrsBefore + 1);
        Check(after.dwPacketCountAtPcr == after.dwPacketCount);
        Check(after.llLastPcrPosition == PcrPosition(after.dwPacketCount));
        expected.dTicksPerPacket = after.dTicksPerPacket;
        expected.llLastPcr = after.llLastPcr;
        expected.llLastPcrPosition = after.llLastPcrPosition;
        expected.dwPacketCountAtPcr = after.dwPacketCountAtPcr;
    }
    Check(converter.GetConversionState() == expected);
    return 0;
}
