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
    using namespace zembrel::fuzz;

    CByteReader reader({data, size});
    CTestConverter converter;
    ApplyState(converter, ReadState(reader));
    const std::uint8_t stated = reader.U8();
    CExactBuffer field(reader.Rest());

    auto cbLength = static_cast<std::uint32_t>(field.Size());
    if (cbLength >= 8 && (stated & 0x80) != 0) cbLength = std::max(cbLength, stated + 1u);

    CFuzzState expected = CaptureState(converter);
    const std::uint64_t ullPcrsBefore = converter.PcrCounts().m_ullPcrs;
    const std::uint32_t result = converter.ParsePcr(field.Data(), cbLength);
    Check(result == (cbLength < 8 ? 1u : 0u));
    CheckInvariants(converter);

    // A PCR moves the reference to this packet and may move the pace;
    // nothing else changes, and without a PCR nothing changes at all.
    if (converter.PcrCounts().m_ullPcrs != ullPcrsBefore) {
        Check(converter.PcrCounts().m_ullPcrs == ullPcrsBefore + 1);
        Check(converter.m_dwPacketCountAtPcr == converter.m_dwPacketCount);
        Check(converter.m_llLastPcrPosition ==
              static_cast<std::int64_t>(std::uint64_t{converter.m_dwPacketCount} * 188 + 6));
        expected.dTicksPerPacket = converter.m_dTicksPerPacket;
        expected.llLastPcr = converter.m_llLastPcr;
        expected.llLastPcrPosition = converter.m_llLastPcrPosition;
        expected.dwPacketCountAtPcr = converter.m_dwPacketCountAtPcr;
    }
    Check(CaptureState(converter) == expected);
    return 0;
}
