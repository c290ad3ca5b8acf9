#include "core_conversion.h"

#include <algorithm>
#include <cinttypes>

namespace zembrel::cli {
namespace {

constexpr std::size_t kPacketBytes = kTransportPacketSize;
constexpr std::size_t kStrideBytes = kDefaultStrideFormat.dwStride;
constexpr std::size_t kBlockPackets = static_cast<std::size_t>(kPacketsPerSample);
constexpr std::uint8_t kSyncByte = 0x47;
constexpr std::uint64_t kTicksPerSecond = std::uint64_t{kTicksPerCycle} * kCyclesPerSecond;

// The clock as a count of ticks within its 128-second wrap.
std::uint64_t ClockTicks(const CStrideConverter& converter) {
    return (std::uint64_t{converter.SecondCount()} * kCyclesPerSecond + converter.CycleCount()) *
               kTicksPerCycle +
           converter.CycleOffset();
}

}  // namespace

void CoreConversion::Convert(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    for (std::size_t done = 0; done < count; done += kBlockPackets) {
        const std::size_t block = std::min(kBlockPackets, count - done);
        const std::uint64_t before = ClockTicks(m_converter);
        m_converter.ConvertPackets(in + done * kPacketBytes, out + done * kStrideBytes,
                                   static_cast<std::int32_t>(block));
        // A block moves the clock by far less than its 128-second wrap.
        constexpr std::uint64_t kWrap = kTicksPerSecond * kSecondsPerWrap;
        m_streamTicks += (ClockTicks(m_converter) + kWrap - before) % kWrap;
    }
    for (std::size_t i = 0; i < count; ++i) m_missingSync += in[i * kPacketBytes] != kSyncByte;
    m_packets += count;
}

void CoreConversion::PrintSummary(std::FILE* to, const std::string& outputName) const {
    const PcrCounts& pcrs = m_converter.PcrCounts();
    std::fprintf(to, "zembrel: converted %" PRIu64 " packets (%" PRIu64 " bytes) into %s\n", m_packets,
                 m_packets * kPacketBytes, outputName.c_str());
    std::fprintf(to, "  program          %u, PMT PID 0x%04X\n", unsigned{m_converter.ProgramNumber()},
                 unsigned{m_converter.PmtPid()});
    std::fprintf(to, "  PCR PID          0x%04X\n", unsigned{m_converter.PcrPid()});
    std::fprintf(to, "  PCRs read        %" PRIu64 " (pace estimates: %" PRIu64 " accepted, %" PRIu64
                     " rejected)\n",
                 pcrs.ullPcrs, pcrs.ullAccepted, pcrs.ullRejected);
    std::fprintf(to, "  final pace       %.3f ticks per packet (%u whole ticks added per packet)\n",
                 m_converter.TicksPerPacket(), static_cast<unsigned>(m_converter.TicksPerPacket()));
    std::fprintf(to, "  stream length    %.6f s by the cycle clock (%" PRIu64 " ticks of 24.576 MHz)\n",
                 static_cast<double>(m_streamTicks) / static_cast<double>(kTicksPerSecond), m_streamTicks);
    if (m_missingSync != 0) {
        std::fprintf(to, "  without sync     %" PRIu64 " packets do not begin with 0x47\n", m_missingSync);
    }
}

}  // namespace zembrel::cli
