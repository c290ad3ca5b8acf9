// End-to-end tests of the zembrel tool: it runs as a child process on
// files made here, and its output is checked against stride streams
// composed in the test from the clock's rules.
#include "cli_test.h"
#include "sha256.h"

namespace zembrel::cli::test {
namespace {

// ---- Generated streams ------------------------------------------------------

TEST_F(ToolTest, DefaultPaceAcrossASecondCarry) {
    // No PAT, PMT or PCR: every advance is the integer part of 1413.851.
    Bytes ts;
    // A second is 24,576,000 ticks, and 24,576,000 / 1413 is about 17,392.8, so the cycle count
    // wraps between packets 17392 and 17393. Fewer than 17,394 packets would not reach the wrap.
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
    // Written out as bytes because ExpectedStrides builds its headers with CycleTimeHeader, and a
    // wrong encoding there could match itself. 17392 x 1413 = 24,574,896 = 7999 x 3072 + 1968, and
    // 7999 << 12 | 1968 is 0x01F3F7B0. The next packet lies 309 ticks past the second, which is
    // 0x135.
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
    // The first newline is also the last character, so there is one line. The prefix checked above
    // rules out an empty text, for which both sides would be equal.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}


TEST_F(ToolTest, FollowsTheProgramsPcrsFileAndPipe) {
    const Bytes ts = FollowedProgramStream();
    const Bytes expected = ExpectedStrides(ts, FollowedProgramPace);
    WriteFile(Path("in.ts"), ts);

    const ToolResult file = Run({"convert", Path("in.ts").string(), Path("out.m2ts").string()});
    ASSERT_EQ(file.exitCode, kOk) << file.err;
    EXPECT_EQ(ReadFile(Path("out.m2ts")), expected);
    // Writes over the output of the first run, so this also covers replacing an existing file.
    const ToolResult synced = Run({"convert", "--sync", "--quiet", Path("in.ts").string(), Path("out.m2ts").string()});
    ASSERT_EQ(synced.exitCode, kOk) << synced.err;
    EXPECT_EQ(ReadFile(Path("out.m2ts")), expected);  // replaced by the same bytes, through the disk
    // The four PCRs on 0x0200 make three intervals, and the one that goes back in time is the
    // rejected estimate; the PCR on 0x0FFF is not among the four. The ticks are 110 x 1413 + 200 x
    // 2459 + 90 x 4918 = 1,089,850.
    for (const char* line : {"converted 400 packets (75200 bytes)", "program          7, PMT PID 0x0100",
                             "PCR PID          0x0200", "PCRs read        4 (pace estimates: 2 accepted, 1 rejected)",
                             "final pace       4918.149 ticks", "(1089850 ticks"}) {
        EXPECT_NE(file.out.find(line), std::string::npos) << line << "\n" << file.out;
    }

    // Through standard input and output the bytes are the same, and the
    // summary moves to standard error.
    const ToolResult piped = Run(ToolRun{{"convert", "-", "-"}, Path("in.ts"), StdoutTo::kFile});
    ASSERT_EQ(piped.exitCode, kOk) << piped.err;
    // Any summary text on standard output would be mixed into the stream and fail this comparison.
    EXPECT_EQ(Bytes(piped.out.begin(), piped.out.end()), expected);
    EXPECT_NE(piped.err.find("converted 400 packets"), std::string::npos) << piped.err;
}

TEST_F(ToolTest, BundledSampleMatchesItsDigest) {
    const fs::path samples = ZEMBREL_SAMPLES;
    const std::string digestLine = [&] {
        const Bytes text = ReadFile(samples / "sample.m2ts.sha256");
        return std::string(text.begin(), text.end());
    }();
    // A SHA-256 digest is 64 hex digits. This guards the substr below, which drops whatever
    // follows the digest on the line.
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
    // Runs count the steps between neighbouring headers, so they add up to one less than the
    // packets: 133 + 8089 + 11830 = 20052. At 10 Mbit/s a packet takes 1504 x 24.576 / 10 x 1.0006
    // = 3698.4 ticks, of which the header clock moves the integer part.
    for (const char* line : {"20053 packets of 192 bytes", "(3 runs)", "1413 ticks x 133", "3698 ticks x 8089",
                             "2465 ticks x 11830", "oddities          none"}) {
        EXPECT_NE(inspect.out.find(line), std::string::npos) << line << "\n" << inspect.out;
    }
}

TEST_F(ToolTest, InspectReportsOddities) {
    Bytes strides = ExpectedStrides(FollowedProgramStream(), FollowedProgramPace);
    // Sets bit 25, the lowest of the seven reserved bits. Header 5 stands at 7065 ticks, so this
    // byte was zero and the cycle time is unchanged; the runs below stay whole.
    strides[5 * 192] = 0x02;       // reserved bit in header 5
    // Byte 4 follows the header word and is the first byte of the transport packet.
    strides[7 * 192 + 4] = 0x00;   // packet 7 without its sync byte
    // Leaves 399 whole packets and 192 - 100 = 92 bytes.
    strides.resize(strides.size() - 100);  // a partial last packet of 92 bytes
    WriteFile(Path("odd.m2ts"), strides);

    const ToolResult r = Run({"inspect", "--headers", "3", Path("odd.m2ts").string()});
    // The exit code is kPartial, yet the report is still expected on standard output.
    EXPECT_EQ(r.exitCode, kPartial) << r.err;
    // 1413 is 0x585, the header of packet 1. A step is listed under the packet it leads to: the
    // pace accepted at packet 110 moves the clock after that packet, so it first shows at packet
    // 111. The PID count of 4 is the PCR packets 10, 110, 210 and 310.
    for (const char* line : {"       1  00 00 05 85             0          1413     1413", "399 packets of 192 bytes",
                             "1413 ticks x 110        packets 1 to 110", "2459 ticks x 200        packets 111 to 310",
                             "1 header with reserved bits set, first at packet 5",
                             "1 packet without the 0x47 sync byte, first at packet 7",
                             "a partial last packet of 92 bytes", "0x0200           4"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

TEST_F(ToolTest, WholeHelpNamesEveryCommandOptionAndExitCode) {
    const ToolResult r = Run({"help", "all"});
    EXPECT_EQ(r.exitCode, kOk);
    // The newline and two spaces tie each exit code to the start of a line; a bare digit would
    // match almost anywhere in the help.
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
    // The whole output is compared, so an extra line or a missing newline fails.
    EXPECT_EQ(r.out, "zembrel " ZEMBREL_VERSION "\n");
}

TEST_F(ToolTest, DirectShowNeedsTheWindowsBuild) {
    if (kWindows) GTEST_SKIP() << "the Windows build converts through the graph";
    // The input is a whole, valid packet, which leaves the option as the reason for the refusal.
    WriteFile(Path("in.ts"), NullPacket(0));
    const ToolResult r = Run({"convert", "--directshow", Path("in.ts").string(), Path("out.m2ts").string()});
    EXPECT_EQ(r.exitCode, kUsage);
    EXPECT_NE(r.err.find("--directshow needs the Windows build"), std::string::npos) << r.err;
    // The refusal must leave no file at the output path, not even an empty one.
    EXPECT_FALSE(fs::exists(Path("out.m2ts")));
}

}  // namespace
}  // namespace zembrel::cli::test
