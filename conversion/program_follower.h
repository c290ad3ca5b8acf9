// Following a stream's program the way the stride converter does (PAT on
// PID 0 -> PMT of one program -> its PCR_PID), for the code that times or
// reports on a stream without converting it by the pace: the PCR-locked
// converter and the tool's analysis. It reads the fields with the
// converter's own readers (transport_tables.h), in the converter's order,
// so it finds the program, PIDs and PCRs that a conversion of the same
// packets finds, and tells an observer what the converter's walk tells
// one. It also notes what a report needs: whether PAT and PMT were found,
// the PMT's elementary streams, and where the PCR clock restarts.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "stride_converter.h"

namespace zembrel {

// The PCR clock: 27 MHz, wrapping after 2^33 x 300 periods.
inline constexpr std::int64_t kPcrHz = 27'000'000;
inline constexpr std::int64_t kPcrWrap = (std::int64_t{1} << 33) * 300;

// A PCR step, modulo the wrap, of more than this is a restart of the PCR
// clock (a splice, a cut, a jump back), not a rate: the standard spaces
// PCRs at most 0.1 s apart. A step of exactly this much still continues.
inline constexpr std::int64_t kMaxPcrStep = kPcrHz;  // one second
// A longer forward step continues the clock all the same when it is a long
// interval of a stream that spaces its PCRs further apart: at most
// kMaxLongPcrStep, and its packets give a plausible rate, at least
// kMinLongIntervalMbps and, after an interval that continued the clock,
// within kLongIntervalRateFactor of that one's rate either way. A jump of
// the clock has few packets for its step.
inline constexpr std::int64_t kMaxLongPcrStep = 60 * kPcrHz;
inline constexpr double kMinLongIntervalMbps = 0.05;
inline constexpr double kLongIntervalRateFactor = 4.0;

// The step from one PCR to the next, modulo the wrap: 0 to kPcrWrap - 1.
std::int64_t PcrStep(std::int64_t llFrom, std::int64_t llTo) noexcept;

// A transport rate in Mbit/s from packets over 27 MHz periods.
double RateMbps(std::uint64_t ullPackets, std::int64_t llPcrPeriods) noexcept;

// The window of stream rates, in Mbit/s, whose pace estimates the pace
// conversion accepts.
double PaceWindowLowMbps() noexcept;
double PaceWindowHighMbps() noexcept;

struct ElementaryStream {
    std::uint16_t wPid = 0;
    std::uint8_t bStreamType = 0;
};

// A PCR on the followed PCR PID.
struct PcrSighting {
    std::uint64_t ullPacket = 0;  // zero-based index of its packet
    std::int64_t llPcr = 0;
    std::uint16_t wPid = 0;
    // There is a previous PCR and this one continues its clock: same PID,
    // no discontinuity_indicator, a step of 1 to kMaxPcrStep periods.
    bool bContinues = false;
    std::int64_t llStep = 0;        // from the previous PCR, when there is one
    std::int64_t llPreviousPcr = 0; // the previous PCR on the PCR PID, when there is one
    std::uint64_t ullPackets = 0;   // packets from the previous PCR's packet
    bool bHasPrevious = false;      // a previous PCR on the PCR PID exists
};

// The pace the converter estimates over the interval that ends at pcr,
// from its step modulo the wrap.
double IntervalPace(const PcrSighting& pcr) noexcept;

// The PCRs on the PCR PID one after another, each judged against the one
// before: whether it continues that PCR's clock or restarts it.
class CPcrTrack {
public:
    PcrSighting Next(std::uint64_t ullPacket, std::int64_t llPcr, std::uint16_t wPid, bool bDiscontinuity) noexcept;
    PcrSighting Next(const PcrReading& reading) noexcept {
        return Next(reading.ullPacket, reading.llPcr, reading.wPid, reading.bDiscontinuity);
    }

private:
    // A step above kMaxPcrStep that is a long interval all the same.
    bool IsLongInterval(const PcrSighting& pcr) const noexcept;

    bool m_bHavePcr = false;
    std::int64_t m_llLastPcr = 0;
    std::uint64_t m_ullLastPcrPacket = 0;
    std::uint16_t m_wLastPcrPid = 0;
    // The last interval that continued the clock; no packets when none yet.
    std::int64_t m_llLastIntervalStep = 0;
    std::uint64_t m_ullLastIntervalPackets = 0;
};

class CProgramFollower {
public:
    // pObserver, when not null, is told what the converter's walk would
    // tell it (its PCR readings carry no estimate).
    explicit CProgramFollower(CConversionObserver* pObserver = nullptr) : m_pObserver(pObserver) {}

    // Which program of the PAT is followed, as CStrideConverter's setting.
    void SetProgramChoice(std::uint16_t wProgramNumber) noexcept { m_wProgramChoice = wProgramNumber; }
    std::uint16_t ProgramChoice() const noexcept { return m_wProgramChoice; }

    // Reads the next 188-byte transport packet of the stream (at least 188
    // bytes at pPacket). Returns the PCR it carries on the followed PCR PID.
    std::optional<PcrSighting> Follow(const std::uint8_t* pPacket) {
        if (m_pObserver != nullptr && pPacket[0] != 0x47) m_pObserver->OnMissingSync(m_ullPackets);
        // Most packets are on none of the three PIDs and carry no
        // adaptation field: nothing to read in them.
        const std::uint32_t pid = PacketPid(pPacket);
        if (pid != 0 && pid != m_wPmtPid && pid != m_wPcrPid && (pPacket[3] & 0x20) == 0) {
            ++m_ullPackets;
            return std::nullopt;
        }
        return FollowTables(pPacket, pid);
    }

    std::uint64_t Packets() const noexcept { return m_ullPackets; }
    std::uint16_t ProgramNumber() const noexcept { return m_wProgramNumber; }
    std::uint16_t PmtPid() const noexcept { return m_wPmtPid; }
    std::uint16_t PcrPid() const noexcept { return m_wPcrPid; }
    bool PatFound() const noexcept { return m_bPatFound; }
    // A PMT of the program followed now named the PCR PID.
    bool PmtFound() const noexcept { return m_bPmtFound; }
    // The elementary streams of the last PMT read of the followed program.
    const std::vector<ElementaryStream>& Streams() const noexcept { return m_streams; }

private:
    std::optional<PcrSighting> FollowTables(const std::uint8_t* pPacket, std::uint32_t pid);
    void ReadStreams(const ProgramMapSection& pmt);

    CConversionObserver* m_pObserver;
    std::uint16_t m_wProgramChoice = 0;
    std::uint64_t m_ullPackets = 0;
    std::uint16_t m_wPmtPid = kDefaultPmtPid;
    std::uint16_t m_wPcrPid = kDefaultPcrPid;
    std::uint16_t m_wProgramNumber = kDefaultProgramNumber;
    bool m_bPatFound = false;
    bool m_bPmtFound = false;
    std::vector<ElementaryStream> m_streams;
    CPcrTrack m_track;
};

}  // namespace zembrel
