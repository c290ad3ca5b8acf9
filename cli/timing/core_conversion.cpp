#include "timing/core_conversion.h"

#include <vector>

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "io/packet_sync.h"

namespace zembrel::cli {
namespace {

constexpr std::size_t kPacketBytes = kTransportPacketSize;
constexpr std::uint64_t kTicksPerSecond = std::uint64_t{kTicksPerCycle} * kCyclesPerSecond;

}  // namespace

void CoreConversion::Convert(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    // In calls the converter's count holds; the walk tells the report run by run.
    constexpr std::size_t kCall = std::size_t{1} << 30;
    for (std::size_t done = 0; done < count; done += kCall) {
        const std::size_t part = std::min(kCall, count - done);
        m_converter.ConvertPackets(kDefaultStrideFormat, in + done * kPacketBytes,
                                   out + done * kDefaultStrideFormat.dwStride, static_cast<std::int32_t>(part),
                                   &m_report);
    }
}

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
    summary.facts = &m_report.Facts();
    summary.track = &m_report.Track();
    summary.programChoice = m_converter.ProgramChoice();
    return summary;
}

namespace {

// Of a PAT that lists more than one program, or when --program chose one:
// which program was followed, by which rule, and the others it lists.
void PrintPrograms(std::FILE* to, const ConversionSummary& summary, const StreamFacts& facts) {
    const std::vector<PatEntry>& listed = facts.PatPrograms();
    if (listed.size() < 2 && summary.programChoice == 0) return;
    std::string others;
    std::size_t count = 0;
    for (const PatEntry& entry : listed) {
        if (summary.programFound && entry.wProgramNumber == summary.programNumber) continue;
        if (++count > kListedPrograms) continue;
        char text[48];
        std::snprintf(text, sizeof text, "%s%u (PMT PID 0x%04X)", others.empty() ? "" : ", ",
                      unsigned{entry.wProgramNumber}, unsigned{entry.wPmtPid});
        others += text;
    }
    if (count > kListedPrograms) others += " and " + std::to_string(count - kListedPrograms) + " more";
    if (others.empty()) others = "none";
    if (summary.programChoice == 0) {
        std::fprintf(to, "  programs         followed the last program of the PAT (%u); others: %s\n",
                     unsigned{summary.programNumber}, others.c_str());
    } else {
        std::fprintf(to, "  programs         followed program %u (--program)%s; %s: %s\n",
                     unsigned{summary.programChoice}, summary.programFound ? "" : ", which the PAT does not list",
                     summary.programFound ? "others" : "the PAT lists", others.c_str());
    }
}

}  // namespace

std::string ProgramWarning(const ConversionSummary& summary) {
    if (summary.programChoice == 0 || summary.programFound || summary.packets == 0) return {};
    std::string listed;
    if (summary.facts != nullptr) {
        for (const PatEntry& entry : summary.facts->PatPrograms()) {
            listed += (listed.empty() ? "" : ", ") + std::to_string(entry.wProgramNumber);
        }
    }
    return "--program " + std::to_string(summary.programChoice) + ": the PAT lists no such program (" +
           (listed.empty() ? std::string("no PAT was found") : "it lists " + listed) +
           "), so the default PIDs were followed; name one of the PAT's programs";
}

std::string ProgramChangeText(const StreamFacts& facts) {
    if (facts.ProgramChanges() == 0) return {};
    const std::uint64_t more = facts.ProgramChanges() - 1;
    return facts.ProgramChange() + (more == 0 ? "" : ", and " + CountText(more, "more change", "more changes"));
}

std::string ProgramChangeWarning(const ConversionSummary& summary) {
    if (summary.facts == nullptr || summary.facts->ProgramChanges() == 0) return {};
    return "the program followed changed mid-stream: " + ProgramChangeText(*summary.facts) +
           "; from there the headers follow what the stream then names (the PIDs they had, for a program no "
           "longer listed), not the program of the start";
}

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
    summary.facts = &facts;
    summary.programChoice = program.ProgramChoice();
    summary.missingSync = facts.MissingSync();
    return summary;
}

void PrintFindings(std::FILE* to, const ConversionSummary& summary, const SummaryLines& timingLines) {
    // A program asked for that the PAT never named: its number, with the
    // default PIDs in force.
    const bool chosenMissing = summary.programChoice != 0 && !summary.programFound;
    const unsigned program = chosenMissing ? summary.programChoice : summary.programNumber;
    std::fprintf(to, "  program          %u, PMT PID 0x%04X (%s)\n", program, unsigned{summary.pmtPid},
                 summary.programFound ? "found in the PAT"
                 : chosenMissing      ? "default: the PAT lists no such program"
                                      : "defaults: no PAT found");
    std::fprintf(to, "  PCR PID          0x%04X (%s %u)\n", unsigned{summary.pcrPid},
                 summary.pcrPidFound ? "found in the PMT of program" : "default: no PMT found of program", program);
    if (summary.facts != nullptr) PrintPrograms(to, summary, *summary.facts);
    if (summary.facts != nullptr && summary.facts->ProgramChanges() != 0) {
        std::fprintf(to, "  program change   %s\n", ProgramChangeText(*summary.facts).c_str());
    }
    if (summary.facts != nullptr) summary.facts->PrintElsewhere(to);
    timingLines(to);
}

