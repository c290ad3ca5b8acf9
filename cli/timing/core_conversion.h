// The core's conversion of one whole stream, block by block through one
// converter, with what the summary of a convert run reports: what the
// converter found (program, PIDs, PCRs, pace) and what the stream's PCRs
// say (found or default, rate against the pace's window), the packets
// without a sync byte, and how far the cycle clock ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "stream_facts.h"
#include "stream_report.h"
#include "stride_converter.h"
#include "timing_track.h"

namespace zembrel::cli {

// What the summary of a convert run reports, from the core's own converter
// or from the filter's status after a graph run, with the facts of the
// stream's PAT, PMT and PCRs that the tool gathered alongside.
struct ConversionSummary {
    std::uint64_t packets = 0;
    std::uint16_t programNumber = kDefaultProgramNumber;
    std::uint16_t pmtPid = kDefaultPmtPid;
    std::uint16_t pcrPid = kDefaultPcrPid;
    bool programFound = false;  // a PAT named the program (and its PMT PID)
    bool pcrPidFound = false;   // the program's PMT named the PCR PID
    PcrCounts pcrs;
    double ticksPerPacket = kDefaultTicksPerPacket;
    std::uint64_t streamTicks = 0;  // the clock's run, past its 128-second wraps
    std::uint64_t missingSync = 0;  // packets that do not begin with 0x47
    const StreamFacts* facts = nullptr;  // the stream's PCRs and rate; borrowed
    // The headers against the PCRs, when measured; borrowed.
    const TimingTrack* track = nullptr;
    std::uint16_t programChoice = 0;     // --program; 0: the last program of the PAT
};

// When the headers stray from the PCRs by more than maxOffsetMs: how far,
// for a warning; else empty.
std::string OffsetWarning(const TimingTrack& track, double maxOffsetMs);
// "-12.078 to 0.000 ms": the range of the headers' offsets from the PCRs.
std::string OffsetRangeText(const TimingSummary& summary);
// The summary of a conversion that followed the stream's program with
// program (not with the pace converter's own walk): packets converted, the
// program and PIDs found, the clock's run, the facts and the program chosen.
ConversionSummary FollowedSummary(const CProgramFollower& program, std::uint64_t packets, std::uint64_t streamTicks,
                                  const StreamFacts& facts);

// A timing mode's own lines of a summary, each "  name  text".
using SummaryLines = std::function<void(std::FILE* to)>;

// The summary of a run that wrote the stream to outputName: what was
// converted, the findings with the mode's lines, the clock's run and the
// packets without sync.
void PrintSummary(std::FILE* to, const ConversionSummary& summary, const std::string& outputName,
                  const SummaryLines& timingLines);
// The lines of the summary that say what was found (program, PCR PID, PCRs
// elsewhere), then the mode's lines.
void PrintFindings(std::FILE* to, const ConversionSummary& summary, const SummaryLines& timingLines);
// The pace conversion's lines: the PCRs read, the estimates, the rate, the
// final and the default pace.
void PrintPaceLines(std::FILE* to, const ConversionSummary& summary);
// When --program chose a program that the PAT never listed: a warning
// that says so, with the programs it lists; else empty.
std::string ProgramWarning(const ConversionSummary& summary);
// When the program followed changed mid-stream (a PAT dropped it or gave
// it another PMT PID, or its PCRs moved to another PID): what changed, for
// a warning; else empty.
std::string ProgramChangeWarning(const ConversionSummary& summary);
// The first change of the program followed, and how many more, in words.
std::string ProgramChangeText(const StreamFacts& facts);
// When some estimates were rejected for the stream's rate: why, in a
// user's terms, for a warning; else empty.
std::string ClockWarning(const ConversionSummary& summary);

class CoreConversion {
public:
    CoreConversion() = default;
    CoreConversion(const CoreConversion&) = delete;
    CoreConversion& operator=(const CoreConversion&) = delete;

    // Converts count whole packets from in (count x 188 bytes) into out
    // (count x 192 bytes), on from the packets before. The facts of the
    // stream come from the converter's own walk: no packet is read twice.
    void Convert(const std::uint8_t* in, std::uint8_t* out, std::size_t count);

    // Which program of the PAT is followed; before the first packet.
    void SetProgramChoice(std::uint16_t wProgramNumber) {
        m_converter.SetProgramChoice(wProgramNumber);
        m_report.SetProgramChoice(wProgramNumber);
    }

    std::uint64_t Packets() const { return m_report.Packets(); }
    const StreamFacts& Facts() const { return m_report.Facts(); }
    const CStrideConverter& Core() const { return m_converter; }
    // The headers written against the stream's PCRs.
    const TimingTrack& Track() const { return m_report.Track(); }

    ConversionSummary Summary() const;

private:
    CStrideConverter m_converter;
    StreamReport m_report;
};

}  // namespace zembrel::cli
