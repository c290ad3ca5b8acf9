// Exit codes of the zembrel tool, as --help lists them.
#pragma once

#include <stdexcept>
#include <string>

namespace zembrel::cli {

enum ExitCode : int {
    kExitOk = 0,             // done: OUTPUT written in full
    kExitError = 1,          // failed; OUTPUT was not replaced (created)
    kExitUsage = 2,          // the command line was wrong; nothing was read or written
    kExitPartialPacket = 3,  // done, but the input ended in a partial packet, left out
    kExitNoSummary = 4,      // as 0, but the summary could not be written
    kExitPartialNoSummary = 5,  // as 3, but the summary could not be written
    kExitClockCannotFollow = 6,  // --strict: as 0, but the header clock could not follow the PCRs
    kExitLostSync = 7,       // --strict: as 0, but the input lost its sync (without --resync)
    kExitNoSuchProgram = 8,  // as 0, but no PAT listed the program of --program (seen after the start)
    kExitInterrupted = 130,  // stopped by Ctrl+C (128 + SIGINT); OUTPUT was not replaced
    kExitPipeClosed = 141,   // the report's reader closed its pipe (128 + SIGPIPE), as Unix tools end
};

// Whether INPUT ended in a partial packet (left out), as its warning said:
// kept for the exit code of a summary that cannot be written when another
// code (--strict's 7) stands in the place of 3.
inline bool& PartialPacketLeftOut() {
    static bool left = false;
    return left;
}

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
