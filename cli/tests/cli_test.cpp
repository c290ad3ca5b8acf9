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
#include <unistd.h>
#endif

#include "sha256.h"
#include "transport_packets.h"
#include "tool_runner.h"

namespace zembrel::cli::test {
namespace {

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
Bytes ExpectedStrides(const Bytes& ts, const std::function<std::uint32_t(std::size_t)>& advance) {
    Bytes out;
    std::uint64_t ticks = 0;
    for (std::size_t i = 0; i < ts.size() / 188; ++i) {
        const std::uint32_t header =
            static_cast<std::uint32_t>(((ticks / 3072) % 8000) << 12 | (ticks % 3072));
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(header >> shift));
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
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name) {
            if (c == '/') c = '-';
        }
        // Unique per run, as other builds may run the same tests at once.
        m_dir = fs::temp_directory_path() / ("zembrel-cli-" + name + "-" + std::to_string(std::random_device{}()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "scratch");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(m_dir, ignored);
    }

    fs::path Path(const std::string& name) const { return m_dir / name; }
    ToolResult Run(ToolRun run) { return RunTool(run, m_dir / "scratch"); }
    ToolResult Run(std::vector<std::string> args) { return Run(ToolRun{std::move(args), {}, StdoutTo::kFile}); }

    // Names in the test's directory that a run left behind as temporaries.
    std::vector<std::string> Leftovers() const { return TemporaryLeftovers(m_dir); }

