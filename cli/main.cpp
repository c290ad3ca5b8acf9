// zembrel: converts MPEG-2 transport streams into stride streams whose
// packets carry IEEE 1394 cycle-time stamps, and inspects stride streams.
#include <charconv>
#include <cstdint>
#include <optional>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "file_io.h"
#include "messages.h"
#include "stride_converter.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <windows.h>

#include "utf8.h"
#endif

namespace zembrel::cli {
namespace {

constexpr const char* kHelp = R"(zembrel: turns an MPEG-2 transport stream (188-byte packets) into a stride
stream (192-byte packets), each packet behind a 4-byte source packet header
that carries an IEEE 1394 cycle time; and shows what a stride stream holds.

Usage:
  zembrel convert [--quiet] [--sync] [--directshow] INPUT OUTPUT
  zembrel inspect [--stride N] [--offset N] [--headers N] FILE
  zembrel --help | --version

Commands:
  convert   Reads the transport stream INPUT and writes the stride stream
            OUTPUT: each packet unchanged at byte 4 of a 192-byte packet,
            behind a header with the cycle time (cycle_count, cycle_offset).
            The clock moves a fixed pace per packet, 1413 ticks of 24.576 MHz
            at first, then the pace estimated from the PCRs of the program
            that the stream's PAT and PMT name. Every packet is converted,
            whatever its content; input that does not look like 188-byte
            packets gets a warning. A trailing partial packet is left out.
            OUTPUT is written to a temporary file beside it and renamed into
            place only when complete, so a failed run leaves an existing
            OUTPUT as it was. OUTPUT may not be INPUT, under any name.
            A progress line is shown on standard error when it is a
            terminal; a summary follows on standard output (on standard
            error when OUTPUT is standard output).
            With --directshow (Windows build, zembrel.exe) the stream goes
            through a DirectShow filter graph instead: a source filter
            feeds the TS Zembrel filter, created by its class identifier
            from the registered zembrel.ax, and a sink filter writes what
            comes out, byte for byte the same; the summary gets a line for
            the graph, and a warning if the graph's output ever differs
            from the tool's own conversion. Register the filter once with
            'regsvr32 zembrel.ax' (under Wine: 'wine regsvr32 zembrel.ax').
  inspect   Reads the stride stream FILE and prints its packets, the first
            and last cycle time, the spacing between successive headers in
            ticks (as runs, so pace changes show), the PIDs with their packet
            counts, and oddities: reserved header bits set, cycle fields out
            of range, missing sync bytes, a partial last packet.

INPUT, OUTPUT and FILE may be '-' for standard input or standard output.

Options:
  -q, --quiet     convert: no progress line and no summary
  --sync          convert: have OUTPUT reach the disk before it is renamed
                  into place, so that it survives a power loss as well
                  (slower: the system then writes it out at once)
  --directshow    convert: through a DirectShow filter graph with the
                  registered TS Zembrel filter (Windows build only)
  --stride N      inspect: bytes from one packet to the next (default 192)
  --offset N      inspect: where the transport packet starts in each
                  packet, after the 4-byte header (default 4)
  --headers N     inspect: also print the first N headers in hex with their
                  cycle_count, cycle_offset and spacing
  -h, --help      this text
  --version       the version

Exit codes:
  0    done
  1    an input could not be read or an output written, or OUTPUT is the
       input, or (--directshow) the graph could not be built or failed;
       an existing OUTPUT is left as it was
  2    usage error: unknown command or option, or a missing or extra name
  3    done, but the input ended in a partial packet; everything before it
       was converted (convert) or reported (inspect)
  130  interrupted; an existing OUTPUT is left as it was
)";

// ZEMBREL_VERSION is the CMake project's version.
constexpr const char* kVersion = "zembrel " ZEMBREL_VERSION "\n";

[[noreturn]] void UsageError(const std::string& text) {
    throw ToolError(kExitUsage, text + "; run 'zembrel --help' for usage");
}

std::uint64_t ParseNumber(std::string_view option, std::string_view text, std::uint64_t low,
                          std::uint64_t high) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
        UsageError(std::string(option) + " needs a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", not '" + std::string(text) + "'");
    }
    return value;
}

// Splits the arguments after the command into options (with their values)
// and names. "--" ends the options; "-" is a name.
class Arguments {
public:
    Arguments(const std::vector<std::string>& args, std::size_t first) : m_args(args), m_next(first) {}

