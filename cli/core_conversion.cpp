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

void CoreConversion::ConvertRun(const std::uint8_t* in, std::uint8_t* out, std::size_t from, std::size_t to) {
    for (std::size_t done = from; done < to; done += kBlockPackets) {
        const std::size_t block = std::min(kBlockPackets, to - done);
        const std::uint64_t before = ClockTicks(m_converter);
        m_converter.ConvertPackets(in + done * kPacketBytes, out + done * kStrideBytes,
                                   static_cast<std::int32_t>(block));
        // A block moves the clock by far less than its 128-second wrap.
        constexpr std::uint64_t kWrap = kTicksPerSecond * kSecondsPerWrap;
        m_streamTicks += (ClockTicks(m_converter) + kWrap - before) % kWrap;
    }
}

void CoreConversion::Convert(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    // Until an estimate is accepted, the packets are converted in runs that
    // end at each PCR, so that the packet of the first accepted estimate is
    // known; the follower finds the same PCRs as the converter. Consecutive
    // calls give the same output however the packets are split.
    std::size_t from = 0;
    for (std::size_t i = 0; i < count; ++i) {
        m_missingSync += in[i * kPacketBytes] != kSyncByte;
        const std::optional<CPcrSighting> pcr = m_facts.Add(in + i * kPacketBytes);
        if (!pcr || m_converter.PcrCounts().m_ullAccepted != 0) continue;
        ConvertRun(in, out, from, i + 1);
        from = i + 1;
        if (m_converter.PcrCounts().m_ullAccepted != 0) m_defaultPacePackets = m_packets + i + 1;
    }
    ConvertRun(in, out, from, count);
    m_packets += count;
    if (m_converter.PcrCounts().m_ullAccepted == 0) m_defaultPacePackets = m_packets;
}

void CoreConversion::PrintFindings(std::FILE* to) const {
    const CPcrCounts& pcrs = m_converter.PcrCounts();
    m_facts.PrintProgram(to, &m_converter.StreamFacts());
    std::fprintf(to, "  PCRs read        %" PRIu64 " (pace estimates: %" PRIu64 " accepted, %" PRIu64
                     " rejected)\n",
                 pcrs.m_ullPcrs, pcrs.m_ullAccepted, pcrs.m_ullRejected);
    if (pcrs.m_ullRejected != 0) {
        const std::uint64_t outOfWindow = std::min(m_facts.OutOfWindow(), pcrs.m_ullRejected);
        std::fprintf(to, "  rejected         %" PRIu64 " for the rate outside the window, %" PRIu64
                         " where the PCR clock jumped, wrapped or went back\n",
                     outOfWindow, pcrs.m_ullRejected - outOfWindow);
    }
    m_facts.PrintRate(to);
    std::fprintf(to, "  final pace       %.3f ticks per packet (%u whole ticks added per packet)\n",
                 m_converter.TicksPerPacket(), static_cast<unsigned>(m_converter.TicksPerPacket()));
    if (m_defaultPacePackets == m_packets) {
        std::fprintf(to, "  default pace     all %" PRIu64 " packets (no estimate accepted)\n", m_packets);
    } else {
        std::fprintf(to, "  default pace     the first %" PRIu64 " packets, up to the first accepted estimate\n",
                     m_defaultPacePackets);
    }
}

void CoreConversion::PrintSummary(std::FILE* to, const std::string& outputName) const {
    std::fprintf(to, "zembrel: converted %" PRIu64 " packets (%" PRIu64 " bytes) into %s\n", m_packets,
                 m_packets * kPacketBytes, outputName.c_str());
    PrintFindings(to);
    std::fprintf(to, "  stream length    %.6f s by the cycle clock (%" PRIu64 " ticks of 24.576 MHz)\n",
                 static_cast<double>(m_streamTicks) / static_cast<double>(kTicksPerSecond), m_streamTicks);
    if (m_missingSync != 0) {
        std::fprintf(to, "  without sync     %" PRIu64 " packets do not begin with 0x47\n", m_missingSync);
    }
}

std::string CoreConversion::ClockWarning() const {
    if (!m_facts.ClockCannotFollow()) return {};
    char text[512];
    std::snprintf(text, sizeof text,
                  "the cycle clock could not follow this stream's rate: its PCRs give %s, and the pace "
                  "follows only %.2f to %.2f Mbit/s; %" PRIu64 " of %" PRIu64
                  " estimates were rejected for it, so the headers kept an older pace or the default (%" PRIu64
                  " packets at the default pace); the headers span %.3f s where the PCRs span %.3f s. "
                  "Convert with --timing pcr for headers that follow the PCRs",
                  m_facts.RateText().c_str(), PaceWindowLowMbps(), PaceWindowHighMbps(), m_facts.OutOfWindow(),
                  m_facts.Intervals(), m_defaultPacePackets,
                  static_cast<double>(m_streamTicks) / static_cast<double>(kTicksPerSecond), m_facts.PcrSeconds());
    return text;
}

}  // namespace zembrel::cli