    fs::path m_dir;
};

// ---- Generated streams ------------------------------------------------------

TEST_F(ToolTest, DefaultPaceAcrossASecondCarry) {
    // No PAT, PMT or PCR: every advance is the integer part of 1413.851.
    Bytes ts;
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
    EXPECT_EQ(Bytes(out.begin() + 17392 * 192, out.begin() + 17392 * 192 + 4), (Bytes{0x01, 0xF3, 0xF7, 0xB0}));
    EXPECT_EQ(Bytes(out.begin() + 17393 * 192, out.begin() + 17393 * 192 + 4), (Bytes{0x00, 0x00, 0x01, 0x35}));
    EXPECT_NE(r.out.find("converted 17500 packets"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(24727500 ticks"), std::string::npos) << r.out;  // 17500 x 1413
    EXPECT_EQ(r.err, "");
}

// PAT -> PMT -> PCRs, with a PCR that jumps back and one on a PID no longer followed.
Bytes FollowedProgramStream() {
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
std::uint32_t FollowedProgramPace(std::size_t i) { return i < 110 ? 1413 : i < 310 ? 2459 : 4918; }

TEST_F(ToolTest, FollowsTheProgramsPcrsFileAndPipe) {
    const Bytes ts = FollowedProgramStream();
    const Bytes expected = ExpectedStrides(ts, FollowedProgramPace);
    WriteFile(Path("in.ts"), ts);

    const ToolResult file = Run({"convert", Path("in.ts").string(), Path("out.m2ts").string()});
    ASSERT_EQ(file.exitCode, kOk) << file.err;
    EXPECT_EQ(ReadFile(Path("out.m2ts")), expected);
    const ToolResult synced = Run({"convert", "--sync", "--quiet", Path("in.ts").string(), Path("out.m2ts").string()});
    ASSERT_EQ(synced.exitCode, kOk) << synced.err;
    EXPECT_EQ(ReadFile(Path("out.m2ts")), expected);  // replaced by the same bytes, through the disk
    for (const char* line : {"converted 400 packets (75200 bytes)", "program          7, PMT PID 0x0100",
                             "PCR PID          0x0200", "PCRs read        4 (pace estimates: 2 accepted, 1 rejected)",
                             "final pace       4918.149 ticks", "(1089850 ticks"}) {
        EXPECT_NE(file.out.find(line), std::string::npos) << line << "\n" << file.out;
    }

    // Through standard input and output the bytes are the same, and the
    // summary moves to standard error.
    const ToolResult piped = Run(ToolRun{{"convert", "-", "-"}, Path("in.ts"), StdoutTo::kFile});
    ASSERT_EQ(piped.exitCode, kOk) << piped.err;
    EXPECT_EQ(Bytes(piped.out.begin(), piped.out.end()), expected);
    EXPECT_NE(piped.err.find("converted 400 packets"), std::string::npos) << piped.err;
}

TEST_F(ToolTest, BundledSampleMatchesItsDigest) {
    const fs::path samples = ZEMBREL_SAMPLES;
    const std::string digestLine = [&] {
        const Bytes text = ReadFile(samples / "sample.m2ts.sha256");
        return std::string(text.begin(), text.end());
    }();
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
    for (const char* line : {"20053 packets of 192 bytes", "(3 runs)", "1413 ticks x 133", "3698 ticks x 8089",
                             "2465 ticks x 11830", "oddities          none"}) {
        EXPECT_NE(inspect.out.find(line), std::string::npos) << line << "\n" << inspect.out;
    }
}

TEST_F(ToolTest, InspectReportsOddities) {
    Bytes strides = ExpectedStrides(FollowedProgramStream(), FollowedProgramPace);
    strides[5 * 192] = 0x02;       // reserved bit in header 5
    strides[7 * 192 + 4] = 0x00;   // packet 7 without its sync byte
    strides.resize(strides.size() - 100);  // a partial last packet of 92 bytes
    WriteFile(Path("odd.m2ts"), strides);

    const ToolResult r = Run({"inspect", "--headers", "3", Path("odd.m2ts").string()});
    EXPECT_EQ(r.exitCode, kPartial) << r.err;
    for (const char* line : {"       1  00 00 05 85             0          1413     1413", "399 packets of 192 bytes",
                             "1413 ticks x 110        packets 1 to 110", "2459 ticks x 200        packets 111 to 310",
                             "1 headers with reserved bits set, first at packet 5",
                             "1 packets without the 0x47 sync byte, first at packet 7",
                             "a partial last packet of 92 bytes", "0x0200           4"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

// ---- Bad input and failing outputs ------------------------------------------

// What a case leaves at OUTPUT.
enum class Leaves {
    kConversion,  // the conversion of the input's whole packets
    kNothing,     // no file at OUTPUT
    kPrecious,    // the file that was there before, unchanged
};

struct BadCase {
    const char* name;
    // Makes the files and returns the run; the test's directory is given.
    std::function<ToolRun(const fs::path& dir)> setup;
    int exitCode;
    const char* message;  // part of standard error; empty: standard error is empty
    Leaves leaves;
    bool posixOnly = false;
    bool needsNonRoot = false;  // run without root's privileges (file permissions)
};

// Shown by gtest for a failing case.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

const Bytes kPrecious = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};

Bytes RandomBytes(std::size_t size) {
    std::mt19937 random(1234);
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

ToolRun ConvertFile(const fs::path& dir, const Bytes& input) {
    WriteFile(dir / "in.ts", input);
    return {{"convert", (dir / "in.ts").string(), (dir / "out.m2ts").string()}, {}, StdoutTo::kFile};
}

ToolRun ConvertTo(const fs::path& dir, const std::string& output) {
    WriteFile(dir / "in.ts", FollowedProgramStream());
    return {{"convert", (dir / "in.ts").string(), output}, {}, StdoutTo::kFile};
}

ToolRun ConvertToStdout(const fs::path& dir, StdoutTo to) {
    WriteFile(dir / "in.ts", FollowedProgramStream());
    return {{"convert", (dir / "in.ts").string(), "-"}, {}, to};
}

const BadCase kBadCases[] = {
    {"Empty", [](const fs::path& d) { return ConvertFile(d, {}); }, kOk, "is empty", Leaves::kConversion},
    {"OneByte", [](const fs::path& d) { return ConvertFile(d, {0x47}); }, kPartial, "its last 1 byte was left out",
     Leaves::kConversion},
    {"Bytes187",
     [](const fs::path& d) {
         Bytes b = NullPacket(0);
         b.pop_back();
         return ConvertFile(d, b);
     },
     kPartial, "its last 187 bytes were left out", Leaves::kConversion},
    {"Bytes188", [](const fs::path& d) { return ConvertFile(d, NullPacket(0)); }, kOk, "", Leaves::kConversion},
    {"Bytes189",
     [](const fs::path& d) {
         Bytes b = NullPacket(0);
         b.push_back(0x47);
         return ConvertFile(d, b);
     },
     kPartial, "its last 1 byte was left out (1 whole packets converted)", Leaves::kConversion},
    {"Random", [](const fs::path& d) { return ConvertFile(d, RandomBytes(188 * 50 + 17)); }, kPartial,
     "does not look like a 188-byte transport stream", Leaves::kConversion},
    {"StrideStreamFedByMistake",
     [](const fs::path& d) { return ConvertFile(d, ExpectedStrides(FollowedProgramStream(), DefaultPace)); }, kPartial,
     "looks like a 192-byte stride stream", Leaves::kConversion},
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
    {"NoSuchOutputDirectory", [](const fs::path& d) { return ConvertTo(d, (d / "no" / "out.m2ts").string()); }, kError,
     "cannot create", Leaves::kNothing},
    {"OutputIsADirectory", [](const fs::path& d) { return ConvertTo(d, d.string()); }, kError, "it is a directory",
     Leaves::kNothing},
    {"OutputDirectoryNotWritable",
     [](const fs::path& d) {
         ToolRun run = ConvertTo(d, (d / "out.m2ts").string());
         fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
         return run;
     },
     kError, "Permission denied", Leaves::kPrecious, true, true},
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
         fs::create_hard_link(d / "out.m2ts", d / "link.ts");
         return ToolRun{{"convert", (d / "link.ts").string(), (d / "out.m2ts").string()}, {}, StdoutTo::kFile};
     },
     kError, "same file as the input", Leaves::kPrecious},
    {"OutputIsInputThroughASymlink",
     [](const fs::path& d) {
         WriteFile(d / "out.m2ts", kPrecious);
         fs::create_symlink(d / "out.m2ts", d / "link.m2ts");
         return ToolRun{{"convert", (d / "out.m2ts").string(), (d / "link.m2ts").string()}, {}, StdoutTo::kFile};
     },
     kError, "same file as the input", Leaves::kPrecious, true},
    {"OutputIsStandardInput",
     [](const fs::path& d) {
         WriteFile(d / "out.m2ts", kPrecious);
         return ToolRun{{"convert", "-", (d / "out.m2ts").string()}, d / "out.m2ts", StdoutTo::kFile};
     },
     kError, "same file as the input", Leaves::kPrecious},
    {"NoCommand", [](const fs::path&) { return ToolRun{{}, {}, StdoutTo::kFile}; }, kUsage, "no command given",
     Leaves::kNothing},
    {"UnknownCommand", [](const fs::path&) { return ToolRun{{"conv"}, {}, StdoutTo::kFile}; }, kUsage,
     "unknown command 'conv'", Leaves::kNothing},
    {"VersionWithMore", [](const fs::path&) { return ToolRun{{"--version", "extra"}, {}, StdoutTo::kFile}; }, kUsage,
     "--version takes nothing after it", Leaves::kNothing},
    {"OutputMissing",
     [](const fs::path& d) { return ToolRun{{"convert", (d / "in.ts").string()}, {}, StdoutTo::kFile}; }, kUsage,
     "convert needs INPUT and OUTPUT", Leaves::kNothing},
    {"UnknownOption", [](const fs::path& d) { return ConvertTo(d, "--fast"); }, kUsage, "convert has no option --fast",
     Leaves::kNothing},
    {"BadNumber", [](const fs::path& d) { return ToolRun{{"inspect", "--stride", "x", d.string()}, {}, StdoutTo::kFile}; },
     kUsage, "--stride needs a whole number", Leaves::kNothing},
    {"OffsetTooLarge",
     [](const fs::path& d) { return ToolRun{{"inspect", "--offset=8", d.string()}, {}, StdoutTo::kFile}; }, kUsage,
     "leaves no room", Leaves::kNothing},
};

class BadInputTest : public ToolTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadInputTest, GivesItsMessageAndExitCodeAndLosesNothing) {
    const BadCase& c = GetParam();
    if (c.posixOnly && kWindows) GTEST_SKIP() << "POSIX files, links or streams";

    const fs::path output = Path("out.m2ts");
    if (c.leaves == Leaves::kPrecious) WriteFile(output, kPrecious);
    ToolRun run = c.setup(m_dir);
    run.unprivileged = c.needsNonRoot;  // permissions do not bind root
    const ToolResult r = Run(run);
    if (run.unprivileged && r.exitCode == kUnprivilegedCannotRun) {
        GTEST_SKIP() << "the unprivileged user cannot reach the temporary directory";
    }

    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (std::string(c.message).empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr: " << r.err;
        if (c.exitCode == kError || c.exitCode == kUsage) {
            EXPECT_EQ(r.err.rfind("zembrel: error: ", 0), 0u) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        }
    }
    switch (c.leaves) {
        case Leaves::kConversion:
            EXPECT_TRUE(fs::exists(output));
            EXPECT_EQ(ReadFile(output), ExpectedStrides(ReadFile(Path("in.ts")), DefaultPace));
            break;
        case Leaves::kNothing: EXPECT_FALSE(fs::exists(output)); break;
        case Leaves::kPrecious: EXPECT_EQ(ReadFile(output), kPrecious); break;
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase>& param) { return std::string(param.param.name); });

TEST_F(ToolTest, HelpNamesEveryCommandOptionAndExitCode) {
    const ToolResult r = Run({"--help"});
    EXPECT_EQ(r.exitCode, kOk);
    for (const char* word : {"convert", "inspect", "--quiet", "--sync", "--directshow", "--stride", "--offset",
                             "--headers", "--version",
                             "Exit codes", "\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "\n  130 "}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

TEST_F(ToolTest, VersionIsTheProjectVersion) {
    const ToolResult r = Run({"--version"});
    EXPECT_EQ(r.exitCode, kOk);
    EXPECT_EQ(r.out, "zembrel " ZEMBREL_VERSION "\n");
}

TEST_F(ToolTest, DirectShowNeedsTheWindowsBuild) {
    if (kWindows) GTEST_SKIP() << "the Windows build converts through the graph";
    WriteFile(Path("in.ts"), NullPacket(0));
    const ToolResult r = Run({"convert", "--directshow", Path("in.ts").string(), Path("out.m2ts").string()});
    EXPECT_EQ(r.exitCode, kUsage);
    EXPECT_NE(r.err.find("--directshow needs the Windows build"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("out.m2ts")));
}

}  // namespace
}  // namespace zembrel::cli::test
