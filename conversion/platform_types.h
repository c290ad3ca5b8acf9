// The few platform names the converter shares with its hosts.
//
// On Windows they are the platform's own, so the converter and the filter
// around it speak the same types. Elsewhere the converter stands alone and
// defines them with the same layout and values.
#pragma once

#include <cstdint>

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bdatypes.h>  // MPEG2_TRANSPORT_STRIDE

#else

using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;

// Layout of a stride packet: 12 bytes, three little-endian 32-bit fields.
struct MPEG2_TRANSPORT_STRIDE {
    std::uint32_t dwOffset;        // where the transport packet starts in a stride
    std::uint32_t dwPacketLength;  // bytes of one transport packet
    std::uint32_t dwStride;        // bytes from one stride packet to the next
};

#endif

static_assert(sizeof(MPEG2_TRANSPORT_STRIDE) == 12, "the stride record is 12 bytes");
