#include "pcr_locked_converter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "default_stride.h"

namespace zembrel {

// 32-bit targets have no 128-bit integer: the product of the magnitudes in
// two 64-bit halves, divided one bit at a time, gives the same quotient.
std::int64_t MulDivInWords(std::int64_t a, std::uint64_t b, std::uint64_t c) noexcept {
    const bool bNegative = a < 0;
    const std::uint64_t ua = bNegative ? 0 - static_cast<std::uint64_t>(a) : static_cast<std::uint64_t>(a);
    const std::uint64_t ll = (ua & 0xFFFFFFFFu) * (b & 0xFFFFFFFFu);
    const std::uint64_t lh = (ua & 0xFFFFFFFFu) * (b >> 32);
    const std::uint64_t hl = (ua >> 32) * (b & 0xFFFFFFFFu);
    const std::uint64_t hh = (ua >> 32) * (b >> 32);
    const std::uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    const std::uint64_t lo = (ll & 0xFFFFFFFFu) | (mid << 32);
    const std::uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    std::uint64_t quotient = 0;  // its low 64 bits, all that the result keeps
    std::uint64_t remainder = 0;
    for (int bit = 127; bit >= 0; --bit) {
        const bool bCarry = (remainder >> 63) != 0;
        const std::uint64_t next = bit >= 64 ? (hi >> (bit - 64)) & 1 : (lo >> bit) & 1;
        remainder = (remainder << 1) | next;
        quotient <<= 1;
        if (bCarry || remainder >= c) {
            remainder -= c;
            quotient |= 1;
        }
    }
    return static_cast<std::int64_t>(bNegative ? 0 - quotient : quotient);
}

std::int64_t MulDiv(std::int64_t a, std::uint64_t b, std::uint64_t c) noexcept {
#if defined(__SIZEOF_INT128__)
    __extension__ typedef __int128 Int128;
    return static_cast<std::int64_t>(Int128{a} * static_cast<Int128>(b) / static_cast<Int128>(c));
#else
    return MulDivInWords(a, b, c);
#endif
}

namespace {

constexpr std::int64_t kUnitsPerPcrPeriod = 1024;  // 24576 / 27000 = 1024 / 1125
constexpr std::int64_t kUnitsPerTick = 1125;
constexpr std::size_t kStrideBytes = kDefaultStrideFormat.dwStride;
constexpr std::size_t kStridesPerRun = static_cast<std::size_t>(kPacketsPerSample);
// Strides per run in lent memory: 8 runs (393 KB, whole pages), what the
// tool reads at a time.
constexpr std::size_t kStridesPerLentRun = 8 * kStridesPerRun;
constexpr std::uint64_t kTicksPerSecond = CycleTimeHeader::kTicksPerSecond;

// The default pace's whole ticks per packet, as the pace conversion adds them.
constexpr std::int64_t kDefaultTicks = static_cast<std::int64_t>(kDefaultTicksPerPacket);

}  // namespace

CPcrLockedConverter::CPcrLockedConverter(Sink sink, std::size_t maxPendingPackets,
                                         CConversionObserver* pObserver)
    : m_sink(std::move(sink)),
      m_cMaxPending(maxPendingPackets == 0 ? 1 : maxPendingPackets),
      m_follower(pObserver),
      m_rate{kDefaultTicks * kUnitsPerTick, 1} {
    m_out.resize(kStridesPerRun * kStrideBytes);
    m_pcrsHeld.reserve(4);  // at most two are ever held
}

void CPcrLockedConverter::ConvertPackets(const std::uint8_t* pSource, std::size_t count) {
    // The packets of this call are released from pSource where they can
    // be; only those still held at its end are copied.
    m_pSource = pSource;
    m_ullSourceBase = m_follower.Packets();
    // The packet count at which the held packets reach the bound: it moves
    // with their base, which only a release of them all sets anew.
    std::uint64_t ullBound = m_ullPendingBase + m_cMaxPending;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* pPacket = pSource + i * kTransportPacketSize;
        if (const std::optional<PcrSighting> pcr = m_follower.Follow(pPacket)) {
            OnPcr(*pcr);
            ullBound = m_ullPendingBase + m_cMaxPending;
        }

        if (m_follower.Packets() >= ullBound) [[unlikely]] {
            // No PCR for too long: release at the last rate; the next PCR
            // starts the interpolation afresh from there.
            const std::uint64_t ullLast = m_follower.Packets() - 1;
            m_ullCarriedPackets += ullLast + 1 - m_ullPendingFirst;
            Release(ullLast, m_anchor, m_rate);
            m_anchor = {ullLast, m_llLastTime, false};
            m_bFirstPcrHeld = false;
            ++m_ullForcedReleases;
            ullBound = m_ullPendingBase + m_cMaxPending;
        }
    }
    Keep();
    m_pSource = nullptr;
    Flush();
}

