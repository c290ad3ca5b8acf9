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

// A section starts pointer_field + 1 bytes into the payload. Returns its
// start when its first cbNeeded bytes lie inside the payload, else null;
// *pcbSection then holds the bytes from the section start to the payload end.
const std::uint8_t* LocateSection(const std::uint8_t* pPayload, std::uint32_t cbPayload,
                                  std::uint32_t cbNeeded, std::uint32_t* pcbSection) noexcept;

// Counts of the PCRs met, kept for reporting; they steer nothing.
struct PcrCounts {
    std::uint64_t ullPcrs = 0;      // PCRs read on the PCR PID
    std::uint64_t ullAccepted = 0;  // estimates that became the pace
    std::uint64_t ullRejected = 0;  // estimates outside 500..8000 or NaN
};

// The pace estimate's two factors. The output depends on them bit for bit:
// every header after the first accepted estimate follows from the pace they
// give, so neither may be rounded, folded into the other or applied in
// another order than multiply, divide, multiply (see ParsePcr).
//
// 24.576 MHz ticks per 27 MHz PCR period: the double nearest 24576/27000.
inline constexpr double kTicksPerPcrPeriod = 0.9102222222222223;
// Every estimate is made 0.06 % larger than the PCRs alone give.
inline constexpr double kPaceAllowance = 1.0006;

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

// What the parsers made of what they were given. The values are those of
// the unsigned 32-bit results they have always had; nothing in the
// conversion looks at them.
enum class PatResult : std::uint32_t {
    Read = 0,              // read as far as the packet goes (a section too short to hold an entry included)
    NotYetApplicable = 1,  // current_next_indicator 0: set aside, nothing changed
};
enum class PmtResult : std::uint32_t {
    Read = 0,          // read (or too short to read): PCR_PID taken when it was there
    OtherProgram = 1,  // the map of a program other than the followed one: nothing changed
};
enum class PcrResult : std::uint32_t {
    Read = 0,           // read: a PCR taken, or none there (PCR_flag 0)
    FieldTooShort = 1,  // adaptation field below 8 bytes: nothing changed, whatever its flags
};

// The conversion state after the stride record as one value: the members of
// CStrideConverter below, in their order and with their defaults. Tests,
// fuzz targets and benchmarks read, set and compare the state through it
// (CStrideConverter::GetConversionState and SetConversionState); the
// converter and the filter work on the members themselves.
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
    bool bPcrPidFound = false;              // a PMT of the followed program named the PCR PID
};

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

    // The record in force; safe to call from any thread.
    MPEG2_TRANSPORT_STRIDE StrideFormat() const;

    // Replaces the record as one unit, so that a conversion running on
    // another thread sees either the old record or the new one, never a mix.
    void SetStrideFormat(const MPEG2_TRANSPORT_STRIDE& format);

    // The state after the stride record, read or replaced as a whole. Only
    // from the thread that converts, or while nothing converts. The records
    // kept for reporting (PcrCounts, StreamFacts) are not part of it.
    ConversionState GetConversionState() const noexcept;
    void SetConversionState(const ConversionState& state) noexcept;

    // Read-only views of the state, for reporting.
    std::uint32_t CycleCount() const noexcept { return m_dwCycleCount; }
    std::uint32_t CycleOffset() const noexcept { return m_dwCycleOffset; }
    std::uint32_t SecondCount() const noexcept { return m_dwSecondCount; }
    std::uint32_t PacketCount() const noexcept { return m_dwPacketCount; }
    double TicksPerPacket() const noexcept { return m_dTicksPerPacket; }
    std::uint16_t PmtPid() const noexcept { return m_wPmtPid; }
    std::uint16_t PcrPid() const noexcept { return m_wPcrPid; }
    std::uint16_t ProgramNumber() const noexcept { return m_wProgramNumber; }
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

protected:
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

    zembrel::PcrCounts m_PcrCounts;
    StreamFindings m_StreamFacts;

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
