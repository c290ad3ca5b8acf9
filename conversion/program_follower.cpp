#include "program_follower.h"

#include <algorithm>
#include <cmath>

namespace zembrel {
namespace {

std::uint16_t LoadBigEndian16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

std::optional<std::int64_t> ReadPcr(const std::uint8_t* pField, std::uint32_t cbField) noexcept {
    if (cbField < 8 || (pField[1] & 0x10) == 0) return std::nullopt;
    const std::uint64_t bits = (std::uint64_t{pField[2]} << 32) | (std::uint64_t{pField[3]} << 24) |
                               (std::uint64_t{pField[4]} << 16) | (std::uint64_t{pField[5]} << 8) |
                               std::uint64_t{pField[6]};
    const std::uint64_t extension = (std::uint64_t{pField[6]} & 0x01) << 8 | pField[7];
    return static_cast<std::int64_t>((bits >> 7) * 300 + extension % 300);
}

std::int64_t PcrStep(std::int64_t llFrom, std::int64_t llTo) noexcept {
    return ((llTo - llFrom) % kPcrWrap + kPcrWrap) % kPcrWrap;
}

double EstimatePace(std::int64_t llDeltaPcr, std::uint32_t dwDeltaPackets) noexcept {
    // The converter's estimate, operation for operation, so that the
    // verdict here is the converter's.
    return ((static_cast<double>(llDeltaPcr) * kTicksPerPcrPeriod) / static_cast<double>(dwDeltaPackets)) *
           kPaceAllowance;
}

bool IsPaceAccepted(double dPace) noexcept {
    return dPace >= kMinTicksPerPacket && dPace <= kMaxTicksPerPacket;  // false for NaN
}

double RateMbps(std::uint64_t ullPackets, std::int64_t llPcrPeriods) noexcept {
    if (llPcrPeriods <= 0) return NAN;
    return static_cast<double>(ullPackets) * kTransportPacketSize * 8.0 /
           (static_cast<double>(llPcrPeriods) / static_cast<double>(kPcrHz)) / 1e6;
}

std::optional<PcrSighting> CProgramFollower::FollowTables(const std::uint8_t* pPacket, std::uint32_t pid) {
    const std::uint64_t ullIndex = m_ullPackets++;
    const std::uint32_t adaptationFieldControl = (pPacket[3] >> 4) & 0x3;
    const std::uint32_t cbField = (adaptationFieldControl & 0x2) ? pPacket[4] + 1u : 0u;
    std::uint32_t cbPayload = 0;
    if ((adaptationFieldControl & 0x1) && 4 + cbField < kTransportPacketSize) {
        cbPayload = kTransportPacketSize - 4 - cbField;
    }

    // The converter's three tests, in its order, each seeing what the one
    // before changed.
    if (pid == 0 && cbPayload != 0) ReadPat(pPacket + 4 + cbField, cbPayload);
    if (pid == m_wPmtPid && cbPayload != 0) ReadPmt(pPacket + 4 + cbField, cbPayload);

    // Only the field's first 8 bytes are read, and they lie in the packet.
    const std::optional<std::int64_t> pcr = cbField != 0 ? ReadPcr(pPacket + 4, cbField) : std::nullopt;
    if (!pcr) return std::nullopt;
    if (pid != m_wPcrPid) {
        ++m_pcrsElsewhere[static_cast<std::uint16_t>(pid)];
        return std::nullopt;
    }

    ++m_ullPcrs;
    PcrSighting sighting;
    sighting.ullPacket = ullIndex;
    sighting.llPcr = *pcr;
    sighting.wPid = static_cast<std::uint16_t>(pid);
    if (m_bHavePcr) {
        sighting.bHasPrevious = true;
        sighting.llPreviousPcr = m_llLastPcr;
        sighting.llStep = PcrStep(m_llLastPcr, *pcr);
        sighting.ullPackets = ullIndex - m_ullLastPcrPacket;
        const bool bDiscontinuityIndicator = (pPacket[5] & 0x80) != 0;
        sighting.bContinues = m_wLastPcrPid == pid && !bDiscontinuityIndicator && sighting.llStep > 0 &&
                              (sighting.llStep <= kMaxPcrStep || IsLongInterval(sighting));
        if (sighting.bContinues) {
            m_llLastIntervalStep = sighting.llStep;
            m_ullLastIntervalPackets = sighting.ullPackets;
        }
    }
    m_bHavePcr = true;
    m_llLastPcr = *pcr;
    m_ullLastPcrPacket = ullIndex;
    m_wLastPcrPid = static_cast<std::uint16_t>(pid);
    return sighting;
}

bool CProgramFollower::IsLongInterval(const PcrSighting& pcr) const noexcept {
    if (pcr.llStep > kMaxLongPcrStep) return false;
    const double dMbps = RateMbps(pcr.ullPackets, pcr.llStep);
    if (dMbps < kMinLongIntervalMbps) return false;
    if (m_ullLastIntervalPackets == 0) return true;
    const double dLastMbps = RateMbps(m_ullLastIntervalPackets, m_llLastIntervalStep);
    return dMbps <= dLastMbps * kLongIntervalRateFactor && dMbps * kLongIntervalRateFactor >= dLastMbps;
}

void CProgramFollower::ReadPat(const std::uint8_t* pPayload, std::uint32_t cbPayload) {
    std::uint32_t cbSection = 0;
    const std::uint8_t* pSection = LocateSection(pPayload, cbPayload, 8, &cbSection);
    if (pSection == nullptr || (pSection[5] & 0x01) == 0) return;
    const std::uint32_t sectionLength = LoadBigEndian16(pSection + 1) & 0x0FFFu;
    if (sectionLength < 10) return;
    const std::uint32_t entries = (sectionLength - 10) / 4 + 1;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::uint32_t offset = 8 + 4 * i;
        if (offset + 4 > cbSection) break;
        const std::uint16_t programNumber = LoadBigEndian16(pSection + offset);
        if (programNumber == 0) continue;
        m_wPmtPid = static_cast<std::uint16_t>(LoadBigEndian16(pSection + offset + 2) & 0x1FFF);
        m_wProgramNumber = programNumber;
        m_bPatFound = true;
    }
}

void CProgramFollower::ReadPmt(const std::uint8_t* pPayload, std::uint32_t cbPayload) {
    std::uint32_t cbSection = 0;
    const std::uint8_t* pSection = LocateSection(pPayload, cbPayload, 10, &cbSection);
    if (pSection == nullptr || LoadBigEndian16(pSection + 3) != m_wProgramNumber) return;
    m_wPcrPid = static_cast<std::uint16_t>(LoadBigEndian16(pSection + 8) & 0x1FFF);
    m_bPmtFound = true;

    // The stream entries, as far as the section and the packet hold them:
    // after program_info, up to the CRC_32.
    m_streams.clear();
    if (cbSection < 12) return;
    const std::uint32_t sectionEnd = 3 + (LoadBigEndian16(pSection + 1) & 0x0FFFu);
    const std::uint32_t end = std::min(cbSection, sectionEnd >= 4 ? sectionEnd - 4 : 0);
    std::uint32_t at = 12 + (LoadBigEndian16(pSection + 10) & 0x0FFFu);
    while (at + 5 <= end) {
        m_streams.push_back({static_cast<std::uint16_t>(LoadBigEndian16(pSection + at + 1) & 0x1FFF), pSection[at]});
        at += 5 + (LoadBigEndian16(pSection + at + 3) & 0x0FFFu);
    }
}

}  // namespace zembrel
