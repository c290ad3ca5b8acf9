#include "stride_converter.h"

#include <algorithm>
#include <cstring>

#include "default_stride.h"

namespace zembrel {

// The PCR side of the state by value: ParsePcr works on the members through
// it, and the packet loop on a copy held in registers, so that a stream
// dense with PCRs keeps no store and reload of the pace between one
// packet's PCR and the next packet's header.
struct PcrClock {
    // The PCR the next estimate starts from, or 0 while there is none (no
    // PCR read yet, or the last one was 0).
    std::int64_t llReference;
    std::uint32_t dwPacketCountAtPcr;
    double dTicksPerPacket;
    // The counts stay the members themselves: they are only added to.
    PcrCounts* pCounts;
    // The PCRs counted when the state was loaded: the reference is stored
    // back only when one was read since.
    std::uint64_t ullPcrsAtLoad;

    // What one adaptation field did to the clock.
    struct Step {
        PcrResult result;
        bool bRead;       // a PCR was read (and became the reference)
        bool bEstimated;  // a pace was estimated from it and the PCR before
        bool bAccepted;   // ...and became the pace
        std::int64_t llPcr;
    };

    // Reads the adaptation field of the packet dwPacketCount packets into
    // the run: takes its PCR as the new reference, and the pace estimated
    // from it and the reference before when that estimate is accepted.
    // Inlined into the packet loop, so that the state stays in registers.
    [[gnu::always_inline]] Step Take(const std::uint8_t* pField, std::uint32_t cbLength, std::uint32_t dwPacketCount) noexcept {
        if (cbLength < kPcrFieldBytes) return {PcrResult::FieldTooShort, false, false, false, 0};
        if (!HasPcr(pField, cbLength)) return {PcrResult::Read, false, false, false, 0};  // PCR_flag 0
        const std::int64_t pcr = PcrValue(pField);
        Step step{PcrResult::Read, true, false, false, pcr};
        ++pCounts->ullPcrs;
        if (llReference != 0) {
            const double estimate = EstimatePace(static_cast<double>(pcr - llReference),
                                                 static_cast<double>(dwPacketCount - dwPacketCountAtPcr));
            step.bEstimated = true;
            if (IsPaceAccepted(estimate)) {
                dTicksPerPacket = estimate;
                ++pCounts->ullAccepted;
                step.bAccepted = true;
            } else {
                ++pCounts->ullRejected;
            }
        }
        // The reference moves on at every PCR, accepted or not.
        llReference = pcr;
        dwPacketCountAtPcr = dwPacketCount;
        return step;
    }
};

namespace {

// The default record as compile-time constants, so the packet copy becomes
// a fixed-size move the compiler can inline.
struct DefaultLayout {
    static constexpr bool kDefault = true;
    static constexpr std::uint32_t Offset() noexcept { return 4; }
    static constexpr std::uint32_t PacketLength() noexcept { return 188; }
    static constexpr std::uint32_t Stride() noexcept { return 192; }
};

// The source packet header at the start of every stride.
constexpr std::uint32_t kHeaderBytes = 4;

struct RuntimeLayout {
    static constexpr bool kDefault = false;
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

// The whole ticks a packet of a pace, given those in force. Almost every
// PCR leaves them as they were, so the new value is taken through a branch
// that the processor predicts rather than as data: the clock, and with it
// the next packet's header, then need not wait for the pace estimate (a
// divide and several conversions) to be computed. The value is the same
// either way; the asm keeps the compiler from turning the branch back into
// a plain assignment.
inline std::uint32_t NextTicks(std::uint32_t dwTicks, double dTicksPerPacket) noexcept {
    const std::uint32_t dwNext = static_cast<std::uint32_t>(dTicksPerPacket);
    if (dwNext != dwTicks) [[unlikely]] {
        dwTicks = dwNext;
#if defined(__GNUC__)
        asm volatile("" : "+r"(dwTicks));
#endif
    }
    return dwTicks;
}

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
        return S_OK;
    }
    // Told in runs of at most 256 packets, each with its strides: a run
    // leaves the state whole, so where a call is cut changes nothing.
    for (std::int32_t done = 0; done < count; done += kPacketsPerSample) {
        const std::int32_t run = std::min(kPacketsPerSample, count - done);
        const std::uint8_t* const pRunSource = pSource + static_cast<std::size_t>(done) * format.dwPacketLength;
        std::uint8_t* const pRunDestination = pDestination + static_cast<std::size_t>(done) * format.dwStride;
        const std::uint64_t ullBefore = ClockTicks();
        if (bDefault) {
            ConvertRun(pRunSource, pRunDestination, run, DefaultLayout{}, TellingWalk{pObserver});
        } else {
            ConvertRun(pRunSource, pRunDestination, run, RuntimeLayout{format}, TellingWalk{pObserver});
        }
        pObserver->OnConverted(pRunDestination, format.dwStride, static_cast<std::uint32_t>(run), ullBefore,
                               ClockTicks());
    }
    return S_OK;
}

template <class TLayout, class TObserver>
void CStrideConverter::ConvertRun(const std::uint8_t* pSource, std::uint8_t* pDestination,
                                  std::int32_t count, TLayout layout, TObserver observer) {
    // The clock, the packet count, the PCR side of the state and the PIDs
    // stay in locals for the run: the stores into the output may alias any
    // member, so kept in members they would be reloaded for every packet.
    // Everything is written back at the end (and, for a walk that tells,
    // the PCR side and the packet count before it tells of a PCR).
    CycleClock clock{m_State.dwCycleCount, m_State.dwCycleOffset, m_State.dwSecondCount};
    PcrClock pcrClock = LoadPcrClock();
    std::uint32_t dwTicks = static_cast<std::uint32_t>(pcrClock.dTicksPerPacket);
    // The packet count of packet i of the run is this plus i (modulo 2^32).
    const std::uint32_t dwFirstPacketCount = m_State.dwPacketCount;

    // The PIDs change only in the parsers, and are read again after each
    // parser call, so each test still sees what the tests before it changed
    // in the same packet.
    std::uint32_t pmtPid = m_State.wPmtPid;
    std::uint32_t pcrPid = m_State.wPcrPid;

    // Packets are told by their index among all packets converted.
    const std::uint64_t ullFirstPacket = m_StreamFacts.ullPacketsConverted;

    const std::uint32_t cbPacket = layout.PacketLength();

    // A PCR on the PCR PID: the PCR side of the state takes it, and the
    // pace in force becomes the one the clock moves by.
    const auto takePcr = [&](std::int32_t i, const std::uint8_t* pPacket, std::uint32_t pid, std::uint32_t cbField) {
        const std::uint32_t dwPacketCount = dwFirstPacketCount + static_cast<std::uint32_t>(i);
        const PcrClock::Step step = pcrClock.Take(pPacket + 4, cbField, dwPacketCount);
        dwTicks = NextTicks(dwTicks, pcrClock.dTicksPerPacket);
        if constexpr (TObserver::kTells) {
            if (step.bRead) {
                m_State.dwPacketCount = dwPacketCount;
                StorePcrClock(pcrClock);
                observer.OnPcr({.ullPacket = ullFirstPacket + static_cast<std::uint64_t>(i),
                                .llPcr = step.llPcr,
                                .wPid = static_cast<std::uint16_t>(pid),
                                .bDiscontinuity = (pPacket[5] & 0x80) != 0,
                                .bEstimated = step.bEstimated,
                                .bAccepted = step.bAccepted});
            }
        }
    };

    // What every packet gets after its fields are read: the walk's tellings,
    // its stride, and the clock moved on.
    const auto finishPacket = [&](std::int32_t i, const std::uint8_t* pPacket, std::uint32_t header, std::uint32_t pid) {
        if constexpr (TObserver::kTells) {
            // A PCR on any other PID, where the walk reads none.
            if (pid != pcrPid && (header & 0x20) != 0 && ReadPcr(pPacket + 4, pPacket[4] + 1u)) {
                observer.OnPcrElsewhere(static_cast<std::uint16_t>(pid));
            }
        }
        std::uint8_t* pStride = pDestination + static_cast<std::size_t>(i) * layout.Stride();
        const CycleTimeHeader stamp{clock.dwCycleCount, clock.dwCycleOffset};
        if constexpr (TLayout::kDefault) {
            StoreDefaultStride(pStride, stamp, pPacket);
        } else {
            stamp.Store(pStride);
            std::memcpy(pStride + layout.Offset(), pPacket, layout.PacketLength());
            // Every byte of the stride is written: those that neither the
            // header nor the packet covers are zero, so that the output
            // depends on the input alone and not on what the buffer held
            // before.
            if (layout.Offset() > kHeaderBytes) {
                std::memset(pStride + kHeaderBytes, 0, layout.Offset() - kHeaderBytes);
            }
            if (const std::uint32_t cbEnd = layout.Offset() + layout.PacketLength(); cbEnd < layout.Stride()) {
                std::memset(pStride + cbEnd, 0, layout.Stride() - cbEnd);
            }
        }
        clock.Advance(dwTicks);
    };

    std::int32_t i = 0;
    while (i < count) {
        // The packets on neither table PID, in a loop that calls nothing
        // (the walk that tells aside), so that its state stays in
        // registers. Of them only those on the PCR PID are read further;
        // no parser runs for any, so no test could see a PID changed by an
        // earlier one.
        for (; i < count; ++i) {
            const std::uint8_t* pPacket = pSource + static_cast<std::size_t>(i) * cbPacket;
            const std::uint32_t header = LoadBigEndian32(pPacket);
            const std::uint32_t pid = (header >> 8) & 0x1FFF;
            if constexpr (TObserver::kTells) {
                if ((header >> 24) != kSyncByte) observer.OnMissingSync(ullFirstPacket + static_cast<std::uint64_t>(i));
            }
            if (pid == 0 || pid == pmtPid) [[unlikely]] break;
            if (pid == pcrPid) [[unlikely]] {
                const std::uint32_t cbField = LocatePacketFields(header, pPacket, cbPacket).cbField;
                if (cbField != 0) takePcr(i, pPacket, pid, cbField);
            }
            finishPacket(i, pPacket, header, pid);
        }
        if (i == count) break;

        // A packet on the PAT's or the PMT's PID. Each test sees what the
        // tests before it changed in this packet.
        const std::uint8_t* pPacket = pSource + static_cast<std::size_t>(i) * cbPacket;
        const std::uint32_t header = LoadBigEndian32(pPacket);
        const std::uint32_t pid = (header >> 8) & 0x1FFF;
        const PacketFields fields = LocatePacketFields(header, pPacket, cbPacket);
        const std::uint8_t* pPayload = pPacket + 4 + fields.cbField;
        if (pid == 0 && fields.cbPayload != 0) {
            if constexpr (TObserver::kTells) observer.OnPat(pPayload, fields.cbPayload);
            ParsePat(pPayload, fields.cbPayload);
            pmtPid = m_State.wPmtPid;
            pcrPid = m_State.wPcrPid;
        }
        if (pid == pmtPid && fields.cbPayload != 0) {
            ParsePmt(pPayload, fields.cbPayload);
            pmtPid = m_State.wPmtPid;
            pcrPid = m_State.wPcrPid;
        }
        if (pid == pcrPid && fields.cbField != 0) takePcr(i, pPacket, pid, fields.cbField);
        finishPacket(i, pPacket, header, pid);
        ++i;
    }

    m_State.dwCycleCount = clock.dwCycleCount;
    m_State.dwCycleOffset = clock.dwCycleOffset;
    m_State.dwSecondCount = clock.dwSecondCount;
    m_State.dwPacketCount = dwFirstPacketCount + static_cast<std::uint32_t>(count);
    StorePcrClock(pcrClock);
    m_StreamFacts.ullPacketsConverted += static_cast<std::uint64_t>(count);
}

HRESULT CStrideConverter::AdvanceCycleTime() {
    CycleClock clock{m_State.dwCycleCount, m_State.dwCycleOffset, m_State.dwSecondCount};
    clock.Advance(static_cast<std::uint32_t>(m_State.dTicksPerPacket));
    m_State.dwCycleCount = clock.dwCycleCount;
    m_State.dwCycleOffset = clock.dwCycleOffset;
    m_State.dwSecondCount = clock.dwSecondCount;
    return S_OK;
}

PatResult CStrideConverter::ParsePat(const std::uint8_t* pPayload, std::uint32_t cbLength) {
    const bool bFollowed = m_StreamFacts.bProgramNumberFound;
    const std::uint16_t wProgramBefore = m_State.wProgramNumber;
    const PatResult result = ReadPat(pPayload, cbLength, [this](std::uint16_t wProgramNumber, std::uint16_t wPmtPid) {
        if (!FollowsPatEntry(m_wProgramChoice, wProgramNumber)) return;
        m_State.wPmtPid = wPmtPid;
        m_State.wProgramNumber = wProgramNumber;
        m_StreamFacts.bProgramNumberFound = true;
        m_StreamFacts.bPmtPidFound = true;
    });
    // Following the last program, a PAT whose last is another program: the
    // PCR PID in use was named by the PMT of the program before, not of
    // this one, until this one's PMT comes. The PID itself stays.
    if (bFollowed && m_State.wProgramNumber != wProgramBefore) m_StreamFacts.bPcrPidFound = false;
    return result;
}

PmtResult CStrideConverter::ParsePmt(const std::uint8_t* pPayload, std::uint32_t cbLength) {
    std::optional<ProgramMapSection> pmt;
    const PmtResult result = ReadPmt(pPayload, cbLength, m_State.wProgramNumber, &pmt);
    if (pmt) {
        m_State.wPcrPid = pmt->wPcrPid;
        m_StreamFacts.bPcrPidFound = true;
    }
    return result;
}

PcrResult CStrideConverter::ParsePcr(const std::uint8_t* pField, std::uint32_t cbLength) {
    PcrClock pcrClock = LoadPcrClock();
    const PcrResult result = pcrClock.Take(pField, cbLength, m_State.dwPacketCount).result;
    StorePcrClock(pcrClock);
    return result;
}

PcrClock CStrideConverter::LoadPcrClock() noexcept {
    // An estimate needs a PCR read before (a position) that is not 0.
    const bool bReference = m_State.llLastPcr != 0 && m_State.llLastPcrPosition != 0;
    return {bReference ? m_State.llLastPcr : 0, m_State.dwPacketCountAtPcr, m_State.dTicksPerPacket, &m_PcrCounts,
            m_PcrCounts.ullPcrs};
}

void CStrideConverter::StorePcrClock(const PcrClock& pcrClock) noexcept {
    m_State.dTicksPerPacket = pcrClock.dTicksPerPacket;
    if (m_PcrCounts.ullPcrs == pcrClock.ullPcrsAtLoad) return;
    // A PCR was read: it is the last one, at its packet's position.
    m_State.llLastPcr = pcrClock.llReference;
    m_State.llLastPcrPosition = PcrPosition(pcrClock.dwPacketCountAtPcr);
    m_State.dwPacketCountAtPcr = pcrClock.dwPacketCountAtPcr;
}

}  // namespace zembrel
