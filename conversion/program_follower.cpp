/*
 * Walks transport packets one at a time, keeping the program, PMT PID and PCR PID as the tables
 * name them, and turns each PCR on the followed PID into a sighting that says whether its clock
 * continues. FollowTables takes the packets that Follow cannot skip, and passes a matching PCR to
 * CPcrTrack::Next, which judges it against the one stored before. Packets must come in stream
 * order, since both the packet index and the track depend on it.
 */
#include "program_follower.h"

#include <algorithm>
#include <cmath>

namespace zembrel {

// The remainder of a negative difference is negative, so the wrap is added before the second one:
// from kPcrWrap - 100 to 200 gives 300.
std::int64_t PcrStep(std::int64_t llFrom, std::int64_t llTo) noexcept {
    return ((llTo - llFrom) % kPcrWrap + kPcrWrap) % kPcrWrap;
}

double IntervalPace(const PcrSighting& pcr) noexcept {
    // The converter counts packets in 32 bits.
    return EstimatePace(static_cast<double>(pcr.llStep), static_cast<double>(static_cast<std::uint32_t>(pcr.ullPackets)));
}

namespace {

// The rate whose estimate is the pace: packets per second are ticks per
// second over ticks per packet, and the estimate carries 0.06 % on top.
double RateOfPace(double pace) noexcept {
    return kTransportPacketSize * 8.0 * (double{kTicksPerCycle} * kCyclesPerSecond) * kPaceAllowance / pace / 1e6;
}

}  // namespace

// Pace and rate are inverse, so the most ticks per packet give the lowest rate.
double PaceWindowLowMbps() noexcept { return RateOfPace(kMaxTicksPerPacket); }
double PaceWindowHighMbps() noexcept { return RateOfPace(kMinTicksPerPacket); }

double RateMbps(std::uint64_t ullPackets, std::int64_t llPcrPeriods) noexcept {
    // Every comparison with NAN is false, so a caller's range test has to be written to fail on
    // it.
    if (llPcrPeriods <= 0) return NAN;
    return static_cast<double>(ullPackets) * kTransportPacketSize * 8.0 /
           (static_cast<double>(llPcrPeriods) / static_cast<double>(kPcrHz)) / 1e6;
}

PcrSighting CPcrTrack::Next(std::uint64_t ullPacket, std::int64_t llPcr, std::uint16_t wPid,
                            bool bDiscontinuity) noexcept {
    PcrSighting sighting;
    sighting.ullPacket = ullPacket;
    sighting.llPcr = llPcr;
    sighting.wPid = wPid;
    if (m_bHavePcr) {
        sighting.bHasPrevious = true;
        sighting.llPreviousPcr = m_llLastPcr;
        sighting.llStep = PcrStep(m_llLastPcr, llPcr);
        sighting.ullPackets = ullPacket - m_ullLastPcrPacket;
        // A repeated PCR steps 0 and restarts the clock. A small step back comes out just under
        // kPcrWrap, beyond both limits, and restarts it too.
        sighting.bContinues = m_wLastPcrPid == wPid && !bDiscontinuity && sighting.llStep > 0 &&
                              (sighting.llStep <= kMaxPcrStep || IsLongInterval(sighting));
        // Stored after the test, which compares with the interval before. A restart leaves this
        // reference rate in place.
        if (sighting.bContinues) {
            m_llLastIntervalStep = sighting.llStep;
            m_ullLastIntervalPackets = sighting.ullPackets;
        }
    }
    // Stored after a restart too, so the next PCR is judged against the new clock.
    m_bHavePcr = true;
    m_llLastPcr = llPcr;
    m_ullLastPcrPacket = ullPacket;
    m_wLastPcrPid = wPid;
    return sighting;
}

bool CPcrTrack::IsLongInterval(const PcrSighting& pcr) const noexcept {
    if (pcr.llStep > kMaxLongPcrStep) return false;
    const double dMbps = RateMbps(pcr.ullPackets, pcr.llStep);
    // At 0.05 Mbit/s a step of two seconds needs at least 67 packets.
    if (!(dMbps >= kMinLongIntervalMbps)) return false;
    if (m_ullLastIntervalPackets == 0) return true;
    const double dLastMbps = RateMbps(m_ullLastIntervalPackets, m_llLastIntervalStep);
    // After an interval at 8 Mbit/s, 2 to 32 Mbit/s passes.
    return dMbps <= dLastMbps * kLongIntervalRateFactor && dMbps * kLongIntervalRateFactor >= dLastMbps;
}

std::optional<PcrSighting> CProgramFollower::FollowTables(const std::uint8_t* pPacket, std::uint32_t pid) {
    // Follow counts the packets it skips itself, so each packet advances the index once.
    const std::uint64_t ullIndex = m_ullPackets++;
    const PacketFields fields = LocatePacketFields(LoadBigEndian32(pPacket), pPacket, kTransportPacketSize);
    const std::uint8_t* pPayload = pPacket + 4 + fields.cbField;

    // The converter's three tests, in its order, each seeing what the one
    // before changed.
    if (pid == 0 && fields.cbPayload != 0) {
        if (m_pObserver != nullptr) m_pObserver->OnPat(pPayload, fields.cbPayload);
        // A PMT read before the first PAT keeps its finding. After a program change m_wPcrPid
        // stays in use until the new PMT is read.
        const bool bFollowed = m_bPatFound;
        const std::uint16_t wProgramBefore = m_wProgramNumber;
        ReadPat(pPayload, fields.cbPayload, [this](std::uint16_t wProgramNumber, std::uint16_t wPmtPid) {
            if (!FollowsPatEntry(m_wProgramChoice, wProgramNumber)) return;
            m_wPmtPid = wPmtPid;
            m_wProgramNumber = wProgramNumber;
            m_bPatFound = true;
        });
        // Another last program: its PMT has not named the PCR PID yet.
        if (bFollowed && m_wProgramNumber != wProgramBefore) m_bPmtFound = false;
    }
    if (pid == m_wPmtPid && fields.cbPayload != 0) {
        std::optional<ProgramMapSection> pmt;
        ReadPmt(pPayload, fields.cbPayload, m_wProgramNumber, &pmt);
        if (pmt) {
            m_wPcrPid = pmt->wPcrPid;
            m_bPmtFound = true;
            ReadStreams(*pmt);
        }
    }

    // Only the field's first 8 bytes are read, and they lie in the packet.
    const std::optional<std::int64_t> pcr = fields.cbField != 0 ? ReadPcr(pPacket + 4, fields.cbField) : std::nullopt;
    if (!pcr) return std::nullopt;
    if (pid != m_wPcrPid) {
        if (m_pObserver != nullptr) m_pObserver->OnPcrElsewhere(static_cast<std::uint16_t>(pid));
        return std::nullopt;
    }
    // A PCR was read, so the adaptation field has its flags byte here; the top bit is
    // discontinuity_indicator.
    const bool bDiscontinuity = (pPacket[5] & 0x80) != 0;
    if (m_pObserver != nullptr) {
        m_pObserver->OnPcr({.ullPacket = ullIndex, .llPcr = *pcr, .wPid = static_cast<std::uint16_t>(pid),
                            .bDiscontinuity = bDiscontinuity});
    }
    return m_track.Next(ullIndex, *pcr, static_cast<std::uint16_t>(pid), bDiscontinuity);
}

void CProgramFollower::ReadStreams(const ProgramMapSection& pmt) {
    // Each PMT replaces the list, so a repeated one adds no duplicates.
    m_streams.clear();
    ReadElementaryStreams(pmt, [this](std::uint16_t wPid, std::uint8_t bStreamType) {
        m_streams.push_back({wPid, bStreamType});
    });
}

}  // namespace zembrel
