// Writes a generated single-program transport stream for the command-line
// benchmark: PAT and PMT every 100 ms, PCR every 40 ms, at 5 Mbit/s unless
// told otherwise.
//
//   zembrel_make_stream MEGABYTES OUTPUT.ts [MBIT_PER_SECOND]

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "simple_stride.h"
#include "stream_maker.h"

int main(int argc, char** argv) {
    using namespace zembrel::bench;
    char* end = nullptr;
    const bool argsOk = argc == 3 || argc == 4;
    const unsigned long megabytes = argsOk ? std::strtoul(argv[1], &end, 10) : 0;
    const bool megabytesOk = argsOk && end != argv[1] && *end == '\0' && megabytes >= 1 && megabytes <= 65536;
    unsigned long mbits = 5;
    if (argc == 4) mbits = std::strtoul(argv[3], &end, 10);
    const bool mbitsOk = argc != 4 || (end != argv[3] && *end == '\0' && mbits >= 1 && mbits <= 200);
    if (!megabytesOk || !mbitsOk) {
        std::fprintf(stderr, "usage: zembrel_make_stream MEGABYTES OUTPUT.ts [MBIT_PER_SECOND]\n"
                             "  MEGABYTES 1 to 65536; MBIT_PER_SECOND 1 to 200 (default 5)\n");
        return 2;
    }
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    if (!file) {
        std::fprintf(stderr, "zembrel_make_stream: cannot create %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    // One piece of 64 Ki packets (12 MB) written over and over, to keep
    // memory small: the clock restarts in each piece, as in a looped recording.
    constexpr std::size_t kPiecePackets = 65536;
    const auto piece = MakeBroadcastStream(kPiecePackets, static_cast<std::uint32_t>(mbits * 1'000'000));
    const std::size_t totalPackets = megabytes * 1'000'000 / kPacketSize;
    for (std::size_t done = 0; done < totalPackets; done += kPiecePackets) {
        const std::size_t packets = std::min(kPiecePackets, totalPackets - done);
        file.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(packets * kPacketSize));
    }
    if (!file.flush()) {
        std::fprintf(stderr, "zembrel_make_stream: cannot write %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    return 0;
}
