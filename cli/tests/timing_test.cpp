// The tool's timing against the PCRs, on streams muxed by FFmpeg at test
// time (2, 10, 20, 60 and 100 Mbit/s CBR, one VBR) and on streams built
// here: the default conversion is the core's, byte for byte; the warning
// and --strict come exactly when the rate lies outside the pace's window;
// inspect's offsets match a computation made here from the headers and
// PCRs; --timing pcr puts every PCR within a tick; inspect names formats.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core_reference.h"
#include "tool_runner.h"
#include "tool_test.h"
#include "transport_stream.h"

namespace zembrel::cli::test {
namespace {

using namespace zembrel::testkit;

namespace fs = std::filesystem;

constexpr int kOk = 0, kPartial = 3, kClockCannotFollow = 6;
constexpr double kTickMs = 1000.0 / 24'576'000.0;
constexpr std::int64_t kPcrWrap = (std::int64_t{1} << 33) * 300;

// The cycle time of stride index's header in ticks within its second.
std::int64_t HeaderTicksAt(const Bytes& strides, std::size_t index) {
    return CycleTimeHeader::Load(strides.data() + index * 192).Ticks();
}

// Header minus PCR time in ms at each PCR of a stride stream, from the
// first PCR: the headers unwrapped over their one-second wrap, the PCRs
// over theirs, the PCR PID taken from the PAT's first program's PMT.
std::vector<double> OffsetsAtPcrs(const Bytes& strides) {
    std::vector<double> offsets;
    int pmtPid = -1, pcrPid = -1;
    std::int64_t ticks = 0, lastInSecond = 0, firstTicks = 0;
    std::int64_t pcrTime = 0, lastPcr = -1;
    for (std::size_t i = 0; i < strides.size() / 192; ++i) {
        const std::uint8_t* s = strides.data() + i * 192;
        const std::uint8_t* p = s + 4;
        const std::int64_t inSecond = HeaderTicksAt(strides, i);
        if (i != 0) ticks += (inSecond - lastInSecond + 24'576'000) % 24'576'000;
        lastInSecond = inSecond;
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        const bool hasField = (p[3] & 0x20) != 0;
        const std::size_t payload = hasField ? 5u + p[4] : 4u;
        if (pid == 0 && pmtPid < 0 && payload < 188) pmtPid = ((p[payload + 1 + 10] & 0x1F) << 8) | p[payload + 1 + 11];
        if (pid == pmtPid && pcrPid < 0 && payload < 188) pcrPid = ((p[payload + 1 + 8] & 0x1F) << 8) | p[payload + 1 + 9];
        if (pid != pcrPid || !hasField || p[4] < 7 || (p[5] & 0x10) == 0) continue;
        const std::int64_t base = (std::int64_t{p[6]} << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7);
        const std::int64_t pcr = base * 300 + (((p[10] & 1) << 8) | p[11]);
        if (lastPcr < 0) {
            firstTicks = ticks;
        } else {
            pcrTime += ((pcr - lastPcr) % kPcrWrap + kPcrWrap) % kPcrWrap;
        }
        lastPcr = pcr;
        offsets.push_back(static_cast<double>(ticks - firstTicks) / 24'576.0 - static_cast<double>(pcrTime) / 27'000.0);
    }
    return offsets;
}

// A number of the JSON report: the first "key": after the text before.
double JsonNumber(const std::string& json, const std::string& before, const std::string& key) {
    const std::size_t from = json.find(before);
    EXPECT_NE(from, std::string::npos) << before << " in " << json;
    const std::size_t at = json.find("\"" + key + "\":", from);
    EXPECT_NE(at, std::string::npos) << key << " in " << json;
    return std::stod(json.substr(at + key.size() + 3));
}

std::string JsonString(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\":\"");
    if (at == std::string::npos) return {};
    const std::size_t start = at + key.size() + 4;
    return json.substr(start, json.find('"', start) - start);
}

class TimingTest : public ToolTest {
protected:
    TimingTest() : ToolTest("zembrel-timing-") {}
};

// ---- Streams muxed by FFmpeg -------------------------------------------------

struct MuxedCase {
    const char* name;
    const char* file;
    bool outOfWindow;  // the rate lies outside 4.62 to 73.97 Mbit/s
    const char* rate;  // as the summary gives it
    double mbps;       // the mux rate; 0 for VBR
};
// gtest shows a row by its name.
void PrintTo(const MuxedCase& row, std::ostream* os) { *os << row.name; }

const MuxedCase kMuxed[] = {
    {"Cbr2", "cbr-2.ts", true, "2.00 Mbit/s", 2},        {"Cbr10", "cbr-10.ts", false, "10.00 Mbit/s", 10},
    {"Cbr20", "cbr-20.ts", false, "20.00 Mbit/s", 20},   {"Cbr60", "cbr-60.ts", false, "60.00 Mbit/s", 60},
    {"Cbr100", "cbr-100.ts", true, "100.00 Mbit/s", 100}, {"Vbr", "vbr.ts", true, " on average", 0},
};

class MuxedStream : public TimingTest, public ::testing::WithParamInterface<MuxedCase> {};

TEST_P(MuxedStream, PaceWarnsExactlyOutsideTheWindowAndPcrTimingLocks) {
    const MuxedCase& c = GetParam();
    const fs::path input = fs::path(ZEMBREL_FFMPEG_STREAMS) / c.file;
    const Bytes ts = ReadFile(input);
    ASSERT_GT(ts.size(), 188u * 100) << input << ": made by scripts/make-test-streams.sh";

    // The default conversion: the core's, byte for byte; the warning and
    // --strict's exit code exactly when the clock cannot follow.
    const ToolResult paced = Run({"convert", input.string(), Path("paced.m2ts").string()});
    ASSERT_EQ(paced.exitCode, kOk) << paced.err;
    const Bytes pacedOut = ReadFile(Path("paced.m2ts"));
    EXPECT_TRUE(pacedOut == CoreConversionOf(ts));
    EXPECT_NE(paced.out.find(c.rate), std::string::npos) << paced.out;
    EXPECT_NE(paced.out.find("(found in the PAT)"), std::string::npos) << paced.out;
    EXPECT_NE(paced.out.find("(found in the PMT of program 1)"), std::string::npos) << paced.out;
    if (c.outOfWindow) {
        EXPECT_NE(paced.err.find("warning: the cycle clock could not follow this stream's rate"), std::string::npos)
            << paced.err;
        EXPECT_NE(paced.err.find("4.62 to 73.97 Mbit/s"), std::string::npos) << paced.err;
        EXPECT_NE(paced.out.find("default pace     all "), std::string::npos) << paced.out;
    } else {
        EXPECT_EQ(paced.err, "");
        // The default pace until the first accepted estimate: as many
        // packets as the headers keep 1413 ticks apart from the first.
        std::size_t defaultPaced = 1;
        while (defaultPaced * 192 < pacedOut.size() &&
               ((HeaderTicksAt(pacedOut, defaultPaced) - HeaderTicksAt(pacedOut, defaultPaced - 1) + 24'576'000) %
                24'576'000) == 1413) {
            ++defaultPaced;
        }
        EXPECT_NE(paced.out.find("default pace     the first " + std::to_string(defaultPaced) + " packets"),
                  std::string::npos)
            << paced.out;
    }
    const ToolResult strict = Run({"convert", "--strict", "--quiet", input.string(), Path("strict.m2ts").string()});
    EXPECT_EQ(strict.exitCode, c.outOfWindow ? kClockCannotFollow : kOk) << strict.err;
    EXPECT_TRUE(ReadFile(Path("strict.m2ts")) == pacedOut);  // written all the same

    // inspect's offsets against this test's own reading of the headers.
    const std::vector<double> offsets = OffsetsAtPcrs(pacedOut);
    ASSERT_GT(offsets.size(), 10u);
    const ToolResult report = Run({"inspect", "--json", Path("paced.m2ts").string()});
    ASSERT_EQ(report.exitCode, kOk) << report.err;
    EXPECT_EQ(JsonString(report.out, "format"), "stride-1394");
    EXPECT_NEAR(JsonNumber(report.out, "\"timing\"", "min"), *std::min_element(offsets.begin(), offsets.end()), 0.01);
    EXPECT_NEAR(JsonNumber(report.out, "\"timing\"", "max"), *std::max_element(offsets.begin(), offsets.end()), 0.01);
    EXPECT_NEAR(JsonNumber(report.out, "\"timing\"", "final"), offsets.back(), 0.01);
    EXPECT_EQ(JsonNumber(report.out, "\"timing\"", "pcrs"), static_cast<double>(offsets.size()));
    if (!c.outOfWindow) {
        // Inside the window the clock runs at the whole ticks of the
        // estimate, 0.06 % above the PCRs' ticks per packet.
        const double pcrTicks = 188 * 8 * 24.576e6 / (c.mbps * 1e6);
        const double expected = (std::floor(pcrTicks * kPaceAllowance) / pcrTicks - 1) * 1e6;
        EXPECT_NEAR(JsonNumber(report.out, "\"timing\"", "rate_error_ppm"), expected, 30.0) << report.out;
    }

    // --timing pcr: every PCR within one tick, the packets unchanged.
    const ToolResult locked = Run({"convert", "--timing", "pcr", "--strict", input.string(), Path("locked.m2ts").string()});
    ASSERT_EQ(locked.exitCode, kOk) << locked.err;
    EXPECT_EQ(locked.err, "");
    const Bytes lockedOut = ReadFile(Path("locked.m2ts"));
    ASSERT_EQ(lockedOut.size(), pacedOut.size());
    for (std::size_t i = 0; i < lockedOut.size(); i += 192) {
        ASSERT_TRUE(std::equal(lockedOut.begin() + static_cast<std::ptrdiff_t>(i + 4),
                               lockedOut.begin() + static_cast<std::ptrdiff_t>(i + 192),
                               pacedOut.begin() + static_cast<std::ptrdiff_t>(i + 4)));
    }
    const std::vector<double> lockedOffsets = OffsetsAtPcrs(lockedOut);
    for (const double offset : lockedOffsets) ASSERT_LE(std::fabs(offset), kTickMs);
    // convert's own measure of the headers it wrote, which a bound of 0 ms
    // shows: within a tick of every PCR, and at each of them.
    const ToolResult measured = Run({"convert", "--timing", "pcr", "--strict", "--max-offset", "0", input.string(),
                                     Path("measured.m2ts").string()});
    if (measured.err.find("stray") != std::string::npos) {
        EXPECT_NE(measured.err.find("(0.000 to 0.000 ms, at " + std::to_string(lockedOffsets.size()) + " PCRs"),
                  std::string::npos)
            << measured.err;
    }
    const ToolResult lockedReport = Run({"inspect", "--json", Path("locked.m2ts").string()});
    EXPECT_LE(std::fabs(JsonNumber(lockedReport.out, "\"timing\"", "min")), kTickMs);
    EXPECT_LE(std::fabs(JsonNumber(lockedReport.out, "\"timing\"", "max")), kTickMs);
}

INSTANTIATE_TEST_SUITE_P(FFmpeg, MuxedStream, ::testing::ValuesIn(kMuxed),
                         [](const ::testing::TestParamInfo<MuxedCase>& row) { return std::string(row.param.name); });

// ---- Streams built here ------------------------------------------------------

// PAT, PMT, then PCRs every pcrSpacing packets stepping pcrStep 27 MHz
// periods, null packets between; PCRs on pcrPid (the PMT names 0x0200).
Bytes BuiltStream(std::size_t packets, std::size_t pcrSpacing, std::uint64_t pcrStep, std::uint16_t pcrPid = 0x0200,
                  bool programTables = true) {
    Bytes ts;
    std::uint64_t pcr = 27'000'000;
    for (std::size_t i = 0; i < packets; ++i) {
        Bytes packet;
        if (programTables && i == 0) {
            packet = PatPacket(5, 0x0100);
        } else if (programTables && i == 1) {
            packet = PmtPacket(0x0100, 5, 0x0200);
        } else if (i % pcrSpacing == 3) {
            packet = PcrPacket(pcrPid, pcr);
            pcr += pcrStep;
        } else {
            packet = NullPacket(static_cast<std::uint8_t>(i));
        }
        ts.insert(ts.end(), packet.begin(), packet.end());
    }
    return ts;
}

TEST_F(TimingTest, BuiltStreamsWarnExactlyOutsideTheWindow) {
    struct Row {
        const char* name;
        Bytes ts;
        bool warns;
        const char* says;  // in the summary
        const char* warning = "could not follow";
    };
    const Row rows[] = {
        // 270,000 periods (10 ms) over 10 packets: 1.50 Mbit/s, far below.
        {"Slow", BuiltStream(3000, 10, 270'000), true, "1.50 Mbit/s"},
        // Over 100 packets: 15.04 Mbit/s, inside.
        {"Inside", BuiltStream(3000, 100, 270'000), false, "15.04 Mbit/s"},
        // 27,000 periods (1 ms) over 100 packets: 150.4 Mbit/s, above.
        {"Fast", BuiltStream(3000, 100, 27'000), true, "150.40 Mbit/s"},
        // No PAT or PMT: the defaults said as defaults, PCRs elsewhere named.
        // No PAT or PMT: the defaults said as defaults, PCRs elsewhere named;
        // the default PCR PID has none, so the default pace throughout.
        {"NoTables", BuiltStream(3000, 100, 270'000, 0x0300, false), true, "PCRs elsewhere   on PID 0x0300 (30)",
         "the PCR PID 0x0FFF carries no PCR (there are PCRs on PID 0x0300 (30), but not on the PCR PID that is the "
         "default): all 3000 packets went at the default pace"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(Path("in.ts"), row.ts);
        const ToolResult r = Run({"convert", "--strict", Path("in.ts").string(), Path("out.m2ts").string()});
        EXPECT_EQ(r.exitCode, row.warns ? kClockCannotFollow : kOk) << r.err;
        EXPECT_EQ(r.err.find(row.warning) != std::string::npos, row.warns) << r.err;
        EXPECT_EQ(r.err.empty(), !row.warns) << r.err;
        EXPECT_NE(r.out.find(row.says), std::string::npos) << r.out;
        EXPECT_TRUE(ReadFile(Path("out.m2ts")) == CoreConversionOf(row.ts));
    }
    WriteFile(Path("in.ts"), rows[3].ts);
    const ToolResult defaults = Run({"convert", Path("in.ts").string(), Path("out.m2ts").string()});
    EXPECT_NE(defaults.out.find("program          1, PMT PID 0x006E (defaults: no PAT found)"), std::string::npos)
        << defaults.out;
    EXPECT_NE(defaults.out.find("PCR PID          0x0FFF (default: no PMT found of program 1)"), std::string::npos);

    // A partial last packet outranks --strict: exit code 3.
    Bytes cut = rows[0].ts;
    cut.resize(cut.size() - 50);
    WriteFile(Path("cut.ts"), cut);
    EXPECT_EQ(Run({"convert", "--strict", "--quiet", Path("cut.ts").string(), Path("out.m2ts").string()}).exitCode,
              kPartial);
}

// PAT and PMT (PCR PID 0x0200), then a PCR on pcrPid at each of the
// packets in at (sorted) with the values in pcr, null packets between.
Bytes StreamWithPcrs(std::size_t packets, const std::vector<std::size_t>& at, const std::vector<std::uint64_t>& pcr,
                     std::uint16_t pcrPid = 0x0200) {
    Bytes ts;
    std::size_t next = 0;
    for (std::size_t i = 0; i < packets; ++i) {
        Bytes packet = i == 0 ? PatPacket(5, 0x0100) : i == 1 ? PmtPacket(0x0100, 5, 0x0200) : NullPacket(0);
        if (next < at.size() && at[next] == i) packet = PcrPacket(pcrPid, pcr[next++]);
        ts.insert(ts.end(), packet.begin(), packet.end());
    }
    return ts;
}

TEST_F(TimingTest, ClaimsOfTimingHold) {
    // A PCR every 5 s, regular, 2000 packets apart (0.60 Mbit/s).
    std::vector<std::size_t> at;
    std::vector<std::uint64_t> five, back;
    for (std::size_t k = 0; k < 6; ++k) {
        at.push_back(3 + k * 2000);
        five.push_back(27'000'000 + k * 135'000'000ull);
        back.push_back(900'000'000 - k * 270'000);  // each 10 ms before the last
    }
    const Bytes fiveSeconds = StreamWithPcrs(12'000, at, five);
    const Bytes backwards = StreamWithPcrs(12'000, at, back);
    // The PMT names 0x0200; the PCRs are on 0x0300.
    const Bytes wrongPid = BuiltStream(3000, 100, 270'000, 0x0300);
    // VBR inside the window: 40 ms intervals of 266 and 399 packets by
    // turns (10 and 15 Mbit/s); each paced by the one before, so the
    // headers run ahead by some 6.7 ms every two intervals.
    std::vector<std::size_t> vbrAt;
    std::vector<std::uint64_t> vbrPcr;
    for (std::size_t k = 0, packet = 3; k < 60; ++k, packet += k % 2 ? 266 : 399) {
        vbrAt.push_back(packet);
        vbrPcr.push_back(27'000'000 + k * 1'080'000);
    }
    const Bytes vbr = StreamWithPcrs(vbrAt.back() + 10, vbrAt, vbrPcr);

    struct Row {
        const char* name;
        const Bytes* ts;
        std::vector<std::string> options;
        int strictExit;
        const char* warning;  // nullptr: none
        const char* summary;  // in the summary, or nullptr
    };
    const Row rows[] = {
        // A long regular interval is an interval, not a restart: locked.
        {"FiveSecondsPcr", &fiveSeconds, {"--timing", "pcr"}, kOk, nullptr,
         "locked to the PCRs for 10000 packets of 12000"},
        {"BackwardsPcr", &backwards, {"--timing", "pcr"}, kClockCannotFollow,
         "--timing pcr could not lock 10004 of 12000 packets to the PCRs: the PCR clock restarted", "not locked"},
        {"BackwardsPace", &backwards, {}, kClockCannotFollow,
         "no pace estimate was accepted (no PCR continues the clock of the one before", nullptr},
        {"WrongPidPace", &wrongPid, {}, kClockCannotFollow,
         "the PCR PID 0x0200 carries no PCR (there are PCRs on PID 0x0300 (30), but not on the PCR PID that the PMT names)",
         nullptr},
        {"VbrPace", &vbr, {}, kClockCannotFollow, "the headers stray up to", nullptr},
        {"VbrPaceWithinAWiderBound", &vbr, {"--max-offset", "1000"}, kOk, nullptr, nullptr},
        {"VbrPcr", &vbr, {"--timing", "pcr"}, kOk, nullptr, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(Path("in.ts"), *row.ts);
        std::vector<std::string> args{"convert", "--strict"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.push_back(Path("in.ts").string());
        args.push_back(Path("out.m2ts").string());
        const ToolResult r = Run(args);
        EXPECT_EQ(r.exitCode, row.strictExit) << r.err;
        if (row.warning == nullptr) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(row.warning), std::string::npos) << r.err;
        }
        if (row.summary != nullptr) {
            EXPECT_NE(r.out.find(row.summary), std::string::npos) << r.out;
        }
        if (row.options.empty() || row.options[0] != "--timing") {
            EXPECT_TRUE(ReadFile(Path("out.m2ts")) == CoreConversionOf(*row.ts));  // the filter's, byte for byte
        }
    }

    // Without --strict a bound judges nothing, and convert says so.
    WriteFile(Path("in.ts"), vbr);
    const ToolResult loose = Run({"convert", "--max-offset", "1", Path("in.ts").string(), Path("out.m2ts").string()});
    EXPECT_EQ(loose.exitCode, kOk) << loose.err;
    EXPECT_NE(loose.err.find("--max-offset bounds the headers only with --strict"), std::string::npos) << loose.err;

    // Locked over 5-second intervals: every PCR within a tick.
    WriteFile(Path("in.ts"), fiveSeconds);
    ASSERT_EQ(Run({"convert", "--quiet", "--timing", "pcr", Path("in.ts").string(), Path("out.m2ts").string()}).exitCode, kOk);
    for (const double offset : OffsetsAtPcrs(ReadFile(Path("out.m2ts")))) EXPECT_LE(std::fabs(offset), kTickMs);
    // inspect of that output measures it so...
    const ToolResult locked = Run({"inspect", "--json", Path("out.m2ts").string()});
    EXPECT_NEAR(JsonNumber(locked.out, "\"timing\"", "max"), 0.0, kTickMs) << locked.out;
    EXPECT_EQ(JsonNumber(locked.out, "\"timing\"", "pcr_restarts"), 0.0);
    // ... and of the pace's output sees its default pace: 2000 x 1413 ticks
    // (115 ms) for every 5 s.
    ASSERT_EQ(Run({"convert", "--quiet", Path("in.ts").string(), Path("paced.m2ts").string()}).exitCode, kOk);
    const ToolResult paced = Run({"inspect", "--json", Path("paced.m2ts").string()});
    EXPECT_NEAR(JsonNumber(paced.out, "\"timing\"", "final"), 5 * (115.0 - 5000.0), 5.0) << paced.out;

    // inspect says what convert --strict judges.
    WriteFile(Path("in.ts"), vbr);
    const ToolResult would = Run({"inspect", Path("in.ts").string()});
    EXPECT_NE(would.out.find("clock follows    no: every PCR interval inside the window, but the headers would stray"),
              std::string::npos)
        << would.out;
    const ToolResult wider = Run({"inspect", "--max-offset", "1000", Path("in.ts").string()});
    EXPECT_NE(wider.out.find("clock follows    yes"), std::string::npos) << wider.out;
    WriteFile(Path("in.ts"), backwards);
    const ToolResult none = Run({"inspect", Path("in.ts").string()});
    EXPECT_NE(none.out.find("clock follows    no: no pace estimate"), std::string::npos) << none.out;
    // Against PCRs that all restart the clock, the headers are not measured at 0.000 ms.
    EXPECT_NE(none.out.find("  timing           not measurable: each of the 5 PCRs after the first restarts"),
              std::string::npos)
        << none.out;
}

TEST_F(TimingTest, PcrTimingThroughAPipeAndWithTooFewPcrs) {
    // Standard input to standard output gives the file's bytes.
    const Bytes ts = BuiltStream(5000, 37, 250'000);
    WriteFile(Path("in.ts"), ts);
    ASSERT_EQ(Run({"convert", "--timing", "pcr", Path("in.ts").string(), Path("file.m2ts").string()}).exitCode, kOk);
    const ToolResult piped = RunTool(ToolRun{{"convert", "--timing=pcr", "-", "-"}, Path("in.ts"), StdoutTo::kFile},
                                     m_dir / "scratch");
    ASSERT_EQ(piped.exitCode, kOk) << piped.err;
    EXPECT_TRUE(Bytes(piped.out.begin(), piped.out.end()) == ReadFile(Path("file.m2ts")));
    for (const double offset : OffsetsAtPcrs(ReadFile(Path("file.m2ts")))) ASSERT_LE(std::fabs(offset), kTickMs);

    // No PCR at all: the default pace, with a warning, and --strict says so.
    const Bytes none = BuiltStream(500, 1000, 0);
    WriteFile(Path("none.ts"), none);
    const ToolResult r = Run({"convert", "--timing", "pcr", "--strict", Path("none.ts").string(), Path("none.m2ts").string()});
    EXPECT_EQ(r.exitCode, kClockCannotFollow);
    EXPECT_NE(r.err.find("too few to follow"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFile(Path("none.m2ts")) == CoreConversionOf(none));

    EXPECT_EQ(Run({"convert", "--timing", "exact", Path("in.ts").string(), Path("x.m2ts").string()}).exitCode, 2);
}

TEST_F(TimingTest, InspectNamesTheFormat) {
    const Bytes ts = BuiltStream(600, 50, 270'000);
    Bytes arrival, ts204;
    std::uint32_t time = 0x3FFFF000;  // wraps at 2^30 on the way
    for (std::size_t i = 0; i < ts.size() / 188; ++i) {
        const std::uint32_t word = (2u << 30) | (time & 0x3FFFFFFF);
        for (int shift = 24; shift >= 0; shift -= 8) arrival.push_back(static_cast<std::uint8_t>(word >> shift));
        arrival.insert(arrival.end(), ts.begin() + static_cast<std::ptrdiff_t>(i * 188),
                       ts.begin() + static_cast<std::ptrdiff_t>(i * 188 + 188));
        time += 5400;  // 50 packets to 10 ms, as the PCRs step
        ts204.insert(ts204.end(), ts.begin() + static_cast<std::ptrdiff_t>(i * 188),
                     ts.begin() + static_cast<std::ptrdiff_t>(i * 188 + 188));
        ts204.insert(ts204.end(), 16, 0xA5);
    }
    Bytes noise(50'000);
    std::mt19937 random(7);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random() % 0x47);  // never a sync byte
    const struct {
        const char* key;
        Bytes data;
    } rows[] = {{"ts-188", ts}, {"stride-1394", CoreConversionOf(ts)}, {"stride-27mhz", arrival},
                {"ts-204", ts204}, {"unknown", noise}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        WriteFile(Path("in.bin"), row.data);
        const ToolResult json = Run({"inspect", "--json", Path("in.bin").string()});
        EXPECT_EQ(json.exitCode, kOk) << json.err;
        EXPECT_EQ(JsonString(json.out, "format"), row.key) << json.out;
        const ToolResult text = Run({"inspect", Path("in.bin").string()});
        EXPECT_NE(text.out.find("format            "), std::string::npos) << text.out;
    }
    // The arrival times keep time with the PCRs: 2700 periods per 100 packets.
    WriteFile(Path("in.bin"), arrival);
    const ToolResult json = Run({"inspect", "--json", Path("in.bin").string()});
    EXPECT_NEAR(JsonNumber(json.out, "\"timing\"", "final"), 0.0, 0.001) << json.out;
    // A 188-byte stream: what convert would do.
    WriteFile(Path("in.bin"), ts);
    const ToolResult would = Run({"inspect", Path("in.bin").string()});
    EXPECT_NE(would.out.find("convert would"), std::string::npos) << would.out;
    EXPECT_NE(would.out.find("clock follows    yes"), std::string::npos) << would.out;
}

TEST_F(TimingTest, PlotIsAnSvgWithLabelledAxesAndMarks) {
    // A slow part (rejected) and a restart of the PCR clock.
    Bytes ts = BuiltStream(2000, 10, 270'000);
    const Bytes more = BuiltStream(3000, 100, 270'000);
    ts.insert(ts.end(), more.begin(), more.end());
    WriteFile(Path("in.ts"), ts);
    ASSERT_EQ(Run({"convert", "--quiet", Path("in.ts").string(), Path("out.m2ts").string()}).exitCode, kOk);
    const ToolResult r = Run({"inspect", "--plot", Path("plot.svg").string(), Path("out.m2ts").string()});
    ASSERT_EQ(r.exitCode, kOk) << r.err;
    const Bytes svg = ReadFile(Path("plot.svg"));
    const std::string text(svg.begin(), svg.end());
    for (const char* part : {"<svg xmlns='http://www.w3.org/2000/svg'", "stream time by the PCRs (s)",
                             "pace (ticks of 24.576 MHz per packet", "header time − PCR time (ms)",
                             "fill='#f4b6b6'", "stroke-dasharray='5,4'", "</svg>"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(text.find("http://", text.find("<svg") + 20), std::string::npos);  // nothing fetched from elsewhere
}

}  // namespace
}  // namespace zembrel::cli::test
