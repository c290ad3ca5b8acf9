#include "sample_assembler.h"

#include <algorithm>

namespace zembrel {
namespace {

// The cycle-time clock's wrap, in ticks.
constexpr std::uint64_t kClockWrap = std::uint64_t{kTicksPerCycle} * kCyclesPerSecond * kSecondsPerWrap;

// Converted in runs short enough that the clock moves by less than its wrap
// in each (65,536 packets at the highest pace of 8000 ticks), so that the
// clock's whole run can be counted on.
constexpr std::uint32_t kRunPackets = 65'536;

// 24.576 MHz ticks in 27 MHz periods: x 27000 / 24576 = x 1125 / 1024, rounded.
std::int64_t TicksToPcrPeriods(std::uint64_t ullTicks) {
    // Adding 512, half the divisor, rounds to the nearest: 8 ticks are 8.79 periods and give 9.
    return static_cast<std::int64_t>((ullTicks * 1125 + 512) / 1024);
}

// 27 MHz periods in 100-ns units, rounded to the nearest.
std::int64_t PcrPeriodsToStreamTime(std::int64_t llPeriods) {
    // Division truncates towards zero, so negative values are rounded by magnitude: 2 periods give
    // 1 unit and -2 give -1, where adding 13 to -20 would give 0.
    return llPeriods >= 0 ? (llPeriods * 10 + 13) / 27 : -((-llPeriods * 10 + 13) / 27);
}

}  // namespace

void CSampleAssembler::BeginSample(std::span<const std::uint8_t> data, bool bDiscontinuity,
                                   const MPEG2_TRANSPORT_STRIDE& format) {
    const std::uint32_t cbPacket = format.dwPacketLength;
    const auto cbSample = static_cast<std::uint32_t>(data.size());
    // A break in the stream: the bytes before it belong to no packet of the
    // bytes after it. So is a packet length other than the one they were
    // counted by.
    if (bDiscontinuity || m_dwUnfinishedLength != cbPacket) DropUnfinished();
    m_Plan = CPlan{};
    m_Plan.bBegun = true;
    m_Plan.format = format;
    // Guards the divisions below. The sample counts as begun but is Done at once, and none of its
    // bytes are kept.
    if (cbPacket == 0) return;

    const std::uint8_t* const pSource = data.data();
    std::uint32_t cbUsed = 0;
    if (!m_Unfinished.empty()) {
        // With 188-byte packets, 100 bytes waiting and a sample of 500, 88 complete the packet and
        // 412 remain: two whole packets and a tail of 36. A sample of 50 is swallowed whole and
        // leaves 150 waiting.
        const std::uint32_t cbTake = std::min(cbPacket - static_cast<std::uint32_t>(m_Unfinished.size()), cbSample);
        m_Unfinished.insert(m_Unfinished.end(), pSource, pSource + cbTake);
        cbUsed = cbTake;
        if (m_Unfinished.size() == cbPacket) {
            // The swap frees m_Unfinished for this sample's own tail while the completed packet
            // waits in m_Joined.
            m_Joined.swap(m_Unfinished);
            m_Unfinished.clear();
            m_Plan.bJoined = true;
        }
    }
    m_Plan.pNext = pSource + cbUsed;
    m_Plan.cPackets = (cbSample - cbUsed) / cbPacket;
    const std::uint32_t cbRest = (cbSample - cbUsed) % cbPacket;
    // A tail exists only if the earlier packet was completed or there was none, so the assign
    // overwrites nothing needed. With no tail, m_Unfinished may still hold a packet that is short
    // of bytes and must stay.
    if (cbRest != 0) {
        const std::uint8_t* const pRest = m_Plan.pNext + std::size_t{m_Plan.cPackets} * cbPacket;
        m_Unfinished.assign(pRest, pRest + cbRest);
        m_dwUnfinishedLength = cbPacket;
    }
}

void CSampleAssembler::EndSample() noexcept {
    m_Plan = CPlan{};
    m_Joined.clear();
    // A packet followed ahead and not converted is gone with the sample.
    m_bHeadFollowed = false;
    m_HeadPcr.reset();
}

std::uint32_t CSampleAssembler::DropUnfinished() noexcept {
    // Runs even when nothing is unfinished, so whatever is left of a begun sample is given up too.
    EndSample();
    const auto cb = static_cast<std::uint32_t>(m_Unfinished.size());
    if (cb == 0) return 0;
    m_Unfinished.clear();
    ++m_Counts.ullUnfinishedPacketsDropped;
    m_Counts.ullUnfinishedBytesDropped += cb;
    return cb;
}

const std::uint8_t* CSampleAssembler::PacketAt(std::uint32_t i) const noexcept {
    if (m_Plan.bJoined) {
        if (i == 0) return m_Joined.data();
        --i;
    }
    return m_Plan.pNext + std::size_t{i} * m_Plan.format.dwPacketLength;
}

void CSampleAssembler::ConvertCounted(const std::uint8_t* pSource, std::uint8_t* pDestination,
                                      std::uint32_t cPackets) {
    const MPEG2_TRANSPORT_STRIDE& format = m_Plan.format;
    for (std::uint32_t cDone = 0; cDone < cPackets;) {
        const std::uint32_t cRun = std::min(kRunPackets, cPackets - cDone);
        const std::uint64_t ullBefore = m_Converter.ClockTicks();
        m_Converter.ConvertPackets(format, pSource + std::size_t{cDone} * format.dwPacketLength,
                                   pDestination + std::size_t{cDone} * format.dwStride,
                                   static_cast<std::int32_t>(cRun), m_pObserver);
        const std::uint64_t ullRun = (m_Converter.ClockTicks() + kClockWrap - ullBefore) % kClockWrap;
        m_Counts.ullClockTicks += ullRun;
        m_ullTicksSincePcr += ullRun;
        cDone += cRun;
    }
}

void CSampleAssembler::KeepStreamTime(bool bKeep) {
    m_bStreamTime = bKeep;
    m_Follower = CProgramFollower{};
    m_bHeadFollowed = false;
    m_HeadPcr.reset();
    m_bTimeline = false;
    m_llAtPcr = 0;
    m_ullTicksSincePcr = 0;
}

std::int64_t CSampleAssembler::TimeNow() const noexcept {
    // Converts the whole run since the PCR each time, so rounding errors do not add up from piece
    // to piece.
    return m_llAtPcr + TicksToPcrPeriods(m_ullTicksSincePcr);
}

void CSampleAssembler::ApplyPcr(const PcrSighting& pcr) {
    if (!m_bTimeline) {
        m_bTimeline = true;
        m_llAtPcr = 0;
    } else if (pcr.bContinues) {
        // Adds the PCR's own step and discards the clock's run, so drift between the two clocks
        // ends at each such PCR.
        m_llAtPcr += pcr.llStep;
    } else {
        m_llAtPcr = TimeNow();  // a restart: on by the cycle-time clock
    }
    // Has to come last, since TimeNow above still needs the old run.
    m_ullTicksSincePcr = 0;
}

// The follower counts packets and remembers PCRs, so each packet may pass through it only once.
// With PCRs at packets 0 and 4 of 10, the first is applied, 4 is returned and the second is held
// in m_HeadPcr; the next call finds it at index 0 and applies it. The caller must convert exactly
// the number returned, which is at least 1 when cTake is.
std::uint32_t CSampleAssembler::TakeUntilPcr(std::uint32_t cTake) {
    for (std::uint32_t i = 0; i < cTake; ++i) {
        std::optional<PcrSighting> pcr;
        if (i == 0 && m_bHeadFollowed) {
            pcr = m_HeadPcr;
        } else {
            pcr = m_Follower.Follow(PacketAt(i));
        }
        m_bHeadFollowed = false;
        m_HeadPcr.reset();
        if (!pcr) continue;
        if (i == 0) {
            ApplyPcr(*pcr);
        } else {
            // This PCR starts the next piece.
            m_bHeadFollowed = true;
            m_HeadPcr = pcr;
            return i;
        }
    }
    return cTake;
}

PieceResult CSampleAssembler::FillPiece(std::span<std::uint8_t> destination, AssembledPiece* pPiece) {
    const MPEG2_TRANSPORT_STRIDE& format = m_Plan.format;
    const std::uint32_t cAvailable = m_Plan.cPackets + (m_Plan.bJoined ? 1u : 0u);
    const std::uint32_t cRoom =
        format.dwStride == 0 ? 0u
                             : static_cast<std::uint32_t>(std::min<std::size_t>(destination.size() / format.dwStride,
                                                                                 UINT32_MAX));
    // Returns before any state changes, so the same packets can be tried again with a larger
    // buffer.
    if (cRoom == 0 && cAvailable != 0) return PieceResult::NoRoom;

    AssembledPiece piece;
    piece.bFirst = m_Plan.cPieces == 0;
    piece.ullOutputOffset = m_ullOutputOffset;
    std::uint32_t cTake = std::min(cAvailable, cRoom);
    // The follower reads 188 bytes of each packet.
    const bool bTimed = m_bStreamTime && format.dwPacketLength >= kTransportPacketSize;
    if (bTimed) cTake = TakeUntilPcr(cTake);
    // Read after TakeUntilPcr, which may have moved the timeline to a PCR, and before the
    // conversion, which runs the clock on.
    const std::int64_t llStart = TimeNow();
    const bool bTimelineAtStart = m_bTimeline;

    std::uint8_t* pDestination = destination.data();
    std::uint32_t cDone = 0;
    if (m_Plan.bJoined && cTake != 0) {
        ConvertCounted(m_Joined.data(), pDestination, 1);
        m_Plan.bJoined = false;
        cDone = 1;
    }
    const std::uint32_t cRest = cTake - cDone;
    ConvertCounted(m_Plan.pNext, pDestination + std::size_t{cDone} * format.dwStride, cRest);
    m_Plan.pNext += std::size_t{cRest} * format.dwPacketLength;
    m_Plan.cPackets -= cRest;
    ++m_Plan.cPieces;

    piece.cPackets = cTake;
    piece.cbData = cTake * format.dwStride;
    m_ullOutputOffset += piece.cbData;
    if (m_bStreamTime) {
        piece.bStreamTime = true;
        if (bTimed && bTimelineAtStart) {
            std::int64_t llStop = TimeNow();
            // A piece that ends before a PCR that continues the clock ends
            // at that PCR's time.
            if (m_bHeadFollowed && m_HeadPcr && m_HeadPcr->bContinues) llStop = m_llAtPcr + m_HeadPcr->llStep;
            piece.llStreamStart = PcrPeriodsToStreamTime(llStart);
            // The clock may have run past the coming PCR. If a piece starts at period 2,700,270
            // and that PCR lies at 2,700,000, the stop of 1,000,000 is raised to the start,
            // 1,000,100, so no piece ends before it begins.
            piece.llStreamStop = std::max(PcrPeriodsToStreamTime(llStop), piece.llStreamStart);
        }
    }
    if (pPiece != nullptr) *pPiece = piece;
    return PieceResult::Filled;
}

}  // namespace zembrel
