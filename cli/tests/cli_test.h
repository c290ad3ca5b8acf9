// Shared by the end-to-end tests of the zembrel tool (cli_tests): the tool
// runs as a child process on files made here, and its output is checked
// against stride streams composed in the test from the clock's rules. The
// file-safety table (file_safety_test.cpp) takes its rows from one file per
// theme: input, output, what else the tool writes, owners and links,
// signals.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#endif

#include "tool_runner.h"
#include "tool_test.h"
#include "transport_stream.h"

namespace zembrel::cli::test {

using namespace zembrel::testkit;

namespace fs = std::filesystem;

constexpr bool kWindows =
#if defined(_WIN32)
    true;
#else
    false;
#endif

// Exit codes as --help documents them.
constexpr int kOk = 0, kError = 1, kUsage = 2, kPartial = 3;

// The stride stream for packets, the clock moving advance(i) ticks after
// packet i: 3072 ticks to a cycle, 8000 cycles to a second, and the header
// holding cycle_count in bits 24..12 and cycle_offset in bits 11..0.
inline Bytes ExpectedStrides(const Bytes& ts, const std::function<std::uint32_t(std::size_t)>& advance) {
    Bytes out;
    std::uint64_t ticks = 0;
    for (std::size_t i = 0; i < ts.size() / 188; ++i) {
        std::uint8_t header[4];
        CycleTimeHeader::FromTicks(ticks).Store(header);
        out.insert(out.end(), header, header + 4);
        out.insert(out.end(), ts.begin() + static_cast<std::ptrdiff_t>(i * 188),
                   ts.begin() + static_cast<std::ptrdiff_t>(i * 188 + 188));
        ticks += advance(i);
    }
    return out;
}

inline std::uint32_t DefaultPace(std::size_t) { return 1413; }

// ---- Fixture ----------------------------------------------------------------

// PAT -> PMT -> PCRs, with a PCR that jumps back and one on a PID no longer followed.
inline Bytes FollowedProgramStream() {
    Bytes ts;
    for (std::size_t i = 0; i < 400; ++i) {
        Bytes packet;
        switch (i) {
            case 0: packet = PatPacket(7, 0x0100); break;
            case 1: packet = PmtPacket(0x0100, 7, 0x0200); break;
            case 10: packet = PcrPacket(0x0200, 27'000'000); break;
            case 110: packet = PcrPacket(0x0200, 27'270'000); break;  // 270,000 over 100 packets: 2459.07
            case 150: packet = PcrPacket(0x0FFF, 99'000'000); break;  // the default PCR PID, not followed now
            case 210: packet = PcrPacket(0x0200, 1'000'000); break;   // back in time: rejected
            case 310: packet = PcrPacket(0x0200, 1'540'000); break;   // 540,000 over 100: 4918.15
            default: packet = NullPacket(static_cast<std::uint8_t>(i));
        }
        ts.insert(ts.end(), packet.begin(), packet.end());
    }
    return ts;
}

// A pace accepted at packet k applies from the advance after packet k.
inline std::uint32_t FollowedProgramPace(std::size_t i) { return i < 110 ? 1413 : i < 310 ? 2459 : 4918; }

// ---- Bad input, failing outputs, files kept, signals ------------------------

// What a case leaves at OUTPUT.
enum class Leaves {
    kConversion,  // the conversion of in.ts's whole packets (as in.ts is after the run)
    kNothing,     // no file at OUTPUT
    kPrecious,    // the file that was there before, unchanged
    kChecked,     // only what the case's check looks at
};

enum class Temporaries { kBoth, kUnnamedOnly, kNamedOnly };

struct BadCase {
    std::string name;
    // Makes the files and returns the run; the test's directory is given.
    std::function<ToolRun(const fs::path& dir)> setup;
    int exitCode;
    // Parts of standard error, separated by '|', each of which must be
    // there; empty: standard error is empty.
    std::string message;
    Leaves leaves;
    bool posixOnly = false;
    bool needsNonRoot = false;  // run without root's privileges (file permissions)
    bool needsRoot = false;     // the test itself must be root (to set owners)
    std::string output = "out.m2ts";  // OUTPUT, relative to the test's directory
    bool existing = false;  // OUTPUT exists before the run (always so for kPrecious)
    int mode = -1;   // POSIX: OUTPUT's permission bits afterwards; -1: not checked
    int owner = -1;  // POSIX: OUTPUT's owner afterwards; -1: not checked
    std::function<void(const fs::path& dir)> check = {};  // more to check afterwards
    bool stdoutEmpty = false;  // nothing reached standard output (no report, no summary)
    // POSIX: the kinds of temporary file the case runs with. Every case runs
    // with the unnamed one where the file system has it (this machine's)
    // and again, in NamedTemporary/, with a named one (the tool then finds
    // no unnamed temporary files).
    Temporaries temporaries = Temporaries::kBoth;
    bool namedTemporary = false;  // this run's kind: set by the instantiation
};

// Shown by gtest for a failing case.
inline void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

inline const Bytes kPrecious = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};

