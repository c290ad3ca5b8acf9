// The core's conversion of one whole stream, block by block through one
// converter, with what the summary of a convert run reports: what the
// converter found (program, PIDs, PCRs, pace) and what the stream's PCRs
// say (found or default, rate against the pace's window), the packets
// without a sync byte, and how far the cycle clock ran; and the words of
// the summary's lines and warnings that more than one engine shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "report/run_report.h"
#include "stream_facts.h"
#include "stream_report.h"
#include "stride_converter.h"
#include "timing_track.h"

namespace zembrel::cli {

// When the headers stray from the PCRs by more than maxOffsetMs: how far,
// for a warning; else empty.
std::string OffsetWarning(const TimingSummary& offsets, double maxOffsetMs);
// "-12.078 to 0.000 ms": the range of the headers' offsets from the PCRs.
std::string OffsetRangeText(const TimingSummary& summary);
// The summary of a conversion that followed the stream's program with
// program (not with the pace converter's own walk): packets converted, the
// program and PIDs found, the clock's run, the facts and the program chosen.
ConversionSummary FollowedSummary(const CProgramFollower& program, std::uint64_t packets, std::uint64_t streamTicks,
                                  const StreamFacts& facts);

// The pace conversion's own lines of a summary: the PCRs read, the
// estimates, the rate, the final and the default pace.
SummaryLines PaceLines(const ConversionSummary& summary);
// The lines of the rate the stream's PCRs give, against the pace's window;
// with paceEstimates, also the paces the converter estimates from them.
SummaryLines RateLines(const StreamFacts& facts, bool paceEstimates = true);
// When --program chose a program that the PAT never listed: a warning
// that says so, with the programs it lists; else empty.
std::string ProgramWarning(const ConversionSummary& summary);
// When the program followed changed mid-stream (a PAT dropped it or gave
// it another PMT PID, or its PCRs moved to another PID): what changed, for
// a warning; else empty.
std::string ProgramChangeWarning(const ConversionSummary& summary);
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
