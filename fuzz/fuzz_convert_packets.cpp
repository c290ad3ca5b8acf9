// Fuzzes ConvertPackets over arbitrary packet bytes, counts, stride records
// and starting states.
//
// Input after the state block:
//   byte      record mode: 0 the default record, 1 a safe record built from
//             the next 12 bytes, 2 those 12 bytes taken as they are
//   12 bytes  record material
//   byte      which unsafe record to try afterwards
//   2 bytes   count, signed
//   byte      where to split the count into two calls
//   byte      canary that fills the destination
//   rest      packet bytes, repeated to fill the source
//
// The source is count x dwPacketLength bytes and the destination count x
// dwStride bytes, each in a heap block of exactly that size, so any access
// outside them trips the address sanitizer. Afterwards every packet must sit
// unchanged at its place, the headers must be well formed and the bytes
// between must be zero, whatever the destination held before (the canary).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"

namespace zembrel::fuzz {
namespace {

constexpr std::size_t kMaxDestinationBytes = 256 * 1024;
constexpr std::uint32_t kMaxSafeStrideBytes = 0x7FFFFFFF / kPacketsPerSample;

MPEG2_TRANSPORT_STRIDE ReadRecord(ByteReader& reader) {
    const std::uint8_t mode = reader.U8() % 3;
    const std::uint32_t a = reader.U32();
    const std::uint32_t b = reader.U32();
    const std::uint32_t c = reader.U32();
    if (mode == 0) return kDefaultStrideFormat;
    if (mode == 2) return {a, b, c};
    // Packets of 12 to 512 bytes, up to 64 bytes before and after each:
    // offsets below 4 let the packet overwrite part of the header.
    const std::uint32_t offset = a % 65;
    const std::uint32_t length = 12 + b % 501;
    return {offset, length, offset + length + c % 65};
}

// A record next to format that the safety predicate must refuse.
MPEG2_TRANSPORT_STRIDE UnsafeNeighbour(const MPEG2_TRANSPORT_STRIDE& format, std::uint8_t which) {
    switch (which % 6) {
        case 0:  // the packet reaches one byte into the next stride
            return {format.dwOffset + 1, format.dwPacketLength, format.dwOffset + format.dwPacketLength};
        case 1:  // too short a packet for the header and PCR reads
            return {format.dwOffset, which % 12u, format.dwStride};
        case 2:  // 256 strides no longer fit a signed 32-bit size
            return {format.dwOffset, format.dwPacketLength, kMaxSafeStrideBytes + 1 + which};
        case 3:  // offset + length wraps around 32 bits
            return {0xFFFFFFFFu - which, format.dwPacketLength, format.dwStride};
        case 4:
            return {format.dwOffset, 0xFFFFFFFFu - which, format.dwStride};
        default:
            return {0, 0, 0};
    }
}

void CheckNothingConverted(CStrideConverter& converter, std::span<const std::uint8_t> packets,
                           std::int32_t count) {
    const ConversionState before = converter.GetConversionState();
    ExactBuffer source(packets);
    ExactBuffer destination(64);
    std::fill_n(destination.Data(), destination.Size(), std::uint8_t{0x5A});
    Check(converter.ConvertPackets(source.Data(), destination.Data(), count) == S_OK);
    Check(converter.GetConversionState() == before);
    Check(std::all_of(destination.Data(), destination.Data() + destination.Size(),
                      [](std::uint8_t b) { return b == 0x5A; }));
}

void ConvertAndCheck(CStrideConverter& converter, const std::uint8_t* pSource,
                     std::uint8_t* pDestination, std::int32_t count) {
    const std::uint32_t dwBefore = converter.PacketCount();
    Check(converter.ConvertPackets(pSource, pDestination, count) == S_OK);
    CheckInvariants(converter);
    Check(converter.PacketCount() - dwBefore == static_cast<std::uint32_t>(std::max(count, 0)));
}

// Every packet unchanged at dwOffset of its stride, header bytes well formed
// where the packet does not cover them, every other byte zero.
void CheckLayout(const MPEG2_TRANSPORT_STRIDE& f, const std::uint8_t* pSource,
                 const std::uint8_t* pDestination, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint8_t* pPacket = pSource + static_cast<std::size_t>(i) * f.dwPacketLength;
        const std::uint8_t* pStride = pDestination + static_cast<std::size_t>(i) * f.dwStride;
        Check(std::equal(pPacket, pPacket + f.dwPacketLength, pStride + f.dwOffset));
        if (f.dwOffset >= 4) {
            CheckHeader(LoadBigEndian32(pStride));
        } else if (f.dwOffset >= 1) {
            Check((pStride[0] & 0xFE) == 0);  // the reserved bits
        }
        const std::uint32_t dwFirstFree = std::max<std::uint32_t>(4, f.dwOffset + f.dwPacketLength);
        for (std::uint32_t b = 4; b < f.dwOffset; ++b) Check(pStride[b] == 0);
        for (std::uint32_t b = dwFirstFree; b < f.dwStride; ++b) Check(pStride[b] == 0);
    }
}

}  // namespace
}  // namespace zembrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zembrel;
    using namespace zembrel::fuzz;

    ByteReader reader({data, size});
    CStrideConverter converter;
    converter.SetConversionState(ReadState(reader));
    const MPEG2_TRANSPORT_STRIDE format = ReadRecord(reader);
    const std::uint8_t unsafeChoice = reader.U8();
    const auto rawCount = static_cast<std::int16_t>(reader.U16());
    const std::uint8_t split = reader.U8();
    const std::uint8_t canary = reader.U8();
    const std::span<const std::uint8_t> packets = reader.Rest();

    converter.SetStrideFormat(format);
    std::int32_t count = rawCount < 0 ? rawCount : rawCount % 513;
    if (!IsSafeStrideFormat(format)) {
        CheckNothingConverted(converter, packets, std::max(count, 1));
        return 0;
    }
    if (count <= 0) {
        CheckNothingConverted(converter, packets, count);
    } else {
        count = std::min<std::int32_t>(count,
                                       static_cast<std::int32_t>(kMaxDestinationBytes / format.dwStride));
    }

    const std::size_t cbSource = static_cast<std::size_t>(std::max(count, 0)) * format.dwPacketLength;
    const std::size_t cbDestination = static_cast<std::size_t>(std::max(count, 0)) * format.dwStride;
    ExactBuffer source(cbSource);
    if (packets.empty()) {
        std::fill_n(source.Data(), cbSource, std::uint8_t{0});
    } else {
        for (std::size_t i = 0; i < cbSource; i += packets.size()) {
            std::memcpy(source.Data() + i, packets.data(), std::min(packets.size(), cbSource - i));
        }
    }
    ExactBuffer destination(cbDestination);
    std::fill_n(destination.Data(), cbDestination, canary);

    // Two calls must continue one conversion.
    const std::int32_t first = count > 0 ? split % (count + 1) : 0;
    ConvertAndCheck(converter, source.Data(), destination.Data(), first);
    ConvertAndCheck(converter, source.Data() + static_cast<std::size_t>(first) * format.dwPacketLength,
                    destination.Data() + static_cast<std::size_t>(first) * format.dwStride,
                    std::max(count, 0) - first);
    CheckLayout(format, source.Data(), destination.Data(), std::max(count, 0));

    // A record the predicate refuses converts nothing and changes nothing.
    const MPEG2_TRANSPORT_STRIDE unsafe = UnsafeNeighbour(format, unsafeChoice);
    Check(!IsSafeStrideFormat(unsafe));
    converter.SetStrideFormat(unsafe);
    CheckNothingConverted(converter, packets, std::max(count, 1));
    return 0;
}
