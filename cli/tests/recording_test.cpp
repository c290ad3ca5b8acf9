// Recordings as users have them: damaged packets, a spacing lost
// mid-stream or cut at the start, names that are not UTF-8, reports with
// long lists, the plot of a stream with a PCR on every packet. Each case is
// a row; the conversions are checked against the core's, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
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

constexpr int kOk = 0, kError = 1, kUsage = 2, kPartial = 3, kLostSync = 7;

// A recording: PAT, PMT (program 1, PMT PID 0x0100, PCR PID 0x0200), then
// packets on PID 0x0300 with payload that holds no sync byte, a PCR every
// 50 packets, 10 ms apart (15.04 Mbit/s).
Bytes Recording(std::size_t packets) {
    std::mt19937 random(11);
    Bytes ts;
    std::uint64_t pcr = 27'000'000;
    for (std::size_t i = 0; i < packets; ++i) {
        Bytes packet;
        if (i == 0) {
            packet = PatPacket(1, 0x0100);
        } else if (i == 1) {
            packet = PmtPacket(0x0100, 1, 0x0200);
        } else if (i % 50 == 7) {
            packet = PcrPacket(0x0200, pcr);
            pcr += 270'000;
        } else {
            Bytes payload(184);
            for (auto& b : payload) b = static_cast<std::uint8_t>(random() % 0x46);  // never 0x47
            packet = TsPacket(0x0300, kPayloadOnly, {}, payload);
        }
        Append(ts, packet);
    }
    return ts;
}

Bytes Cut(const Bytes& data, std::size_t from, std::size_t to) {
    Bytes out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(from));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(to), data.end());
    return out;
}

// True when text is UTF-8 through and through, without a control
// character but the line ends.
bool CleanUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        if (c < 0x20 && c != '\n') return false;
        i += length;
    }
    return true;
}

class RecordingTest : public ToolTest {
protected:
    RecordingTest() : ToolTest("zembrel-recording-") {}
    // Converts data (as in.ts) into out.m2ts with the options.
    ToolResult Convert(const Bytes& data, std::vector<std::string> options = {}) {
        WriteFile(Path("in.ts"), data);
        options.insert(options.begin(), "convert");
        options.push_back(Path("in.ts").string());
        options.push_back(Path("out.m2ts").string());
        return Run(options);
    }
};

