// Exit codes of the zembrel tool, as --help lists them.
#pragma once

#include <stdexcept>
#include <string>

namespace zembrel::cli {

enum ExitCode : int {
    kExitOk = 0,             // done
    kExitError = 1,          // a file could not be read or written; nothing was replaced
    kExitUsage = 2,          // the command line was wrong
    kExitPartialPacket = 3,  // done, but the input ended in a partial packet, left out
    kExitClockCannotFollow = 4,  // --strict: done, but the header clock could not follow the PCRs
    kExitInterrupted = 130,  // stopped by a signal; nothing was replaced
};

// A failure that ends the command with a message and an exit code.
class ToolError : public std::runtime_error {
public:
    ToolError(ExitCode code, const std::string& message)
        : std::runtime_error(message), m_code(code) {}
    ExitCode Code() const noexcept { return m_code; }

private:
    ExitCode m_code;
};

}  // namespace zembrel::cli
