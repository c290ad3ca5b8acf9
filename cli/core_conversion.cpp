/*
 * Converts transport packets through one stateful converter and reports the totals. Convert feeds
 * the packets on in blocks and reads the converter's wrapping clock around each one, adding the
 * distance it moved to a 64-bit total. It then counts the input packets that lack the sync byte.
 * Summary joins these totals with the converter's own findings, and PrintSummary formats them
 * without touching the converter. The totals grow over successive Convert calls, so Summary covers
 * what has been converted so far.
 */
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
    // Widening the seconds first keeps the whole sum in 64 bits. Second 1, cycle 0, offset 5 gives
    // kTicksPerSecond + 5.
    return (std::uint64_t{converter.SecondCount()} * kCyclesPerSecond + converter.CycleCount()) *
               kTicksPerCycle +
           converter.CycleOffset();
}

}  // namespace

void CoreConversion::Convert(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    // The last block may be short: 600 packets go as 256, 256 and 88, and a count of 0 converts
    // nothing.
    for (std::size_t done = 0; done < count; done += kBlockPackets) {
        const std::size_t block = std::min(kBlockPackets, count - done);
        const std::uint64_t before = ClockTicks(m_converter);
        m_converter.ConvertPackets(in + done * kPacketBytes, out + done * kStrideBytes,
                                   static_cast<std::int32_t>(block));
        // A block moves the clock by far less than its 128-second wrap.
        constexpr std::uint64_t kWrap = kTicksPerSecond * kSecondsPerWrap;
        // Adding kWrap before subtracting keeps the unsigned difference from going below zero when
        // the clock wrapped: from kWrap - 100 to 50 gives 150 ticks.
        m_streamTicks += (ClockTicks(m_converter) + kWrap - before) % kWrap;
    }
    m_missingSync += CountMissingSync(in, count, kPacketBytes);
    m_packets += count;
}

std::uint64_t CountMissingSync(const std::uint8_t* data, std::size_t count, std::size_t stride) {
    std::uint64_t missing = 0;
    for (std::size_t i = 0; i < count; ++i) missing += data[i * stride] != kSyncByte;
    return missing;
}

ConversionSummary CoreConversion::Summary() const {
    ConversionSummary summary;
    summary.packets = m_packets;
    summary.programNumber = m_converter.ProgramNumber();
    summary.pmtPid = m_converter.PmtPid();
    summary.pcrPid = m_converter.PcrPid();
    summary.pcrs = m_converter.PcrCounts();
    summary.ticksPerPacket = m_converter.TicksPerPacket();
    summary.streamTicks = m_streamTicks;
    summary.missingSync = m_missingSync;
    return summary;
}

void PrintSummary(std::FILE* to, const ConversionSummary& summary, const std::string& outputName) {
    const PcrCounts& pcrs = summary.pcrs;
    // These are input bytes, 188 a packet: 1000 packets show as 188000, although the output
    // strides are longer.
    std::fprintf(to, "zembrel: converted %" PRIu64 " packets (%" PRIu64 " bytes) into %s\n", summary.packets,
                 summary.packets * kPacketBytes, outputName.c_str());
    std::fprintf(to, "  program          %u, PMT PID 0x%04X\n", unsigned{summary.programNumber},
                 unsigned{summary.pmtPid});
    std::fprintf(to, "  PCR PID          0x%04X\n", unsigned{summary.pcrPid});
    std::fprintf(to, "  PCRs read        %" PRIu64 " (pace estimates: %" PRIu64 " accepted, %" PRIu64
                     " rejected)\n",
                 pcrs.ullPcrs, pcrs.ullAccepted, pcrs.ullRejected);
    // The cast drops the fraction: a pace of 10.75 prints as 10.750 and 10 whole ticks.
    std::fprintf(to, "  final pace       %.3f ticks per packet (%u whole ticks added per packet)\n",
                 summary.ticksPerPacket, static_cast<unsigned>(summary.ticksPerPacket));
    std::fprintf(to, "  stream length    %.6f s by the cycle clock (%" PRIu64 " ticks of 24.576 MHz)\n",
                 static_cast<double>(summary.streamTicks) / static_cast<double>(kTicksPerSecond),
                 summary.streamTicks);
    if (summary.missingSync != 0) {
        std::fprintf(to, "  without sync     %" PRIu64 " packets do not begin with 0x47\n", summary.missingSync);
    }
}

}  // namespace zembrel::cli
