#include "pcr_locked_converter.h"

#include <algorithm>
#include <cstring>
#include <utility>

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
}

void CPcrLockedConverter::ConvertPackets(const std::uint8_t* pSource, std::size_t count) {
    // The packets of this call are released from pSource where they can
    // be; only those still held at its end are copied.
    m_pSource = pSource;
    m_ullSourceBase = m_follower.Packets();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* pPacket = pSource + i * kTransportPacketSize;
        const std::optional<PcrSighting> pcr = m_follower.Follow(pPacket);
        if (pcr) OnPcr(*pcr);

        if (m_follower.Packets() - m_ullPendingBase >= m_cMaxPending) {
            // No PCR for too long: release at the last rate; the next PCR
            // starts the interpolation afresh from there.
            const std::uint64_t ullLast = m_follower.Packets() - 1;
            m_ullCarriedPackets += ullLast + 1 - m_ullPendingFirst;
            Release(ullLast, m_anchor, m_rate);
            m_anchor = {ullLast, m_llLastTime, false};
            m_bFirstPcrHeld = false;
            ++m_ullForcedReleases;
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

const std::uint8_t* CPcrLockedConverter::PacketAt(std::uint64_t ullPacket) const {
    const std::uint64_t ullStored = ullPacket - m_ullStoredBase;
    if (ullPacket >= m_ullStoredBase && ullStored < m_pending.size() / kTransportPacketSize) {
        return m_pending.data() + ullStored * kTransportPacketSize;
    }
    return m_pSource + (ullPacket - m_ullSourceBase) * kTransportPacketSize;
}

void CPcrLockedConverter::OnPcr(const PcrSighting& pcr) {
    const std::uint64_t ullNow = pcr.ullPacket;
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
    // truncated. For a rate that goes forward it is stepped from packet to
    // packet with its remainder, which gives the same quotients as the
    // division for each.
    std::uint64_t ullSince = m_ullPendingFirst - anchor.ullPacket;
    std::int64_t elapsed = MulDiv(rate.llUnits, ullSince, rate.ullPackets);
    const bool bStep = rate.llUnits >= 0;
    const std::uint64_t ullUnits = static_cast<std::uint64_t>(rate.llUnits);
    const std::uint64_t ullWhole = bStep ? ullUnits / rate.ullPackets : 0;
    const std::uint64_t ullPart = bStep ? ullUnits % rate.ullPackets : 0;
    // The remainder of units x since / packets, from the low 64 bits of
    // both products (it is below packets, so they give it exactly).
    std::uint64_t ullRemainder =
        bStep ? ullUnits * ullSince - static_cast<std::uint64_t>(elapsed) * rate.ullPackets : 0;
    for (std::uint64_t ullPacket = m_ullPendingFirst; ullPacket < ullEnd; ++ullPacket) {
        Emit(PacketAt(ullPacket), anchor.llTime + elapsed);
        if (bStep) {
            elapsed += static_cast<std::int64_t>(ullWhole);
            ullRemainder += ullPart;
            if (ullRemainder >= rate.ullPackets) {
                ullRemainder -= rate.ullPackets;
                ++elapsed;
            }
        } else {
            elapsed = MulDiv(rate.llUnits, ++ullSince, rate.ullPackets);
        }
    }
    m_ullPendingFirst = ullEnd;
    if (m_ullPendingFirst >= m_follower.Packets()) m_ullPendingBase = m_ullPendingFirst;
}

void CPcrLockedConverter::Emit(const std::uint8_t* pPacket, std::int64_t llTime) {
    m_llLastTime = llTime;
    m_ullLastTicks = static_cast<std::uint64_t>(llTime / kUnitsPerTick);
    std::uint8_t* pOut = m_out.data() + m_cbOut;
    CycleTimeHeader::FromTicks(m_ullLastTicks).Store(pOut);
    std::memcpy(pOut + 4, pPacket, kTransportPacketSize);
    m_cbOut += kStrideBytes;
    if (m_cbOut == m_out.size()) Flush();
}

void CPcrLockedConverter::Flush() {
    if (m_cbOut == 0) return;
    m_sink(m_out.data(), m_cbOut);
    m_cbOut = 0;
}

void CPcrLockedConverter::Finish() {
    if (m_follower.Packets() != 0) Release(m_follower.Packets() - 1, m_anchor, m_rate);
    Flush();
}

}  // namespace zembrel
