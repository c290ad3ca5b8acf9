// zembrel: converts MPEG-2 transport streams into stride streams whose
// packets carry IEEE 1394 cycle-time stamps, and inspects stride streams.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "command_line.h"
#include "file_io.h"
#include "messages.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "utf8.h"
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

}  // namespace
}  // namespace zembrel::cli

int main(int argc, char** argv) {
    using namespace zembrel::cli;
    PrepareProcess();
    try {
        const int code = RunCommandLine(CommandLine(argc, argv));
        if (std::fflush(stdout) != 0) {
            PrintError("cannot write standard output");
            return kExitError;
        }
        return code;
    } catch (const ToolError& error) {
        PrintError(error.what());
        return error.Code();
    } catch (const std::exception& error) {
        PrintError(error.what());
        return kExitError;
    }
}
