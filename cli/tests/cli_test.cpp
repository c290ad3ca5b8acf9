// End-to-end tests of the zembrel tool: it runs as a child process on
// files made here, and its output is checked against stride streams
// composed in the test from the clock's rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#endif

#include "sha256.h"
#include "tool_runner.h"
#include "transport_stream.h"

namespace zembrel::cli::test {
namespace {

using namespace zembrel::testkit;

namespace fs = std::filesystem;

// A constant rather than an #if around the tests: cases marked posixOnly are compiled on both
// systems and skipped at run time. Code that needs POSIX headers or calls still stands under #if.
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
Bytes ExpectedStrides(const Bytes& ts, const std::function<std::uint32_t(std::size_t)>& advance) {
    Bytes out;
    std::uint64_t ticks = 0;
    // The division drops a partial last packet, as the tool is expected to: 189 bytes give one
    // packet, 187 bytes give none and so an empty result.
    for (std::size_t i = 0; i < ts.size() / 188; ++i) {
        std::uint8_t header[4];
        // The header is stored before the clock moves, so packet 0 has time 0. The sum runs on
        // past a second, and the header holds what is over: 24,576,309 ticks become cycle 0,
        // offset 309.
        CycleTimeHeader::FromTicks(ticks).Store(header);
        out.insert(out.end(), header, header + 4);
        out.insert(out.end(), ts.begin() + static_cast<std::ptrdiff_t>(i * 188),
                   ts.begin() + static_cast<std::ptrdiff_t>(i * 188 + 188));
        ticks += advance(i);
    }
    return out;
}

std::uint32_t DefaultPace(std::size_t) { return 1413; }

// ---- Fixture ----------------------------------------------------------------

class ToolTest : public ::testing::Test {
protected:
    // Each test gets a directory of its own, so cases can use the same file names and leave odd
    // permissions or links without disturbing one another.
    void SetUp() override { m_dir = NewTestDirectory("zembrel-cli-"); }
    void TearDown() override {
        std::error_code ignored;
        // Some cases take write permission from the directory itself, and without it the files in
        // it could not be removed. The error code keeps a failed clean-up from throwing.
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(m_dir, ignored);
    }

    fs::path Path(const std::string& name) const { return m_dir / name; }
    ToolResult Run(ToolRun run) { return RunTool(run, m_dir / "scratch"); }
    // The usual run: no file on standard input, and standard output kept in a file so that the
    // test can read it as r.out.
    ToolResult Run(std::vector<std::string> args) { return Run(ToolRun{std::move(args), {}, StdoutTo::kFile}); }

    // Names in the test's directory that a run left behind as temporaries.
    std::vector<std::string> Leftovers() const { return TemporaryLeftovers(m_dir); }

