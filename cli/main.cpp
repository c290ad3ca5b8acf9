// zembrel: converts MPEG-2 transport streams into stride streams whose
// packets carry IEEE 1394 cycle-time stamps, and inspects stride streams.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "files/file_io.h"
#include "options/command_line.h"
#include "report/messages.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "files/utf8.h"
#endif

namespace zembrel::cli {
namespace {

std::vector<std::string> CommandLine([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#if defined(_WIN32)
    // The wide command line, so that any file name comes through intact.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(ToUtf8(wide[i]));
    LocalFree(wide);
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    return args;
#else
    return {argv, argv + argc};
#endif
}

// The exit code once the command is done: what it gave, unless what it
// wrote to standard output (a summary, a report) or standard error (the
// summary when OUTPUT is standard output) did not get there.
int Finish(ExitCode code) {
    const auto output = CompletedOutput();
    const bool summaryOnError = output && *output == DisplayName("-", true);
    const auto failure = StreamFailure(summaryOnError ? stderr : stdout);
    if (!failure) return code;
    if (!output) {
        PrintError("cannot write standard output: " + *failure);
        return kExitError;
    }
    // --strict's 7 stands in the place of 3 until the summary fails: then 5.
    const bool partial = code == kExitPartialPacket || (code == kExitLostSync && PartialPacketLeftOut());
    PrintError("the summary could not be written (" +
               (*failure == "it is closed" ? std::string("standard output is closed") : *failure) + "), but " +
               *output + " was written in full" +
               (PartialPacketLeftOut() ? " up to the partial packet at the input's end, which was left out" : ""));
    return partial ? kExitPartialNoSummary : kExitNoSummary;
}

}  // namespace
}  // namespace zembrel::cli

int main(int argc, char** argv) {
    using namespace zembrel::cli;
    PrepareProcess();
    try {
        return Finish(RunCommandLine(CommandLine(argc, argv)));
    } catch (const ToolError& error) {
        if (*error.what() != '\0') PrintError(error.what());  // a quiet end has no message
        return error.Code();
    } catch (const std::exception& error) {
        PrintError(error.what());
        return kExitError;
    }
}
