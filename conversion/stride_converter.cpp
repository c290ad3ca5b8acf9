#include "stride_converter.h"

#include <cstring>

namespace zembrel {
namespace {

// The default record as compile-time constants, so the packet copy becomes
// a fixed-size move the compiler can inline.
struct DefaultLayout {
    static constexpr std::uint32_t Offset() noexcept { return 4; }
    static constexpr std::uint32_t PacketLength() noexcept { return 188; }
    static constexpr std::uint32_t Stride() noexcept { return 192; }
};

// The source packet header at the start of every stride.
constexpr std::uint32_t kHeaderBytes = 4;

struct RuntimeLayout {
    MPEG2_TRANSPORT_STRIDE format;
    std::uint32_t Offset() const noexcept { return format.dwOffset; }
    std::uint32_t PacketLength() const noexcept { return format.dwPacketLength; }
    std::uint32_t Stride() const noexcept { return format.dwStride; }
};

// The walk that tells nothing: every call vanishes.
struct SilentWalk {
    static constexpr bool kTells = false;
    void OnPcr(const PcrReading&) const noexcept {}
    void OnPcrElsewhere(std::uint16_t) const noexcept {}
    void OnMissingSync(std::uint64_t) const noexcept {}
    void OnPat(const std::uint8_t*, std::uint32_t) const noexcept {}
};

// The walk that tells a CConversionObserver.
struct TellingWalk {
    static constexpr bool kTells = true;
    CConversionObserver* pObserver;
    void OnPcr(const PcrReading& reading) const { pObserver->OnPcr(reading); }
    void OnPcrElsewhere(std::uint16_t wPid) const { pObserver->OnPcrElsewhere(wPid); }
    void OnMissingSync(std::uint64_t ullPacket) const { pObserver->OnMissingSync(ullPacket); }
    void OnPat(const std::uint8_t* pPayload, std::uint32_t cbPayload) const { pObserver->OnPat(pPayload, cbPayload); }
};

constexpr std::uint32_t kSyncByte = 0x47;

// The cycle-time clock by value: AdvanceCycleTime works on the members
// through it, and the packet loop on a copy held in registers.
struct CycleClock {
    std::uint32_t dwCycleCount;
    std::uint32_t dwCycleOffset;
    std::uint32_t dwSecondCount;

