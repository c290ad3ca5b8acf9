// The core's conversion of a whole stream, 256 packets at a time, from a
// converter of its own: what the tool's default conversion must give.
#pragma once

#include <algorithm>
#include <cstdint>

#include "stride_converter.h"
#include "transport_stream.h"

namespace zembrel::cli::test {

inline testkit::Bytes CoreConversionOf(const testkit::Bytes& ts) {
    CStrideConverter converter;
    const std::size_t packets = ts.size() / 188;
    testkit::Bytes out(packets * 192);
    for (std::size_t done = 0; done < packets; done += 256) {
        converter.ConvertPackets(ts.data() + done * 188, out.data() + done * 192,
                                 static_cast<std::int32_t>(std::min<std::size_t>(256, packets - done)));
    }
    return out;
}

}  // namespace zembrel::cli::test
