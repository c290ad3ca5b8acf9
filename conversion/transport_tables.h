// The fields of a transport stream that the conversion reads, by one set of
// rules: where a packet's adaptation field and payload lie, the program
// entries of a PAT, the PCR_PID of a PMT, a PCR, and the pace estimated
// from two PCRs. The stride converter, the program follower and through
// them every report read the stream with these, so that what a report says
// of a stream is what the conversion made of it.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <optional>

// The pace estimate is computed one double operation at a time, each
// rounded to double; wider intermediates (the x87's) would change its last
// bit and with it, at times, the whole ticks of a packet. x86 builds take
// -msse2 -mfpmath=sse (cmake/mingw-w64-i686.cmake).
#if FLT_EVAL_METHOD != 0
#error "double arithmetic must be evaluated in double precision: on x86 build with -msse2 -mfpmath=sse"
#endif

namespace zembrel {

// Ticks, cycles, seconds: the cycle-time units.
inline constexpr std::uint32_t kTicksPerCycle = 3072;  // 24.576 MHz ticks a cycle
inline constexpr std::uint32_t kCyclesPerSecond = 8000;
inline constexpr std::uint32_t kSecondsPerWrap = 128;  // second_count counts modulo 128

inline constexpr std::uint32_t kTransportPacketSize = 188;
inline constexpr double kDefaultTicksPerPacket = 1413.851;
inline constexpr double kMinTicksPerPacket = 500.0;
inline constexpr double kMaxTicksPerPacket = 8000.0;

// The pace estimate's two factors. The output depends on them bit for bit:
// every header after the first accepted estimate follows from the pace they
// give, so neither may be rounded, folded into the other or applied in
// another order than multiply, divide, multiply (see EstimatePace).
//
// 24.576 MHz ticks per 27 MHz PCR period: the double nearest 24576/27000.
inline constexpr double kTicksPerPcrPeriod = 0.9102222222222223;
// Every estimate is made 0.06 % larger than the PCRs alone give.
inline constexpr double kPaceAllowance = 1.0006;

// An adaptation field holds a PCR only from this many bytes on: its
// length byte, the flags and the six PCR bytes.
inline constexpr std::uint32_t kPcrFieldBytes = 8;

inline std::uint16_t LoadBigEndian16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// A packet's 13-bit PID, from its bytes 1 and 2.
inline std::uint32_t PacketPid(const std::uint8_t* pPacket) noexcept {
    return ((pPacket[1] & 0x1Fu) << 8) | pPacket[2];
}

// Where the adaptation field and the payload of a packet lie.
struct PacketFields {
    // The adaptation field from its length byte on, counting that byte: 1
    // to 256 bytes (which may run past the packet's end: only the first
    // kPcrFieldBytes are ever read, and a packet holds 12), or 0 for none.
    std::uint32_t cbField;
    // The payload, which starts 4 + cbField bytes into the packet; 0 for
    // none or for a field that leaves no room.
    std::uint32_t cbPayload;
};

// header: the packet's first four bytes as a big-endian value; pPacket:
// the packet, of cbPacket bytes.
inline PacketFields LocatePacketFields(std::uint32_t header, const std::uint8_t* pPacket,
                                       std::uint32_t cbPacket) noexcept {
    const std::uint32_t adaptationFieldControl = (header >> 4) & 0x3;
    const std::uint32_t cbField = (adaptationFieldControl & 0x2) ? pPacket[4] + 1u : 0u;
    std::uint32_t cbPayload = 0;
    if ((adaptationFieldControl & 0x1) && 4 + cbField < cbPacket) cbPayload = cbPacket - 4 - cbField;
    return {cbField, cbPayload};
}

// A section starts pointer_field + 1 bytes into the payload. Returns its
// start when its first cbNeeded bytes lie inside the payload, else null;
// *pcbSection then holds the bytes from the section start to the payload end.
inline const std::uint8_t* LocateSection(const std::uint8_t* pPayload, std::uint32_t cbPayload,
                                         std::uint32_t cbNeeded, std::uint32_t* pcbSection) noexcept {
    if (cbPayload < 1) return nullptr;
    const std::uint32_t cbSkip = std::uint32_t{pPayload[0]} + 1;
    if (cbSkip > cbPayload || cbPayload - cbSkip < cbNeeded) return nullptr;
    *pcbSection = cbPayload - cbSkip;
    return pPayload + cbSkip;
}

// What the readers made of what they were given. The values are those of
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

// Reads a PAT payload (from its pointer_field, cbLength bytes): calls
// onProgram(program_number, PMT PID) for each program entry that the
// packet holds, in order, the network_PID entries left out. The last one
// called is the program followed.
template <class TOnProgram>
PatResult ReadPat(const std::uint8_t* pPayload, std::uint32_t cbLength, TOnProgram&& onProgram) {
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
        onProgram(programNumber, static_cast<std::uint16_t>(LoadBigEndian16(pSection + offset + 2) & 0x1FFF));
    }
    return PatResult::Read;
}