    // Moves the clock on by dwTicks: one carry into the cycle count per
    // 3072 ticks, one into the second count per 8000 cycles.
    void Advance(std::uint32_t dwTicks) noexcept {
        dwCycleOffset += dwTicks;
        if (dwCycleOffset < kTicksPerCycle) return;
        if (dwCycleCount < kCyclesPerSecond && dwSecondCount < kSecondsPerWrap) {
            if (dwCycleOffset < 3 * kTicksPerCycle) {
                // One or two carries, as every packet has at paces below two
                // cycles (above 1.6 Mbit/s); taken without a branch on which.
                const std::uint32_t dwCarries = 1 + (dwCycleOffset >= 2 * kTicksPerCycle ? 1u : 0u);
                dwCycleOffset -= dwCarries * kTicksPerCycle;
                dwCycleCount += dwCarries;
                if (dwCycleCount >= kCyclesPerSecond) {
                    dwCycleCount -= kCyclesPerSecond;
                    dwSecondCount = (dwSecondCount + 1) % kSecondsPerWrap;
                }
                return;
            }
            // With both counts in range the carries add up, so they are taken
            // at once: a pace above one cycle (a low bit rate) needs several,
            // and a loop over them mispredicts its exit.
            const std::uint32_t dwCarries = dwCycleOffset / kTicksPerCycle;
            dwCycleOffset -= dwCarries * kTicksPerCycle;
            const std::uint32_t dwCycles = dwCycleCount + dwCarries;  // below 2^32: dwCarries < 2^22
            dwCycleCount = dwCycles % kCyclesPerSecond;
            dwSecondCount = (dwSecondCount + dwCycles / kCyclesPerSecond) % kSecondsPerWrap;
            return;
        }
        // A count out of range (set from outside) wraps at its first carry.
        while (dwCycleOffset >= kTicksPerCycle) {
            dwCycleOffset -= kTicksPerCycle;
            if (++dwCycleCount >= kCyclesPerSecond) {
                dwCycleCount = 0;
                if (++dwSecondCount >= kSecondsPerWrap) dwSecondCount = 0;
            }
        }
    }
};

}  // namespace

bool IsSafeStrideFormat(const MPEG2_TRANSPORT_STRIDE& format) noexcept {
    constexpr std::uint64_t kMinPacketLength = 12;  // header, field length, flags, PCR
    constexpr std::uint64_t kMaxSampleBytes = 0x7FFFFFFF;
    const std::uint64_t cbPacketEnd = std::uint64_t{format.dwOffset} + format.dwPacketLength;
    return format.dwPacketLength >= kMinPacketLength && cbPacketEnd <= format.dwStride &&
           std::uint64_t{format.dwStride} * kPacketsPerSample <= kMaxSampleBytes;
}

MPEG2_TRANSPORT_STRIDE CStrideConverter::StrideFormat() const {
    std::lock_guard lock(m_csStrideFormat);
    return m_StrideFormat;
}

void CStrideConverter::SetStrideFormat(const MPEG2_TRANSPORT_STRIDE& format) {
    std::lock_guard lock(m_csStrideFormat);
    m_StrideFormat = format;
}

ConversionState CStrideConverter::GetConversionState() const noexcept {
    return {.dwCycleCount = m_dwCycleCount,
            .dwCycleOffset = m_dwCycleOffset,
            .dwSecondCount = m_dwSecondCount,
            .dwPacketCount = m_dwPacketCount,
            .dwPacketCountAtPcr = m_dwPacketCountAtPcr,
            .dTicksPerPacket = m_dTicksPerPacket,
            .llLastPcr = m_llLastPcr,
            .llLastPcrPosition = m_llLastPcrPosition,
            .wPmtPid = m_wPmtPid,
            .wPcrPid = m_wPcrPid,
            .wProgramNumber = m_wProgramNumber};
}

void CStrideConverter::SetConversionState(const ConversionState& state) noexcept {
    m_dwCycleCount = state.dwCycleCount;
    m_dwCycleOffset = state.dwCycleOffset;
    m_dwSecondCount = state.dwSecondCount;
    m_dwPacketCount = state.dwPacketCount;
    m_dwPacketCountAtPcr = state.dwPacketCountAtPcr;
    m_dTicksPerPacket = state.dTicksPerPacket;
    m_llLastPcr = state.llLastPcr;
    m_llLastPcrPosition = state.llLastPcrPosition;
    m_wPmtPid = state.wPmtPid;
    m_wPcrPid = state.wPcrPid;
    m_wProgramNumber = state.wProgramNumber;
}

HRESULT CStrideConverter::ConvertPackets(const std::uint8_t* pSource, std::uint8_t* pDestination,
                                         std::int32_t count) {
    return ConvertPackets(StrideFormat(), pSource, pDestination, count);
}

HRESULT CStrideConverter::ConvertPackets(const MPEG2_TRANSPORT_STRIDE& format,
                                         const std::uint8_t* pSource, std::uint8_t* pDestination,
                                         std::int32_t count) {
    return ConvertPackets(format, pSource, pDestination, count, nullptr);
}

HRESULT CStrideConverter::ConvertPackets(const MPEG2_TRANSPORT_STRIDE& format,
                                         const std::uint8_t* pSource, std::uint8_t* pDestination,
                                         std::int32_t count, CConversionObserver* pObserver) {
    if (count <= 0 || !IsSafeStrideFormat(format)) return S_OK;

    const bool bDefault = format.dwOffset == DefaultLayout::Offset() &&
                          format.dwPacketLength == DefaultLayout::PacketLength() &&
                          format.dwStride == DefaultLayout::Stride();
    if (pObserver == nullptr) {
        if (bDefault) {
            ConvertRun(pSource, pDestination, count, DefaultLayout{}, SilentWalk{});
        } else {
            ConvertRun(pSource, pDestination, count, RuntimeLayout{format}, SilentWalk{});
        }
    } else if (bDefault) {
        ConvertRun(pSource, pDestination, count, DefaultLayout{}, TellingWalk{pObserver});
    } else {
        ConvertRun(pSource, pDestination, count, RuntimeLayout{format}, TellingWalk{pObserver});
    }
    return S_OK;
}

template <class TLayout, class TObserver>
void CStrideConverter::ConvertRun(const std::uint8_t* pSource, std::uint8_t* pDestination,
                                  std::int32_t count, TLayout layout, TObserver observer) {
    // The clock, the packet count and the pace's integer part stay in locals
    // for the run: the stores into the output may alias any member, so kept
    // in members they would be reloaded for every packet. ParsePcr reads the
    // packet count and may change the pace, so both are exchanged around it;
    // everything is written back at the end.
    CycleClock clock{m_dwCycleCount, m_dwCycleOffset, m_dwSecondCount};
    std::uint32_t dwTicks = static_cast<std::uint32_t>(m_dTicksPerPacket);
    std::uint32_t dwPacketCount = m_dwPacketCount;

    // The PIDs too: only the parsers change them, and they are read again
    // after each parser call, so each test still sees what the tests
    // before it changed in the same packet.
    std::uint32_t pmtPid = m_wPmtPid;
    std::uint32_t pcrPid = m_wPcrPid;

    // Packets are told by their index among all packets converted.
    const std::uint64_t ullFirstPacket = m_StreamFacts.ullPacketsConverted;

    const std::uint32_t cbPacket = layout.PacketLength();
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint8_t* pPacket = pSource + static_cast<std::size_t>(i) * cbPacket;
        std::uint8_t* pStride = pDestination + static_cast<std::size_t>(i) * layout.Stride();

        const std::uint32_t header = LoadBigEndian32(pPacket);
        const std::uint32_t pid = (header >> 8) & 0x1FFF;
        if constexpr (TObserver::kTells) {
            if ((header >> 24) != kSyncByte) observer.OnMissingSync(ullFirstPacket + static_cast<std::uint64_t>(i));
        }

        // Most packets are on none of the three PIDs. No parser runs for
        // them, so no test could see a PID changed by an earlier one.
        if (pid == 0 || pid == pmtPid || pid == pcrPid) [[unlikely]] {
            const PacketFields fields = LocatePacketFields(header, pPacket, cbPacket);
            const std::uint8_t* pPayload = pPacket + 4 + fields.cbField;

            // Each test sees what the tests before it changed in this packet.
            if (pid == 0 && fields.cbPayload != 0) {
                if constexpr (TObserver::kTells) observer.OnPat(pPayload, fields.cbPayload);
                ParsePat(pPayload, fields.cbPayload);
                pmtPid = m_wPmtPid;
                pcrPid = m_wPcrPid;
            }
            if (pid == pmtPid && fields.cbPayload != 0) {
                ParsePmt(pPayload, fields.cbPayload);
                pmtPid = m_wPmtPid;
                pcrPid = m_wPcrPid;
            }
            if (pid == pcrPid && fields.cbField != 0) {
                m_dwPacketCount = dwPacketCount;
                if constexpr (TObserver::kTells) {
                    const zembrel::PcrCounts before = m_PcrCounts;
                    ParsePcr(pPacket + 4, fields.cbField);
                    if (m_PcrCounts.ullPcrs != before.ullPcrs) {
                        observer.OnPcr({.ullPacket = ullFirstPacket + static_cast<std::uint64_t>(i),
                                        .llPcr = m_llLastPcr,
                                        .wPid = static_cast<std::uint16_t>(pid),
                                        .bDiscontinuity = (pPacket[5] & 0x80) != 0,
                                        .bEstimated = m_PcrCounts.ullAccepted != before.ullAccepted ||
                                                      m_PcrCounts.ullRejected != before.ullRejected,
                                        .bAccepted = m_PcrCounts.ullAccepted != before.ullAccepted});
                    }
                } else {
                    ParsePcr(pPacket + 4, fields.cbField);
                }
                dwTicks = static_cast<std::uint32_t>(m_dTicksPerPacket);
            }
        }
        if constexpr (TObserver::kTells) {
            // A PCR on any other PID, where the walk reads none.
            if (pid != pcrPid && (header & 0x20) != 0 && ReadPcr(pPacket + 4, pPacket[4] + 1u)) {
                observer.OnPcrElsewhere(static_cast<std::uint16_t>(pid));
            }
        }

        CycleTimeHeader{clock.dwCycleCount, clock.dwCycleOffset}.Store(pStride);
        std::memcpy(pStride + layout.Offset(), pPacket, layout.PacketLength());
        // Every byte of the stride is written: those that neither the
        // header nor the packet covers are zero, so that the output depends
        // on the input alone and not on what the buffer held before. The
        // default record has no such bytes, and these tests fold away.
        if (layout.Offset() > kHeaderBytes) {
            std::memset(pStride + kHeaderBytes, 0, layout.Offset() - kHeaderBytes);
        }
        if (const std::uint32_t cbEnd = layout.Offset() + layout.PacketLength(); cbEnd < layout.Stride()) {
            std::memset(pStride + cbEnd, 0, layout.Stride() - cbEnd);
        }

        clock.Advance(dwTicks);
        ++dwPacketCount;
    }

