#include "pcr_locked_converter.h"

#include <algorithm>
#include <utility>

namespace zembrel {
namespace {

// a × b / c truncated toward zero, through a 128-bit product, taken as a
// signed 64-bit value.
#if defined(__SIZEOF_INT128__)
__extension__ typedef __int128 Int128;
std::int64_t MulDiv(std::int64_t a, std::uint64_t b, std::uint64_t c) {
    return static_cast<std::int64_t>(Int128{a} * static_cast<Int128>(b) / static_cast<Int128>(c));
}
#else
// 32-bit targets have no 128-bit integer: the product of the magnitudes in
// two 64-bit halves, divided one bit at a time, gives the same quotient.
std::int64_t MulDiv(std::int64_t a, std::uint64_t b, std::uint64_t c) {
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
#endif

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
    m_out.reserve(kStridesPerRun * kStrideBytes);
}

void CPcrLockedConverter::ConvertPackets(const std::uint8_t* pSource, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* pPacket = pSource + i * kTransportPacketSize;
        const std::optional<PcrSighting> pcr = m_follower.Follow(pPacket);
        m_pending.insert(m_pending.end(), pPacket, pPacket + kTransportPacketSize);
        if (pcr) OnPcr(*pcr);

        if (m_pending.size() / kTransportPacketSize >= m_cMaxPending) {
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
    Flush();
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
    while (m_ullPendingFirst <= ullLast && !m_pending.empty()) {
        const std::uint64_t ullPacket = m_ullPendingFirst;
        const std::int64_t elapsed = MulDiv(rate.llUnits, ullPacket - anchor.ullPacket, rate.ullPackets);
        const std::size_t at = static_cast<std::size_t>(ullPacket - m_ullPendingBase) * kTransportPacketSize;
        Emit(m_pending.data() + at, anchor.llTime + elapsed);
        ++m_ullPendingFirst;
        if (static_cast<std::size_t>(m_ullPendingFirst - m_ullPendingBase) * kTransportPacketSize >= m_pending.size()) {
            m_pending.clear();
            m_ullPendingBase = m_ullPendingFirst;
        }
    }
}

void CPcrLockedConverter::Emit(const std::uint8_t* pPacket, std::int64_t llTime) {
    m_llLastTime = llTime;
    m_ullLastTicks = static_cast<std::uint64_t>(llTime / kUnitsPerTick);
    const std::size_t at = m_out.size();
    m_out.resize(at + kStrideBytes);
    CycleTimeHeader::FromTicks(m_ullLastTicks).Store(m_out.data() + at);
    std::copy(pPacket, pPacket + kTransportPacketSize, m_out.begin() + static_cast<std::ptrdiff_t>(at + 4));
    if (m_out.size() >= kStridesPerRun * kStrideBytes) Flush();
}

void CPcrLockedConverter::Flush() {
    if (m_out.empty()) return;
    m_sink(m_out.data(), m_out.size());
    m_out.clear();
}

void CPcrLockedConverter::Finish() {
    if (m_follower.Packets() != 0) Release(m_follower.Packets() - 1, m_anchor, m_rate);
    Flush();
}

}  // namespace zembrel