TEST_F(RecordingTest, DamagedPacketsAreConvertedAsTheyAreAndCounted) {
    const Bytes clean = Recording(2000);
    struct Row {
        const char* name;
        std::vector<std::size_t> damaged;  // packets whose sync byte is wrong
        int exitCode;
        const char* says;
    };
    const Row rows[] = {
        {"Packet0", {0}, kOk, "has 1 damaged packet (no 0x47 sync byte, among packets in step), the first at packet 0"},
        {"Packet1", {1}, kOk, "has 1 damaged packet"},
        {"Packet3", {3}, kOk, "has 1 damaged packet"},
        {"TwoAtTheStartAndMoreLater", {1, 5, 900, 1500, 1999}, kOk, "has 5 damaged packets"},
        // Two in a row are damaged too (three would mean the spacing was lost).
        {"TwoInARow", {800, 801, 1998, 1999}, kOk, "has 4 damaged packets"},
        // More than one in eight at the start: not a transport stream, by the same rule as inspect's.
        {"OneInFourOfTheFirst256", {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72, 76, 80, 84,
                                    88, 92, 96, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 144, 148, 152},
         kError, "does not look like a 188-byte transport stream"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes damaged = clean;
        for (const std::size_t p : row.damaged) damaged[p * 188] = 0x46;
        const ToolResult r = Convert(damaged, {"--quiet"});
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
        if (row.exitCode != kOk) continue;
        EXPECT_TRUE(ReadFile(Path("out.m2ts")) == CoreConversionOf(damaged));
        // Both timings' summaries count them.
        for (const char* timing : {"pace", "pcr"}) {
            const ToolResult said = Convert(damaged, {"--timing", timing});
            EXPECT_NE(said.out.find("without sync     " + std::to_string(row.damaged.size()) + " packet"),
                      std::string::npos)
                << timing << "\n" << said.out;
        }
        // --resync keeps damaged packets where they are: nothing to repair.
        const ToolResult resynced = Convert(damaged, {"--quiet", "--resync", "--strict"});
        EXPECT_EQ(resynced.exitCode, kOk) << resynced.err;
        EXPECT_TRUE(ReadFile(Path("out.m2ts")) == CoreConversionOf(damaged));
        const ToolResult report = Run({"inspect", "--json", Path("in.ts").string()});
        EXPECT_NE(report.out.find("\"format\":\"ts-188\""), std::string::npos) << report.out;
    }
}

TEST_F(RecordingTest, LostSyncIsSaidAndResyncRealigns) {
    const Bytes clean = Recording(3000);
    Bytes garbage(50);
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i);  // no 0x47
    Bytes inserted = Cut(clean, 500 * 188, 500 * 188);
    inserted.insert(inserted.begin() + 500 * 188, garbage.begin(), garbage.end());

    // One byte lost in packet 1000: it ends a byte early, the rest is out
    // of step. --resync keeps packet 1000 (its last byte is packet 1001's
    // sync byte) and drops the other 187 bytes of 1001.
    const Bytes lost = Cut(clean, 1000 * 188 + 50, 1000 * 188 + 51);
    const Bytes lostRepaired = Cut(lost, 1001 * 188, 1002 * 188 - 1);

    struct Row {
        const char* name;
        Bytes input;
        const char* warning;  // without --resync
        Bytes repaired;       // what --resync converts
        const char* summary;  // of the --resync run
    };
    const Row rows[] = {
        {"ByteLost", lost,
         "lost its 188-byte sync at byte 188188 (packet 1001): 1998 of 2999 packets are out of step", lostRepaired,
         "resynced         1 time, 187 bytes dropped (the first at byte 188188)"},
        {"BytesInserted", inserted, "lost its 188-byte sync at byte 94000 (packet 500)", clean,
         "resynced         1 time, 50 bytes dropped (the first at byte 94000)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Said even with --quiet; the output is the filter's, byte for byte.
        const ToolResult quiet = Convert(row.input, {"--quiet"});
        EXPECT_NE(quiet.err.find(row.warning), std::string::npos) << quiet.err;
        EXPECT_NE(quiet.err.find("--resync"), std::string::npos) << quiet.err;
        EXPECT_TRUE(ReadFile(Path("out.m2ts")) == CoreConversionOf(row.input));
        EXPECT_EQ(Convert(row.input, {"--quiet", "--strict"}).exitCode, kLostSync);

        const ToolResult repaired = Convert(row.input, {"--resync", "--strict"});
        EXPECT_EQ(repaired.exitCode, kOk) << repaired.err;
        EXPECT_NE(repaired.out.find(row.summary), std::string::npos) << repaired.out;
        EXPECT_EQ(repaired.err.find("out of step"), std::string::npos) << repaired.err;
        EXPECT_TRUE(ReadFile(Path("out.m2ts")) == CoreConversionOf(row.repaired));
        // The PCR timing takes the same repair.
        const ToolResult locked = Convert(row.input, {"--resync", "--timing", "pcr", "--quiet"});
        EXPECT_EQ(locked.exitCode, kOk) << locked.err;
        EXPECT_EQ(ReadFile(Path("out.m2ts")).size(), row.repaired.size() / 188 * 192);
    }

    // Cut mid-packet at the start: refused as it is, realigned with --resync.
    const Bytes cut(clean.begin() + 100, clean.end());
    const ToolResult refused = Convert(cut);
    EXPECT_EQ(refused.exitCode, kError);
    EXPECT_NE(refused.err.find("its 188-byte packets begin at byte 88"), std::string::npos) << refused.err;
    const ToolResult realigned = Convert(cut, {"--resync", "--quiet"});
    EXPECT_EQ(realigned.exitCode, kOk) << realigned.err;
    EXPECT_TRUE(ReadFile(Path("out.m2ts")) == CoreConversionOf(Bytes(clean.begin() + 188, clean.end())));
}

TEST_F(RecordingTest, UnwrapOfRecordsOutOfStepIsSaidAndResyncRealigns) {
    const Bytes ts = Recording(3000);
    Bytes parity;  // 204-byte records: each packet and 16 bytes of parity, never 0x47
    for (std::size_t at = 0; at < ts.size(); at += 188) {
        parity.insert(parity.end(), ts.begin() + static_cast<std::ptrdiff_t>(at),
                      ts.begin() + static_cast<std::ptrdiff_t>(at + 188));
        parity.insert(parity.end(), 16, static_cast<std::uint8_t>(at / 188 % 0x46));
    }
    struct Layout {
        const char* name;
        Bytes records;
        std::size_t recordBytes, offset;
    };
    const Layout layouts[] = {{"Stride", CoreConversionOf(ts), 192, 4}, {"Parity", parity, 204, 0}};
    const auto without = [&ts](std::size_t from, std::size_t to) { return Cut(ts, from * 188, to * 188); };
    for (const Layout& layout : layouts) {
        const std::size_t r = layout.recordBytes;
        const std::string spacing = std::to_string(r) + "-byte sync";
        Bytes added = layout.records;
        const Bytes garbage(50, 0x12);
        added.insert(added.begin() + static_cast<std::ptrdiff_t>(500 * r), garbage.begin(), garbage.end());
        Bytes endLost = layout.records;  // the last three records without their sync byte
        for (std::size_t k = 2997; k < 3000; ++k) endLost[k * r + layout.offset] = 0;
        struct Damage {
            const char* name;
            Bytes input;
            std::string warning;  // with --quiet
            Bytes repaired;       // the packets --resync gives
            std::string summary;  // of the --resync run
        };
        // A byte lost inside record 1000's packet: that record is short and
        // dropped with it; bytes added between records: only they go; a
        // start cut mid-record: the rest of that record goes; records out
        // of step to the end: they go, all of them.
        const Damage damages[] = {
            {"ByteLost", Cut(layout.records, 1000 * r + 50, 1000 * r + 51),
             "lost its " + spacing + " at byte " + std::to_string(1001 * r) + " (packet 1001)", without(1000, 1001),
             "resynced         1 time, " + std::to_string(r - 1) + " bytes dropped (the first at byte " +
                 std::to_string(1000 * r) + ")"},
            {"BytesAdded", added, "lost its " + spacing + " at byte " + std::to_string(500 * r) + " (packet 500)", ts,
             "resynced         1 time, 50 bytes dropped (the first at byte " + std::to_string(500 * r) + ")"},
            {"CutStart", Cut(layout.records, 0, 100), "is out of " + spacing + " from its start", without(0, 1),
             "resynced         1 time, " + std::to_string(r - 100) + " bytes dropped (the first at byte 0)"},
            // Out of step up to the very end, which ends on a whole record:
            // every byte from there is broken, none a partial record.
            {"EndLost", endLost, "lost its " + spacing + " at byte " + std::to_string(2997 * r) + " (packet 2997)",
             without(2997, 3000),
             "resynced         not at all: no run of sync bytes after the loss, the " + std::to_string(3 * r) +
                 " bytes from byte " + std::to_string(2997 * r) + " to the end dropped"},
        };
        for (const Damage& damage : damages) {
            SCOPED_TRACE(std::string(layout.name) + "/" + damage.name);
            WriteFile(Path("in"), damage.input);
            const auto unwrap = [&](std::vector<std::string> options) {
                options.insert(options.begin(), "unwrap");
                options.push_back(Path("in").string());
                options.push_back(Path("out.ts").string());
                return Run(options);
            };
            // Said even with --quiet; the records unwrapped as they stand,
            // up to a partial last record (its packet too when it holds one).
            Bytes asTheyStand = PacketsOf(damage.input, r, layout.offset);
            std::size_t tail = damage.input.size() % r;
            if (tail >= layout.offset + 188) {
                const auto packet = damage.input.end() - static_cast<std::ptrdiff_t>(tail - layout.offset);
                asTheyStand.insert(asTheyStand.end(), packet, packet + 188);
                tail -= layout.offset + 188;
            }
            const ToolResult quiet = unwrap({"--quiet"});
            EXPECT_EQ(quiet.exitCode, tail == 0 ? kOk : kPartial) << quiet.err;
            EXPECT_NE(quiet.err.find(damage.warning), std::string::npos) << quiet.err;
            EXPECT_NE(quiet.err.find("unwrap with --resync"), std::string::npos) << quiet.err;
            EXPECT_TRUE(ReadFile(Path("out.ts")) == asTheyStand);
            EXPECT_EQ(unwrap({"--quiet", "--strict"}).exitCode, kLostSync);

            const ToolResult repaired = unwrap({"--resync", "--strict"});
            EXPECT_EQ(repaired.exitCode, kOk) << repaired.err;
            EXPECT_NE(repaired.out.find(damage.summary), std::string::npos) << repaired.out;
            EXPECT_EQ(repaired.err.find("out of step"), std::string::npos) << repaired.err;
            // A spacing never found again is said as such, not as 0 repairs.
            EXPECT_EQ(repaired.err.find("0 times"), std::string::npos) << repaired.err;
            // Each packet one of the input's, in order, and none left out but the broken.
            EXPECT_TRUE(ReadFile(Path("out.ts")) == damage.repaired);
        }
        // In step: nothing said, nothing dropped.
        WriteFile(Path("in"), layout.records);
        const ToolResult clean = Run({"unwrap", "--strict", "--resync", Path("in").string(), Path("out.ts").string()});
        EXPECT_EQ(clean.exitCode, kOk) << clean.err;
        EXPECT_EQ(clean.err, "");
        EXPECT_EQ(clean.out.find("resynced"), std::string::npos) << clean.out;
        EXPECT_TRUE(ReadFile(Path("out.ts")) == ts);
        // Two damaged records in a row are in step: --resync keeps them.
        Bytes damaged = layout.records;
        for (const std::size_t k : {std::size_t{1000}, std::size_t{1001}}) damaged[k * r + layout.offset] = 0x46;
        WriteFile(Path("in"), damaged);
        const ToolResult kept = Run({"unwrap", "--quiet", "--strict", "--resync", Path("in").string(), Path("out.ts").string()});
        EXPECT_EQ(kept.exitCode, kOk) << kept.err;
        EXPECT_TRUE(ReadFile(Path("out.ts")) == PacketsOf(damaged, r, layout.offset));
    }
}

// Each refusal says what to do instead, and doing it works: the refused
// command, what the refusal says, and the commands its advice names, each
// of which must then succeed. IN is the input, MID a file between two
// advised commands, OUT the output.
TEST_F(RecordingTest, RefusalsGiveAdviceThatWorks) {
    const Bytes ts = Recording(400);
    const Bytes strides = CoreConversionOf(ts);
    const auto withHeaders = [&ts](std::uint32_t header) {
        Bytes records;
        for (std::size_t at = 0; at < ts.size(); at += 188) {
            for (int shift = 24; shift >= 0; shift -= 8) records.push_back(static_cast<std::uint8_t>(header >> shift));
            records.insert(records.end(), ts.begin() + static_cast<std::ptrdiff_t>(at),
                           ts.begin() + static_cast<std::ptrdiff_t>(at + 188));
        }
        return records;
    };
    const Bytes arrivals = withHeaders(0x3FFFFFFF);
    const Bytes cutArrivals(arrivals.begin() + 100, arrivals.end());
    Bytes parity, wide;  // 204-byte records; 200-byte ones with the packet at byte 8
    for (std::size_t at = 0; at < ts.size(); at += 188) {
        const auto packet = ts.begin() + static_cast<std::ptrdiff_t>(at);
        parity.insert(parity.end(), packet, packet + 188);
        parity.insert(parity.end(), 16, 0x00);
        wide.insert(wide.end(), 8, 0x00);
        wide.insert(wide.end(), packet, packet + 188);
        wide.insert(wide.end(), 4, 0x00);
    }
    using Command = std::vector<std::string>;
    const Command convert{"convert", "IN", "OUT"};
    struct Row {
        const char* name;
        Bytes input;
        Command refused;
        const char* says;
        std::vector<Command> advised;
        bool inspectSaysIt = false;  // inspect IN gives the same reason, of a file of no known format
    };
    const Row rows[] = {
        {"ArrivalTimingOfATransportStream", ts, {"convert", "--timing", "arrival", "IN", "OUT"},
         "it is an MPEG-2 transport stream of 188-byte packets, not 192-byte packets whose headers hold 27 MHz "
         "arrival times; nothing was written. Leave --timing arrival out",
         {convert}},
        {"ArrivalTimingOfZeroHeaders", withHeaders(0), {"convert", "--timing", "arrival", "IN", "OUT"},
         "it is a stride stream: 192-byte packets, each header an IEEE 1394 cycle time (24.576 MHz), not 192-byte "
         "packets whose headers hold 27 MHz arrival times; nothing was written. Make 188-byte packets of it first "
         "with 'zembrel unwrap', and convert those without --timing arrival",
         {{"unwrap", "IN", "MID"}, {"convert", "MID", "OUT"}}},
        {"ArrivalTimingOfConstantHeaders", withHeaders(0x01020304), {"convert", "--timing", "arrival", "IN", "OUT"},
         "Make 188-byte packets of it first with 'zembrel unwrap'", {{"unwrap", "IN", "MID"}, {"convert", "MID", "OUT"}}},
        {"ArrivalTimingOf204BytePackets", parity, {"convert", "--timing", "arrival", "IN", "OUT"},
         "it is an MPEG-2 transport stream of 204-byte packets (188 + 16 parity bytes), not",
         {{"unwrap", "IN", "MID"}, {"convert", "MID", "OUT"}}},
        {"AStrideStream", strides, convert, "('zembrel unwrap' makes one of it); nothing was written. To convert it "
         "all the same, add --force", {{"unwrap", "IN", "MID"}, {"convert", "MID", "OUT"}}},
        {"204BytePackets", parity, convert, "('zembrel unwrap' makes 188-byte packets of it)",
         {{"unwrap", "IN", "MID"}, {"convert", "MID", "OUT"}}},
        {"CutMidPacket", Bytes(ts.begin() + 100, ts.end()), convert, "--resync drops the 88 bytes before them",
         {{"convert", "--resync", "IN", "OUT"}}, true},
        {"AStrideStreamCutMidRecord", Bytes(strides.begin() + 100, strides.end()), convert,
         "cut mid-record: its records begin at byte 92", {{"unwrap", "--resync", "IN", "MID"}, {"convert", "MID", "OUT"}},
         true},
        {"204BytePacketsCutMidRecord", Bytes(parity.begin() + 100, parity.end()), convert,
         "'zembrel unwrap --resync' makes 188-byte packets of it", {{"unwrap", "--resync", "IN", "MID"}, {"convert", "MID", "OUT"}},
         true},
        {"ResyncOfArrivalTimes", withHeaders(0x3FFFFFFF), {"convert", "--resync", "IN", "OUT"}, "Leave --resync out",
         {convert}},
        {"ArrivalTimingOfArrivalTimesCutMidRecord", cutArrivals, {"convert", "--timing", "arrival", "IN", "OUT"},
         "192-byte packets whose headers hold a 27 MHz arrival time (2 bits copy permission, 30 bits time), cut "
         "mid-record: its records begin at byte 92",
         {{"unwrap", "--resync", "IN", "MID"}, {"convert", "MID", "OUT"}}},
        {"AProgramNotListed", ts, {"convert", "--program", "5", "IN", "OUT"},
         "its PAT lists program 1, not 5; nothing was written. Name one of them (--program 1), or leave --program out",
         {{"convert", "--program", "1", "IN", "OUT"}, convert}},
        {"UnwrapOfATransportStream", ts, {"unwrap", "IN", "OUT"}, "'zembrel convert' takes it as it is", {convert}},
        {"UnwrapOfATransportStreamCutMidPacket", Bytes(ts.begin() + 100, ts.end()), {"unwrap", "IN", "OUT"},
         "'zembrel convert --resync' takes it as it is", {{"convert", "--resync", "IN", "OUT"}}},
        {"UnwrapOfOtherRecords", wide, {"unwrap", "IN", "OUT"}, "give it with --stride N and --offset N",
         {{"unwrap", "--stride", "200", "--offset", "8", "IN", "OUT"}}},
    };
    const auto run = [this](const Command& command) {
        Command args;
        for (const std::string& arg : command) {
            args.push_back(arg == "IN" ? Path("in").string() : arg == "MID" ? Path("mid").string()
                                                             : arg == "OUT" ? Path("out").string()
                                                                            : arg);
        }
        args.insert(args.begin() + 1, "--quiet");
        return Run(args);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(Path("in"), row.input);
        fs::remove(Path("out"));
        const ToolResult refused = run(row.refused);
        EXPECT_EQ(refused.exitCode, kError) << refused.err;
        EXPECT_NE(refused.err.find(row.says), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(Path("out")));
        if (row.inspectSaysIt) {
            const ToolResult inspected = Run({"inspect", Path("in").string()});
            EXPECT_NE(inspected.out.find("convert           refuses it without --force: "), std::string::npos)
                << inspected.out;
            EXPECT_NE(inspected.out.find(row.says), std::string::npos) << inspected.out;
        }
        for (const Command& advised : row.advised) {
            const ToolResult done = run(advised);
            EXPECT_EQ(done.exitCode, kOk) << advised[1] << "\n" << done.err;
        }
    }
}

TEST_F(RecordingTest, OtherFormatsAreNamedInEveryMessage) {
    const Bytes ts = Recording(400);
    Bytes arrival;
    std::uint32_t time = 123'456'789;
    for (std::size_t i = 0; i < 400; ++i) {
        const std::uint32_t word = time & 0x3FFFFFFF;  // 27 MHz arrival times, as m2ts recordings have
        for (int shift = 24; shift >= 0; shift -= 8) arrival.push_back(static_cast<std::uint8_t>(word >> shift));
        arrival.insert(arrival.end(), ts.begin() + static_cast<std::ptrdiff_t>(i * 188),
                       ts.begin() + static_cast<std::ptrdiff_t>(i * 188 + 188));
        time += 5400;
    }
    // An m2ts recording: its packets converted by their arrival times, and
    // never called a stride stream such as this tool writes.
    const ToolResult m2ts = Convert(arrival);
    EXPECT_EQ(m2ts.exitCode, kOk) << m2ts.err;
    EXPECT_NE(m2ts.out.find("27 MHz arrival times"), std::string::npos) << m2ts.out;
    EXPECT_EQ(m2ts.err.find("such as this tool writes"), std::string::npos) << m2ts.err;
    // inspect names it so, and says what convert makes of it.
    const ToolResult report = Run({"inspect", Path("in.ts").string()});
    EXPECT_NE(report.out.find("convert           takes its packets, each header from its 27 MHz arrival time"),
              std::string::npos)
        << report.out;

    // A stride stream as this tool writes it: refused for what it is.
    const ToolResult stride = Convert(CoreConversionOf(ts));
    EXPECT_EQ(stride.exitCode, kError);
    EXPECT_NE(stride.err.find("cycle times"), std::string::npos) << stride.err;
    EXPECT_NE(stride.err.find("such as this tool writes"), std::string::npos) << stride.err;
}

TEST_F(RecordingTest, ReportsAreValidForAnyName) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX names: any bytes but '/' and NUL";
#endif
    // Not UTF-8, control characters, markup.
    const std::string name = std::string("rec \xFF\xFE <&> \x01\x1B[31m") + "'\".ts";
    const fs::path file = Path(name);
    WriteFile(file, CoreConversionOf(Recording(600)));

    const ToolResult json = Run({"inspect", "--json", file.string()});
    ASSERT_EQ(json.exitCode, kOk) << json.err;
    EXPECT_TRUE(CleanUtf8(json.out)) << json.out;
    EXPECT_NE(json.out.find("\"file\":\"" + fs::path(m_dir).string()), std::string::npos);
    EXPECT_NE(json.out.find("rec \xEF\xBF\xBD\xEF\xBF\xBD <&> \\u0001\\u001b[31m'\\\".ts\""), std::string::npos)
        << json.out;

    const ToolResult plot = Run({"inspect", "--plot", Path("plot.svg").string(), file.string()});
    ASSERT_EQ(plot.exitCode, kOk) << plot.err;
    const Bytes svg = ReadFile(Path("plot.svg"));
    const std::string text(svg.begin(), svg.end());
    EXPECT_TRUE(CleanUtf8(text));
    EXPECT_NE(text.find("rec \xEF\xBF\xBD\xEF\xBF\xBD &lt;&amp;&gt; \xEF\xBF\xBD\xEF\xBF\xBD[31m&apos;&quot;.ts"),
              std::string::npos);

    // The picture and the report on one standard output: refused.
    const ToolResult both = Run({"inspect", "--json", "--plot", "-", file.string()});
    EXPECT_EQ(both.exitCode, kUsage);
    EXPECT_NE(both.err.find("name a file for it"), std::string::npos) << both.err;
    EXPECT_EQ(both.out, "");
}

