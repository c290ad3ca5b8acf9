// The stride converter: turns 188-byte transport packets into stride packets
// whose 4-byte source packet header carries an IEEE 1394 cycle time.
//
// The clock does not follow real time. It moves a fixed number of ticks (the
// pace) per converted packet, and the pace is re-estimated from the stream's
// own PCRs, found by following PAT -> PMT -> PCR_PID of one program.
//
// CStrideConverter holds the whole conversion state and its operations. The
// DirectShow filter holds one, fed by its sample assembler; the
// command-line tool uses it on its own. Nothing here needs a platform header.
#pragma once

#include <cstdint>
#include <mutex>

#include "cycle_time.h"
#include "platform_types.h"
#include "transport_tables.h"

namespace zembrel {

inline constexpr std::int32_t kPacketsPerSample = 256;

inline constexpr std::uint16_t kDefaultPmtPid = 0x006E;
inline constexpr std::uint16_t kDefaultPcrPid = 0x0FFF;
inline constexpr std::uint16_t kDefaultProgramNumber = 1;

inline constexpr MPEG2_TRANSPORT_STRIDE kDefaultStrideFormat{4, 188, 192};

// True when the converter can lay packets out with this record without
// touching memory it was not given: each packet lies inside its own stride
// (which also holds the 4-byte header), a packet is long enough for every
// header, adaptation field and PCR read (12 bytes), and 256 strides fit a
// signed 32-bit buffer size.
bool IsSafeStrideFormat(const MPEG2_TRANSPORT_STRIDE& format) noexcept;

// Counts of the PCRs met, kept for reporting; they steer nothing.
struct PcrCounts {
    std::uint64_t ullPcrs = 0;      // PCRs read on the PCR PID
    std::uint64_t ullAccepted = 0;  // estimates that became the pace
    std::uint64_t ullRejected = 0;  // estimates outside 500..8000 or NaN
};

// The byte position kept with a PCR: the packet count x 188 + 6, the offset
// of the PCR's first byte (packet byte 6, after the packet header, the
// adaptation_field_length byte and the flags) from the start of the first
// packet converted, always in 188-byte packets whatever the record says.
// Only whether it is 0 is ever used: 0 means no PCR has been read, and the
// position of a PCR is never 0. It is part of the state, so it is kept
// exactly so.
constexpr std::int64_t PcrPosition(std::uint32_t dwPacketCount) noexcept {
    return static_cast<std::int64_t>(std::uint64_t{dwPacketCount} * kTransportPacketSize + 6);
}

// The conversion state after the stride record, as one value: the
// converter keeps it as one member, with these defaults. Tests, fuzz
// targets and benchmarks read, set and compare it whole
// (CStrideConverter::GetConversionState and SetConversionState).
struct ConversionState {
    std::uint32_t dwCycleCount = 0;
    std::uint32_t dwCycleOffset = 0;
    std::uint32_t dwSecondCount = 0;
    std::uint32_t dwPacketCount = 0;
    std::uint32_t dwPacketCountAtPcr = 0;
    double dTicksPerPacket = kDefaultTicksPerPacket;
    std::int64_t llLastPcr = 0;
    std::int64_t llLastPcrPosition = 0;
    std::uint16_t wPmtPid = kDefaultPmtPid;
    std::uint16_t wPcrPid = kDefaultPcrPid;
    std::uint16_t wProgramNumber = kDefaultProgramNumber;

    bool operator==(const ConversionState&) const = default;
};

// What the stream has shown so far, kept for reporting; steers nothing.
// A PID or program number not found is still its default.
struct StreamFindings {
    std::uint64_t ullPacketsConverted = 0;  // all packets ever converted (does not wrap)
    bool bProgramNumberFound = false;       // a PAT entry named the program
    bool bPmtPidFound = false;              // ...and its PMT PID with it
    bool bPcrPidFound = false;              // a PMT of the program followed now named the PCR PID
};

// A PCR read on the PCR PID during a conversion, with what the converter
// did with it.
struct PcrReading {
    std::uint64_t ullPacket = 0;  // its packet's index among all packets converted
    std::int64_t llPcr = 0;
    std::uint16_t wPid = 0;
    bool bDiscontinuity = false;  // the field's discontinuity_indicator
    bool bEstimated = false;      // a pace was estimated from it and the PCR before
    bool bAccepted = false;       // ...and became the pace
};

// Told, from inside the packet walk, what a conversion met, so that a
// report of the stream needs no second reading of its packets. It steers
// nothing. A conversion without one (the filter's) walks as fast as ever:
// the walk that tells is a separate instance of the loop.
class CConversionObserver {
public:
    // A PCR on the PCR PID, after the converter read it.
    virtual void OnPcr(const PcrReading& reading) = 0;
    // A PAT payload on PID 0 (from its pointer_field, cbPayload bytes), as
    // the converter reads it, for a report of every program it lists.
    virtual void OnPat(const std::uint8_t* pPayload, std::uint32_t cbPayload) {
        static_cast<void>(pPayload);
        static_cast<void>(cbPayload);
    }
    // A PCR on a PID that is not the PCR PID when its packet is read.
    virtual void OnPcrElsewhere(std::uint16_t wPid) = 0;
    // A packet whose first byte is not the 0x47 sync byte.
    virtual void OnMissingSync(std::uint64_t ullPacket) = 0;
    // After every run of at most kPacketsPerSample packets, told after its
    // packets: the cPackets strides written at pStrides, cbStride bytes
    // apart, each beginning with its header, and the clock before and
    // after the run (ClockTicks). A run moves the clock by far less than
    // the header's one-second wrap.
    virtual void OnConverted(const std::uint8_t* pStrides, std::uint32_t cbStride, std::uint32_t cPackets,
                             std::uint64_t ullTicksBefore, std::uint64_t ullTicksAfter) {
        static_cast<void>(pStrides);
        static_cast<void>(cbStride);
        static_cast<void>(cPackets);
        static_cast<void>(ullTicksBefore);
        static_cast<void>(ullTicksAfter);
    }

protected:
    ~CConversionObserver() = default;
};

// The PCR side of the conversion state by value (stride_converter.cpp).
struct PcrClock;

class CStrideConverter {
public:
    CStrideConverter() = default;
    CStrideConverter(const CStrideConverter&) = delete;
    CStrideConverter& operator=(const CStrideConverter&) = delete;
    // Not virtual: nothing is ever deleted through this class (the filter
    // goes with its last COM reference).
    ~CStrideConverter() = default;

