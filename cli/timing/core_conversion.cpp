/*
 * Runs packets through the core's converter and turns what was learned on the way into the summary
 * lines and warnings the user reads. Convert feeds the converter and the report together; Summary
 * then copies both into one plain ConversionSummary, so it belongs after the last Convert. The
 * remaining functions keep no state: they read a summary, or the stream facts in it, and return
 * text. A warning function returns an empty string when there is nothing to warn of, and the facts
 * are optional, so they are tested before use.
 */
#include "timing/core_conversion.h"

#include <vector>

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "report/messages.h"

namespace zembrel::cli {
namespace {

constexpr std::size_t kPacketBytes = kTransportPacketSize;
// Widened to 64 bits before the multiplication. It turns stream ticks into seconds: 24,576,000
// ticks read as 1.000 s.
constexpr std::uint64_t kTicksPerSecond = std::uint64_t{kTicksPerCycle} * kCyclesPerSecond;

}  // namespace

// The converter and the report are members, so pace and totals carry on from one part, and one
// call, to the next; packets must therefore come in stream order. A count of 0 does nothing.
void CoreConversion::Convert(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    // In calls the converter's count holds; the walk tells the report run by run.
    constexpr std::size_t kCall = std::size_t{1} << 30;
    // The count is passed on as a signed 32-bit number, and 2^30 is the largest power of two that
    // fits. For 2^30 + 5 packets the loop makes two calls, of 2^30 and of 5.
    for (std::size_t done = 0; done < count; done += kCall) {
        const std::size_t part = std::min(kCall, count - done);
        // Input and output advance by different sizes, a bare packet against a whole stride, so
        // out must have room for count strides.
        m_converter.ConvertPackets(kDefaultStrideFormat, in + done * kPacketBytes,
                                   out + done * kDefaultStrideFormat.dwStride, static_cast<std::int32_t>(part),
                                   &m_report);
    }
}

// The PIDs, the PCR counts and the pace come from the converter, while packets, ticks, stream
// facts and offsets come from the report.
ConversionSummary CoreConversion::Summary() const {
    ConversionSummary summary;
    summary.packets = m_report.Packets();
    summary.programNumber = m_converter.ProgramNumber();
    summary.pmtPid = m_converter.PmtPid();
    summary.pcrPid = m_converter.PcrPid();
    summary.programFound = m_converter.StreamFacts().bProgramNumberFound;
    summary.pcrPidFound = m_converter.StreamFacts().bPcrPidFound;
    summary.pcrs = m_converter.PcrCounts();
    summary.ticksPerPacket = m_converter.TicksPerPacket();
    summary.streamTicks = m_report.StreamTicks();
    summary.missingSync = m_report.Facts().MissingSync();
    summary.facts.emplace(m_report.Facts().Values());
    summary.offsets = m_report.Track().Summary();
    summary.programChoice = m_converter.ProgramChoice();
    return summary;
}

// Speaks up when a program was asked for (a choice of 0 means none was) and not found, in a stream
// that had packets. Asked for 7 where the PAT has 1 and 5, it says "it lists 1, 5".
std::string ProgramWarning(const ConversionSummary& summary) {
    if (summary.programChoice == 0 || summary.programFound || summary.packets == 0) return {};
    std::string listed;
    if (summary.facts) {
        for (const PatEntry& entry : summary.facts->PatPrograms()) {
            listed += (listed.empty() ? "" : ", ") + std::to_string(entry.wProgramNumber);
        }
    }
    return "--program " + std::to_string(summary.programChoice) + ": the PAT lists no such program (" +
           (listed.empty() ? std::string("no PAT was found") : "it lists " + listed) +
           "), so the default PIDs were followed; name one of the PAT's programs";
}

std::string ProgramChangeWarning(const ConversionSummary& summary) {
    if (!summary.facts || summary.facts->ProgramChanges() == 0) return {};
    return "the program followed changed mid-stream: " + ProgramChangeText(*summary.facts) +
           "; from there the headers follow what the stream then names (the PIDs they had, for a program no "
           "longer listed), not the program of the start";
}

// The summary for a run that tracked the program with a follower instead of the converter. The
// fields pcrs, ticksPerPacket and offsets are not filled here, so texts built on them, such as
// PaceLines, would show nothing of the run.
ConversionSummary FollowedSummary(const CProgramFollower& program, std::uint64_t packets, std::uint64_t streamTicks,
                                  const StreamFacts& facts) {
    ConversionSummary summary;
    summary.packets = packets;
    summary.programNumber = program.ProgramNumber();
    summary.pmtPid = program.PmtPid();
    summary.pcrPid = program.PcrPid();
    summary.programFound = program.PatFound();
    summary.pcrPidFound = program.PmtFound();
    summary.streamTicks = streamTicks;
    summary.facts.emplace(facts.Values());
    summary.programChoice = program.ProgramChoice();
    summary.missingSync = facts.MissingSync();
    return summary;
}

SummaryLines RateLines(const StreamFacts& facts, bool paceEstimates) {
    SummaryLines lines;
    char text[256];
    // Without an interval there is no rate to quote. Fewer than two PCRs cannot form one; six PCRs
    // that each go back give none either, but for the other reason.
    if (facts.Intervals() == 0) {
        std::snprintf(text, sizeof text, "unknown: %s (the pace follows %.2f to %.2f Mbit/s)",
                      facts.Pcrs() < 2 ? "fewer than two PCRs on the PCR PID"
                                       : "no PCR continues the clock of the one before",
                      PaceWindowLowMbps(), PaceWindowHighMbps());
    } else {
        std::snprintf(text, sizeof text, "%s by its PCRs over %.3f s (the pace follows %.2f to %.2f Mbit/s)",
                      facts.RateText().c_str(), facts.PcrSeconds(), PaceWindowLowMbps(), PaceWindowHighMbps());
    }
    lines.push_back({"stream rate", text});
    if (paceEstimates && facts.Intervals() != 0) {
        // One pace, or the range of them.
        char range[64];
        // Paces within 0.1 % of the largest count as one: 3696 and 3699 differ by 3, under 3.699,
        // and print as a single figure; 3696 and 3700 print as a range.
        if (facts.MaxPace() - facts.MinPace() <= 0.001 * facts.MaxPace()) {
            std::snprintf(range, sizeof range, "%.3f", facts.MinPace());
        } else {
            std::snprintf(range, sizeof range, "%.3f to %.3f", facts.MinPace(), facts.MaxPace());
        }
        std::snprintf(text, sizeof text, " ticks per packet from the PCR intervals (accepted: %.0f to %.0f)",
                      kMinTicksPerPacket, kMaxTicksPerPacket);
        lines.push_back({"pace estimates", std::string(range) + text});
    }
    if (facts.Restarts() != 0) {
        lines.push_back({"PCR restarts", std::to_string(facts.Restarts()) + " (the PCR clock jumped or went back)"});
    }
    return lines;
}

SummaryLines PaceLines(const ConversionSummary& summary) {
    const PcrCounts& pcrs = summary.pcrs;
    SummaryLines lines;
    char text[256];
    std::snprintf(text, sizeof text, "%" PRIu64 " (pace estimates: %" PRIu64 " accepted, %" PRIu64 " rejected)",
                  pcrs.ullPcrs, pcrs.ullAccepted, pcrs.ullRejected);
    lines.push_back({"PCRs read", text});
    std::snprintf(text, sizeof text, "%.3f ticks per packet (%u whole ticks added per packet)", summary.ticksPerPacket,
                  static_cast<unsigned>(summary.ticksPerPacket));
    // Formatted now but listed after the rate lines; the text buffer is written over below.
    const SummaryLine finalPace{"final pace", text};
    if (!summary.facts) {
        lines.push_back(finalPace);
        return lines;
    }
    const StreamFacts& facts = *summary.facts;
    if (pcrs.ullRejected != 0) {
        // The two counts come from different places, the facts and the converter. The cap keeps
        // the unsigned subtraction below from wrapping: with 7 out of window and 5 rejected, the
        // line reads 5 and 0.
        const std::uint64_t outOfWindow = std::min(facts.OutOfWindow(), pcrs.ullRejected);
        std::snprintf(text, sizeof text,
                      "%" PRIu64 " for the rate outside the window, %" PRIu64
                      " where the PCR clock jumped, wrapped or went back",
                      outOfWindow, pcrs.ullRejected - outOfWindow);
        lines.push_back({"rejected", text});
    }
    const SummaryLines rate = RateLines(facts);
    lines.insert(lines.end(), rate.begin(), rate.end());
    lines.push_back(finalPace);
    const std::uint64_t defaultPace = facts.DefaultPacePackets(summary.packets);
    // Tested before the comparison with defaultPace, since 0 equals 0 and an empty stream would be
    // reported as "all" its packets.
    if (summary.packets == 0) {
        lines.push_back({"default pace", "no packets to pace"});
    } else if (defaultPace == summary.packets) {
        lines.push_back({"default pace", "all " + CountText(summary.packets, "packet", "packets") + " (no estimate accepted)"});
    } else {
        lines.push_back({"default pace", "the first " + CountText(defaultPace, "packet", "packets") +
                                             ", up to the first accepted estimate"});
    }
    return lines;
}

std::string OffsetRangeText(const TimingSummary& s) {
    // Values that would round to zero at three decimals become plain 0: -0.0004 gives 0.000, while
    // -0.0006 still gives -0.001.
    const auto ms = [](double v) { return std::fabs(v) < 0.0005 ? 0.0 : v; };  // no "-0.000"
    char text[96];
    std::snprintf(text, sizeof text, "%.3f to %.3f ms", ms(s.minMs), ms(s.maxMs));
    return text;
}

std::string OffsetWarning(const TimingSummary& s, double maxOffsetMs) {
    // With no PCR nothing was measured, so there is nothing to judge. The bound itself is allowed:
    // a worst offset equal to it gives no warning.
    if (s.pcrs == 0 || s.WorstMs() <= maxOffsetMs) return {};
    char text[256];
    std::snprintf(text, sizeof text,
                  "the headers stray up to %.3f ms from the PCRs (%s, at %" PRIu64
                  " PCRs from the first), beyond the bound of %.0f ms (--max-offset)",
                  s.WorstMs(), OffsetRangeText(s).c_str(), s.pcrs, maxOffsetMs);
    return text;
}

// At most one warning comes back, and the order of the tests picks it: no PCR at all, then a rate
// the clock cannot follow, then no accepted estimate. A stream far too slow can also run at the
// default pace throughout, and the earlier test lets it be told about its rate.
std::string ClockWarning(const ConversionSummary& summary) {
    if (!summary.facts || summary.packets == 0) return {};
    const StreamFacts* facts = &*summary.facts;
    char text[768];
    // "all 5 packets went", "its one packet went"
    const std::string all = summary.packets == 1 ? "its one packet" : "all " + std::to_string(summary.packets) + " packets";
    if (facts->Pcrs() == 0) {
        // Nothing to pace by: the default pace from the first packet to the last.
        std::string elsewhere;
        if (!facts->PcrsElsewhere().empty()) {
            elsewhere = " (there are PCRs on " + facts->ElsewhereText() + ", but not on the PCR PID that " +
                        (summary.pcrPidFound                 ? "the PMT names"
                         : facts->ProgramChanges() != 0 ? "the program before had"
                                                        : "is the default") +
                        ")";
        }
        std::snprintf(text, sizeof text,
                      "the PCR PID 0x%04X carries no PCR%s: %s went at the default pace of %u ticks per packet, "
                      "so the headers do not follow the stream's time",
                      unsigned{summary.pcrPid}, elsewhere.c_str(), all.c_str(),
                      static_cast<unsigned>(kDefaultTicksPerPacket));
        return text;
    }
    const PcrCounts& pcrs = summary.pcrs;
    // The message sets the headers' span beside the PCRs' span, so the drift shows in seconds.
    if (facts->ClockCannotFollow()) {
        std::snprintf(text, sizeof text,
                      "the cycle clock could not follow this stream's rate: its PCRs give %s, and the pace "
                      "follows only %.2f to %.2f Mbit/s; of its %" PRIu64 " pace estimates %" PRIu64
                      " were rejected, %" PRIu64
                      " of them for the rate, so the headers kept an older pace or the default (%" PRIu64
                      " packets at the default pace); the headers span %.3f s where the PCRs span %.3f s. "
                      "Convert with --timing pcr for headers that follow the PCRs",
                      facts->RateText().c_str(), PaceWindowLowMbps(), PaceWindowHighMbps(),
                      pcrs.ullAccepted + pcrs.ullRejected, pcrs.ullRejected,
                      std::min(facts->OutOfWindow(), pcrs.ullRejected), facts->DefaultPacePackets(summary.packets),
                      static_cast<double>(summary.streamTicks) / static_cast<double>(kTicksPerSecond),
                      facts->PcrSeconds());
        return text;
    }
    if (facts->DefaultPacePackets(summary.packets) == summary.packets) {
        // Zero PCRs returned above, so one PCR is the smallest case here. It is tested before the
        // interval count, which is also 0 for a single PCR and would blame a jump that never
        // happened.
        const char* why = facts->Pcrs() == 1 ? "a single PCR on the PCR PID gives no interval"
                          : facts->Intervals() == 0 ? "no PCR continues the clock of the one before (each jumps or goes back)"
                                                    : "every interval between the PCRs was rejected";
        std::snprintf(text, sizeof text,
                      "no pace estimate was accepted (%s): %s went at the default pace of %u ticks per packet, "
                      "so the headers do not follow the stream's time. Convert with --timing pcr for headers "
                      "that follow the PCRs",
                      why, all.c_str(), static_cast<unsigned>(kDefaultTicksPerPacket));
        return text;
    }
    // Also reached when just the opening packets went at the default pace before the first
    // accepted estimate; PaceLines reports those without a warning.
    return {};
}

}  // namespace zembrel::cli