    m_dwCycleCount = clock.dwCycleCount;
    m_dwCycleOffset = clock.dwCycleOffset;
    m_dwSecondCount = clock.dwSecondCount;
    m_dwPacketCount = dwPacketCount;
    m_StreamFacts.ullPacketsConverted += static_cast<std::uint64_t>(count);
}

HRESULT CStrideConverter::AdvanceCycleTime() {
    CycleClock clock{m_dwCycleCount, m_dwCycleOffset, m_dwSecondCount};
    clock.Advance(static_cast<std::uint32_t>(m_dTicksPerPacket));
    m_dwCycleCount = clock.dwCycleCount;
    m_dwCycleOffset = clock.dwCycleOffset;
    m_dwSecondCount = clock.dwSecondCount;
    return S_OK;
}

PatResult CStrideConverter::ParsePat(const std::uint8_t* pPayload, std::uint32_t cbLength) {
    return ReadPat(pPayload, cbLength, [this](std::uint16_t wProgramNumber, std::uint16_t wPmtPid) {
        if (!FollowsPatEntry(m_wProgramChoice, wProgramNumber)) return;
        m_wPmtPid = wPmtPid;
        m_wProgramNumber = wProgramNumber;
        m_StreamFacts.bProgramNumberFound = true;
        m_StreamFacts.bPmtPidFound = true;
    });
}

