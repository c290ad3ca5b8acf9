// The tool's commands. Each returns its exit code, or throws ToolError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/packet_sync.h"
#include "report/exit_codes.h"
#include "report/run_report.h"

namespace zembrel::cli {

// The bound on the headers' distance from the PCRs, in ms, above which
// convert --strict fails and inspect says the clock does not follow: room
// for the pace's first interval at the default pace on a steady stream
// inside the window, and for the pace's 0.06 % allowance (about 0.5 ms
// more with every second of stream) over a few minutes; near enough to
// catch headers that drift from a VBR stream's time within seconds.
// --max-offset sets another.
inline constexpr double kDefaultMaxOffsetMs = 100;

struct ConvertOptions {
    std::string input;   // "-": standard input
    std::string output;  // "-": standard output
    bool quiet = false;  // no progress line and no summary
    bool sync = false;   // OUTPUT on disk before it is renamed into place
    bool directShow = false;  // through a DirectShow filter graph (Windows build)
    bool force = false;       // convert an input that does not look like 188-byte packets
    // How the headers keep time: the name of a mode of TimingModes()
    // (timing_mode.h), the default "pace".
    std::string_view timing = "pace";
    bool timingGiven = false;  // --timing given; else the default for the input
    std::uint16_t program = 0;  // --program: the program of the PAT followed; 0 the last one
    bool strict = false;  // exit kExitClockCannotFollow when the clock cannot follow
    bool resync = false;  // realign where the 188-byte spacing is lost, dropping the broken bytes
    double maxOffsetMs = kDefaultMaxOffsetMs;  // the headers' largest distance from the PCRs --strict takes
    bool maxOffsetGiven = false;               // --max-offset given (it bounds nothing without --strict)
};

struct InspectOptions {
    std::string file;  // "-": standard input
    std::uint32_t stride = 192;
    std::uint32_t offset = 4;
    std::uint64_t headers = 0;  // headers to print in full
    bool layoutGiven = false;   // --stride or --offset: read as a stride stream of that layout
    bool json = false;          // the report as one JSON object
    std::string plot;           // where to write the SVG picture, if anywhere
    double maxOffsetMs = kDefaultMaxOffsetMs;  // the headers' largest distance from the PCRs for "clock follows"
    std::uint16_t program = 0;  // the program whose PCRs the timing follows; 0 the last of the PAT
};

struct UnwrapOptions {
    std::string input;   // "-": standard input
    std::string output;  // "-": standard output
    bool quiet = false;
    bool sync = false;
    std::uint32_t stride = 192;  // with layoutGiven: the record's length
    std::uint32_t offset = 4;    // ... and where its transport packet starts
    bool layoutGiven = false;    // --stride or --offset: not judged from the start
    bool strict = false;         // exit kExitLostSync when the records' spacing was lost (without --resync)
    bool resync = false;         // realign where the records' spacing is lost, dropping the broken bytes
};

ExitCode RunConvert(const ConvertOptions& options);
ExitCode RunUnwrap(const UnwrapOptions& options);

class InputFile;

// Refuses, before anything is written, an output that is the input under
// any name, and, when the summary goes to standard output, a standard
// output that is the input's file.
void RefuseOutputThatIsInput(const InputFile& input, const std::string& output, bool summaryToStdout);

class ProgressLine;
class ReadAhead;

// The spacing of a conversion's input (188-byte packets) or of unwrap's
// (its records): watched always, repaired with --resync.
struct InputSync {
    explicit InputSync(bool repair);
    // Of unwrap: records of layout, a record whose end is out of step
    // dropped by a repair.
    InputSync(bool repair, RecordLayout layout);
    // The summary's lines for a repaired or lost spacing.
    SummaryLines Lines() const;
    // The warnings for damaged packets and a lost or repaired spacing, even
    // with --quiet; with strict, a spacing lost and not repaired gives
    // kExitLostSync in place of a success.
    ExitCode Finish(bool strict, const InputFile& input, ExitCode code) const;
    ExitCode Finish(const ConvertOptions& options, const InputFile& input, ExitCode code) const {
        return Finish(options.strict, input, code);
    }

    SyncWatch watch;
    std::unique_ptr<Resync> resync;     // with --resync
    std::vector<std::uint8_t> aligned;  // the packets it gave, per buffer
    // What the warnings call the command and what it did to the packets.
    const char* command = "convert";
    const char* done = "converted";
};

// Reads file to its end through input, a buffer at a time, and hands each
// buffer's whole packets to convert (realigned first by sync.resync, if any,
// and watched by sync.watch); warns about the start of the input, draws the
// progress, and stops with kExitInterrupted when asked to. Returns the bytes
// of a partial last packet.
std::size_t ReadPackets(ReadAhead& input, const InputFile& file, ProgressLine& progress, InputSync& sync,
                        const std::function<void(const std::uint8_t* packets, std::size_t count)>& convert);

// Refuses, before anything is written, an input whose start does not look
// like a 188-byte transport stream (by the judgement inspect shares); with
// resync, one cut mid-packet is taken.
void RefuseUnexpectedStart(InputFile& input, bool resync);

ExitCode RunInspect(const InspectOptions& options);

}  // namespace zembrel::cli
