// The tool's commands. Each returns its exit code, or throws ToolError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "exit_codes.h"

namespace zembrel::cli {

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
};

struct InspectOptions {
    std::string file;  // "-": standard input
    std::uint32_t stride = 192;
    std::uint32_t offset = 4;
    std::uint64_t headers = 0;  // headers to print in full
    bool layoutGiven = false;   // --stride or --offset: read as a stride stream of that layout
    bool json = false;          // the report as one JSON object
    std::string plot;           // where to write the SVG picture, if anywhere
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
};

ExitCode RunConvert(const ConvertOptions& options);
ExitCode RunUnwrap(const UnwrapOptions& options);

class InputFile;

// Refuses, before anything is written, an output that is the input under
// any name.
void RefuseOutputThatIsInput(const InputFile& input, const std::string& output);

class ProgressLine;

// Reads the input to its end, a buffer at a time, and hands each buffer's
// whole packets to convert; warns about the start of the input, draws the
// progress, and stops with kExitInterrupted when asked to. Returns the bytes
// of a partial last packet.
std::size_t ReadPackets(InputFile& input, std::span<std::uint8_t> buffer, ProgressLine& progress,
                        const std::function<void(const std::uint8_t* packets, std::size_t count)>& convert);

// The warnings about the start of a conversion's input, the first size
// bytes read: an empty input, or one that does not look like 188-byte
// packets (converted only with --force).
void WarnAboutStart(const InputFile& input, const std::uint8_t* data, std::size_t size);

// Refuses, before anything is written, an input whose start does not look
// like 188-byte packets in sync from its first byte.
void RefuseUnexpectedStart(InputFile& input);

// The end of a conversion: the warning for a partial last packet of
// partialBytes, and the exit code.
ExitCode FinishConvert(const InputFile& input, std::uint64_t packets, std::uint64_t partialBytes);

// After FinishConvert: a warning that the clock could not follow (none
// when empty), and with --strict its exit code in place of a success.
ExitCode FinishClock(const ConvertOptions& options, const std::string& warning, ExitCode code);

ExitCode RunInspect(const InspectOptions& options);

}  // namespace zembrel::cli