void CPcrLockedConverter::Keep() {
    const std::uint64_t ullEnd = m_follower.Packets();
    const std::uint64_t ullStoredEnd = m_ullStoredBase + m_pending.size() / kTransportPacketSize;
    if (m_ullPendingFirst >= ullEnd) {
        m_pending.clear();
        m_ullStoredBase = ullEnd;
        return;
    }
    if (m_ullPendingFirst > m_ullStoredBase) {
        // Those released: gone from the store.
        const std::uint64_t ullDrop = std::min(m_ullPendingFirst, ullStoredEnd) - m_ullStoredBase;
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(ullDrop * kTransportPacketSize));
        m_ullStoredBase += ullDrop;
    }
    if (m_pSource != nullptr && ullEnd > m_ullSourceBase) {
        // What this call's packets still hold, after those stored before.
        const std::uint64_t ullFrom = std::max(m_ullPendingFirst, m_ullSourceBase);
        if (m_pending.empty()) m_ullStoredBase = ullFrom;
        const std::uint8_t* pFrom = m_pSource + (ullFrom - m_ullSourceBase) * kTransportPacketSize;
        m_pending.insert(m_pending.end(), pFrom, m_pSource + (ullEnd - m_ullSourceBase) * kTransportPacketSize);
    }
}

const std::uint8_t* CPcrLockedConverter::PacketsAt(std::uint64_t ullPacket, std::uint64_t* pcContiguous) const {
    const std::uint64_t ullStored = ullPacket - m_ullStoredBase;
    const std::uint64_t cStored = m_pending.size() / kTransportPacketSize;
    if (ullPacket >= m_ullStoredBase && ullStored < cStored) {
        *pcContiguous = cStored - ullStored;
        return m_pending.data() + ullStored * kTransportPacketSize;
    }
    *pcContiguous = UINT64_MAX;  // what Release asks for is in the caller's buffer
    return m_pSource + (ullPacket - m_ullSourceBase) * kTransportPacketSize;
}

void CPcrLockedConverter::OnPcr(const PcrSighting& pcr) {
    const std::uint64_t ullNow = pcr.ullPacket;
    m_pcrsHeld.push_back(pcr);
    const bool bAtStart = !m_anchor.bPcr && m_anchor.ullPacket == 0 && m_ullPendingFirst == 0;

    if (bAtStart && !m_bFirstPcrHeld) {
        // The first PCR: the packets before it wait for the first interval.
        m_bFirstPcrHeld = true;
        m_firstPcr = pcr;
        return;
    }
    if (bAtStart && pcr.bContinues) {
        // The first interval: its rate also times the packets before it.
        m_rate = {pcr.llStep * kUnitsPerPcrPeriod, pcr.ullPackets};
        Release(m_firstPcr.ullPacket, m_anchor, m_rate);
        const Anchor first{m_firstPcr.ullPacket, m_llLastTime, true};
        m_ullLockedPackets += ullNow + 1 - m_ullPendingFirst;
        Release(ullNow, first, m_rate);
        m_anchor = {ullNow, first.llTime + pcr.llStep * kUnitsPerPcrPeriod, true};
        m_bFirstPcrHeld = false;
        return;
    }
    if (m_anchor.bPcr && pcr.bContinues) {
        // Between two PCRs of one clock: interpolated, and exact at this PCR.
        m_rate = {pcr.llStep * kUnitsPerPcrPeriod, pcr.ullPackets};
        m_ullLockedPackets += ullNow + 1 - m_ullPendingFirst;
        Release(ullNow, m_anchor, m_rate);
        m_anchor = {ullNow, m_anchor.llTime + pcr.llStep * kUnitsPerPcrPeriod, true};
        return;
    }
    // A restart of the PCR clock (or the first PCR after a forced release):
    // on at the last rate up to this PCR, which then anchors the clock.
    m_ullCarriedPackets += ullNow + 1 - m_ullPendingFirst;
    Release(ullNow, m_anchor, m_rate);
    m_anchor = {ullNow, m_llLastTime, true};
    m_bFirstPcrHeld = false;
    ++m_ullRestarts;
}