    // Moves to the next argument; false at the end. Sets option or name.
    bool Next() {
        m_option.clear();
        m_value.reset();
        if (m_next >= m_args.size()) return false;
        const std::string& arg = m_args[m_next++];
        if (!m_namesOnly && arg == "--") {
            m_namesOnly = true;
            return Next();
        }
        if (!m_namesOnly && arg.size() > 1 && arg[0] == '-') {
            const auto equals = arg.find('=');
            m_option = arg.substr(0, equals);
            if (equals != std::string::npos) m_value = arg.substr(equals + 1);
        } else {
            m_name = arg;
        }
        return true;
    }
    bool IsOption() const { return !m_option.empty(); }
    const std::string& Option() const { return m_option; }
    const std::string& Name() const { return m_name; }
    std::string Value() {
        if (m_value) return *m_value;
        if (m_next >= m_args.size()) UsageError(m_option + " needs a value");
        return m_args[m_next++];
    }
    void NoValue() const {
        if (m_value) UsageError(m_option + " takes no value");
    }

private:
    const std::vector<std::string>& m_args;
    std::size_t m_next;
    bool m_namesOnly = false;
    std::string m_option;
    std::optional<std::string> m_value;
    std::string m_name;
};

bool IsHelp(const std::string& option) { return option == "-h" || option == "--help"; }

ExitCode Run(const std::vector<std::string>& args) {
    if (args.size() < 2) UsageError("no command given");
    const std::string& command = args[1];
    if (IsHelp(command) || command == "help") {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (command == "--version") {
        std::fputs(kVersion, stdout);
        return kExitOk;
    }

    std::vector<std::string> names;
    Arguments arguments(args, 2);
    if (command == "convert") {
        ConvertOptions options;
        while (arguments.Next()) {
            if (!arguments.IsOption()) {
                names.push_back(arguments.Name());
            } else if (IsHelp(arguments.Option())) {
                std::fputs(kHelp, stdout);
                return kExitOk;
            } else if (arguments.Option() == "-q" || arguments.Option() == "--quiet") {
                arguments.NoValue();
                options.quiet = true;
            } else if (arguments.Option() == "--sync") {
                arguments.NoValue();
                options.sync = true;
            } else if (arguments.Option() == "--directshow") {
                arguments.NoValue();
#if defined(_WIN32)
                options.directShow = true;
#else
                UsageError("convert --directshow needs the Windows build of zembrel (zembrel.exe), "
                           "where TS Zembrel runs in a DirectShow filter graph; this build converts "
                           "with its own converter: leave --directshow out");
#endif
            } else {
                UsageError("convert has no option " + arguments.Option());
            }
        }
        if (names.size() != 2) {
            UsageError("convert needs INPUT and OUTPUT (got " + std::to_string(names.size()) + " name" +
                       (names.size() == 1 ? "" : "s") + ")");
        }
        options.input = names[0];
        options.output = names[1];
        return RunConvert(options);
    }
    if (command == "inspect") {
        InspectOptions options;
        while (arguments.Next()) {
            const std::string& option = arguments.Option();
            if (!arguments.IsOption()) {
                names.push_back(arguments.Name());
            } else if (IsHelp(option)) {
                std::fputs(kHelp, stdout);
                return kExitOk;
            } else if (option == "--stride") {
                options.stride = static_cast<std::uint32_t>(ParseNumber(option, arguments.Value(), 16, 1u << 20));
            } else if (option == "--offset") {
                options.offset = static_cast<std::uint32_t>(ParseNumber(option, arguments.Value(), 0, 1u << 20));
            } else if (option == "--headers") {
                options.headers = ParseNumber(option, arguments.Value(), 0, UINT64_MAX);
            } else {
                UsageError("inspect has no option " + option);
            }
        }
        if (names.size() != 1) {
            UsageError("inspect needs one FILE (got " + std::to_string(names.size()) + ")");
        }
        if (std::uint64_t{options.offset} + kTransportPacketSize > options.stride) {
            UsageError("--offset " + std::to_string(options.offset) + " leaves no room for a 188-byte packet in a " +
                       std::to_string(options.stride) + "-byte stride");
        }
        options.file = names[0];
        return RunInspect(options);
    }
    UsageError("unknown command '" + command + "'");
}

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
        const int code = Run(CommandLine(argc, argv));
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