void PrintPaceLines(std::FILE* to, const ConversionSummary& summary) {
    const PcrCounts& pcrs = summary.pcrs;
    const StreamFacts* facts = summary.facts;
    std::fprintf(to, "  PCRs read        %" PRIu64 " (pace estimates: %" PRIu64 " accepted, %" PRIu64
                     " rejected)\n",
                 pcrs.ullPcrs, pcrs.ullAccepted, pcrs.ullRejected);
    if (facts == nullptr) {
        std::fprintf(to, "  final pace       %.3f ticks per packet (%u whole ticks added per packet)\n",
                     summary.ticksPerPacket, static_cast<unsigned>(summary.ticksPerPacket));
        return;
    }
    if (pcrs.ullRejected != 0) {
        const std::uint64_t outOfWindow = std::min(facts->OutOfWindow(), pcrs.ullRejected);
        std::fprintf(to, "  rejected         %" PRIu64 " for the rate outside the window, %" PRIu64
                         " where the PCR clock jumped, wrapped or went back\n",
                     outOfWindow, pcrs.ullRejected - outOfWindow);
    }
    facts->PrintRate(to);
    std::fprintf(to, "  final pace       %.3f ticks per packet (%u whole ticks added per packet)\n",
                 summary.ticksPerPacket, static_cast<unsigned>(summary.ticksPerPacket));
    const std::uint64_t defaultPace = facts->DefaultPacePackets(summary.packets);
    if (summary.packets == 0) {
        std::fprintf(to, "  default pace     no packets to pace\n");
    } else if (defaultPace == summary.packets) {
        std::fprintf(to, "  default pace     all %s (no estimate accepted)\n",
                     CountText(summary.packets, "packet", "packets").c_str());
    } else {
        std::fprintf(to, "  default pace     the first %s, up to the first accepted estimate\n",
                     CountText(defaultPace, "packet", "packets").c_str());
    }
}

void PrintSummary(std::FILE* to, const ConversionSummary& summary, const std::string& outputName,
                  const SummaryLines& timingLines) {
    std::fprintf(to, "zembrel: converted %s (%" PRIu64 " bytes) into %s\n",
                 CountText(summary.packets, "packet", "packets").c_str(), summary.packets * kPacketBytes,
                 outputName.c_str());
    PrintFindings(to, summary, timingLines);
    std::fprintf(to, "  stream length    %.6f s by the cycle clock (%" PRIu64 " ticks of 24.576 MHz)\n",
                 static_cast<double>(summary.streamTicks) / static_cast<double>(kTicksPerSecond),
                 summary.streamTicks);
    if (summary.missingSync != 0) {
        std::fprintf(to, "  without sync     %s not begin with 0x47\n",
                     CountText(summary.missingSync, "packet does", "packets do").c_str());
    }
}

std::string OffsetRangeText(const TimingSummary& s) {
    const auto ms = [](double v) { return std::fabs(v) < 0.0005 ? 0.0 : v; };  // no "-0.000"
    char text[96];
    std::snprintf(text, sizeof text, "%.3f to %.3f ms", ms(s.minMs), ms(s.maxMs));
    return text;
}

std::string OffsetWarning(const TimingTrack& track, double maxOffsetMs) {
    const TimingSummary s = track.Summary();
    if (!track.Any() || s.WorstMs() <= maxOffsetMs) return {};
    char text[256];
    std::snprintf(text, sizeof text,
                  "the headers stray up to %.3f ms from the PCRs (%s, at %" PRIu64
                  " PCRs from the first), beyond the bound of %.0f ms (--max-offset)",
                  s.WorstMs(), OffsetRangeText(s).c_str(), s.pcrs, maxOffsetMs);
    return text;
}

std::string ClockWarning(const ConversionSummary& summary) {
    const StreamFacts* facts = summary.facts;
    if (facts == nullptr || summary.packets == 0) return {};
    char text[768];
    if (facts->Pcrs() == 0) {
        // Nothing to pace by: the default pace from the first packet to the last.
        std::string elsewhere;
        if (!facts->PcrsElsewhere().empty()) {
            elsewhere = " (there are PCRs on " + facts->ElsewhereText() + ", but not on the PCR PID that " +
                        (summary.pcrPidFound ? "the PMT names" : "is the default") + ")";
        }
        std::snprintf(text, sizeof text,
                      "the PCR PID 0x%04X carries no PCR%s: all %" PRIu64
                      " packets went at the default pace of %u ticks per packet, so the headers do not follow "
                      "the stream's time",
                      unsigned{summary.pcrPid}, elsewhere.c_str(), summary.packets,
                      static_cast<unsigned>(kDefaultTicksPerPacket));
        return text;
    }
    const PcrCounts& pcrs = summary.pcrs;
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
        const char* why = facts->Pcrs() == 1 ? "a single PCR on the PCR PID gives no interval"
                          : facts->Intervals() == 0 ? "no PCR continues the clock of the one before (each jumps or goes back)"
                                                    : "every interval between the PCRs was rejected";
        std::snprintf(text, sizeof text,
                      "no pace estimate was accepted (%s): all %" PRIu64
                      " packets went at the default pace of %u ticks per packet, so the headers do not follow "
                      "the stream's time. Convert with --timing pcr for headers that follow the PCRs",
                      why, summary.packets, static_cast<unsigned>(kDefaultTicksPerPacket));
        return text;
    }
    return {};
}

}  // namespace zembrel::cli