inline Bytes RandomBytes(std::size_t size) {
    std::mt19937 random(1234);
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

inline Bytes NullPackets(std::size_t count) {
    Bytes ts;
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes packet = NullPacket(static_cast<std::uint8_t>(i));
        ts.insert(ts.end(), packet.begin(), packet.end());
    }
    return ts;
}

inline ToolRun ConvertFile(const fs::path& dir, const Bytes& input, std::vector<std::string> options = {}) {
    WriteFile(dir / "in.ts", input);
    options.insert(options.begin(), "convert");
    options.push_back((dir / "in.ts").string());
    options.push_back((dir / "out.m2ts").string());
    return {options, {}, StdoutTo::kFile};
}

// Null packets into output, converted at the default pace.
inline ToolRun ConvertNullsTo(const fs::path& dir, const std::string& output) {
    WriteFile(dir / "in.ts", NullPackets(10));
    return {{"convert", (dir / "in.ts").string(), output}, {}, StdoutTo::kFile};
}

inline ToolRun ConvertTo(const fs::path& dir, const std::string& output) {
    WriteFile(dir / "in.ts", FollowedProgramStream());
    return {{"convert", (dir / "in.ts").string(), output}, {}, StdoutTo::kFile};
}

inline ToolRun ConvertToStdout(const fs::path& dir, StdoutTo to) {
    WriteFile(dir / "in.ts", FollowedProgramStream());
    return {{"convert", (dir / "in.ts").string(), "-"}, {}, to};
}

inline ToolRun WithStdout(ToolRun run, StdoutTo to) {
    run.stdoutTo = to;
    return run;
}

inline ToolRun InspectTo(const fs::path& dir, StdoutTo to, std::vector<std::string> options = {}) {
    WriteFile(dir / "in.m2ts", ExpectedStrides(FollowedProgramStream(), FollowedProgramPace));
    options.insert(options.begin(), "inspect");
    options.push_back((dir / "in.m2ts").string());
    return {options, {}, to};
}

// A stride recording with headers and PCRs, the kind that --plot draws.
inline Bytes Recording() { return ExpectedStrides(FollowedProgramStream(), FollowedProgramPace); }

// inspect --plot PLOT FILE, the recording at dir/rec.m2ts; PLOT and FILE
// are below dir, but "-" (FILE: standard input from the recording).
inline ToolRun InspectPlot(const fs::path& dir, const std::string& plot, const std::string& file = "rec.m2ts") {
    WriteFile(dir / "rec.m2ts", Recording());
    const auto below = [&](const std::string& name) { return name == "-" ? name : (dir / name).string(); };
    return {{"inspect", "--plot", below(plot), below(file)}, file == "-" ? dir / "rec.m2ts" : fs::path(),
            StdoutTo::kFile};
}

inline void RecordingKept(const fs::path& dir) { EXPECT_EQ(ReadFile(dir / "rec.m2ts"), Recording()); }

// The run with its standard output appended to dir/name.
inline ToolRun AppendingStdoutTo(ToolRun run, const fs::path& dir, const std::string& name) {
    run.stdoutTo = StdoutTo::kAppend;
    run.stdoutFile = dir / name;
    return run;
}