PmtResult CStrideConverter::ParsePmt(const std::uint8_t* pPayload, std::uint32_t cbLength) {
    std::optional<ProgramMapSection> pmt;
    const PmtResult result = ReadPmt(pPayload, cbLength, m_wProgramNumber, &pmt);
    if (pmt) {
        m_wPcrPid = pmt->wPcrPid;
        m_StreamFacts.bPcrPidFound = true;
    }
    return result;
}

PcrResult CStrideConverter::ParsePcr(const std::uint8_t* pField, std::uint32_t cbLength) {
    if (cbLength < kPcrFieldBytes) return PcrResult::FieldTooShort;
    const std::optional<std::int64_t> pcr = ReadPcr(pField, cbLength);
    if (!pcr) return PcrResult::Read;  // PCR_flag 0: no PCR here
    const std::int64_t position = PcrPosition(m_dwPacketCount);

    ++m_PcrCounts.ullPcrs;
    if (m_llLastPcr != 0 && m_llLastPcrPosition != 0) {
        const double estimate = EstimatePace(static_cast<double>(*pcr - m_llLastPcr),
                                             static_cast<double>(m_dwPacketCount - m_dwPacketCountAtPcr));
        if (IsPaceAccepted(estimate)) {
            m_dTicksPerPacket = estimate;
            ++m_PcrCounts.ullAccepted;
        } else {
            ++m_PcrCounts.ullRejected;
        }
    }
    // The reference moves on at every PCR, accepted or not.
    m_llLastPcr = *pcr;
    m_llLastPcrPosition = position;
    m_dwPacketCountAtPcr = m_dwPacketCount;
    return PcrResult::Read;
}

}  // namespace zembrel
