// What the fuzz targets share: the layout of a fuzz input's leading bytes,
// the converter state they set up, and the invariants checked after every
// call. The seed corpus generator writes inputs in the same layout.
//
// Every input starts with a state block:
//   byte 0        flags (kSeedState: the state below replaces the defaults)
//   bytes 1..35   the converter state, read by ReadState
// Whatever follows belongs to the target.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "stride_converter.h"

namespace zembrel::fuzz {

// Aborts the fuzz run: a broken invariant is a finding, like a crash.
[[noreturn]] inline void Fail() { __builtin_trap(); }
inline void Check(bool condition) {
    if (!condition) Fail();
}

// Takes bytes off the front of the input; past its end every byte reads 0,
// so a short input still gives a full, valid setup.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> data) : m_data(data) {}

    std::uint8_t U8() { return m_pos < m_data.size() ? m_data[m_pos++] : 0; }
    std::uint16_t U16() { return static_cast<std::uint16_t>((U8() << 8) | U8()); }
    std::uint32_t U32() { return (std::uint32_t{U16()} << 16) | U16(); }
    std::uint64_t U64() { return (std::uint64_t{U32()} << 32) | U32(); }

    // The bytes not read yet.
    std::span<const std::uint8_t> Rest() const {
        return m_pos < m_data.size() ? m_data.subspan(m_pos) : std::span<const std::uint8_t>{};
    }

private:
    std::span<const std::uint8_t> m_data;
    std::size_t m_pos = 0;
};

// Appends bytes in the reader's order, for the seed corpus generator.
class ByteWriter {
public:
    void U8(std::uint8_t v) { m_bytes.push_back(v); }
    void U16(std::uint16_t v) {
        U8(static_cast<std::uint8_t>(v >> 8));
        U8(static_cast<std::uint8_t>(v));
    }
    void U32(std::uint32_t v) {
        U16(static_cast<std::uint16_t>(v >> 16));
        U16(static_cast<std::uint16_t>(v));
    }
    void U64(std::uint64_t v) {
        U32(static_cast<std::uint32_t>(v >> 32));
        U32(static_cast<std::uint32_t>(v));
    }
    void Bytes(std::span<const std::uint8_t> bytes) {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    }
    const std::vector<std::uint8_t>& Data() const { return m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
};

inline constexpr std::uint8_t kSeedState = 0x01;
inline constexpr std::uint64_t kPcrModulus = (std::uint64_t{1} << 33) * 300;

// Reads the state block. Any bytes give a state that a converter can reach
// by converting packets: the clock within its ranges, the pace the default
// or 500..8000, 13-bit PIDs, a program number other than 0, any packet
// counts and a PCR reference in range. Without kSeedState in the flags the
// state is that of a new converter.
inline ConversionState ReadState(ByteReader& reader) {
    const std::uint8_t flags = reader.U8();
    ConversionState s;
    s.dwCycleCount = reader.U16() % kCyclesPerSecond;
    s.dwCycleOffset = reader.U16() % kTicksPerCycle;
    s.dwSecondCount = reader.U8() % kSecondsPerWrap;
    s.dwPacketCount = reader.U32();
    s.dwPacketCountAtPcr = reader.U32();
    // 0 keeps the default pace; anything else lands on 500..8000, in steps
    // fine enough to reach fractions and both bounds.
    const std::uint32_t pace = reader.U32();
    s.dTicksPerPacket = pace == 0 ? kDefaultTicksPerPacket
                                  : kMinTicksPerPacket +
                                        (kMaxTicksPerPacket - kMinTicksPerPacket) *
                                            static_cast<double>(pace - 1) / 4294967294.0;
    s.llLastPcr = static_cast<std::int64_t>(reader.U64() % kPcrModulus);
    // A position is 0 (no PCR yet) or that of some packet's PCR.
    const std::uint32_t position = reader.U32();
    s.llLastPcrPosition = position == 0 ? 0 : PcrPosition(position);
    s.wPmtPid = reader.U16() & 0x1FFF;
    s.wPcrPid = reader.U16() & 0x1FFF;
    s.wProgramNumber = reader.U16();
    if (s.wProgramNumber == 0) s.wProgramNumber = kDefaultProgramNumber;
    return (flags & kSeedState) ? s : ConversionState{};
}

// Writes a state block that ReadState reads back as s. The pace is written
// as the default (seeds start from it), and the PCR position as the packet
// count it was taken at.
inline void WriteState(ByteWriter& writer, const ConversionState& s) {
    writer.U8(kSeedState);
    writer.U16(static_cast<std::uint16_t>(s.dwCycleCount));
    writer.U16(static_cast<std::uint16_t>(s.dwCycleOffset));
    writer.U8(static_cast<std::uint8_t>(s.dwSecondCount));
    writer.U32(s.dwPacketCount);
    writer.U32(s.dwPacketCountAtPcr);
    writer.U32(0);
    writer.U64(static_cast<std::uint64_t>(s.llLastPcr));
    writer.U32(s.llLastPcrPosition == 0 ? 0u : static_cast<std::uint32_t>((s.llLastPcrPosition - PcrPosition(0)) /
                                                                          kTransportPacketSize));
    writer.U16(s.wPmtPid);
    writer.U16(s.wPcrPid);
    writer.U16(s.wProgramNumber);
}

// The invariants that hold between any two calls.
inline void CheckInvariants(const CStrideConverter& converter) {
    const ConversionState s = converter.GetConversionState();
    Check(s.dwCycleOffset < kTicksPerCycle);
    Check(s.dwCycleCount < kCyclesPerSecond);
    Check(s.dwSecondCount < kSecondsPerWrap);
    const double pace = s.dTicksPerPacket;
    Check(pace == kDefaultTicksPerPacket || (pace >= kMinTicksPerPacket && pace <= kMaxTicksPerPacket));
    Check(s.wPmtPid <= 0x1FFF);
    Check(s.wPcrPid <= 0x1FFF);
    Check(s.wProgramNumber != 0);
    Check(s.llLastPcr >= 0 && static_cast<std::uint64_t>(s.llLastPcr) < kPcrModulus);
    Check(s.llLastPcrPosition >= 0);
}

// Checks one source packet header word: reserved bits zero, the fields in
// their ranges.
inline void CheckHeader(std::uint32_t header) {
    Check(CycleTimeHeader::ReservedBits(header) == 0);
    Check(CycleTimeHeader::Decode(header).IsInRange());
}

// A copy of bytes in a heap block of exactly their size, so that a read one
// byte past the end trips the address sanitizer.
class ExactBuffer {
public:
    explicit ExactBuffer(std::size_t cb) : m_cb(cb), m_p(new std::uint8_t[cb == 0 ? 1 : cb]) {
        if (cb == 0) {
            // Nothing may be read from an empty buffer: point past a block
            // of one byte so that any read of it is an overflow.
            m_pData = m_p.get() + 1;
        } else {
            m_pData = m_p.get();
        }
    }
    ExactBuffer(std::span<const std::uint8_t> bytes) : ExactBuffer(bytes.size()) {
        if (!bytes.empty()) std::memcpy(m_pData, bytes.data(), bytes.size());
    }

    std::uint8_t* Data() { return m_pData; }
    std::size_t Size() const { return m_cb; }

private:
    std::size_t m_cb;
    std::unique_ptr<std::uint8_t[]> m_p;
    std::uint8_t* m_pData;
};

}  // namespace zembrel::fuzz