    // Converts count packets from pSource (count x dwPacketLength bytes) into
    // pDestination (count x dwStride bytes). The record is read once, at the
    // start. A count of 0 or less, or a record that IsSafeStrideFormat
    // refuses, converts nothing. Always S_OK: content is never judged.
    HRESULT ConvertPackets(const std::uint8_t* pSource, std::uint8_t* pDestination,
                           std::int32_t count);

    // The same conversion with a record the caller read once with
    // StrideFormat(), for a caller that lays out more by that same record,
    // or that tries a record without making it the one in force.
    HRESULT ConvertPackets(const MPEG2_TRANSPORT_STRIDE& format, const std::uint8_t* pSource,
                           std::uint8_t* pDestination, std::int32_t count);

    // The same conversion, telling pObserver (when not null) what it met,
    // run by run.
    HRESULT ConvertPackets(const MPEG2_TRANSPORT_STRIDE& format, const std::uint8_t* pSource,
                           std::uint8_t* pDestination, std::int32_t count, CConversionObserver* pObserver);

    // Which program of the PAT is followed: wProgramNumber alone, or with
    // 0 (the default) the last one the PAT lists. A setting of the
    // conversion, not part of its state.
    void SetProgramChoice(std::uint16_t wProgramNumber) noexcept { m_wProgramChoice = wProgramNumber; }
    std::uint16_t ProgramChoice() const noexcept { return m_wProgramChoice; }

    // The record in force; safe to call from any thread.
    MPEG2_TRANSPORT_STRIDE StrideFormat() const;

    // Replaces the record as one unit, so that a conversion running on
    // another thread sees either the old record or the new one, never a mix.
    void SetStrideFormat(const MPEG2_TRANSPORT_STRIDE& format);

    // The state after the stride record, read or replaced as a whole. Only
    // from the thread that converts, or while nothing converts. The records
    // kept for reporting (PcrCounts, StreamFacts) are not part of it.
    ConversionState GetConversionState() const noexcept { return m_State; }
    void SetConversionState(const ConversionState& state) noexcept { m_State = state; }

    // Read-only views of the state, for reporting.
    std::uint32_t CycleCount() const noexcept { return m_State.dwCycleCount; }
    std::uint32_t CycleOffset() const noexcept { return m_State.dwCycleOffset; }
    std::uint32_t SecondCount() const noexcept { return m_State.dwSecondCount; }
    std::uint32_t PacketCount() const noexcept { return m_State.dwPacketCount; }
    // The clock as a count of 24.576 MHz ticks within its 128-second wrap.
    std::uint64_t ClockTicks() const noexcept {
        return (std::uint64_t{m_State.dwSecondCount} * kCyclesPerSecond + m_State.dwCycleCount) * kTicksPerCycle +
               m_State.dwCycleOffset;
    }
    double TicksPerPacket() const noexcept { return m_State.dTicksPerPacket; }
    std::uint16_t PmtPid() const noexcept { return m_State.wPmtPid; }
    std::uint16_t PcrPid() const noexcept { return m_State.wPcrPid; }
    std::uint16_t ProgramNumber() const noexcept { return m_State.wProgramNumber; }
    const zembrel::PcrCounts& PcrCounts() const noexcept { return m_PcrCounts; }
    const StreamFindings& StreamFacts() const noexcept { return m_StreamFacts; }

    // The steps of the conversion, which ConvertPackets runs for each
    // packet; public so that each can be driven on its own.

    // Moves the clock on by the integer part of the pace. Always S_OK.
    HRESULT AdvanceCycleTime();

    // Each reads a payload (from its pointer_field) or an adaptation field
    // (from its length byte) of cbLength bytes, all inside one packet.
    PatResult ParsePat(const std::uint8_t* pPayload, std::uint32_t cbLength);
    PmtResult ParsePmt(const std::uint8_t* pPayload, std::uint32_t cbLength);
    PcrResult ParsePcr(const std::uint8_t* pField, std::uint32_t cbLength);

private:
    // The record in force (under m_csStrideFormat), then the state after it.
    MPEG2_TRANSPORT_STRIDE m_StrideFormat = kDefaultStrideFormat;
    ConversionState m_State;

    zembrel::PcrCounts m_PcrCounts;
    StreamFindings m_StreamFacts;
    std::uint16_t m_wProgramChoice = 0;

    PcrClock LoadPcrClock() noexcept;
    void StorePcrClock(const PcrClock& pcrClock) noexcept;

    // The packet loop, for a layout known at compile time (the default
    // record, the common case) or read at run time.
    // TObserver is either the one that tells nothing, whose calls vanish,
    // or the one that tells a CConversionObserver.
    template <class TLayout, class TObserver>
    void ConvertRun(const std::uint8_t* pSource, std::uint8_t* pDestination, std::int32_t count,
                    TLayout layout, TObserver observer);

    // Guards m_StrideFormat, which an application thread may replace while
    // the streaming thread converts.
    mutable std::mutex m_csStrideFormat;
};

}  // namespace zembrel
