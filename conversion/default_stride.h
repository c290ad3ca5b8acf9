// One stride of the default record (4, 188, 192) written at once: what
// every conversion of the core that writes that record stores per packet.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cycle_time.h"
#include "transport_tables.h"

namespace zembrel {

// Writes one stride of the default record: the header and the packet. With
// SSE2 the header and the packet's first 12 bytes go out as one 16-byte
// store, so that every store lies on the stride's 16-byte grid (192 is a
// multiple of 16) and none of them splits a cache line when the output is
// aligned; twelve stores a stride where a header store and a packet copy
// at offset 4 take thirteen, three of them split.
inline void StoreDefaultStride(std::uint8_t* pStride, CycleTimeHeader header, const std::uint8_t* pPacket) noexcept {
#if defined(__SSE2__)
    const std::uint32_t dwWord = header.Encode();
    // The four header bytes big-endian, as the low lane of the vector.
    const std::uint32_t dwBytes = (dwWord >> 24) | ((dwWord >> 8) & 0xFF00u) | ((dwWord << 8) & 0xFF0000u) | (dwWord << 24);
    const __m128i first = _mm_or_si128(_mm_slli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pPacket)), 4),
                                       _mm_cvtsi32_si128(static_cast<int>(dwBytes)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pStride), first);
    std::memcpy(pStride + 16, pPacket + 12, kTransportPacketSize - 12);
#else
    header.Store(pStride);
    std::memcpy(pStride + 4, pPacket, kTransportPacketSize);
#endif
}

}  // namespace zembrel