void CPcrLockedConverter::Release(std::uint64_t ullLast, const Anchor& anchor, const Rate& rate) {
    const std::uint64_t ullEnd = std::min(ullLast + 1, m_follower.Packets());
    if (m_ullPendingFirst >= ullEnd) return;
    // Each packet's time is anchor + rate x (packet - anchor) / packets,
    // truncated, in units; its header is that time's whole ticks. Rates go
    // forward (an interval's rate is that of a PCR that continues the
    // clock, a step of at least one period, or the default pace).
    const std::uint64_t ullUnits = static_cast<std::uint64_t>(rate.llUnits);
    const std::uint64_t ullPackets = rate.ullPackets;
    const auto timeAt = [&](std::uint64_t ullPacket) {
        return static_cast<std::uint64_t>(anchor.llTime + MulDiv(rate.llUnits, ullPacket - anchor.ullPacket, ullPackets));
    };
    // In ticks a packet is units / (1125 x packets) on from the one before:
    // whole ticks and a fraction over that denominator. Truncating the time
    // to units first changes no whole tick, 1125 being whole.
    const std::uint64_t ullDenominator = static_cast<std::uint64_t>(kUnitsPerTick) * ullPackets;
    const std::uint64_t ullWholeTicks = ullUnits / ullDenominator;
    const std::uint64_t ullFractionStep = ullUnits % ullDenominator;
    // A rate of nearly a second a packet or more: a packet's step can reach
    // the headers' wrap, which the headers do not show (kept apart for
    // whoever is told the header clock); each time is worked out whole.
    const bool bSecondSteps = ullWholeTicks + 2 >= kTicksPerSecond;

    while (m_ullPendingFirst < ullEnd) {
        // A stretch of packets contiguous in memory and in the run being
        // filled, up to the next held PCR's packet.
        std::uint64_t cContiguous = 0;
        const std::uint8_t* pPacket = PacketsAt(m_ullPendingFirst, &cContiguous);
        std::uint64_t ullStop =
            std::min(ullEnd, m_ullPendingFirst + std::min<std::uint64_t>(cContiguous, RoomForStrides()));
        const bool bPcr = !m_pcrsHeld.empty() && m_pcrsHeld.front().ullPacket < ullStop;
        if (bPcr) ullStop = m_pcrsHeld.front().ullPacket + 1;
        const std::size_t count = static_cast<std::size_t>(ullStop - m_ullPendingFirst);
        std::uint8_t* pStride = m_pOut + m_cbOut;

        if (bSecondSteps) {
            for (std::uint64_t ullPacket = m_ullPendingFirst; ullPacket < ullStop; ++ullPacket) {
                const std::uint64_t ullTicks = timeAt(ullPacket) / kUnitsPerTick;
                const std::uint64_t ullStep = ullTicks - m_ullLastTicks;
                if (ullPacket != 0) m_ullUnseenTicks += ullStep - ullStep % kTicksPerSecond;
                m_ullLastTicks = ullTicks;
                StoreDefaultStride(pStride, CycleTimeHeader::FromTicks(ullTicks), pPacket);
                pStride += kStrideBytes;
                pPacket += kTransportPacketSize;
            }
        } else {
            // The header's fields are stepped, each with its carry into the
            // next (the fraction into ticks, ticks into cycles, cycles into
            // the second), so that no packet takes a division: a step below
            // a second leaves each field below twice its bound. The state
            // stays in locals and the carries take no branch (they come at
            // the interval's fractions, no pattern a predictor learns).
            const std::uint64_t ullFirstTime = timeAt(m_ullPendingFirst);
            const std::uint64_t ullSince = m_ullPendingFirst - anchor.ullPacket;
            const std::uint64_t ullRemainder =
                ullUnits * ullSince - (ullFirstTime - static_cast<std::uint64_t>(anchor.llTime)) * ullPackets;
            std::uint64_t ullFraction = ullFirstTime % kUnitsPerTick * ullPackets + ullRemainder;
            const CycleTimeHeader first = CycleTimeHeader::FromTicks(ullFirstTime / kUnitsPerTick);
            std::uint32_t dwOffset = first.dwCycleOffset;
            std::uint32_t dwCycle = first.dwCycleCount;
            const std::uint32_t dwWholeCycles = static_cast<std::uint32_t>(ullWholeTicks / kTicksPerCycle);
            const std::uint32_t dwWholeOffset = static_cast<std::uint32_t>(ullWholeTicks % kTicksPerCycle);
            for (std::size_t i = 0; i < count; ++i) {
                StoreDefaultStride(pStride, CycleTimeHeader{dwCycle, dwOffset}, pPacket);
                ullFraction += ullFractionStep;
                const std::uint32_t dwTick = ullFraction >= ullDenominator;
                ullFraction -= dwTick != 0 ? ullDenominator : 0;
                dwOffset += dwWholeOffset + dwTick;
                const std::uint32_t dwCycleCarry = dwOffset >= kTicksPerCycle;
                dwOffset -= dwCycleCarry != 0 ? kTicksPerCycle : 0;
                dwCycle += dwWholeCycles + dwCycleCarry;
                dwCycle -= dwCycle >= kCyclesPerSecond ? kCyclesPerSecond : 0;
                pStride += kStrideBytes;
                pPacket += kTransportPacketSize;
            }
            m_ullLastTicks = timeAt(ullStop - 1) / kUnitsPerTick;
        }
        m_llLastTime = static_cast<std::int64_t>(timeAt(ullStop - 1));
        m_cbOut += count * kStrideBytes;
        m_ullPendingFirst = ullStop;
        if (bPcr) {
            const PcrSighting pcr = m_pcrsHeld.front();
            m_pcrsHeld.erase(m_pcrsHeld.begin());
            if (m_pcrHeader) m_pcrHeader(pcr, m_ullLastTicks - m_ullUnseenTicks);
        }
        if (m_cbOut == m_cbRun) Flush();
    }
    if (m_ullPendingFirst >= m_follower.Packets()) m_ullPendingBase = m_ullPendingFirst;
}

std::size_t CPcrLockedConverter::RoomForStrides() {
    if (m_pOut == nullptr) {
        m_cbRun = kStridesPerLentRun * kStrideBytes;
        m_pOut = m_lend ? m_lend(m_cbRun) : nullptr;
        if (m_pOut == nullptr) {
            m_cbRun = m_out.size();
            m_pOut = m_out.data();
        }
        m_cbOut = 0;
    }
    return (m_cbRun - m_cbOut) / kStrideBytes;
}

void CPcrLockedConverter::Flush() {
    if (m_pOut == nullptr) return;
    std::uint8_t* const pRun = m_pOut;
    const std::size_t cbRun = m_cbOut;
    m_pOut = nullptr;
    m_cbOut = 0;
    // A run lent and left empty is handed back as nothing.
    if (cbRun != 0) m_sink(pRun, cbRun);
}

void CPcrLockedConverter::Finish() {
    if (m_follower.Packets() != 0) Release(m_follower.Packets() - 1, m_anchor, m_rate);
    Flush();
}

}  // namespace zembrel