TEST_F(RecordingTest, ListsAndPlotsStayBounded) {
    // PCRs on 100 PIDs beside the PCR PID, and packets on 300 PIDs.
    Bytes ts = Recording(200);
    for (std::uint16_t pid = 0x1000; pid < 0x1000 + 300; ++pid) {
        Append(ts, pid < 0x1000 + 100 ? PcrPacket(pid, 27'000'000) : TsPacket(pid, kPayloadOnly, {}, Bytes(184, 0)));
    }
    const ToolResult summary = Convert(ts, {"--force"});
    EXPECT_NE(summary.out.find("PIDs 0x1000 (1), 0x1001 (1), 0x1002 (1), 0x1003 (1), 0x1004 (1), 0x1005 (1), "
                               "0x1006 (1), 0x1007 (1) and 92 more PIDs, not the PCR PID"),
              std::string::npos)
        << summary.out;
    const ToolResult report = Run({"inspect", Path("in.ts").string()});
    EXPECT_NE(report.out.find("... and on 92 more PIDs"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("... and 240 more PIDs with 240 packets"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("0x0300"), std::string::npos);  // the busiest PID stays listed
    EXPECT_LT(report.out.size(), 8000u);

    // A PCR on every packet, going back every 10: the picture stays small.
    Bytes dense;
    Append(dense, PatPacket(1, 0x0100));
    Append(dense, PmtPacket(0x0100, 1, 0x0200));
    for (std::size_t i = 0; i < 60'000; ++i) {
        Append(dense, PcrPacket(0x0200, 27'000'000 + (i % 10) * 2'000 + (i / 10) * 1'000));
    }
    WriteFile(Path("dense.ts"), dense);
    ASSERT_EQ(Run({"convert", "--quiet", Path("dense.ts").string(), Path("dense.m2ts").string()}).exitCode, kOk);
    const ToolResult plot = Run({"inspect", "--plot", Path("dense.svg").string(), Path("dense.m2ts").string()});
    ASSERT_EQ(plot.exitCode, kOk) << plot.err;
    const auto size = fs::file_size(Path("dense.svg"));
    EXPECT_LT(size, 1'000'000u);
    const Bytes svg = ReadFile(Path("dense.svg"));
    const std::string text(svg.begin(), svg.end());
    EXPECT_NE(text.find("stroke-dasharray='5,4'"), std::string::npos);  // the restarts, merged, still shown
    EXPECT_EQ(text.substr(text.size() - 7), "</svg>\n");
}

TEST_F(RecordingTest, SmallerWordsAreRight) {
    struct Row {
        const char* name;
        Bytes input;
        std::vector<std::string> args;  // IN is replaced by the input
        const char* says;
        const char* never;
    };
    const Bytes one = PatPacket(1, 0x0100);
    const Row rows[] = {
        {"OnePacket", one, {"convert", "IN", "OUT"}, "converted 1 packet (188 bytes)", "1 packets"},
        {"OnePacketInspected", one, {"inspect", "IN"}, ": 1 packet of 188 bytes", "1 packets"},
        {"RateUnknown", one, {"convert", "IN", "OUT"}, "stream rate      unknown: fewer than two PCRs", "over 0.000 s"},
        {"NoPacketsToPace", {}, {"convert", "IN", "OUT"}, "default pace     no packets to pace", "all 0 packets"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(Path("in.ts"), row.input);
        std::vector<std::string> args = row.args;
        for (std::string& a : args) {
            if (a == "IN") a = Path("in.ts").string();
            if (a == "OUT") a = Path("out.m2ts").string();
        }
        const ToolResult r = Run(args);
        EXPECT_NE(r.out.find(row.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(row.never), std::string::npos) << r.out;
    }
    // The summary's estimates and the warning's are the same count.
    Bytes slow;
    Append(slow, PatPacket(1, 0x0100));
    Append(slow, PmtPacket(0x0100, 1, 0x0200));
    for (std::size_t i = 0; i < 200; ++i) {
        Append(slow, PcrPacket(0x0200, 27'000'000 + i * 270'000));  // 10 ms a packet: far below the window
        for (int k = 0; k < 9; ++k) Append(slow, NullPacket(0));
    }
    const ToolResult r = Convert(slow);
    EXPECT_NE(r.out.find("(pace estimates: 0 accepted, 199 rejected)"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("of its 199 pace estimates 199 were rejected, 199 of them for the rate"), std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace zembrel::cli::test
