// Writes a transport stream whose every packet carries a PCR on the PCR PID,
// for the bench of inspect's memory and picture size (bench/inspect_bench.sh):
// a PAT and a PMT, then PCR packets 150.4 us apart (10 Mbit/s), running on
// ("forward") or going back every 10 packets ("back10").
//
//   zembrel_make_pcr_stream MEGABYTES OUTPUT.ts forward|back10

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "transport_stream.h"

int main(int argc, char** argv) {
    using namespace zembrel::testkit;
    char* end = nullptr;
    const unsigned long megabytes = argc == 4 ? std::strtoul(argv[1], &end, 10) : 0;
    const std::string kind = argc == 4 ? argv[3] : "";
    if (argc != 4 || end == argv[1] || *end != '\0' || megabytes < 1 || megabytes > 65536 ||
        (kind != "forward" && kind != "back10")) {
        std::fprintf(stderr, "usage: zembrel_make_pcr_stream MEGABYTES OUTPUT.ts forward|back10\n");
        return 2;
    }
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    if (!file) {
        std::fprintf(stderr, "zembrel_make_pcr_stream: cannot create %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    constexpr std::uint64_t kStep = 4061;  // 27 MHz periods per packet at 10 Mbit/s
    const std::uint64_t packets = std::uint64_t{megabytes} * 1'000'000 / kPacketBytes;
    Bytes chunk = Concat({PatPacket(1, 0x0100), PmtPacket(0x0100, 1, 0x0200)});
    for (std::uint64_t i = 2; i < packets; ++i) {
        const std::uint64_t pcr = kind == "forward" ? 27'000'000 + i * kStep : 27'000'000 + (i / 10) * kStep + (i % 10) * 2 * kStep;
        Append(chunk, PcrPacket(0x0200, pcr));
        if (chunk.size() >= (std::size_t{1} << 22) || i + 1 == packets) {
            file.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
            chunk.clear();
        }
    }
    if (!file.flush()) {
        std::fprintf(stderr, "zembrel_make_pcr_stream: cannot write %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    return 0;
}
