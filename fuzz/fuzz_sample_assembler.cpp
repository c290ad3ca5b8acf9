// Fuzzes the sample assembler against the core: a stream cut into samples
// of any size, sent in output buffers of any size, with or without stream
// time, comes out as the core converts the stream's whole packets.
//
// Input:
//   byte      flags: bit 0 stream time kept, bit 1 every eighth sample a
//             discontinuity
//   byte      output buffer, in strides (1 to 256) plus 0 to 191 bytes
//   byte      the extra bytes of the buffer
//   8 bytes   sample sizes, each 1 to 1024 bytes (times 1 to 64 when its
//             top bit is set), taken in turn
//   rest      the stream
//
// Each sample sits in a heap block of exactly its size, and each buffer
// too, so any access outside them trips the address sanitizer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "sample_assembler.h"

namespace zembrel::fuzz {
namespace {

std::vector<std::uint8_t> Reference(std::span<const std::uint8_t> packets) {
    CStrideConverter core;
    std::vector<std::uint8_t> out(packets.size() / kTransportPacketSize * 192);
    core.ConvertPackets(packets.data(), out.data(), static_cast<std::int32_t>(packets.size() / kTransportPacketSize));
    return out;
}

}  // namespace
}  // namespace zembrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbData) {
    using namespace zembrel;
    using namespace zembrel::fuzz;
    ByteReader reader({pData, cbData});
    const std::uint8_t flags = reader.U8();
    const std::size_t cbBuffer = (1 + reader.U8() % 256u) * 192u + reader.U8() % 192u;
    std::size_t sizes[8];
    for (std::size_t& size : sizes) {
        const std::uint8_t b = reader.U8();
        size = (1 + (b & 0x7Fu) * 8u) * ((b & 0x80u) != 0 ? 64u : 1u);
        size = std::min<std::size_t>(size, 64 * 1024);
    }
    const std::span<const std::uint8_t> stream = reader.Rest();

    CStrideConverter converter;
    CSampleAssembler assembler(converter);
    assembler.KeepStreamTime((flags & 1) != 0);
    std::vector<std::uint8_t> output;
    std::size_t from = 0;        // where the stream last broke
    std::size_t cPackets = 0;    // whole packets between the breaks before it
    std::size_t n = 0;
    for (std::size_t at = 0; at < stream.size(); ++n) {
        const std::size_t cb = std::min(sizes[n % 8], stream.size() - at);
        const bool bDiscontinuity = (flags & 2) != 0 && n % 8 == 7;
        if (bDiscontinuity) {
            // The whole packets before the break go out; the rest is dropped.
            cPackets += (at - from) / kTransportPacketSize;
            from = at;
        }
        std::unique_ptr<std::uint8_t[]> pSample(new std::uint8_t[cb]);
        std::copy(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(at + cb),
                  pSample.get());
        assembler.CountReceived();
        assembler.BeginSample({pSample.get(), cb}, bDiscontinuity, converter.StrideFormat());
        while (!assembler.Done()) {
            const std::unique_ptr<std::uint8_t[]> pBuffer(new std::uint8_t[cbBuffer]);
            AssembledPiece piece;
            if (assembler.FillPiece({pBuffer.get(), cbBuffer}, &piece) != PieceResult::Filled) std::abort();
            if (piece.cbData > cbBuffer || piece.ullOutputOffset != output.size()) std::abort();
            if (piece.bStreamTime && (piece.llStreamStop < piece.llStreamStart || piece.llStreamStart < 0)) {
                std::abort();
            }
            output.insert(output.end(), pBuffer.get(), pBuffer.get() + piece.cbData);
            assembler.CountDelivered();
        }
        assembler.EndSample();
        at += cb;
    }
    // Without breaks, the output is the core's conversion of every whole
    // packet; with them, as many strides as whole packets between breaks.
    cPackets += (stream.size() - from) / kTransportPacketSize;
    if (output.size() != cPackets * 192) std::abort();
    if (assembler.UnfinishedBytes() != (stream.size() - from) % kTransportPacketSize) std::abort();
    if ((flags & 2) == 0 && output != Reference(stream.first(cPackets * kTransportPacketSize))) std::abort();
    return 0;
}
