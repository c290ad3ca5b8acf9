#include "stride_converter.h"

#include <cfloat>
#include <cstring>

// The pace estimate is computed one double operation at a time, each
// rounded to double; wider intermediates (the x87's) would change its last
// bit and with it, at times, the whole ticks of a packet. x86 builds take
// -msse2 -mfpmath=sse (cmake/mingw-w64-i686.cmake).
#if FLT_EVAL_METHOD != 0
#error "double arithmetic must be evaluated in double precision: on x86 build with -msse2 -mfpmath=sse"
#endif

namespace zembrel {
namespace {

std::uint32_t LoadBigEndian32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint16_t LoadBigEndian16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void StoreBigEndian32(std::uint8_t* p, std::uint32_t value) noexcept {
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

// The default record as compile-time constants, so the packet copy becomes
// a fixed-size move the compiler can inline.
struct DefaultLayout {
    static constexpr std::uint32_t Offset() noexcept { return 4; }
    static constexpr std::uint32_t PacketLength() noexcept { return 188; }
    static constexpr std::uint32_t Stride() noexcept { return 192; }
};

struct RuntimeLayout {
    MPEG2_TRANSPORT_STRIDE format;
    std::uint32_t Offset() const noexcept { return format.dwOffset; }
    std::uint32_t PacketLength() const noexcept { return format.dwPacketLength; }
    std::uint32_t Stride() const noexcept { return format.dwStride; }
};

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

const std::uint8_t* LocateSection(const std::uint8_t* pPayload, std::uint32_t cbPayload,
                                  std::uint32_t cbNeeded, std::uint32_t* pcbSection) noexcept {
    if (cbPayload < 1) return nullptr;
    const std::uint32_t cbSkip = std::uint32_t{pPayload[0]} + 1;
    if (cbSkip > cbPayload || cbPayload - cbSkip < cbNeeded) return nullptr;
    *pcbSection = cbPayload - cbSkip;
    return pPayload + cbSkip;
}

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
    if (count <= 0 || !IsSafeStrideFormat(format)) return S_OK;

    if (format.dwOffset == DefaultLayout::Offset() &&
        format.dwPacketLength == DefaultLayout::PacketLength() &&
        format.dwStride == DefaultLayout::Stride()) {
        ConvertRun(pSource, pDestination, count, DefaultLayout{});
    } else {
        ConvertRun(pSource, pDestination, count, RuntimeLayout{format});
    }
    return S_OK;
}

template <class TLayout>
void CStrideConverter::ConvertRun(const std::uint8_t* pSource, std::uint8_t* pDestination,
                                  std::int32_t count, TLayout layout) {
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

    const std::uint32_t cbPacket = layout.PacketLength();
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint8_t* pPacket = pSource + static_cast<std::size_t>(i) * cbPacket;
        std::uint8_t* pStride = pDestination + static_cast<std::size_t>(i) * layout.Stride();

        const std::uint32_t header = LoadBigEndian32(pPacket);
        const std::uint32_t pid = (header >> 8) & 0x1FFF;

        // Most packets are on none of the three PIDs. No parser runs for
        // them, so no test could see a PID changed by an earlier one.
        if (pid == 0 || pid == pmtPid || pid == pcrPid) [[unlikely]] {
            const std::uint32_t adaptationFieldControl = (header >> 4) & 0x3;
            // The adaptation field counts its own length byte: 1 to 256 bytes.
            const std::uint32_t cbField = (adaptationFieldControl & 0x2) ? pPacket[4] + 1u : 0u;
            std::uint32_t cbPayload = 0;
            if ((adaptationFieldControl & 0x1) && 4 + cbField < cbPacket) {
                cbPayload = cbPacket - 4 - cbField;
            }

            // Each test sees what the tests before it changed in this packet.
            if (pid == 0 && cbPayload != 0) {
                ParsePat(pPacket + 4 + cbField, cbPayload);
                pmtPid = m_wPmtPid;
                pcrPid = m_wPcrPid;
            }
            if (pid == pmtPid && cbPayload != 0) {
                ParsePmt(pPacket + 4 + cbField, cbPayload);
                pmtPid = m_wPmtPid;
                pcrPid = m_wPcrPid;
            }
            if (pid == pcrPid && cbField != 0) {
                m_dwPacketCount = dwPacketCount;
                ParsePcr(pPacket + 4, cbField);
                dwTicks = static_cast<std::uint32_t>(m_dTicksPerPacket);
            }
        }

        StoreBigEndian32(pStride, ((clock.dwCycleCount & 0x1FFF) << 12) | (clock.dwCycleOffset & 0xFFF));
        std::memcpy(pStride + layout.Offset(), pPacket, layout.PacketLength());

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
    std::uint32_t cbSection = 0;
    const std::uint8_t* pSection = LocateSection(pPayload, cbLength, 8, &cbSection);
    if (pSection == nullptr) return PatResult::Read;

    if ((pSection[5] & 0x01) == 0) return PatResult::NotYetApplicable;  // current_next_indicator

    const std::uint32_t sectionLength = LoadBigEndian16(pSection + 1) & 0x0FFFu;
    if (sectionLength < 10) return PatResult::Read;

    // 5 header bytes after section_length, 4 per program, 4 of CRC_32.
    const std::uint32_t entries = (sectionLength - 10) / 4 + 1;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::uint32_t offset = 8 + 4 * i;
        if (offset + 4 > cbSection) break;  // the rest lies in a later packet
        const std::uint16_t programNumber = LoadBigEndian16(pSection + offset);
        if (programNumber == 0) continue;  // network_PID
        m_wPmtPid = static_cast<std::uint16_t>(LoadBigEndian16(pSection + offset + 2) & 0x1FFF);
        m_wProgramNumber = programNumber;
        m_StreamFacts.bProgramNumberFound = true;
        m_StreamFacts.bPmtPidFound = true;
    }
    return PatResult::Read;
}

PmtResult CStrideConverter::ParsePmt(const std::uint8_t* pPayload, std::uint32_t cbLength) {
    std::uint32_t cbSection = 0;
    const std::uint8_t* pSection = LocateSection(pPayload, cbLength, 10, &cbSection);
    if (pSection == nullptr) return PmtResult::Read;

    if (LoadBigEndian16(pSection + 3) != m_wProgramNumber) return PmtResult::OtherProgram;
    m_wPcrPid = static_cast<std::uint16_t>(LoadBigEndian16(pSection + 8) & 0x1FFF);
    m_StreamFacts.bPcrPidFound = true;
    return PmtResult::Read;
}

PcrResult CStrideConverter::ParsePcr(const std::uint8_t* pField, std::uint32_t cbLength) {
    if (cbLength < 8) return PcrResult::FieldTooShort;
    if ((pField[1] & 0x10) == 0) return PcrResult::Read;  // PCR_flag 0: no PCR here

    const std::uint64_t bits = (std::uint64_t{pField[2]} << 32) | (std::uint64_t{pField[3]} << 24) |
                               (std::uint64_t{pField[4]} << 16) | (std::uint64_t{pField[5]} << 8) |
                               std::uint64_t{pField[6]};
    const std::uint64_t base = bits >> 7;
    const std::uint64_t extension = (std::uint64_t{pField[6]} & 0x01) << 8 | pField[7];
    const auto pcr = static_cast<std::int64_t>(base * 300 + extension % 300);
    const std::int64_t position = PcrPosition(m_dwPacketCount);

    ++m_PcrCounts.ullPcrs;
    if (m_llLastPcr != 0 && m_llLastPcrPosition != 0) {
        const auto deltaPcr = static_cast<double>(pcr - m_llLastPcr);
        const auto deltaPackets = static_cast<double>(m_dwPacketCount - m_dwPacketCountAtPcr);
        // In exactly this order: it fixes the last bits of the result.
        const double estimate = ((deltaPcr * kTicksPerPcrPeriod) / deltaPackets) * kPaceAllowance;
        // Written so that NaN fails the test.
        if (estimate >= kMinTicksPerPacket && estimate <= kMaxTicksPerPacket) {
            m_dTicksPerPacket = estimate;
            ++m_PcrCounts.ullAccepted;
        } else {
            ++m_PcrCounts.ullRejected;
        }
    }
    // The reference moves on at every PCR, accepted or not.
    m_llLastPcr = pcr;
    m_llLastPcrPosition = position;
    m_dwPacketCountAtPcr = m_dwPacketCount;
    return PcrResult::Read;
}

}  // namespace zembrel
