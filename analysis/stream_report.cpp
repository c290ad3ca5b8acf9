#include "stream_report.h"

namespace zembrel {
namespace {

constexpr std::uint64_t kTicksPerSecond = std::uint64_t{kTicksPerCycle} * kCyclesPerSecond;
constexpr std::uint64_t kClockWrap = kTicksPerSecond * kSecondsPerWrap;

}  // namespace

void StreamReport::OnConverted(const std::uint8_t* pStrides, std::uint32_t cbStride, std::uint32_t cPackets,
                               std::uint64_t ullTicksBefore, std::uint64_t ullTicksAfter) {
    const std::uint64_t streamBefore = m_streamTicks;
    m_streamTicks += (ullTicksAfter + kClockWrap - ullTicksBefore) % kClockWrap;
    for (const PcrSighting& pcr : m_sightings) {
        // Packets are told by their index among all converted; a report
        // told of every run counts the same. A PCR of no stride of this run
        // is never read from memory that is not the run's.
        const std::uint64_t index = pcr.ullPacket - m_packets;
        if (pcr.ullPacket < m_packets || index >= cPackets) continue;
        // The header of a PCR's packet, on the clock's run: a run moves the
        // clock by less than the header's one-second wrap.
        const std::uint64_t inSecond = CycleTimeHeader::Load(pStrides + index * cbStride).Ticks();
        m_track.HeaderTime(streamBefore +
                           (inSecond + kTicksPerSecond - ullTicksBefore % kTicksPerSecond) % kTicksPerSecond);
        m_track.Pcr(pcr);
    }
    m_sightings.clear();
    m_packets += cPackets;
}

}  // namespace zembrel