// Whether a PAT entry of program wProgramNumber becomes the followed one
// when wChosen was asked for: every entry does while none was (0, which
// is no program number), so that the last one of the PAT is followed;
// otherwise only the chosen program's.
inline bool FollowsPatEntry(std::uint16_t wChosen, std::uint16_t wProgramNumber) noexcept {
    return wChosen == 0 || wProgramNumber == wChosen;
}

// A PMT section as far as the packet holds it: pSection from table_id on,
// cbSection bytes.
struct ProgramMapSection {
    const std::uint8_t* pSection;
    std::uint32_t cbSection;
    std::uint16_t wPcrPid;
};

// Reads a PMT payload (from its pointer_field, cbLength bytes) of the
// program wProgramNumber. *pFound gets its section when it is that
// program's map; it stays as it was when the map is too short to hold the
// PCR_PID (Read) or is another program's (OtherProgram).
inline PmtResult ReadPmt(const std::uint8_t* pPayload, std::uint32_t cbLength, std::uint16_t wProgramNumber,
                         std::optional<ProgramMapSection>* pFound) {
    std::uint32_t cbSection = 0;
    const std::uint8_t* pSection = LocateSection(pPayload, cbLength, 10, &cbSection);
    if (pSection == nullptr) return PmtResult::Read;
    if (LoadBigEndian16(pSection + 3) != wProgramNumber) return PmtResult::OtherProgram;
    *pFound = ProgramMapSection{pSection, cbSection, static_cast<std::uint16_t>(LoadBigEndian16(pSection + 8) & 0x1FFF)};
    return PmtResult::Read;
}

// Calls onStream(elementary_PID, stream_type) for each stream entry of a
// PMT section, as far as the section and the packet hold them: after
// program_info, up to the CRC_32.
template <class TOnStream>
void ReadElementaryStreams(const ProgramMapSection& pmt, TOnStream&& onStream) {
    const std::uint8_t* pSection = pmt.pSection;
    if (pmt.cbSection < 12) return;
    const std::uint32_t sectionEnd = 3 + (LoadBigEndian16(pSection + 1) & 0x0FFFu);
    const std::uint32_t end = std::min(pmt.cbSection, sectionEnd >= 4 ? sectionEnd - 4 : 0);
    std::uint32_t at = 12 + (LoadBigEndian16(pSection + 10) & 0x0FFFu);
    while (at + 5 <= end) {
        onStream(static_cast<std::uint16_t>(LoadBigEndian16(pSection + at + 1) & 0x1FFF), pSection[at]);
        at += 5 + (LoadBigEndian16(pSection + at + 3) & 0x0FFFu);
    }
}

// Whether an adaptation field (pField at its adaptation_field_length
// byte, cbField bytes as stated) holds a PCR: at least kPcrFieldBytes
// with PCR_flag set.
inline bool HasPcr(const std::uint8_t* pField, std::uint32_t cbField) noexcept {
    return cbField >= kPcrFieldBytes && (pField[1] & 0x10) != 0;
}

// The PCR of an adaptation field that HasPcr: base x 300 + extension mod 300.
inline std::int64_t PcrValue(const std::uint8_t* pField) noexcept {
    // The field's first 8 bytes as one big-endian number (one load and a
    // byte swap): length, flags, 33 bits of base, 6 reserved, 9 of extension.
    const std::uint64_t field = (std::uint64_t{pField[0]} << 56) | (std::uint64_t{pField[1]} << 48) |
                                (std::uint64_t{pField[2]} << 40) | (std::uint64_t{pField[3]} << 32) |
                                (std::uint64_t{pField[4]} << 24) | (std::uint64_t{pField[5]} << 16) |
                                (std::uint64_t{pField[6]} << 8) | std::uint64_t{pField[7]};
    const std::uint64_t base = (field >> 15) & 0x1FFFFFFFFu;
    const std::uint64_t extension = field & 0x1FFu;  // below 512: mod 300 is one subtraction at most
    return static_cast<std::int64_t>(base * 300 + (extension >= 300 ? extension - 300 : extension));
}

// The PCR of an adaptation field, if it holds one.
inline std::optional<std::int64_t> ReadPcr(const std::uint8_t* pField, std::uint32_t cbField) noexcept {
    if (!HasPcr(pField, cbField)) return std::nullopt;
    return PcrValue(pField);
}

// The pace estimated from a PCR step over a number of packets. In exactly
// this order, one double operation at a time: it fixes the last bits of
// the result, and with them, at times, the whole ticks of a packet.
inline double EstimatePace(double dDeltaPcr, double dDeltaPackets) noexcept {
    return ((dDeltaPcr * kTicksPerPcrPeriod) / dDeltaPackets) * kPaceAllowance;
}

// Whether an estimate becomes the pace: 500 to 8000 ticks per packet.
// Written so that NaN fails the test.
inline bool IsPaceAccepted(double dPace) noexcept {
    return dPace >= kMinTicksPerPacket && dPace <= kMaxTicksPerPacket;
}

}  // namespace zembrel