    fs::path m_dir;
};

// ---- Generated streams ------------------------------------------------------

TEST_F(ToolTest, DefaultPaceAcrossASecondCarry) {
    // No PAT, PMT or PCR: every advance is the integer part of 1413.851.
    Bytes ts;
    // At 1413 ticks a packet the clock passes 24,576,000 ticks between packets 17392 (24,574,896)
    // and 17393 (24,576,309), so 17,500 packets are enough to cross one second.
    for (std::size_t i = 0; i < 17500; ++i) {
        const Bytes packet = NullPacket(static_cast<std::uint8_t>(i));
        ts.insert(ts.end(), packet.begin(), packet.end());
    }
    WriteFile(Path("in.ts"), ts);
    const ToolResult r = Run({"convert", Path("in.ts").string(), Path("out.m2ts").string()});
    ASSERT_EQ(r.exitCode, kOk) << r.err;
    const Bytes out = ReadFile(Path("out.m2ts"));
    EXPECT_EQ(out, ExpectedStrides(ts, DefaultPace));
    // The second carry: packet 17392 carries cycle 7999 offset 1968, 17393 cycle 0 offset 309.
    ASSERT_EQ(out.size(), 17500u * 192);
    // 7999 is 0x1F3F and 1968 is 0x7B0, which together make the word 0x01F3F7B0; in the next
    // header 309 is 0x135.
    EXPECT_EQ(Bytes(out.begin() + 17392 * 192, out.begin() + 17392 * 192 + 4), (Bytes{0x01, 0xF3, 0xF7, 0xB0}));
    EXPECT_EQ(Bytes(out.begin() + 17393 * 192, out.begin() + 17393 * 192 + 4), (Bytes{0x00, 0x00, 0x01, 0x35}));
    EXPECT_NE(r.out.find("converted 17500 packets"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(24727500 ticks"), std::string::npos) << r.out;  // 17500 x 1413
    // Said, as the headers do not follow the stream's time.
    EXPECT_EQ(r.err.rfind("zembrel: warning: the PCR PID 0x0FFF carries no PCR: all 17500 packets went at the "
                          "default pace of 1413 ticks per packet, so the headers do not follow the stream's time",
                          0),
              0u)
        << r.err;
    // The first line end is also the last byte, so the warning is one whole line with nothing
    // after it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

// PAT -> PMT -> PCRs, with a PCR that jumps back and one on a PID no longer followed.
Bytes FollowedProgramStream() {
    Bytes ts;
    // PAT and PMT come first, so that PID 0x0200 is followed before its first PCR. The others sit
    // 100 packets apart. 270,000 periods are 245,760 ticks, 2457.6 a packet, and with 0.06 % on
    // top 2459.07. The PCR at packet 210 is rejected as an interval but still becomes the base for
    // the next: 1,540,000 less 1,000,000 gives the 540,000 at packet 310.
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
std::uint32_t FollowedProgramPace(std::size_t i) { return i < 110 ? 1413 : i < 310 ? 2459 : 4918; }

TEST_F(ToolTest, FollowsTheProgramsPcrsFileAndPipe) {
    const Bytes ts = FollowedProgramStream();
    const Bytes expected = ExpectedStrides(ts, FollowedProgramPace);
    WriteFile(Path("in.ts"), ts);

    const ToolResult file = Run({"convert", Path("in.ts").string(), Path("out.m2ts").string()});
    ASSERT_EQ(file.exitCode, kOk) << file.err;
    EXPECT_EQ(ReadFile(Path("out.m2ts")), expected);
    // Runs onto the OUTPUT of the run before, so this also covers replacing an existing file.
    const ToolResult synced = Run({"convert", "--sync", "--quiet", Path("in.ts").string(), Path("out.m2ts").string()});
    ASSERT_EQ(synced.exitCode, kOk) << synced.err;
    EXPECT_EQ(ReadFile(Path("out.m2ts")), expected);  // replaced by the same bytes, through the disk
    // The PCR on 0x0FFF is not among the 4 read, and the first of the 4 gives no estimate, which
    // leaves 2 accepted and 1 rejected. The ticks are 110 x 1413 + 200 x 2459 + 90 x 4918 =
    // 1,089,850; the headers use the whole part of each pace.
    for (const char* line : {"converted 400 packets (75200 bytes)", "program          7, PMT PID 0x0100",
                             "PCR PID          0x0200", "PCRs read        4 (pace estimates: 2 accepted, 1 rejected)",
                             "final pace       4918.149 ticks", "(1089850 ticks"}) {
        EXPECT_NE(file.out.find(line), std::string::npos) << line << "\n" << file.out;
    }

    // Through standard input and output the bytes are the same, and the
    // summary moves to standard error.
    const ToolResult piped = Run(ToolRun{{"convert", "-", "-"}, Path("in.ts"), StdoutTo::kFile});
    ASSERT_EQ(piped.exitCode, kOk) << piped.err;
    // Standard output must hold the stream and nothing else: one summary line in it would make the
    // bytes differ.
    EXPECT_EQ(Bytes(piped.out.begin(), piped.out.end()), expected);
    EXPECT_NE(piped.err.find("converted 400 packets"), std::string::npos) << piped.err;
}

TEST_F(ToolTest, BundledSampleMatchesItsDigest) {
    const fs::path samples = ZEMBREL_SAMPLES;
    const std::string digestLine = [&] {
        const Bytes text = ReadFile(samples / "sample.m2ts.sha256");
        return std::string(text.begin(), text.end());
    }();
    // A SHA-256 digest is 64 hex digits. Asserted first, so that an empty or cut digest file fails
    // here and not as a wrong conversion; whatever follows the digits is ignored below.
    ASSERT_GE(digestLine.size(), 64u);

    const ToolResult r = Run({"convert", (samples / "sample.ts").string(), Path("sample.m2ts").string()});
    ASSERT_EQ(r.exitCode, kOk) << r.err;
    EXPECT_EQ(Sha256Hex(ReadFile(Path("sample.m2ts"))), digestLine.substr(0, 64));
    for (const char* line : {"converted 20053 packets", "program          3, PMT PID 0x0042", "PCR PID          0x0101",
                             "(pace estimates: 120 accepted, 1 rejected)"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }

    // The pace changes twice: default, the 10 Mbit/s part, the 15 Mbit/s part.
    const ToolResult inspect = Run({"inspect", Path("sample.m2ts").string()});
    ASSERT_EQ(inspect.exitCode, kOk) << inspect.err;
    // The runs count steps between headers, so they add up to one less than the packets: 133 +
    // 8089 + 11830 = 20052.
    for (const char* line : {"20053 packets of 192 bytes", "(3 runs)", "1413 ticks x 133", "3698 ticks x 8089",
                             "2465 ticks x 11830", "oddities          none"}) {
        EXPECT_NE(inspect.out.find(line), std::string::npos) << line << "\n" << inspect.out;
    }
}

TEST_F(ToolTest, InspectReportsOddities) {
    Bytes strides = ExpectedStrides(FollowedProgramStream(), FollowedProgramPace);
    // Bit 25, just above cycle_count. The time in the header stays as it was, so the runs of equal
    // steps expected below are not broken by it.
    strides[5 * 192] = 0x02;       // reserved bit in header 5
    // The sync byte comes after the 4 header bytes of its packet.
    strides[7 * 192 + 4] = 0x00;   // packet 7 without its sync byte
    // 400 packets of 192 bytes less 100 leave 399 whole ones and 92 bytes.
    strides.resize(strides.size() - 100);  // a partial last packet of 92 bytes
    WriteFile(Path("odd.m2ts"), strides);

    const ToolResult r = Run({"inspect", "--headers", "3", Path("odd.m2ts").string()});
    EXPECT_EQ(r.exitCode, kPartial) << r.err;
    // Header 1 is 1413 ticks, 0x585, in cycle 0. A step is listed at the packet it leads to: the
    // pace taken up at packet 110 sets the advance after it, so it first shows at packet 111.
    for (const char* line : {"       1  00 00 05 85             0          1413     1413", "399 packets of 192 bytes",
                             "1413 ticks x 110        packets 1 to 110", "2459 ticks x 200        packets 111 to 310",
                             "1 header with reserved bits set, first at packet 5",
                             "1 packet without the 0x47 sync byte, first at packet 7",
                             "a partial last packet of 92 bytes", "0x0200           4"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

// ---- Bad input, failing outputs, files kept, signals ------------------------

// What a case leaves at OUTPUT.
enum class Leaves {
    // Compared at the default pace throughout, so such a case needs an input whose PCRs are not
    // followed, such as null packets. One that converts FollowedProgramStream with success needs
    // kChecked and a check of its own.
    kConversion,  // the conversion of in.ts's whole packets (as in.ts is after the run)
    kNothing,     // no file at OUTPUT
    kPrecious,    // the file that was there before, unchanged
    kChecked,     // only what the case's check looks at
};

// One row of the table that BadInputTest runs. Many rows fill the fields by position, and the
// others name them in the order declared here, so a new field belongs at the end with a default;
// put anywhere else it would shift values or fail to compile.
struct BadCase {
    // Becomes part of the gtest name, so it must be unique and made of letters, digits and
    // underscores.
    std::string name;
    // Makes the files and returns the run; the test's directory is given.
    std::function<ToolRun(const fs::path& dir)> setup;
    // A run ended by signal N is expected to give 128 + N, so 130 for SIGINT (2) and 143 for
    // SIGTERM (15).
    int exitCode;
    // Parts of standard error, separated by '|', each of which must be
    // there; empty: standard error is empty.
    std::string message;
    Leaves leaves;
    bool posixOnly = false;
    // Applies to the tool alone: the test keeps its own rights and can still set up and check the
    // files. Together with needsRoot it means a root test that starts an unprivileged tool.
    bool needsNonRoot = false;  // run without root's privileges (file permissions)
    bool needsRoot = false;     // the test itself must be root (to set owners)
    std::string output = "out.m2ts";  // OUTPUT, relative to the test's directory
    bool existing = false;  // OUTPUT exists before the run (always so for kPrecious)
    int mode = -1;   // POSIX: OUTPUT's permission bits afterwards; -1: not checked
    int owner = -1;  // POSIX: OUTPUT's owner afterwards; -1: not checked
    std::function<void(const fs::path& dir)> check = {};  // more to check afterwards
};

// Shown by gtest for a failing case.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Too short to be a packet and unlike converted output, so any write to the file shows up as a
// difference.
const Bytes kPrecious = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};

Bytes RandomBytes(std::size_t size) {
    // A fixed seed, and the standard lays down the numbers of mt19937, so the bytes are the same
    // on each run and system.
    std::mt19937 random(1234);
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

Bytes NullPackets(std::size_t count) {
    Bytes ts;
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes packet = NullPacket(static_cast<std::uint8_t>(i));
        ts.insert(ts.end(), packet.begin(), packet.end());
    }
    return ts;
}

ToolRun ConvertFile(const fs::path& dir, const Bytes& input, std::vector<std::string> options = {}) {
    // The input must be named in.ts, since the check for kConversion reads that file again after
    // the run to work out what OUTPUT should hold.
    WriteFile(dir / "in.ts", input);
    // The arguments end up as convert, the options, INPUT, OUTPUT. A case that wants another
    // OUTPUT can therefore replace the last one, as InterruptWhileWritingAStalledPipe does.
    options.insert(options.begin(), "convert");
    options.push_back((dir / "in.ts").string());
    options.push_back((dir / "out.m2ts").string());
    return {options, {}, StdoutTo::kFile};
}

// Null packets into output, converted at the default pace.
ToolRun ConvertNullsTo(const fs::path& dir, const std::string& output) {
    // For cases where the conversion succeeds under an unusual OUTPUT name: with no PCR in the
    // input, the result can be checked as kConversion. ConvertTo below has PCRs, and is used where
    // the run fails or the case compares the paces itself.
    WriteFile(dir / "in.ts", NullPackets(10));
    return {{"convert", (dir / "in.ts").string(), output}, {}, StdoutTo::kFile};
}

ToolRun ConvertTo(const fs::path& dir, const std::string& output) {
    WriteFile(dir / "in.ts", FollowedProgramStream());
    return {{"convert", (dir / "in.ts").string(), output}, {}, StdoutTo::kFile};
}

ToolRun ConvertToStdout(const fs::path& dir, StdoutTo to) {
    WriteFile(dir / "in.ts", FollowedProgramStream());
    return {{"convert", (dir / "in.ts").string(), "-"}, {}, to};
}

ToolRun WithStdout(ToolRun run, StdoutTo to) {
    run.stdoutTo = to;
    return run;
}

ToolRun InspectTo(const fs::path& dir, StdoutTo to, std::vector<std::string> options = {}) {
    // The report goes to standard output and out.m2ts is not named at all, so kNothing for such a
    // case checks that inspect makes no such file.
    WriteFile(dir / "in.m2ts", ExpectedStrides(FollowedProgramStream(), FollowedProgramPace));
    options.insert(options.begin(), "inspect");
    options.push_back((dir / "in.m2ts").string());
    return {options, {}, to};
}

#if !defined(_WIN32)
void SetOwner(const fs::path& path, uid_t owner, mode_t mode) {
    // chown comes first because it can clear the set-user-ID and set-group-ID bits, which chmod
    // then sets; SetIdBitsAreNotKept starts from mode 06755 and would test nothing without them.
    // The group gets the same number as the owner.
    if (chown(path.c_str(), owner, owner) != 0 || chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot set the owner of " + path.string());
    }
}

// AnotherUsersWritableFile expects the file written by an unprivileged run to belong to this user,
// so it must be the same user that the runner switches to.
constexpr uid_t kNobody = 65534;

// Null packets into an OUTPUT given this owner and mode, in the test's
// directory opened to every user when others are to write in it.
std::function<ToolRun(const fs::path&)> IntoOwnedOutput(uid_t owner, mode_t mode, bool openDirectory) {
    // Captured by value, because the returned function runs long after this call has ended. OUTPUT
    // must be there by then, so a case using it needs kPrecious or existing.
    return [=](const fs::path& d) {
        SetOwner(d / "out.m2ts", owner, mode);
        // The tool makes its new file beside OUTPUT, so an unprivileged one needs write permission
        // on the directory; without it the run would fail for that reason and not for the file's
        // own owner or mode.
        if (openDirectory) fs::permissions(d, fs::perms::all);
        return ConvertFile(d, NullPackets(10));
    };
}

// A conversion from a pipe into OUTPUT: the tool has read what the pipe
// holds and waits for more when whileRunning gets it (OUTPUT is open then).
ToolRun ConvertFromWaitingPipe(const fs::path& output, std::function<void(int pid)> whileBlocked) {
    ToolRun run{{"convert", "-", output.string()}, {}, StdoutTo::kFile};
    run.stdinPipe = NullPackets(100);
    run.whileRunning = [whileBlocked](int pid) {
        // A signal or a rename sent earlier could arrive before OUTPUT is open, and the case would
        // then test the start of the run instead of its middle.
        WaitUntilBlocked(pid);
        whileBlocked(pid);
    };
    return run;
}

const char* SignalName(int signal) {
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
        // Real-time signals land here. SIGRTMIN is not a constant in every C library, so it cannot
        // be a case label; the caller builds "signal " and the number instead.
        default: return nullptr;
    }
}

// A path of exactly PATH_MAX - 1 bytes below dir, its directories made.
fs::path PathAtTheLimit(const fs::path& dir) {
    // PATH_MAX counts the terminating null byte, so the longest path a call accepts is one byte
    // shorter.
    constexpr std::size_t kLimit = PATH_MAX - 1;
    fs::path at = dir;
    while (kLimit - at.string().size() > 300) {
        at /= std::string(200, 'd');
        // An existing directory is no error here, so the check can call this function again after
        // the run and get the same path.
        fs::create_directory(at);
    }
    return at / std::string(kLimit - at.string().size() - 1, 'f');
}

// The input is cut (or grown) while the tool reads it: stopped as soon as
// it has read a first part, then changed, then let go on.
ToolRun ChangeWhileReading(const fs::path& dir, bool shrink) {
    // 100,000 packets are 18,800,000 bytes, enough that the tool can be caught partway. The run is
    // not held back by a pipe as in the other cases, since a regular file is what has to change
    // its size.
    ToolRun run = ConvertFile(dir, NullPackets(100000));
    const fs::path input = dir / "in.ts";
    run.whileRunning = [input, shrink](int pid) {
        std::optional<std::uint64_t> position;
        // A file not yet opened and a position of 0 both keep the loop going. The bound ends it if
        // the tool never gets there, so the test cannot hang.
        for (int i = 0; i < 1000000 && !position.value_or(0); ++i) position = OpenFilePosition(pid, input);
        kill(pid, SIGSTOP);
        // Read again, because the tool may have gone on between the last look and the stop; the
        // cut below has to match where it stands now.
        position = OpenFilePosition(pid, input);
        const auto size = fs::file_size(input);
        // At the end of the file a change of size would come too late to be met while reading. The
        // failure is recorded without leaving the function, so SIGCONT is still sent.
        if (!position || *position >= size) ADD_FAILURE() << "the tool read all of the input before it was stopped";
        if (shrink) {
            // Cut exactly where the tool stands: its next read finds the end, short of the
            // 18,800,000 bytes the file had when it was opened.
            fs::resize_file(input, *position);
        } else {
            const Bytes more = NullPackets(1000);
            // The temporary stream is closed at the end of the statement, so all 1000 packets are
            // in the file before the tool goes on. The expected output is worked out from in.ts
            // after the run and so has 101,000 packets.
            std::ofstream(input, std::ios::binary | std::ios::app)
                .write(reinterpret_cast<const char*>(more.data()), static_cast<std::streamsize>(more.size()));
        }
        kill(pid, SIGCONT);
    };
    return run;
}
#endif

std::vector<BadCase> BadCases() {
    std::vector<BadCase> cases = {
        {"Empty", [](const fs::path& d) { return ConvertFile(d, {}); }, kOk, "is empty", Leaves::kConversion},
        {"OneByte", [](const fs::path& d) { return ConvertFile(d, {0x47}); }, kPartial, "its last 1 byte was left out",
         Leaves::kConversion},
        {"Bytes187",
         [](const fs::path& d) {
             // One byte short of a packet: nothing can be converted, and the expected OUTPUT is an
             // empty file, not a missing one.
             Bytes b = NullPacket(0);
             b.pop_back();
             return ConvertFile(d, b);
         },
         kPartial, "its last 187 bytes were left out", Leaves::kConversion},
        {"Bytes188", [](const fs::path& d) { return ConvertFile(d, NullPacket(0)); }, kOk, "", Leaves::kConversion},
        {"Bytes189",
         [](const fs::path& d) {
             Bytes b = NullPacket(0);
             // The extra byte is a sync byte, so it looks like the start of a further packet; it
             // must be left out all the same.
             b.push_back(0x47);
             return ConvertFile(d, b);
         },
         kPartial, "its last 1 byte was left out (1 whole packet converted)", Leaves::kConversion},

        // An input that is not 188-byte packets from its first byte is refused
        // before anything is written, so swapped names lose nothing.
        {"Random", [](const fs::path& d) { return ConvertFile(d, RandomBytes(188 * 50 + 17)); }, kError,
         "refusing to convert|does not look like a 188-byte transport stream|add --force", Leaves::kPrecious},
        {"StrideStreamFedByMistake",
         [](const fs::path& d) { return ConvertFile(d, ExpectedStrides(FollowedProgramStream(), DefaultPace)); },
         kError, "refusing to convert|looks like a 192-byte stride stream|nothing was written", Leaves::kPrecious},
        {"StrideStreamIntoANewFile",
         [](const fs::path& d) { return ConvertFile(d, ExpectedStrides(FollowedProgramStream(), DefaultPace)); },
         kError, "looks like a 192-byte stride stream", Leaves::kNothing},
        {"Packets204",
         [](const fs::path& d) {
             Bytes b;
             for (int i = 0; i < 20; ++i) {
                 Bytes packet = NullPacket(0);
                 // Pads each 188-byte packet with 16 zero bytes, where a 204-byte stream has its
                 // parity. The sync bytes are then 204 apart, which is the spacing the message has
                 // to name.
                 packet.resize(204, 0x00);
                 b.insert(b.end(), packet.begin(), packet.end());
             }
             return ConvertFile(d, b);
         },
         kError, "204-byte packets", Leaves::kPrecious},
        {"OutOfSyncAtTheStart",
         [](const fs::path& d) {
             // Five bytes without a sync byte put the first packet at byte 5, the position the
             // message must give.
             Bytes b{1, 2, 3, 4, 5};
             const Bytes ts = FollowedProgramStream();
             b.insert(b.end(), ts.begin(), ts.end());
             return ConvertFile(d, b);
         },
         kError, "its 188-byte packets begin at byte 5", Leaves::kPrecious},
        {"ForcedStrideStream",
         [](const fs::path& d) {
             // 400 packets of 192 bytes are 76,800 bytes: 408 units of 188 and 96 bytes over. That
             // remainder is why a forced run ends with kPartial and not kOk.
             return ConvertFile(d, ExpectedStrides(FollowedProgramStream(), DefaultPace), {"--force"});
         },
         kPartial, "looks like a 192-byte stride stream|converting it all the same", Leaves::kConversion},

        {"MissingInput",
         [](const fs::path& d) {
             return ToolRun{{"convert", (d / "missing.ts").string(), (d / "out.m2ts").string()}, {}, StdoutTo::kFile};
         },
         kError, "cannot open", Leaves::kPrecious},
        {"InputIsADirectory",
         [](const fs::path& d) {
             return ToolRun{{"convert", d.string(), (d / "out.m2ts").string()}, {}, StdoutTo::kFile};
         },
         kError, "it is a directory", Leaves::kPrecious},
        {"UnreadableInput",
         [](const fs::path& d) {
             ToolRun run = ConvertFile(d, FollowedProgramStream());
             // Root may read a file of mode 0, so this case needs the unprivileged run.
             fs::permissions(d / "in.ts", fs::perms::none);
             return run;
         },
         kError, "Permission denied", Leaves::kPrecious, true, true},
        {"InputFailsWhileReading",
         [](const fs::path& d) {
             // Opens as a file, but reading its first byte fails.
             return ToolRun{{"convert", "/proc/self/mem", (d / "out.m2ts").string()}, {}, StdoutTo::kFile};
         },
         kError, "cannot read '/proc/self/mem': Input/output error", Leaves::kPrecious, true},
        {"NoSuchOutputDirectory", [](const fs::path& d) { return ConvertTo(d, (d / "no" / "out.m2ts").string()); },
         kError, "cannot create", Leaves::kNothing},
        {"OutputIsADirectory", [](const fs::path& d) { return ConvertTo(d, d.string()); }, kError, "it is a directory",
         Leaves::kNothing},
        {"OutputDirectoryNotWritable",
         [](const fs::path& d) {
             ToolRun run = ConvertTo(d, (d / "out.m2ts").string());
             // Shows that permission on the file alone is not enough: the new contents are made as
             // another file in the directory, and that is what fails here.
             fs::permissions(d / "out.m2ts", fs::perms::all);  // the file may be written, the directory not
             fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
             return run;
         },
         kError, "cannot create|Permission denied", Leaves::kPrecious, true, true},
        {"DiskFull", [](const fs::path& d) { return ConvertTo(d, "/dev/full"); }, kError,
         "cannot write '/dev/full': No space left on device", Leaves::kNothing, true},
        {"StdoutClosed", [](const fs::path& d) { return ConvertToStdout(d, StdoutTo::kClosed); }, kError,
         "cannot write standard output", Leaves::kNothing, true},
        {"BrokenPipe", [](const fs::path& d) { return ConvertToStdout(d, StdoutTo::kBrokenPipe); }, kError,
         "the reading end of the pipe was closed", Leaves::kNothing, true},
        {"OutputIsInput",
         [](const fs::path& d) {
             WriteFile(d / "out.m2ts", kPrecious);
             return ToolRun{{"convert", (d / "out.m2ts").string(), (d / "out.m2ts").string()}, {}, StdoutTo::kFile};
         },
         kError, "same file as the input", Leaves::kPrecious},
        {"OutputIsInputThroughAHardLink",
         [](const fs::path& d) {
             WriteFile(d / "out.m2ts", kPrecious);
             // Two names for one file: comparing the paths would find no match, so the tool has to
             // compare the files themselves.
             fs::create_hard_link(d / "out.m2ts", d / "link.ts");
             return ToolRun{{"convert", (d / "link.ts").string(), (d / "out.m2ts").string()}, {}, StdoutTo::kFile};
         },
         kError, "same file as the input", Leaves::kPrecious},
        {"OutputIsInputThroughASymlink",
         [](const fs::path& d) {
             WriteFile(d / "out.m2ts", kPrecious);
             // As with the hard link, but one of the names leads to the file through a link that
             // must be followed before the two are compared.
             fs::create_symlink(d / "out.m2ts", d / "link.m2ts");
             return ToolRun{{"convert", (d / "out.m2ts").string(), (d / "link.m2ts").string()}, {}, StdoutTo::kFile};
         },
         kError, "same file as the input", Leaves::kPrecious, true},
        {"OutputIsStandardInput",
         [](const fs::path& d) {
             WriteFile(d / "out.m2ts", kPrecious);
             // The input has no name at all here; the tool can tell only from the open standard
             // input that it is the file it would replace.
             return ToolRun{{"convert", "-", (d / "out.m2ts").string()}, d / "out.m2ts", StdoutTo::kFile};
         },
         kError, "same file as the input", Leaves::kPrecious},

        // Names the system accepts work, however long.
        {.name = "BaseName255Bytes",
         .setup = [](const fs::path& d) { return ConvertNullsTo(d, (d / (std::string(250, 'n') + ".m2ts")).string()); },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion,
         .output = std::string(250, 'n') + ".m2ts"},
        {.name = "BaseName255BytesReplaced",
         .setup = [](const fs::path& d) { return ConvertNullsTo(d, (d / (std::string(250, 'n') + ".m2ts")).string()); },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion,
         .output = std::string(250, 'n') + ".m2ts",
         .existing = true},
        {"ReadOnlyFile",
         [](const fs::path& d) {
             // Changes the file that the test made beforehand for kPrecious. The directory may
             // still be written, so a replacement would succeed if the tool did not look at the
             // file's own permission.
             fs::permissions(d / "out.m2ts", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
             return ConvertNullsTo(d, (d / "out.m2ts").string());
         },
         kError, "refusing to replace|it may not be written", Leaves::kPrecious, false, true},
        {"SummaryIntoAClosedStdout", [](const fs::path& d) { return WithStdout(ConvertFile(d, NullPackets(10)), StdoutTo::kClosed); }, 4,
         "standard output is closed), but", Leaves::kConversion},
        {"SummaryIntoAClosedStderr",  // OUTPUT is standard output, so the summary goes to standard error
         [](const fs::path& d) {
             ToolRun run = ConvertToStdout(d, StdoutTo::kFile);
             // With nowhere to put the summary or a message, the exit code is the only sign of
             // trouble; hence status 4 with an empty message.
             run.stderrClosed = true;
             return run;
         },
         4, "", Leaves::kNothing},
        {"InspectIntoAClosedStdout", [](const fs::path& d) { return InspectTo(d, StdoutTo::kClosed); }, kError,
         "cannot write the report to standard output: it is closed", Leaves::kNothing},
        {"EmptyOutputName", [](const fs::path& d) { return ConvertTo(d, ""); }, kUsage,
         "OUTPUT is an empty name", Leaves::kNothing},
        {"EmptyInputName",
         [](const fs::path& d) { return ToolRun{{"convert", "", (d / "out.m2ts").string()}, {}, StdoutTo::kFile}; },
         kUsage, "INPUT is an empty name", Leaves::kPrecious},

        {"NoCommand", [](const fs::path&) { return ToolRun{{}, {}, StdoutTo::kFile}; }, kUsage, "no command given",
         Leaves::kNothing},
        {"UnknownCommand", [](const fs::path&) { return ToolRun{{"conv"}, {}, StdoutTo::kFile}; }, kUsage,
         "unknown command 'conv'", Leaves::kNothing},
        {"VersionWithMore", [](const fs::path&) { return ToolRun{{"--version", "extra"}, {}, StdoutTo::kFile}; },
         kUsage, "--version takes nothing after it", Leaves::kNothing},
        {"OutputMissing",
         [](const fs::path& d) { return ToolRun{{"convert", (d / "in.ts").string()}, {}, StdoutTo::kFile}; }, kUsage,
         "convert needs INPUT and OUTPUT", Leaves::kNothing},
        {"UnknownOption", [](const fs::path& d) { return ConvertTo(d, "--fast"); }, kUsage,
         "convert has no option --fast", Leaves::kNothing},
        {"BadNumber",
         [](const fs::path& d) { return ToolRun{{"inspect", "--stride", "x", d.string()}, {}, StdoutTo::kFile}; },
         kUsage, "--stride needs a whole number", Leaves::kNothing},
        {"OffsetTooLarge",
         [](const fs::path& d) { return ToolRun{{"inspect", "--offset=8", d.string()}, {}, StdoutTo::kFile}; }, kUsage,
         "leaves no room", Leaves::kNothing},
    };
#if !defined(_WIN32)
    // These cases use owners, FIFOs and signals that do not compile on Windows, so they stand
    // under #if and most of them need no posixOnly.
    const std::vector<BadCase> posix = {
        // The exit status and the message say what became of OUTPUT when the
        // summary cannot be written; a report that cannot be written fails.
        {"SummaryIntoAFullStdout", [](const fs::path& d) { return WithStdout(ConvertFile(d, NullPackets(10)), StdoutTo::kFull); }, 4,
         "the summary could not be written (No space left on device), but|out.m2ts' was written in full",
         Leaves::kConversion},
        {"SummaryAfterAPartialPacketIntoAFullStdout",
         [](const fs::path& d) {
             Bytes b = NullPackets(10);
             // Brings two conditions together: the extra byte alone would give 3, the unwritten
             // summary alone 4, and both give 5.
             b.push_back(0x47);
             return WithStdout(ConvertFile(d, b), StdoutTo::kFull);
         },
         5, "its last 1 byte was left out|was written in full up to the partial packet", Leaves::kConversion},
        {"QuietIntoAFullStdout", [](const fs::path& d) { return WithStdout(ConvertFile(d, NullPackets(10), {"--quiet"}), StdoutTo::kFull); }, kOk,
         "", Leaves::kConversion},
        {"InspectIntoAFullStdout", [](const fs::path& d) { return InspectTo(d, StdoutTo::kFull); }, kError,
         "cannot write the report to standard output: No space left on device", Leaves::kNothing},
        {"InspectHeadersIntoAFullStdout",
         [](const fs::path& d) { return InspectTo(d, StdoutTo::kFull, {"--headers", "1000"}); }, kError,
         "cannot write the report to standard output: No space left on device", Leaves::kNothing},
        // A reader that has gone (inspect ... | head) ends the run quietly,
        // with the status a closed pipe gives.
        {"InspectIntoABrokenPipe", [](const fs::path& d) { return InspectTo(d, StdoutTo::kBrokenPipe); }, 141, "",
         Leaves::kNothing},

        // A file the user could not open for writing is not replaced; one
        // that is replaced keeps its owner, group and permission bits, but
        // never the set-ID bits.
        {.name = "ReadOnlyFileOfTheUser",
         .setup = IntoOwnedOutput(kNobody, 0444, true),
         .exitCode = kError,
         .message = "refusing to replace|it may not be written (Permission denied)",
         .leaves = Leaves::kPrecious,
         .needsNonRoot = true,
         .needsRoot = true,
         .mode = 0444,
         .owner = kNobody},
        {.name = "AnotherUsersFile",
         .setup = IntoOwnedOutput(0, 0644, true),
         .exitCode = kError,
         .message = "refusing to replace|it may not be written (Permission denied)",
         .leaves = Leaves::kPrecious,
         .needsNonRoot = true,
         .needsRoot = true,
         .mode = 0644,
         .owner = 0},
        {.name = "AnotherUsersWritableFile",
         .setup = IntoOwnedOutput(0, 0666, true),
         .exitCode = kOk,
         .message = "warning: |out.m2ts' now belongs to you and your group: its owner and group could not be kept",
         .leaves = Leaves::kConversion,
         .needsNonRoot = true,
         .needsRoot = true,
         .existing = true,
         .mode = 0666,
         .owner = kNobody},
        {.name = "RootReplacesAReadOnlyFileKeepingItsOwner",
         .setup = IntoOwnedOutput(kNobody, 0440, false),
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion,
         .needsRoot = true,
         .existing = true,
         .mode = 0440,
         .owner = kNobody,
         .check =
             [](const fs::path& d) {
                 struct stat st {};
                 ASSERT_EQ(stat((d / "out.m2ts").c_str(), &st), 0);
                 // BadCase has a field for the owner but none for the group, so the group is
                 // checked here; SetOwner had set both to kNobody.
                 EXPECT_EQ(st.st_gid, kNobody);
             }},
        {.name = "SetIdBitsAreNotKept",
         .setup = IntoOwnedOutput(0, 06755, false),
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion,
         .needsRoot = true,
         .existing = true,
         .mode = 0755,
         .owner = 0},
        {.name = "NewFileGetsTheUmasksMode",
         .setup = [](const fs::path& d) { return ConvertFile(d, NullPackets(10)); },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion,
         .mode = [] {
             // The mask can be read only by setting it, so it is set to 0 and put back at once.
             // With a mask of 022 the expected mode is 0644.
             const mode_t mask = umask(0);
             umask(mask);
             return static_cast<int>(0666 & ~mask);
         }()},

        // A symbolic link as OUTPUT is followed, whether it dangles or not.
        {.name = "SymlinkToAFile",
         .setup =
             [](const fs::path& d) {
                 // The file made by the test becomes the link's target, and the link takes its
                 // name. The later comparison reads through the link, so it sees the target's new
                 // contents, while the check makes sure that the link was not replaced by a file.
                 fs::rename(d / "out.m2ts", d / "target.m2ts");
                 fs::create_symlink("target.m2ts", d / "out.m2ts");
                 return ConvertFile(d, NullPackets(10));
             },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion,
         .existing = true,
         .check = [](const fs::path& d) { EXPECT_TRUE(fs::is_symlink(d / "out.m2ts")); }},
        {.name = "DanglingSymlink",
         .setup =
             [](const fs::path& d) {
                 fs::create_directory(d / "sub");
                 // The link's text is relative and counts from the directory the link is in, not
                 // from where the tool runs. The directory sub exists but made.m2ts does not, so
                 // the tool has to create the target.
                 fs::create_symlink("sub/made.m2ts", d / "out.m2ts");
                 return ConvertFile(d, NullPackets(10));
             },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion,
         .check =
             [](const fs::path& d) {
                 EXPECT_TRUE(fs::is_symlink(d / "out.m2ts"));
                 // symlink_status does not follow links, so this holds only if made.m2ts is itself
                 // a regular file.
                 EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d / "sub" / "made.m2ts")));
             }},

        {.name = "AnotherUsersSymlinkInAStickyDirectory",
         .setup =
             [](const fs::path& d) {
                 fs::create_directory(d / "tmp");
                 // Set after the directory is made, since the umask would cut the bits at
                 // creation. 01777 lets everyone write but, by the sticky bit, lets users remove
                 // only their own entries, as in a shared temporary directory.
                 fs::permissions(d / "tmp", static_cast<fs::perms>(01777));
                 fs::create_symlink(d / "out.m2ts", d / "tmp" / "out.m2ts");
                 // lchown changes the link itself; chown would follow it and give away out.m2ts
                 // instead. The link then belongs to another user while its target does not, which
                 // is the case to be refused.
                 if (lchown((d / "tmp" / "out.m2ts").c_str(), kNobody, kNobody) != 0) throw std::runtime_error("lchown");
                 return ConvertNullsTo(d, (d / "tmp" / "out.m2ts").string());
             },
         .exitCode = kError,
         .message = "refusing to write|which belongs to another user, in a directory that anyone may write",
         .leaves = Leaves::kPrecious,
         .needsRoot = true},

        // Names: a path of the system's limit, control characters escaped.
        {.name = "PathAtTheSystemsLimit",
         .setup = [](const fs::path& d) { return ConvertTo(d, PathAtTheLimit(d).string()); },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kChecked,
         .check =
             [](const fs::path& d) {
                 // The input has PCRs, so the result follows their paces and is compared here
                 // rather than as kConversion.
                 EXPECT_EQ(ReadFile(PathAtTheLimit(d)), ExpectedStrides(FollowedProgramStream(), FollowedProgramPace));
             }},
        {"ControlCharactersInAnOutputName",
         [](const fs::path& d) { return ConvertTo(d, (d / "no\x1b[2J\ndir" / "out.m2ts").string()); }, kError,
         "cannot create '|no\\x1B[2J\\x0Adir/out.m2ts'", Leaves::kNothing},
        {"ControlCharactersInARefusedInput",
         [](const fs::path& d) {
             // Both bytes must come out escaped. The general check for control characters in the
             // test looks only below 0x20, so for 0x9B the expected message is what proves it.
             WriteFile(d / "in\a\x9b.ts", RandomBytes(1000));
             return ToolRun{{"convert", (d / "in\a\x9b.ts").string(), (d / "out.m2ts").string()}, {}, StdoutTo::kFile};
         },
         kError, "refusing to convert '|in\\x07\\x9B.ts'", Leaves::kPrecious},

        // An input that shrinks while it is read fails; one that grows is
        // read to its new end.
        {"InputShrinksWhileRead", [](const fs::path& d) { return ChangeWhileReading(d, true); }, kError,
         "in.ts' in full: it had 18800000 bytes when it was opened|(it shrank while it was read)", Leaves::kPrecious},
        {"InputGrowsWhileRead", [](const fs::path& d) { return ChangeWhileReading(d, false); }, kOk, "",
         Leaves::kConversion},

        // The directory of OUTPUT moved or made unwritable during the run.
        {.name = "OutputDirectoryMovedDuringTheRun",
         .setup =
             [](const fs::path& d) {
                 fs::create_directory(d / "sub");
                 // This case uses its own OUTPUT below sub, so the file to be kept is made here
                 // and compared by the check; kPrecious in the table would look at out.m2ts in the
                 // test's directory.
                 WriteFile(d / "sub" / "out.m2ts", kPrecious);
                 // The rename happens while the new contents are still being written. The old path
                 // then leads nowhere, and the file must be found unchanged under moved.
                 return ConvertFromWaitingPipe(d / "sub" / "out.m2ts",
                                               [d](int) { fs::rename(d / "sub", d / "moved"); });
             },
         .exitCode = kError,
         .message = "its directory|was moved or replaced during the run|out.m2ts' was left as it was",
         .leaves = Leaves::kChecked,
         .check = [](const fs::path& d) { EXPECT_EQ(ReadFile(d / "moved" / "out.m2ts"), kPrecious); }},
        {.name = "OutputDirectoryMadeUnwritableDuringTheRun",
         .setup =
             [](const fs::path& d) {
                 fs::create_directory(d / "sub");
                 WriteFile(d / "sub" / "out.m2ts", kPrecious);
                 // The unprivileged tool must own the directory to begin its new file there.
                 // Taking away write permission later makes the last step, putting the file in
                 // place, fail instead of the first.
                 SetOwner(d / "sub", kNobody, 0755);
                 SetOwner(d / "sub" / "out.m2ts", kNobody, 0644);
                 return ConvertFromWaitingPipe(d / "sub" / "out.m2ts",
                                               [d](int) { fs::permissions(d / "sub", static_cast<fs::perms>(0555)); });
             },
         .exitCode = kError,
         .message = "in place: Permission denied|out.m2ts' was left as it was",
         .leaves = Leaves::kChecked,
         .needsNonRoot = true,
         .needsRoot = true,
         .check = [](const fs::path& d) { EXPECT_EQ(ReadFile(d / "sub" / "out.m2ts"), kPrecious); }},

        // Interrupts that come while the tool is blocked.
        {"InterruptWhileWritingAStalledPipe",
         [](const fs::path& d) {
             // More than the pipe holds once the tool has grown it (1 MiB).
             ToolRun run = ConvertFile(d, NullPackets(20000));
             // 20,000 packets make 3,840,000 bytes of output. Nobody reads the pipe, so the tool
             // fills it and stays blocked in a write until the signal comes.
             run.args.back() = "-";
             run.stdoutTo = StdoutTo::kStalledPipe;
             run.whileRunning = [](int pid) {
                 WaitUntilBlocked(pid);
                 kill(pid, SIGINT);
             };
             return run;
         },
         130, "interrupted by SIGINT; standard output may hold part of the stream", Leaves::kNothing},
        // Both pipes are grown to 1 MiB (or what the system lets a user have),
        // seen from the test through the tool's own descriptors.
        {"InterruptWithGrownPipes",
         [](const fs::path&) {
             ToolRun run{{"convert", "-", "-"}, {}, StdoutTo::kStalledPipe};
             // 100 packets give 19,200 bytes of output, which the unread pipe can hold, so here
             // the tool blocks on its input and not on its output.
             run.stdinPipe = NullPackets(100);
             run.whileRunning = [](int pid) {
                 WaitUntilBlocked(pid);
                 int most = 0;
                 std::ifstream("/proc/sys/fs/pipe-max-size") >> most;
                 // Root may go past the limit in pipe-max-size, so 1 MiB is expected for root
                 // whatever the limit says. Another user gets 1 MiB if the limit allows it and
                 // otherwise the limit itself.
                 const int expected = geteuid() == 0 || most >= (1 << 20) ? 1 << 20 : most;
                 for (const int fd : {0, 1}) {
                     const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
                     // Opening the entry under /proc reaches the tool's own pipe, so its size can
                     // be asked for from outside. O_NONBLOCK keeps the open from waiting for the
                     // other end.
                     const int pipe = open(path.c_str(), O_RDONLY | O_NONBLOCK);
                     EXPECT_EQ(fcntl(pipe, F_GETPIPE_SZ), expected) << "standard stream " << fd;
                     close(pipe);
                 }
                 kill(pid, SIGINT);
             };
             return run;
         },
         130, "interrupted by SIGINT; standard output may hold part of the stream", Leaves::kChecked, true},
        {.name = "InterruptWhileOpeningAnOutputPipe",
         .setup = [](const fs::path& d) {
             fs::remove(d / "out.m2ts");
             // Opening a FIFO for writing waits until a reader opens it. None comes, so the tool
             // is blocked inside the open when the signal arrives, before it could write a byte.
             mkfifo((d / "out.m2ts").c_str(), 0644);
             ToolRun run = ConvertFile(d, NullPackets(10));
             run.whileRunning = [](int pid) {
                 WaitUntilBlocked(pid);
                 kill(pid, SIGINT);
             };
             return run;
         },
         .exitCode = 130,
         .message = "interrupted by SIGINT; nothing was written to '",
         .leaves = Leaves::kChecked,
         .check = [](const fs::path& d) { EXPECT_TRUE(fs::is_fifo(d / "out.m2ts")); }},
        {"InterruptWhileOpeningAnInputPipe",
         [](const fs::path& d) {
             // The same for reading: with no writer the open of INPUT waits, and the file already
             // at OUTPUT must stay unchanged.
             mkfifo((d / "in.fifo").c_str(), 0644);
             ToolRun run{{"convert", (d / "in.fifo").string(), (d / "out.m2ts").string()}, {}, StdoutTo::kFile};
             run.whileRunning = [](int pid) {
                 WaitUntilBlocked(pid);
                 kill(pid, SIGINT);
             };
             return run;
         },
         130, "interrupted by SIGINT; nothing was written", Leaves::kPrecious},
        {.name = "FileSizeLimit",
         .setup =
             [](const fs::path& d) {
                 ToolRun run = ConvertFile(d, NullPackets(2000));
                 // 2000 packets make 384,000 bytes of output, well past the limit, so the system
                 // sends SIGXFSZ in the middle of writing.
                 run.fileSizeLimit = 100000;
                 return run;
             },
         .exitCode = 128 + SIGXFSZ,
         .message = "interrupted by SIGXFSZ; '|out.m2ts' was left as it was",
         .leaves = Leaves::kPrecious},
        {.name = "KilledRunLeavesNoTemporary",  // where the file system has unnamed temporary files
         .setup =
             [](const fs::path& d) {
                 // SIGKILL cannot be caught, so the tool gets no chance to clean up or to print a
                 // message. The check for leftovers passes only if the unfinished file had no
                 // name.
                 return ConvertFromWaitingPipe(d / "out.m2ts", [](int pid) { kill(pid, SIGKILL); });
             },
         .exitCode = 128 + SIGKILL,
         .message = "",
         .leaves = Leaves::kPrecious},
        {.name = "SignalIntoANewOutput",
         .setup = [](const fs::path& d) {
             // The test makes no file at new.m2ts, so there is nothing to keep: the message says
             // "was not created" where the other cases say "was left as it was".
             return ConvertFromWaitingPipe(d / "new.m2ts", [](int pid) { kill(pid, SIGTERM); });
         },
         .exitCode = 128 + SIGTERM,
         .message = "interrupted by SIGTERM; '|new.m2ts' was not created",
         .leaves = Leaves::kNothing,
         .output = "new.m2ts"},
    };
    cases.insert(cases.end(), posix.begin(), posix.end());
    // Every signal that ends a process and can be caught, while the tool
    // waits for input with OUTPUT open: the file stays, no temporary is left.
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ,
                             SIGVTALRM, SIGPROF, static_cast<int>(SIGRTMIN)}) {
        // The text expected in the message, with a number for the real-time signal. The case name
        // below uses "RealTime" instead, because gtest allows no space in it.
        const std::string name = SignalName(signal) ? SignalName(signal) : "signal " + std::to_string(signal);
        cases.push_back({"Signal" + std::string(SignalName(signal) ? SignalName(signal) : "RealTime"),
                         [signal](const fs::path& d) {
                             // Both functions take the signal by value, since they run long after
                             // this loop has ended.
                             return ConvertFromWaitingPipe(d / "out.m2ts", [signal](int pid) { kill(pid, signal); });
                         },
                         128 + signal, "interrupted by " + name + "; '|out.m2ts' was left as it was",
                         Leaves::kPrecious});
    }
#endif
    return cases;
}

// Joins the fixture with the table, so each case is a test of its own with a fresh directory and
// can be run or skipped alone.
class BadInputTest : public ToolTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadInputTest, GivesItsMessageAndExitCodeAndLosesNothing) {
    const BadCase& c = GetParam();
    if (c.posixOnly && kWindows) GTEST_SKIP() << "POSIX files, links, streams or signals";
#if !defined(_WIN32)
    if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to set up other users' files";
#endif

    const fs::path output = Path(c.output);
    // Must come before setup: many setups change the mode or owner of this file, link to it or
    // move it.
    if (c.leaves == Leaves::kPrecious || c.existing) WriteFile(output, kPrecious);
    ToolRun run = c.setup(m_dir);
    run.unprivileged = c.needsNonRoot;  // permissions do not bind root
    const ToolResult r = Run(run);
    // Says something about the machine and not the tool: if the temporary directory lies below one
    // closed to other users, the tool could not even be started.
    if (run.unprivileged && r.exitCode == kUnprivilegedCannotRun) {
        GTEST_SKIP() << "the unprivileged user cannot reach the temporary directory";
    }

    // Not an ASSERT: with a wrong exit code it is still worth knowing what became of the files, so
    // the checks below go on.
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const std::string message = c.message;
    if (message.empty()) {
        // Most cases convert null packets: the warning that no PCR paced
        // them is all they may say.
        std::string err = r.err;
        const std::size_t noPcr = err.find("zembrel: warning: the PCR PID 0x0FFF carries no PCR: all ");
        // Takes out that one line with its line end; anything else on standard error still fails
        // the comparison.
        if (noPcr != std::string::npos) err.erase(noPcr, err.find('\n', noPcr) + 1 - noPcr);
        EXPECT_EQ(err, "");
    } else {
        for (std::size_t at = 0; at <= message.size();) {
            // Without a further bar the part runs to the end of the text, and at then passes the
            // size and ends the loop. "refusing to convert|nothing was written" gives bytes 0 to
            // 18, then those from 20 on. The parts may appear in any order.
            const std::size_t bar = std::min(message.find('|', at), message.size());
            const std::string part = message.substr(at, bar - at);
            EXPECT_NE(r.err.find(part), std::string::npos) << "wanted: " << part << "\nstderr: " << r.err;
            at = bar + 1;
        }
        // A failed run must give its error as a single line. Runs that end with 0, 3, 4 or 5 are
        // left out, since a warning may stand before or in place of an error.
        if (c.exitCode == kError || c.exitCode == kUsage || c.exitCode >= 128) {
            EXPECT_EQ(r.err.rfind("zembrel: error: ", 0), 0u) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        }
    }
    // No message carries a control character but its line's end ("\r\n"
    // from the Windows C library).
    for (std::size_t i = 0; i < r.err.size(); ++i) {
        const char ch = r.err[i];
        const bool lineEnd = ch == '\n' || (ch == '\r' && i + 1 < r.err.size() && r.err[i + 1] == '\n');
        // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
        // control characters, though they occur in ordinary UTF-8 names.
        EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 || lineEnd) << "control character in: " << r.err;
    }
    switch (c.leaves) {
        case Leaves::kConversion:
            EXPECT_TRUE(fs::exists(output));
            // in.ts is read now and not before the run, so an input that grew meanwhile is
            // expected in its full new length.
            EXPECT_EQ(ReadFile(output), ExpectedStrides(ReadFile(Path("in.ts")), DefaultPace));
            break;
        // symlink_status looks at the name itself, so even a dangling link left at OUTPUT would
        // count as something there.
        case Leaves::kNothing: EXPECT_FALSE(fs::exists(fs::symlink_status(output))); break;
        case Leaves::kPrecious: EXPECT_EQ(ReadFile(output), kPrecious); break;
        case Leaves::kChecked: break;
    }
#if !defined(_WIN32)
    if (c.mode >= 0 || c.owner >= 0) {
        struct stat st {};
        ASSERT_EQ(stat(output.c_str(), &st), 0);
        if (c.mode >= 0) {
            // 07777 takes in the set-ID and sticky bits, so a set-user-ID bit kept by mistake
            // shows up here. stat follows links, so for a link the target is judged.
            EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.mode)) << std::oct << st.st_mode;
        }
        if (c.owner >= 0) {
            EXPECT_EQ(st.st_uid, static_cast<uid_t>(c.owner));
        }
    }
#endif
    if (c.check) c.check(m_dir);
    // Holds for successes, failures and signals alike: whatever the outcome, no temporary file may
    // stay in the directory.
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// The generator names each test after its case, so a failing one can be found and filtered by name
// rather than by its position in the table.
INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, ::testing::ValuesIn(BadCases()),
                         [](const ::testing::TestParamInfo<BadCase>& param) { return std::string(param.param.name); });

TEST_F(ToolTest, HelpNamesEveryCommandOptionAndExitCode) {
    const ToolResult r = Run({"--help"});
    EXPECT_EQ(r.exitCode, kOk);
    // The exit codes are looked for with their line start and indent, so that a digit elsewhere in
    // the text does not count.
    for (const char* word : {"convert", "inspect", "--quiet", "--sync", "--force", "--directshow", "--timing",
                             "--strict", "--stride", "--offset", "--headers", "--json", "--plot", "--version",
                             "'.zembrel-XXXXXX'", "set-user-ID", "dangles", "shrank", "Exit codes", "\n  0 ",
                             "\n  1 ", "\n  2 ", "\n  3 ", "\n  4 ", "\n  5 ", "\n  6 ", "\n  128+N ",
                             "130 SIGINT"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

TEST_F(ToolTest, VersionIsTheProjectVersion) {
    const ToolResult r = Run({"--version"});
    EXPECT_EQ(r.exitCode, kOk);
    // Compared as a whole, so nothing else may be printed. ZEMBREL_VERSION has to be a string
    // literal to join with its neighbours.
    EXPECT_EQ(r.out, "zembrel " ZEMBREL_VERSION "\n");
}

TEST_F(ToolTest, DirectShowNeedsTheWindowsBuild) {
    if (kWindows) GTEST_SKIP() << "the Windows build converts through the graph";
    // A valid packet as input, so the refusal can only come from the option. It counts as a usage
    // error, and no OUTPUT may be made before it is found.
    WriteFile(Path("in.ts"), NullPacket(0));
    const ToolResult r = Run({"convert", "--directshow", Path("in.ts").string(), Path("out.m2ts").string()});
    EXPECT_EQ(r.exitCode, kUsage);
    EXPECT_NE(r.err.find("--directshow needs the Windows build"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("out.m2ts")));
}

}  // namespace
}  // namespace zembrel::cli::test
