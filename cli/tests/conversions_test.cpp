// The conversions besides the default one, on streams muxed by FFmpeg and
// GStreamer at test time and on streams built here: 27 MHz m2ts recordings
// stamped from their arrival times, and unwrap back to 188-byte packets.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_runner.h"
#include "tool_test.h"
#include "transport_stream.h"

namespace zembrel::cli::test {
namespace {

using namespace zembrel::testkit;
namespace fs = std::filesystem;

// These repeat the values in cli_test.h, which is not included here, so a change to the tool's
// exit codes has to be made in both places.
constexpr int kOk = 0, kError = 1, kPartial = 3;
// 8000 cycles of 3072 ticks make 24,576,000. The type is signed 64-bit because the checks below
// subtract clock values and rely on negative differences.
constexpr std::int64_t kTicksPerWrap = 24'576'000;  // the header's cycle count wraps each second

class ConversionsTest : public ToolTest {
protected:
    ConversionsTest() : ToolTest("zembrel-conversions-") {}
    static fs::path Muxed(const char* name) { return fs::path(ZEMBREL_FFMPEG_STREAMS) / name; }
};

// Reads four bytes, most significant first. The first three are widened before the shift, as a
// plain byte would become an int and 0x80 << 24 would not fit in it. Nothing checks the range: at
// + 4 must not exceed data.size().
std::uint32_t Word(const Bytes& data, std::size_t at) {
    return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) | (std::uint32_t{data[at + 2]} << 8) |
           data[at + 3];
}

// Every header of the stride stream against the arrival times of the
// m2ts records it was made from: the 30-bit times unwrapped here, turned
// into 24.576 MHz ticks in floating point, within one tick (in the header's
// one-second range of cycle_count and cycle_offset).
void ExpectHeadersFromArrivalTimes(const Bytes& m2ts, const Bytes& strides) {
    // The loop below indexes both streams with one offset, so equal sizes must be settled first;
    // the size must also be a multiple of 192. A fatal failure here ends only this function, and
    // the calling test goes on to its next case.
    ASSERT_EQ(strides.size(), m2ts.size());
    double unwrapped = 0;
    std::uint32_t last = 0;
    for (std::size_t at = 0; at < m2ts.size(); at += 192) {
        // The low 30 bits are the arrival time; the two bits above them are no part of the clock
        // and would spoil the differences.
        const std::uint32_t arrival = Word(m2ts, at) & 0x3FFFFFFF;
        // The first time is taken as it is, so headers must match the absolute arrival time and
        // not merely its spacing. Later steps are masked differences, which stay right across the
        // wrap: from 0x3FFFFFFE to 5 is 7 ticks. The sum stays a whole number that a double holds
        // exactly.
        unwrapped = at == 0 ? arrival : unwrapped + ((arrival - last) & 0x3FFFFFFF);
        last = arrival;
        // An arrival time of 2,700,000 (100 ms) gives 2,457,600 ticks, which a header holds as
        // cycle 800, offset 0. The cast drops the fraction, one reason the comparison below allows
        // a tick either way.
        const auto expected = static_cast<std::int64_t>(std::fmod(unwrapped * 24.576 / 27.0, kTicksPerWrap));
        const std::uint32_t header = Word(strides, at);
        // The cycle count ends at bit 24, so the seven bits above it must be zero.
        ASSERT_EQ(header >> 25, 0u) << "packet " << at / 192;
        const std::int64_t ticks = std::int64_t{(header >> 12) & 0x1FFF} * 3072 + (header & 0xFFF);
        // Takes the shorter way round the one-second range. With header 0 and 24,575,999 expected,
        // the plain difference is -24,575,999; adding a full wrap gives 1, which passes.
        std::int64_t off = (ticks - expected) % kTicksPerWrap;
        if (off > kTicksPerWrap / 2) off -= kTicksPerWrap;
        if (off < -kTicksPerWrap / 2) off += kTicksPerWrap;
        ASSERT_LE(std::llabs(off), 1) << "packet " << at / 192 << ": header " << ticks << ", arrival " << expected;
        ASSERT_TRUE(std::equal(strides.begin() + static_cast<std::ptrdiff_t>(at + 4),
                               strides.begin() + static_cast<std::ptrdiff_t>(at + 192),
                               m2ts.begin() + static_cast<std::ptrdiff_t>(at + 4)))
            << "packet " << at / 192 << " changed";
    }
}

// m2ts with its arrival times moved to begin shortly before the 2^30 wrap.
Bytes NearTheWrap(Bytes m2ts) {
    const std::uint32_t first = Word(m2ts, 0) & 0x3FFFFFFF;
    // The subtraction may go below zero when the first time is already late in the range. That is
    // harmless: unsigned arithmetic works modulo 2^32, and the 30-bit mask below reduces the sum
    // to the same result modulo 2^30.
    const std::uint32_t shift = (0x3FFFFFFFu - 2'000'000u) - first;  // the wrap 74 ms in
    for (std::size_t at = 0; at < m2ts.size(); at += 192) {
        const std::uint32_t word = Word(m2ts, at);
        // The same shift for each record leaves the spacing of packets as it was, and the two top
        // bits are carried over unchanged.
        const std::uint32_t moved = (word & 0xC0000000u) | (((word & 0x3FFFFFFFu) + shift) & 0x3FFFFFFFu);
        for (int i = 0; i < 4; ++i) m2ts[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(moved >> (24 - 8 * i));
    }
    return m2ts;
}

TEST_F(ConversionsTest, ArrivalTimesStampTheHeadersExactly) {
    struct Case {
        const char* name;
        Bytes m2ts;
    };
    const Bytes ffmpeg = ReadFile(Muxed("m2ts-ffmpeg.m2ts"));
    const Bytes gst = ReadFile(Muxed("m2ts-gst.m2ts"));
    ASSERT_GT(ffmpeg.size(), 192u * 100) << "made by scripts/make-test-streams.sh";
    ASSERT_GT(gst.size(), 192u * 100) << "made by scripts/make-test-streams.sh";
    const Case cases[] = {{"FFmpeg", ffmpeg}, {"GStreamer", gst}, {"FFmpeg across the wrap", NearTheWrap(ffmpeg)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path("in.m2ts"), c.m2ts);
        const ToolResult run = Run({"convert", "--strict", Path("in.m2ts").string(), Path("out.m2ts").string()});
        ASSERT_EQ(run.exitCode, kOk) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_NE(run.out.find("from the input's 27 MHz arrival times"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("the default for such input"), std::string::npos) << run.out;
        ExpectHeadersFromArrivalTimes(c.m2ts, ReadFile(Path("out.m2ts")));
#if !defined(_WIN32)
        // Through a pipe, whose first few arrival times may all pass for
        // cycle times, the same as from the file: the first 320 packets
        // (as much as the pipe holds, more than the start judged).
        const Bytes head(c.m2ts.begin(), c.m2ts.begin() + 320 * 192);
        WriteFile(Path("head.m2ts"), head);
        ASSERT_EQ(Run({"convert", "-q", Path("head.m2ts").string(), Path("head-out.m2ts").string()}).exitCode, kOk);
        for (const std::vector<std::string>& timing : {std::vector<std::string>{}, {"--timing", "arrival"}}) {
            SCOPED_TRACE(timing.empty() ? "piped" : "piped, --timing arrival");
            std::vector<std::string> args = {"convert", "-q"};
            args.insert(args.end(), timing.begin(), timing.end());
            args.insert(args.end(), {"-", "-"});
            ToolRun piped{args, {}, StdoutTo::kFile};
            piped.stdinPipe = head;
            const ToolResult viaPipe = Run(piped);
            EXPECT_EQ(viaPipe.exitCode, kOk) << viaPipe.err;
            EXPECT_TRUE(Bytes(viaPipe.out.begin(), viaPipe.out.end()) == ReadFile(Path("head-out.m2ts")));
        }
#endif
    }
    EXPECT_NE(Run({"convert", Path("in.m2ts").string(), Path("out.m2ts").string()}).out.find("1 wrap of"),
              std::string::npos);
}

TEST_F(ConversionsTest, OtherTimingsOfAnM2tsConvertItsPackets) {
    // --timing pace and pcr stamp the recording's packets as they would
    // stamp the transport stream that unwrap makes of it.
    const fs::path m2ts = Muxed("m2ts-ffmpeg.m2ts");
    ASSERT_EQ(Run({"unwrap", "-q", m2ts.string(), Path("plain.ts").string()}).exitCode, kOk);
    for (const char* timing : {"pace", "pcr"}) {
        SCOPED_TRACE(timing);
        const ToolResult direct = Run({"convert", "-q", "--timing", timing, m2ts.string(), Path("a.m2ts").string()});
        ASSERT_EQ(direct.exitCode, kOk) << direct.err;
        const ToolResult viaTs =
            Run({"convert", "-q", "--timing", timing, Path("plain.ts").string(), Path("b.m2ts").string()});
        ASSERT_EQ(viaTs.exitCode, kOk) << viaTs.err;
        EXPECT_TRUE(ReadFile(Path("a.m2ts")) == ReadFile(Path("b.m2ts")));
    }
    // Arrival times are what a 188-byte stream does not have.
    const ToolResult refused =
        Run({"convert", "--timing", "arrival", Path("plain.ts").string(), Path("c.m2ts").string()});
    EXPECT_EQ(refused.exitCode, kError);
    EXPECT_NE(refused.err.find("not 192-byte packets whose headers hold 27 MHz arrival times"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(Path("c.m2ts")));
}

#if defined(__linux__)
// On one CPU the tool reads, converts and writes on one thread: the
// strides, the summary and the exit code are those of a run with helper
// threads (where the machine's CPUs start them), for every timing, into a
// file and into standard output, with a partial packet at the end.
TEST_F(ConversionsTest, OneCpuConvertsAsHelperThreadsDo) {
    const fs::path m2ts = Muxed("m2ts-ffmpeg.m2ts");
    ASSERT_EQ(Run({"unwrap", "-q", m2ts.string(), Path("plain.ts").string()}).exitCode, kOk);
    Bytes input = ReadFile(Path("plain.ts"));
    input.insert(input.end(), 100, 0x47);
    WriteFile(Path("in.ts"), input);
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (std::size_t cpu = 0; cpu < std::size_t{CPU_SETSIZE}; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    for (const char* timing : {"pace", "pcr"}) {
        for (const char* output : {"out.m2ts", "-"}) {
            SCOPED_TRACE(std::string(timing) + " into " + output);
            const auto convert = [&](const cpu_set_t& cpus, const char* name) {
                EXPECT_EQ(sched_setaffinity(0, sizeof cpus, &cpus), 0);  // the tool's, inherited
                const ToolResult run =
                    Run({"convert", "--timing", timing, Path("in.ts").string(), output == std::string("-") ? "-" : Path(name).string()});
                sched_setaffinity(0, sizeof all, &all);
                EXPECT_EQ(run.exitCode, kPartial) << run.err;
                return std::pair{output == std::string("-") ? Bytes(run.out.begin(), run.out.end()) : ReadFile(Path(name)),
                                 run.err};
            };
            const auto [helped, helpedErr] = convert(all, "helped.m2ts");
            const auto [alone, aloneErr] = convert(one, "alone.m2ts");
            EXPECT_EQ(helped.size(), (input.size() / 188) * 192);
            EXPECT_TRUE(alone == helped);
            EXPECT_EQ(aloneErr, helpedErr);
        }
    }
}
#endif

// Header clock minus PCR, in ticks, at every PCR on pcrPid of a stride
// stream, both from the first such PCR (headers unwrapped over their
// one-second wrap).
std::vector<std::int64_t> TickOffsetsAtPcrs(const Bytes& strides, unsigned pcrPid) {
    std::vector<std::int64_t> offsets;
    std::int64_t ticks = 0, last = 0, firstTicks = 0, firstPcr = -1;
    for (std::size_t at = 0; at < strides.size(); at += 192) {
        const std::uint32_t header = Word(strides, at);
        const std::int64_t inSecond = std::int64_t{(header >> 12) & 0x1FFF} * 3072 + (header & 0xFFF);
        // Adding a full wrap before the remainder keeps the step positive: from 24,575,000 to 500
        // is 1,500 ticks. This works only while neighbouring headers are less than a second apart,
        // since a longer gap would lose whole seconds.
        if (at != 0) ticks += (inSecond - last + kTicksPerWrap) % kTicksPerWrap;
        last = inSecond;
        const std::uint8_t* p = strides.data() + at + 4;
        // Skips packets without a PCR on the wanted PID: there must be an adaptation field, at
        // least 7 bytes long (one of flags, six of PCR), with the PCR flag set. The clock was
        // advanced above this line because skipped packets take up time too.
        if ((((p[1] & 0x1Fu) << 8) | p[2]) != pcrPid || (p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) continue;
        // The 33-bit base counts at 90 kHz and the 9-bit extension counts 0 to 299 within it, so
        // base * 300 plus the extension is in 27 MHz units. The top byte is widened first because
        // its shift by 25 can overflow an int.
        const std::int64_t base =
            (std::int64_t{p[6]} << 25) | (std::int64_t{p[7]} << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
        const std::int64_t pcr = base * 300 + (((p[10] & 1) << 8) | p[11]);
        // A PCR read from a packet cannot be negative, so -1 marks that none has been seen yet.
        if (firstPcr < 0) {
            firstPcr = pcr;
            firstTicks = ticks;
        }
        // The first entry is 0 by construction. A PCR 270,000 units (10 ms) later should find the
        // header clock 245,760 ticks on. PCRs are not unwrapped, so the stream must not cross the
        // PCR's own wrap.
        offsets.push_back(ticks - firstTicks - std::llround(static_cast<double>(pcr - firstPcr) * 24.576 / 27.0));
    }
    return offsets;
}

TEST_F(ConversionsTest, ProgramChoosesWhatIsFollowed) {
    // Program 10's PCRs are on 0x0100, program 20's (the last of the PAT,
    // followed by default) on 0x0101.
    const fs::path two = Muxed("two-programs.ts");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* programLine;
        const char* programsLine;
        unsigned pcrPid;
    };
    const Case cases[] = {
        {"default", {}, "program          20, PMT PID 0x1001 (found in the PAT)",
         "programs         followed the last program of the PAT (20); others: 10 (PMT PID 0x1000)", 0x0101},
        {"program 10", {"--program", "10"}, "program          10, PMT PID 0x1000 (found in the PAT)",
         "programs         followed program 10 (--program); others: 20 (PMT PID 0x1001)", 0x0100},
        {"program 20", {"--program", "20"}, "program          20, PMT PID 0x1001 (found in the PAT)",
         "programs         followed program 20 (--program); others: 10 (PMT PID 0x1000)", 0x0101},
    };
    for (const Case& c : cases) {
        for (const char* timing : {"pace", "pcr"}) {
            SCOPED_TRACE(std::string(c.name) + ", --timing " + timing);
            std::vector<std::string> args = {"convert", "--strict", "--timing", timing};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.push_back(two.string());
            args.push_back(Path("out.m2ts").string());
            const ToolResult run = Run(args);
            ASSERT_EQ(run.exitCode, kOk) << run.err;
            EXPECT_NE(run.out.find(c.programLine), std::string::npos) << run.out;
            EXPECT_NE(run.out.find(c.programsLine), std::string::npos) << run.out;
            char pcrLine[64];
            std::snprintf(pcrLine, sizeof pcrLine, "PCR PID          0x%04X (found in the PMT", c.pcrPid);
            EXPECT_NE(run.out.find(pcrLine), std::string::npos) << run.out;
            if (std::string(timing) == "pcr") {
                // Locked to the chosen program's PCRs, within a tick.
                const std::vector<std::int64_t> offsets = TickOffsetsAtPcrs(ReadFile(Path("out.m2ts")), c.pcrPid);
                ASSERT_GT(offsets.size(), 50u);
                for (const std::int64_t offset : offsets) ASSERT_LE(std::llabs(offset), 1);
            }
        }
    }
    // The default is the last program: the same bytes as --program 20.
    ASSERT_EQ(Run({"convert", "-q", two.string(), Path("default.m2ts").string()}).exitCode, kOk);
    ASSERT_EQ(Run({"convert", "-q", "--program", "20", two.string(), Path("20.m2ts").string()}).exitCode, kOk);
    ASSERT_EQ(Run({"convert", "-q", "--program", "10", two.string(), Path("10.m2ts").string()}).exitCode, kOk);
    EXPECT_TRUE(ReadFile(Path("default.m2ts")) == ReadFile(Path("20.m2ts")));
    EXPECT_FALSE(ReadFile(Path("default.m2ts")) == ReadFile(Path("10.m2ts")));

    // inspect lists both programs and labels every PID by the program
    // that names it; --program times the other one.
    const ToolResult text = Run({"inspect", two.string()});
    ASSERT_EQ(text.exitCode, kOk) << text.err;
    for (const char* line :
         {"programs          2 in the PAT; program 20 followed, the last one",
          "  program 10      PMT PID 0x1000, PCR PID 0x0100; streams 0x0100 (MPEG-2 video)",
          "  program 20      PMT PID 0x1001, PCR PID 0x0101; streams 0x0101 (MPEG-2 video)",
          "(MPEG-2 video (stream type 0x02) of program 10, PCR of program 10)", "(PMT of program 10)",
          "(MPEG-2 video (stream type 0x02) of program 20, PCR of program 20)", "(PMT of program 20)",
          "PCRs              104 on 0x0101"}) {
        EXPECT_NE(text.out.find(line), std::string::npos) << line << " in\n" << text.out;
    }
    const ToolResult json = Run({"inspect", "--json", "--program", "10", two.string()});
    ASSERT_EQ(json.exitCode, kOk) << json.err;
    EXPECT_NE(json.out.find("\"programs\":[{\"number\":10,\"pmt_pid\":4096,\"pmt_found\":true,\"pcr_pid\":256,"
                            "\"followed\":true,\"streams\":[{\"pid\":256,\"stream_type\":2}]},{\"number\":20,"
                            "\"pmt_pid\":4097,\"pmt_found\":true,\"pcr_pid\":257,\"followed\":false,"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"pcr_pid\":256,\"pat_found\":true"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"label\":\"PMT of program 10\""), std::string::npos) << json.out;

    // A program the PAT does not list: refused, and the advice runs.
    const ToolResult missing = Run({"convert", "--program", "7", two.string(), Path("7.m2ts").string()});
    EXPECT_EQ(missing.exitCode, kError);
    EXPECT_NE(missing.err.find("its PAT lists programs 10 and 20, not 7; nothing was written. Name one of them "
                               "(--program 10)"),
              std::string::npos)
        << missing.err;
    EXPECT_FALSE(fs::exists(Path("7.m2ts")));
    // inspect --program 7 says so too: the defaults, because the PAT lists
    // no such program, and that convert refuses it.
    const ToolResult absent = Run({"inspect", "--program", "7", two.string()});
    ASSERT_EQ(absent.exitCode, kOk) << absent.err;
    for (const char* line : {"PMT PID 0x006E (defaults: the PAT lists no such program)",
                             "convert           refuses --program 7: the PAT lists programs 10 and 20, not 7"}) {
        EXPECT_NE(absent.out.find(line), std::string::npos) << line << " in\n" << absent.out;
    }
    EXPECT_EQ(Run({"convert", "-q", "--strict", "--program", "10", two.string(), Path("7.m2ts").string()}).exitCode, kOk);
}

// Programs 1 (PMT PID 0x0100, PCRs on 0x0200) and 2 (0x0110, 0x0210): a
// PAT every 100 packets from packet patFrom on, a PMT of each after it, a
// PCR of each every 20 packets (7.52 Mbit/s). From packet 1500 on, change
// turns the PAT (or program 1's PMT) into another; kProgram2Added lists
// program 2 only from there, and sends no PMT of it. Program 2's PCR clock
// runs drift periods a packet faster than program 1's; without pcrs2, program
// 2 has no PCRs at all.
enum class Change { kNone, kProgram1Dropped, kProgram2Dropped, kProgram2Added, kPmtPidMoved, kPcrPidMoved };
Bytes TwoPrograms(std::size_t patFrom, Change change, std::uint64_t drift = 0, bool pcrs2 = true) {
    Bytes ts;
    for (std::size_t i = 0; i < 3000; ++i) {
        const bool after = i >= 1500;
        const std::uint16_t pmt1 = after && change == Change::kPmtPidMoved ? 0x0120 : 0x0100;
        const std::uint16_t pcr1 = after && change == Change::kPcrPidMoved ? 0x0220 : 0x0200;
        Bytes packet = NullPacket();
        if (i % 100 == 0 && i >= patFrom) {
            const bool only1 = after ? change == Change::kProgram2Dropped : change == Change::kProgram2Added;
            const Bytes pat = after && change == Change::kProgram1Dropped ? PatSection({{2, 0x0110}})
                              : only1                                     ? PatSection({{1, pmt1}})
                                                                          : PatSection({{1, pmt1}, {2, 0x0110}});
            packet = TsPacket(kPatPid, kPayloadOnly, {}, SectionPayload(pat));
        } else if (i % 100 == 1) {
            packet = PmtPacket(pmt1, 1, pcr1);
        } else if (i % 100 == 2 && change != Change::kProgram2Added) {
            packet = PmtPacket(0x0110, 2, 0x0210);
        } else if (i % 20 == 5 || (i % 20 == 15 && pcrs2)) {
            packet = i % 20 == 5 ? PcrPacket(pcr1, 27'000'000 + i * 5400) : PcrPacket(0x0210, 90'000'000 + i * (5400 + drift));
        }
        Append(ts, packet);
    }
    return ts;
}

TEST_F(ConversionsTest, AProgramThatIsNotThereIsAnError) {
    struct Case {
        const char* name;
        Bytes input;
        std::vector<std::string> options;
        int exitCode, strictExitCode;
        const char* says;     // on standard error
        const char* summary;  // a line of the summary
    };
    const Case cases[] = {
        // Named by no PAT: a PAT only after the start, or none.
        {"ListedOnlyLater", TwoPrograms(2000, Change::kNone), {"--program", "77"}, 8, 8,
         "--program 77: the PAT lists no such program (it lists 1, 2)",
         "program          77, PMT PID 0x006E (default: the PAT lists no such program)"},
        {"NoPat", TwoPrograms(3000, Change::kNone), {"--program", "1"}, 8, 8,
         "--program 1: the PAT lists no such program (no PAT was found)", "default: the PAT lists no such program"},
        // Named, then changed.
        {"Dropped", TwoPrograms(0, Change::kProgram1Dropped), {"--program", "1"}, kOk, 6,
         "the program followed changed mid-stream: a PAT no longer lists program 1, which was followed",
         "program change   a PAT no longer lists program 1, which was followed\n"},  // once, not at each PAT after
        {"LastDropped", TwoPrograms(0, Change::kProgram2Dropped), {}, kOk, 6,
         "a PAT whose last program is no longer 2 but 1",
         "program change   a PAT whose last program is no longer 2 but 1, which was followed from there, and 1 more "
         "change"},
        // The PAT's last becomes a program whose PMT never comes: the PCR PID
        // in use is still program 1's.
        {"LastAddedWithoutPmt", TwoPrograms(0, Change::kProgram2Added), {}, kOk, 6,
         "a PAT whose last program is no longer 1 but 2",
         "PCR PID          0x0200 (kept from the program before: no PMT found of program 2)"},
        {"PmtPidMoved", TwoPrograms(0, Change::kPmtPidMoved), {"--program", "1"}, kOk, 6,
         "a PAT gives program 1 the PMT PID 0x0120 in place of 0x0100", "program change   a PAT gives program 1"},
        {"PcrPidMoved", TwoPrograms(0, Change::kPcrPidMoved), {"--program", "1"}, kOk, 6,
         "the PCR PID changed from 0x0200 to 0x0220", "program change   the PCR PID changed from 0x0200 to 0x0220"},
        {"Unchanged", TwoPrograms(0, Change::kNone), {"--program", "1"}, kOk, kOk, "", ""},
    };
    for (const Case& c : cases) {
        WriteFile(Path("in.ts"), c.input);
        for (const char* timing : {"pace", "pcr"}) {
            SCOPED_TRACE(std::string(c.name) + ", --timing " + timing);
            std::vector<std::string> args = {"convert", "--timing", timing};
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.push_back(Path("in.ts").string());
            args.push_back(Path("out.m2ts").string());
            fs::remove(Path("out.m2ts"));
            const ToolResult run = Run(args);
            EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
            EXPECT_NE(run.out.find(c.summary), std::string::npos) << run.out;
            if (*c.says == '\0') {
                EXPECT_EQ(run.err, "");
            }
            EXPECT_EQ(fs::file_size(Path("out.m2ts")), c.input.size() / 188 * 192);  // written in full
            args.insert(args.begin() + 1, "--strict");
            EXPECT_EQ(Run(args).exitCode, c.strictExitCode);
        }
    }
}

TEST_F(ConversionsTest, InspectJudgesTheProgramTheHeadersFollow) {
    // Program 2's clock runs 1 % fast: a file made for either program is
    // judged against its own PCRs, and says which it judged.
    WriteFile(Path("two.ts"), TwoPrograms(0, Change::kNone, 54));
    for (const char* program : {"1", "2"}) {
        for (const char* timing : {"pace", "pcr"}) {
            SCOPED_TRACE(std::string("program ") + program + ", --timing " + timing);
            ASSERT_EQ(Run({"convert", "-q", "--program", program, "--timing", timing, Path("two.ts").string(),
                           Path("out.m2ts").string()})
                          .exitCode,
                      kOk);
            const ToolResult text = Run({"inspect", Path("out.m2ts").string()});
            ASSERT_EQ(text.exitCode, kOk) << text.err;
            EXPECT_NE(text.out.find("\nprogram           " + std::string(program) + ", PMT PID"), std::string::npos)
                << text.out;
            EXPECT_NE(text.out.find("2 in the PAT; program " + std::string(program) + " judged,"), std::string::npos)
                << text.out;
            const ToolResult json = Run({"inspect", "--json", Path("out.m2ts").string()});
            EXPECT_NE(json.out.find("\"program\":" + std::string(program) + ","), std::string::npos) << json.out;
            if (std::string(timing) == "pcr") {
                // convert --strict judges them against the same PCRs.
                EXPECT_EQ(Run({"convert", "-q", "--strict", "--max-offset", "1", "--program", program, "--timing",
                               timing, Path("two.ts").string(), Path("strict.m2ts").string()})
                              .exitCode,
                          kOk);
                EXPECT_NE(text.out.find("min 0.000 ms, max 0.000 ms, final 0.000 ms"), std::string::npos) << text.out;
                const std::size_t at = json.out.find("\"timing\":{");
                ASSERT_NE(at, std::string::npos) << json.out;
                double offsets[3];
                ASSERT_EQ(std::sscanf(json.out.c_str() + json.out.find("\"offset_ms\":", at),
                                      "\"offset_ms\":{\"min\":%lf,\"max\":%lf,\"final\":%lf", &offsets[0], &offsets[1],
                                      &offsets[2]),
                          3)
                    << json.out;
                for (const double offset : offsets) EXPECT_LT(std::fabs(offset), 0.0005) << json.out;
            }
        }
    }
    // --program still chooses: against the other program's PCRs they stray.
    const ToolResult other = Run({"inspect", "--program", "1", Path("out.m2ts").string()});
    EXPECT_NE(other.out.find("program 1 followed (--program)"), std::string::npos) << other.out;
    EXPECT_EQ(other.out.find("min 0.000 ms, max 0.000 ms"), std::string::npos) << other.out;
    // A last program without PCRs measures nothing: it is not said to fit.
    WriteFile(Path("two.ts"), TwoPrograms(0, Change::kNone, 0, false));
    ASSERT_EQ(Run({"convert", "-q", "--program", "1", Path("two.ts").string(), Path("out.m2ts").string()}).exitCode,
              kOk);
    const ToolResult unmeasured = Run({"inspect", Path("out.m2ts").string()});
    EXPECT_NE(unmeasured.out.find("program 1 judged, whose PCRs the headers follow best (the last, 2, has no PCR "
                                  "interval to judge them by;"),
              std::string::npos)
        << unmeasured.out;
    EXPECT_EQ(unmeasured.out.find("stray up to"), std::string::npos) << unmeasured.out;
}

TEST_F(ConversionsTest, UnwrapGivesBackEveryPacket) {
    // A 204-byte stream: each packet followed by 16 bytes of parity.
    const Bytes sample = ReadFile(fs::path(ZEMBREL_SAMPLES) / "sample.ts");
    Bytes parity;
    for (std::size_t at = 0; at + 188 <= sample.size(); at += 188) {
        parity.insert(parity.end(), sample.begin() + static_cast<std::ptrdiff_t>(at),
                      sample.begin() + static_cast<std::ptrdiff_t>(at + 188));
        parity.insert(parity.end(), 16, static_cast<std::uint8_t>(at));
    }
    WriteFile(Path("parity.ts"), parity);
    // The last record ends right after its 188 transport bytes: a whole packet.
    WriteFile(Path("short-parity.ts"), Bytes(parity.begin(), parity.end() - 16));

    struct Case {
        const char* name;
        std::vector<std::string> make;  // a zembrel command that writes "in", or none
        fs::path input;
        Bytes expected;
    };
    const Bytes cbr = ReadFile(Muxed("cbr-10.ts"));
    const Case cases[] = {
        {"convert of the sample", {"convert", "-q", (fs::path(ZEMBREL_SAMPLES) / "sample.ts").string()}, {}, sample},
        {"convert --timing pcr", {"convert", "-q", "--timing", "pcr", Muxed("cbr-10.ts").string()}, {}, cbr},
        {"convert of an m2ts", {"convert", "-q", Muxed("m2ts-gst.m2ts").string()}, {}, PacketsOf(ReadFile(Muxed("m2ts-gst.m2ts")), 192, 4)},
        {"FFmpeg m2ts", {}, Muxed("m2ts-ffmpeg.m2ts"), PacketsOf(ReadFile(Muxed("m2ts-ffmpeg.m2ts")), 192, 4)},
        {"GStreamer m2ts", {}, Muxed("m2ts-gst.m2ts"), PacketsOf(ReadFile(Muxed("m2ts-gst.m2ts")), 192, 4)},
        {"204-byte packets", {}, Path("parity.ts"), sample},
        {"204-byte packets, the last without its parity", {}, Path("short-parity.ts"), sample},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path input = c.input;
        if (!c.make.empty()) {
            std::vector<std::string> make = c.make;
            make.push_back(Path("made").string());
            ASSERT_EQ(Run(make).exitCode, kOk);
            input = Path("made");
        }
        const ToolResult run = Run({"unwrap", input.string(), Path("back.ts").string()});
        ASSERT_EQ(run.exitCode, kOk) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_NE(run.out.find("zembrel: unwrapped " + std::to_string(c.expected.size() / 188) + " packets"),
                  std::string::npos)
            << run.out;
        EXPECT_TRUE(ReadFile(Path("back.ts")) == c.expected);
    }
}

TEST_F(ConversionsTest, UnwrapRefusesWhatItCannotUnwrapAndKeepsWholePackets) {
    const fs::path sample = fs::path(ZEMBREL_SAMPLES) / "sample.ts";
    ASSERT_EQ(Run({"convert", "-q", sample.string(), Path("s.m2ts").string()}).exitCode, kOk);
    const Bytes strides = ReadFile(Path("s.m2ts"));
    // Five whole records and 100 bytes of a sixth, 1,060 bytes in all. The two rows that use it
    // expect 5 * 188 = 940 bytes of packets.
    WriteFile(Path("cut.m2ts"), Bytes(strides.begin(), strides.begin() + 192 * 5 + 100));
    WriteFile(Path("precious"), Bytes(10, 0xAB));

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        const char* message;
        Bytes output;  // what "out" holds afterwards
    };
    const Bytes sampleBytes = ReadFile(sample);
    // The kError rows expect the old contents of "out", so a refusal must come before the output
    // is replaced. The kPartial rows do replace it: the whole packets are kept and only the exit
    // code and message tell of the cut.
    const Case cases[] = {
        {"a transport stream", {sample.string()}, kError, "nothing to unwrap", Bytes(10, 0xAB)},
        {"INPUT as OUTPUT", {Path("s.m2ts").string()}, kError, "same file as the input", Bytes(10, 0xAB)},
        {"a cut record", {Path("cut.m2ts").string()}, kPartial, "its last 100 bytes were left out (5 whole packets",
         Bytes(sampleBytes.begin(), sampleBytes.begin() + 188 * 5)},
        {"a layout given", {"--stride", "192", "--offset", "4", Path("cut.m2ts").string()}, kPartial,
         "5 whole packets unwrapped", Bytes(sampleBytes.begin(), sampleBytes.begin() + 188 * 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, so that bytes written by an earlier run cannot pass for this one's
        // result.
        WriteFile(Path("out"), Bytes(10, 0xAB));
        std::vector<std::string> args = {"unwrap", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(std::string(c.name) == "INPUT as OUTPUT" ? Path("s.m2ts").string() : Path("out").string());
        const ToolResult run = Run(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (std::string(c.name) == "INPUT as OUTPUT") {
            // The output column does not apply to this row, because the run never names "out".
            // What counts is that the input survives, and the piped run below reads it again.
            EXPECT_TRUE(ReadFile(Path("s.m2ts")) == strides);
        } else {
            EXPECT_TRUE(ReadFile(Path("out")) == c.output);
        }
    }
    // Standard input to standard output.
    ToolRun piped{{"unwrap", "-", "-"}, Path("s.m2ts"), StdoutTo::kFile};
    const ToolResult run = RunTool(piped, m_dir / "scratch");
    EXPECT_EQ(run.exitCode, kOk) << run.err;
    EXPECT_TRUE(Bytes(run.out.begin(), run.out.end()) == sampleBytes);
}

}  // namespace
}  // namespace zembrel::cli::test
