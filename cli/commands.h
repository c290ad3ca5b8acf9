// The tool's commands. Each returns its exit code, or throws ToolError.
#pragma once

#include <cstdint>
#include <string>

#include "exit_codes.h"

namespace zembrel::cli {

struct ConvertOptions {
    std::string input;   // "-": standard input
    std::string output;  // "-": standard output
    bool quiet = false;  // no progress line and no summary
    bool sync = false;   // OUTPUT on disk before it is renamed into place
};

struct InspectOptions {
    std::string file;  // "-": standard input
    std::uint32_t stride = 192;
    std::uint32_t offset = 4;
    std::uint64_t headers = 0;  // headers to print in full
};

ExitCode RunConvert(const ConvertOptions& options);
ExitCode RunInspect(const InspectOptions& options);

}  // namespace zembrel::cli
