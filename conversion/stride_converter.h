// The stride converter: turns 188-byte transport packets into stride packets
// whose 4-byte source packet header carries an IEEE 1394 cycle time.
//
// The clock does not follow real time. It moves a fixed number of ticks (the
// pace) per converted packet, and the pace is re-estimated from the stream's
// own PCRs, found by following PAT -> PMT -> PCR_PID of one program.
//
// CStrideConverter holds the whole conversion state and its operations. The
// DirectShow filter derives from it, so the state is the filter's own; the
// command-line tool uses it on its own. Nothing here needs a platform header.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform_types.h"

namespace zembrel {

// Cycle-time units: 24.576 MHz ticks, 3072 a cycle, 8000 cycles a second,
// second_count modulo 128.
inline constexpr std::uint32_t kTicksPerCycle = 3072;
inline constexpr std::uint32_t kCyclesPerSecond = 8000;
inline constexpr std::uint32_t kSecondsPerWrap = 128;

inline constexpr std::uint32_t kTransportPacketSize = 188;
inline constexpr std::int32_t kPacketsPerSample = 256;
inline constexpr double kDefaultTicksPerPacket = 1413.851;
inline constexpr double kMinTicksPerPacket = 500.0;
inline constexpr double kMaxTicksPerPacket = 8000.0;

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
struct CPcrCounts {
    std::uint64_t m_ullPcrs = 0;      // PCRs read on the PCR PID
    std::uint64_t m_ullAccepted = 0;  // estimates that became the pace
    std::uint64_t m_ullRejected = 0;  // estimates outside 500..8000 or NaN
};

// What the stream has shown so far, kept for reporting; steers nothing.
// A PID or program number not found is still its default.
struct CStreamFacts {
    std::uint64_t m_ullPacketsConverted = 0;  // all packets ever converted (does not wrap)
    bool m_bProgramNumberFound = false;       // a PAT entry named the program
    bool m_bPmtPidFound = false;              // ...and its PMT PID with it
    bool m_bPcrPidFound = false;              // a PMT of the followed program named the PCR PID
};

class CStrideConverter {
public:
    CStrideConverter() = default;
    CStrideConverter(const CStrideConverter&) = delete;
    CStrideConverter& operator=(const CStrideConverter&) = delete;

    // Converts count packets from pSource (count x dwPacketLength bytes) into
    // pDestination (count x dwStride bytes). The record is read once, at the
    // start. A count of 0 or less, or a record that IsSafeStrideFormat
    // refuses, converts nothing. Always S_OK: content is never judged.
    HRESULT ConvertPackets(const std::uint8_t* pSource, std::uint8_t* pDestination,
                           std::int32_t count);

    // The record in force; safe to call from any thread.
    MPEG2_TRANSPORT_STRIDE StrideFormat() const;

    // Replaces the record as one unit, so that a conversion running on
    // another thread sees either the old record or the new one, never a mix.
    void SetStrideFormat(const MPEG2_TRANSPORT_STRIDE& format);

    // Read-only views of the state, for reporting.
    std::uint32_t CycleCount() const noexcept { return m_dwCycleCount; }
    std::uint32_t CycleOffset() const noexcept { return m_dwCycleOffset; }
    std::uint32_t SecondCount() const noexcept { return m_dwSecondCount; }
    std::uint32_t PacketCount() const noexcept { return m_dwPacketCount; }
    double TicksPerPacket() const noexcept { return m_dTicksPerPacket; }
    std::uint16_t PmtPid() const noexcept { return m_wPmtPid; }
    std::uint16_t PcrPid() const noexcept { return m_wPcrPid; }
    std::uint16_t ProgramNumber() const noexcept { return m_wProgramNumber; }
    const CPcrCounts& PcrCounts() const noexcept { return m_PcrCounts; }
    const CStreamFacts& StreamFacts() const noexcept { return m_StreamFacts; }

protected:
    ~CStrideConverter() = default;

    // The same conversion with a record the caller read once with
    // StrideFormat(), for a caller that lays out more by that same record.
    HRESULT ConvertPackets(const MPEG2_TRANSPORT_STRIDE& format, const std::uint8_t* pSource,
                           std::uint8_t* pDestination, std::int32_t count);

    // Moves the clock on by the integer part of the pace. Always S_OK.
    HRESULT AdvanceCycleTime();

    // Each reads a payload (from its pointer_field) or an adaptation field
    // (from its length byte) of cbLength bytes, all inside one packet.
    std::uint32_t ParsePat(const std::uint8_t* pPayload, std::uint32_t cbLength);
    std::uint32_t ParsePmt(const std::uint8_t* pPayload, std::uint32_t cbLength);
    std::uint32_t ParsePcr(const std::uint8_t* pField, std::uint32_t cbLength);

    // The conversion state, in this order, with these defaults.
    MPEG2_TRANSPORT_STRIDE m_StrideFormat = kDefaultStrideFormat;
    std::uint32_t m_dwCycleCount = 0;
    std::uint32_t m_dwCycleOffset = 0;
    std::uint32_t m_dwSecondCount = 0;
    std::uint32_t m_dwPacketCount = 0;
    std::uint32_t m_dwPacketCountAtPcr = 0;
    double m_dTicksPerPacket = kDefaultTicksPerPacket;
    std::int64_t m_llLastPcr = 0;
    std::int64_t m_llLastPcrPosition = 0;
    std::uint16_t m_wPmtPid = kDefaultPmtPid;
    std::uint16_t m_wPcrPid = kDefaultPcrPid;
    std::uint16_t m_wProgramNumber = kDefaultProgramNumber;

    CPcrCounts m_PcrCounts;
    CStreamFacts m_StreamFacts;

private:
    // The packet loop, for a layout known at compile time (the default
    // record, the common case) or read at run time.
    template <class TLayout>
    void ConvertRun(const std::uint8_t* pSource, std::uint8_t* pDestination, std::int32_t count,
                    TLayout layout);

    // Guards m_StrideFormat, which an application thread may replace while
    // the streaming thread converts.
    mutable std::mutex m_csStrideFormat;
};

}  // namespace zembrel
