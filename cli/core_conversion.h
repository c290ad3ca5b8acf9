// The core's conversion of one whole stream, block by block through one
// converter, with what the summary of a convert run reports: what the
// converter found (program, PIDs, PCRs, pace), the packets without a sync
// byte, and how far the cycle clock ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "stream_facts.h"
#include "stride_converter.h"

namespace zembrel::cli {

class CoreConversion {
public:
    // Converts count whole packets from in (count x 188 bytes) into out
    // (count x 192 bytes), in blocks of 256, on from the packets before.
    void Convert(const std::uint8_t* in, std::uint8_t* out, std::size_t count);

    std::uint64_t Packets() const { return m_packets; }
    const StreamFacts& Facts() const { return m_facts; }
    const CStrideConverter& Core() const { return m_converter; }
    // Packets whose following advance went at the default pace: those up to
    // the PCR of the first accepted estimate, or all.
    std::uint64_t DefaultPacePackets() const { return m_defaultPacePackets; }
    std::uint64_t StreamTicks() const { return m_streamTicks; }

    // The summary of a run that wrote the stream to outputName.
    void PrintSummary(std::FILE* to, const std::string& outputName) const;
    // The lines of the summary that say what the converter found and did.
    void PrintFindings(std::FILE* to) const;

    // When some estimates were rejected for the stream's rate: why, in a
    // user's terms, for a warning; else empty.
    std::string ClockWarning() const;

private:
    class Converter final : public CStrideConverter {};

    // Converts packets [from, to) of in into out, in blocks of 256.
    void ConvertRun(const std::uint8_t* in, std::uint8_t* out, std::size_t from, std::size_t to);

    Converter m_converter;
    StreamFacts m_facts;
    std::uint64_t m_defaultPacePackets = 0;
    std::uint64_t m_packets = 0;
    std::uint64_t m_missingSync = 0;
    std::uint64_t m_streamTicks = 0;  // the clock's run, past its 128-second wraps
};

}  // namespace zembrel::cli
