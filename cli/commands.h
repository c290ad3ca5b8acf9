// The tool's commands. Each returns its exit code, or throws ToolError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "exit_codes.h"

namespace zembrel::cli {

struct ConvertOptions {
    std::string input;   // "-": standard input
    std::string output;  // "-": standard output
    bool quiet = false;  // no progress line and no summary
    bool sync = false;   // OUTPUT on disk before it is renamed into place
    bool directShow = false;  // through a DirectShow filter graph (Windows build)
    bool force = false;       // convert an input that does not look like 188-byte packets
};

struct InspectOptions {
    std::string file;  // "-": standard input
    std::uint32_t stride = 192;
    std::uint32_t offset = 4;
    std::uint64_t headers = 0;  // headers to print in full
};

ExitCode RunConvert(const ConvertOptions& options);

class InputFile;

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
ExitCode RunInspect(const InspectOptions& options);

}  // namespace zembrel::cli
