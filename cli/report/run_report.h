// What a run of convert says at its end, as one value: filled once by the
// engine that converted (a timing mode, or the graph from the filter's
// status), then written by the text writer (convert's summary, inspect's
// "convert would" lines) and the JSON writer (inspect --json's "convert"
// object), which read nothing else. convert judges its warnings and exit
// code from the same value.
//
// The lines that every summary has (what was converted, the program, the
// PIDs, the stream length) are the text writer's, from the facts; the
// lines and JSON fields that only one timing mode has are the mode's,
// given here as data, so that a mode's new line or field is one edit in
// the mode and none in the writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "program_follower.h"
#include "report/json_writer.h"
#include "stream_facts.h"
#include "stride_converter.h"
#include "timing_track.h"

namespace zembrel::cli {

// A line of a summary: "  name  text", the text in the column after the
// names; a line with no name goes on with the text of the one before.
struct SummaryLine {
    std::string name;
    std::string text;
};
using SummaryLines = std::vector<SummaryLine>;

// The facts every summary of convert states, from the core's own converter,
// from a conversion that followed the program itself, or from the filter's
// status after a graph run.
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
    // The stream's PATs, PCRs and rate, as the walk told them; none from a
    // filter older than the tool, whose status does not carry them.
    std::optional<StreamFacts> facts;
    // The headers written against the PCRs, when measured.
    std::optional<TimingSummary> offsets;
    std::uint16_t programChoice = 0;  // --program; 0: the last program of the PAT
};

struct RunReport {
    ConversionSummary summary;
    // The timing mode's own lines, after what was found (program, PIDs,
    // PCRs elsewhere) and before the stream length.
    SummaryLines timingLines;
    // Last of convert's summary: the input's lines (its spacing repaired or
    // lost), then the engine's own (none from the tool's own converters).
    SummaryLines inputLines;
    SummaryLines engineLines;
    // A warning for the end of the run (with --strict, exit 6), or empty.
    std::string clockWarning;
    // For inspect, when the mode is the default: what convert would do
    // ("stamp the headers at a pace from the PCRs:"), the lines after the
    // mode's own, and the fields of the JSON report's "convert" object
    // before its "timing".
    std::string would;
    SummaryLines wouldLines;
    JsonFields json;
};

// The text writer. convert's summary of a run that wrote the stream to
// outputName: what was converted, what was found with the mode's lines, the
// clock's run, the packets without sync, the input's and the engine's lines.
std::string SummaryText(const RunReport& report, const std::string& outputName);
// inspect's lines of what convert would do: the first line, what was found
// with the mode's lines, and the lines after them.
std::string WouldText(const RunReport& report);
// Lines alone, as a summary shows them.
std::string LinesText(const SummaryLines& lines);
// The first change of the program followed, and how many more, in words;
// empty when none.
std::string ProgramChangeText(const StreamFacts& facts);

// The JSON writer: the fields of inspect's "convert" object that the
// report gives, into the object the writer has open.
void WouldJson(JsonWriter& json, const RunReport& report);

}  // namespace zembrel::cli
