// The text writer of a run's report: convert's summary and inspect's
// "convert would" lines, from the report alone.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "report/messages.h"
#include "report/run_report.h"

namespace zembrel::cli {
namespace {

constexpr std::size_t kPacketBytes = kTransportPacketSize;
constexpr std::uint64_t kTicksPerSecond = std::uint64_t{kTicksPerCycle} * kCyclesPerSecond;

std::string Hex(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", unsigned{value});
    return text;
}

// Of a PAT that lists more than one program, or when --program chose one:
// which program was followed, by which rule, and the others it lists.
void AddPrograms(SummaryLines& lines, const ConversionSummary& summary, const StreamFacts& facts) {
    const std::vector<PatEntry>& listed = facts.PatPrograms();
    if (listed.size() < 2 && summary.programChoice == 0) return;
    std::string others;
    std::size_t count = 0;
    for (const PatEntry& entry : listed) {
        if (summary.programFound && entry.wProgramNumber == summary.programNumber) continue;
        if (++count > kListedPrograms) continue;
        others += (others.empty() ? "" : ", ") + std::to_string(entry.wProgramNumber) + " (PMT PID " +
                  Hex(entry.wPmtPid) + ")";
    }
    if (count > kListedPrograms) others += " and " + std::to_string(count - kListedPrograms) + " more";
    if (others.empty()) others = "none";
    if (summary.programChoice == 0) {
        lines.push_back({"programs", "followed the last program of the PAT (" +
                                         std::to_string(summary.programNumber) + "); others: " + others});
    } else {
        lines.push_back({"programs", "followed program " + std::to_string(summary.programChoice) + " (--program)" +
                                         (summary.programFound ? "" : ", which the PAT does not list") + "; " +
                                         (summary.programFound ? "others" : "the PAT lists") + ": " + others});
    }
}

// What was found (program, PCR PID, the PAT's other programs, a change of
// the program, PCRs elsewhere), then the mode's own lines.
SummaryLines Findings(const RunReport& report) {
    const ConversionSummary& summary = report.summary;
    SummaryLines lines;
    // A program asked for that the PAT never named: its number, with the
    // default PIDs in force.
    const bool chosenMissing = summary.programChoice != 0 && !summary.programFound;
    const std::string program = std::to_string(chosenMissing ? summary.programChoice : summary.programNumber);
    lines.push_back({"program", program + ", PMT PID " + Hex(summary.pmtPid) + " (" +
                                    (summary.programFound ? "found in the PAT"
                                     : chosenMissing      ? "default: the PAT lists no such program"
                                                          : "defaults: no PAT found") +
                                    ")"});
    // After the PAT made another program the last, until its PMT comes, the
    // PCR PID is the one the program before had.
    const bool changed = summary.facts && summary.facts->ProgramChanges() != 0;
    lines.push_back({"PCR PID", Hex(summary.pcrPid) + " (" +
                                    (summary.pcrPidFound ? "found in the PMT of program "
                                     : changed           ? "kept from the program before: no PMT found of program "
                                                         : "default: no PMT found of program ") +
                                    program + ")"});
    if (const auto& facts = summary.facts) {
        AddPrograms(lines, summary, *facts);
        if (facts->ProgramChanges() != 0) lines.push_back({"program change", ProgramChangeText(*facts)});
        if (!facts->PcrsElsewhere().empty()) {
            lines.push_back({"PCRs elsewhere", "on " + facts->ElsewhereText() + ", not the PCR PID, so not followed"});
        }
    }
    lines.insert(lines.end(), report.timingLines.begin(), report.timingLines.end());
    return lines;
}

}  // namespace

std::string ProgramChangeText(const StreamFacts& facts) {
    if (facts.ProgramChanges() == 0) return {};
    const std::uint64_t more = facts.ProgramChanges() - 1;
    return facts.ProgramChange() + (more == 0 ? "" : ", and " + CountText(more, "more change", "more changes"));
}

std::string LinesText(const SummaryLines& lines) {
    std::string text;
    // The names in a column of 16, the texts after it.
    constexpr std::size_t kNameWidth = 16;
    for (const SummaryLine& line : lines) {
        text += "  " + line.name;
        text.append(kNameWidth - std::min(kNameWidth, line.name.size()) + 1, ' ');
        text += line.text + "\n";
    }
    return text;
}

std::string SummaryText(const RunReport& report, const std::string& outputName) {
    const ConversionSummary& summary = report.summary;
    char first[64];
    std::snprintf(first, sizeof first, " (%" PRIu64 " bytes) into ", summary.packets * kPacketBytes);
    std::string text = "zembrel: converted " + CountText(summary.packets, "packet", "packets") + first + outputName + "\n";
    SummaryLines lines = Findings(report);
    char length[128];
    std::snprintf(length, sizeof length, "%.6f s by the cycle clock (%" PRIu64 " ticks of 24.576 MHz)",
                  static_cast<double>(summary.streamTicks) / static_cast<double>(kTicksPerSecond), summary.streamTicks);
    lines.push_back({"stream length", length});
    if (summary.missingSync != 0) {
        lines.push_back({"without sync", CountText(summary.missingSync, "packet does", "packets do") + " not begin with 0x47"});
    }
    lines.insert(lines.end(), report.inputLines.begin(), report.inputLines.end());
    lines.insert(lines.end(), report.engineLines.begin(), report.engineLines.end());
    return text + LinesText(lines);
}

std::string WouldText(const RunReport& report) {
    SummaryLines lines = Findings(report);
    lines.insert(lines.end(), report.wouldLines.begin(), report.wouldLines.end());
    return "convert would     " + report.would + "\n" + LinesText(lines);
}

}  // namespace zembrel::cli