#if !defined(_WIN32)
inline void SetOwner(const fs::path& path, uid_t owner, mode_t mode) {
    if (chown(path.c_str(), owner, owner) != 0 || chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot set the owner of " + path.string());
    }
}

constexpr uid_t kNobody = 65534;

// d/tmp made with this owner and mode, holding nobody's symbolic link to
// d/name under the same name: the path through the link.
inline fs::path NobodysLinkIn(const fs::path& d, const std::string& name, uid_t owner, mode_t mode) {
    fs::create_directory(d / "tmp");
    SetOwner(d / "tmp", owner, mode);
    fs::create_symlink(d / name, d / "tmp" / name);
    if (lchown((d / "tmp" / name).c_str(), kNobody, kNobody) != 0) throw std::runtime_error("lchown");
    return d / "tmp" / name;
}

// Null packets into an OUTPUT given this owner and mode, in the test's
// directory opened to every user when others are to write in it.
inline std::function<ToolRun(const fs::path&)> IntoOwnedOutput(uid_t owner, mode_t mode, bool openDirectory) {
    return [=](const fs::path& d) {
        SetOwner(d / "out.m2ts", owner, mode);
        if (openDirectory) fs::permissions(d, fs::perms::all);
        return ConvertFile(d, NullPackets(10));
    };
}

// A conversion from a pipe into OUTPUT: the tool has read what the pipe
// holds and waits for more when whileRunning gets it (OUTPUT is open then).
inline ToolRun ConvertFromWaitingPipe(const fs::path& output, std::function<void(int pid)> whileBlocked) {
    ToolRun run{{"convert", "-", output.string()}, {}, StdoutTo::kFile};
    run.stdinPipe = NullPackets(100);
    run.whileRunning = [whileBlocked](int pid) {
        WaitUntilBlocked(pid);
        whileBlocked(pid);
    };
    return run;
}

inline const char* SignalName(int signal) {
    switch (signal) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGTERM: return "SIGTERM";
        case SIGUSR1: return "SIGUSR1";
        case SIGUSR2: return "SIGUSR2";
        case SIGALRM: return "SIGALRM";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        default: return nullptr;
    }
}

// A path of exactly PATH_MAX - 1 bytes below dir, its directories made.
inline fs::path PathAtTheLimit(const fs::path& dir) {
    constexpr std::size_t kLimit = PATH_MAX - 1;
    fs::path at = dir;
    while (kLimit - at.string().size() > 300) {
        at /= std::string(200, 'd');
        fs::create_directory(at);
    }
    return at / std::string(kLimit - at.string().size() - 1, 'f');
}

// The input is cut (or grown) while the tool reads it: stopped as soon as
// it has read a first part, then changed, then let go on.
inline ToolRun ChangeWhileReading(const fs::path& dir, bool shrink) {
    ToolRun run = ConvertFile(dir, NullPackets(100000));
    const fs::path input = dir / "in.ts";
    run.whileRunning = [input, shrink](int pid) {
        std::optional<std::uint64_t> position;
        for (int i = 0; i < 1000000 && !position.value_or(0); ++i) position = OpenFilePosition(pid, input);
        kill(pid, SIGSTOP);
        position = OpenFilePosition(pid, input);
        const auto size = fs::file_size(input);
        if (!position || *position >= size) ADD_FAILURE() << "the tool read all of the input before it was stopped";
        if (shrink) {
            fs::resize_file(input, *position);
        } else {
            const Bytes more = NullPackets(1000);
            std::ofstream(input, std::ios::binary | std::ios::app)
                .write(reinterpret_cast<const char*>(more.data()), static_cast<std::streamsize>(more.size()));
        }
        kill(pid, SIGCONT);
    };
    return run;
}
#endif

// The rows of the file-safety table, by theme.
std::vector<BadCase> InputCases();        // input_cases.cpp
std::vector<BadCase> OutputCases();       // output_cases.cpp
std::vector<BadCase> WrittenFileCases();  // written_file_cases.cpp: summary, report, plot
std::vector<BadCase> OwnerAndLinkCases(); // owner_and_link_cases.cpp
std::vector<BadCase> SignalCases();       // signal_cases.cpp

}  // namespace zembrel::cli::test
