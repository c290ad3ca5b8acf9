// The commands of zembrel and their options, each declared once with its
// help. To add an option, add an entry to its command's table below.
#include "options/command_line.h"

#include <cstdio>

#include "commands/commands.h"
#include "options/option_table.h"
#include "stride_converter.h"
#include "timing/timing_mode.h"

namespace zembrel::cli {
namespace {

// A raw string: its line breaks are printed as they stand, for FormatHelp does not wrap it, so the
// lines have to be kept short by hand. It ends with a line break, and FormatHelp puts another
// before "Usage:", which makes the blank line between them.
constexpr std::string_view kIntroduction =
    R"(zembrel: turns an MPEG-2 transport stream (188-byte packets) into a stride
stream (192-byte packets), each packet behind a 4-byte source packet header
that carries an IEEE 1394 cycle time; and shows what a stream holds and how
its header clock keeps time against its PCRs.
)";

// FormatHelp wraps this text, so the breaks between the literals mean nothing: a piece needs its
// own space at its end, and "\n\n" starts a paragraph. The numbers are typed by hand and have to
// be changed together with the code. 1413 ticks of 24.576 MHz are about 57.5 microseconds, which
// for 188 bytes (1504 bits) makes about 26.2 Mbit/s; 8000 ticks make 4.62 Mbit/s, so more ticks
// mean a slower stream. 131,072 packets of 188 bytes are the 24.6 MB named for --timing pcr.
constexpr std::string_view kConvertDescription =
    "Reads the transport stream INPUT and writes the stride stream OUTPUT: each packet unchanged at byte 4 "
    "of a 192-byte packet, behind a header with the cycle time (cycle_count, cycle_offset). The clock moves "
    "a fixed pace per packet, 1413 ticks of 24.576 MHz at first, then the pace estimated from the PCRs of "
    "the program that the stream's PAT and PMT name (its last program, or the one --program names). An "
    "INPUT of 192-byte packets whose headers hold 27 MHz arrival times (the m2ts recordings of camcorders "
    "and discs, and of FFmpeg's and GStreamer's m2ts modes) is converted too: its packets get cycle-time "
    "headers, by default each its packet's arrival time at 24.576 MHz (--timing arrival). Every packet is converted, whatever its content, once "
    "the start of INPUT looks like 188-byte packets (see Files). A trailing partial packet is left out. "
    "A packet that lacks its 0x47 sync byte among packets in step is damaged: converted as it is and counted "
    "in a warning. Where the 188-byte spacing is lost mid-stream (three packets in a row without sync: bytes "
    "lost or added), convert warns, even with --quiet, where and how many packets are out of step; they are "
    "converted as they are, so that OUTPUT stays the filter's, unless --resync realigns on the next run of "
    "sync bytes and drops the bytes before it (the summary counts them). "
    "OUTPUT is written to a temporary file beside it and renamed into place only when complete, so a failed "
    "or interrupted run leaves an existing OUTPUT as it was. A progress line is shown on standard error when "
    "it is a terminal; a summary follows on standard output (on standard error when OUTPUT is standard "
    "output): the program, PMT and PCR PIDs and whether each was found in the stream or is the default, the "
    "PCRs, the stream's rate by its PCRs, the pace."
    "\n\nThe pace estimates follow stream rates of 4.62 to 73.97 Mbit/s only (500 to 8000 ticks per "
    "packet). When the PCRs give a rate outside that window, those estimates are rejected and the headers "
    "keep an older pace or the default, far from the stream's time: convert then warns, saying the rate, "
    "the window and how many packets went at the default pace, and with --strict it ends with exit code 6 "
    "(after writing OUTPUT); so it does when the PCR PID carries no PCR or no estimate is accepted, all "
    "packets then at the default pace. --strict also measures the headers written against the PCRs and "
    "fails when they stray further than --max-offset (100 ms unless given; the pace's 0.06 % allowance "
    "alone adds about 0.5 ms with every second of stream). --timing pcr writes headers that follow the PCRs at any rate instead: each "
    "packet's time is interpolated between the PCRs around it, within a tick of every PCR; packets before "
    "the first and after the last PCR go at the rate of the nearest interval, a PCR that jumps (back, with "
    "its discontinuity_indicator, or more than 1 s forward unless its packets give a rate near the last "
    "interval's: a long interval) restarts the interpolation without a jump in the header clock. It holds "
    "packets until the next PCR, at most 131,072 of them (24.6 MB); past that they go out at the last "
    "rate. The summary says how many packets it locked; with fewer than two PCRs it stamps the default "
    "pace, and for packets it could not lock it warns (--strict: exit code 6)."
    "\n\nWith --directshow (Windows build, zembrel.exe) the stream goes through a DirectShow filter graph "
    "instead: a source filter feeds the TS Zembrel filter, created by its class identifier from the "
    "registered zembrel.ax, and a sink filter writes what comes out, byte for byte the same; the summary "
    "is the filter's own report (IZembrelStatus), with a line for the graph. Register the filter once "
    "with 'regsvr32 zembrel.ax' (under Wine: 'wine regsvr32 zembrel.ax').";

// The sizes named here share one 188-byte packet: 192 bytes put a 4-byte header before it, 204
// bytes put 16 more after it. The defaults in the help of --stride and --offset, 192 and 4, stand
// for the first of these.
constexpr std::string_view kInspectDescription =
    "Reads FILE and says what it is: a stride stream (192-byte packets whose headers carry an IEEE 1394 "
    "cycle time), 192-byte packets whose headers carry a 27 MHz arrival time, a transport stream of 188- "
    "or 204-byte packets, or none of these. It prints the packets, the PIDs with what the PAT and PMT say "
    "of them, the program with its PMT and PCR PIDs, the PCRs (interval, rate), continuity-counter errors "
    "and oddities (reserved header bits set, cycle fields out of range, missing sync bytes, a partial last "
    "packet). For a stride stream also the first and last cycle time, the spacing between successive "
    "headers in ticks (as runs, so pace changes show), and the timing: the header clock against the PCRs, "
    "both from the first PCR, as offsets in ms (minimum, maximum, final) and the long-run rate error in "
    "ppm. For a 188-byte transport stream it shows what convert would do: program, PIDs, the rate and pace "
    "it would estimate, whether the clock can follow, and the timing its headers would have.";

// Ten records of 192 bytes (1920 bytes) come out as 1880 bytes, and so do ten of 204 (2040 bytes).
// The position of the packet differs, though: it starts at byte 4 of the first kind and at byte 0
// of the second.
constexpr std::string_view kUnwrapDescription =
    "Reads INPUT, a stream of 192-byte packets (a 4-byte header, a cycle time as convert writes or a 27 MHz "
    "arrival time, then the transport packet) or of 204-byte packets (the transport packet, then 16 bytes "
    "of error correction), and writes the transport stream of 188-byte packets OUTPUT: every packet byte for "
    "byte, the headers and parity bytes dropped. unwrap of convert's OUTPUT gives back convert's INPUT (its "
    "whole packets). The layout is judged from the start of INPUT, as inspect judges it; --stride and "
    "--offset give it for other records (such as convert --directshow's with a record of the filter's "
    "downstream); a recording cut mid-record is taken by the layout of its first whole records. Where the "
    "records lose their spacing (bytes lost or added), a warning says so even with --quiet, and --resync "
    "realigns them. A 188-byte transport stream is refused: there is nothing to unwrap. OUTPUT is written as "
    "convert writes it (a temporary file renamed into place, never INPUT under any name), with the same "
    "progress line, summary and exit codes.";

// The commands' lines in the short help.
constexpr std::string_view kConvertSummary = "the stride stream of INPUT, each packet behind a cycle-time header";
constexpr std::string_view kInspectSummary = "what FILE holds, and its header clock against its PCRs";
constexpr std::string_view kUnwrapSummary = "the 188-byte transport stream back from 192- or 204-byte packets";

// The short help's last lines.
constexpr std::string_view kReadMore =
    "A command's options and examples: zembrel help COMMAND (or zembrel COMMAND --help). All of it, with "
    "what happens to files, links and signals, and the exit codes: zembrel help all, or man zembrel.";

// Pairs of a title and its text, which FormatHelp prints as "Files:" with the text indented below.
// Other texts here refer to this one by its title ("see Files"), so a new title has to be carried
// over to them. As in the descriptions, "\n\n" starts a paragraph.
constexpr std::pair<std::string_view, std::string_view> kSections[] = {
    {"Files",
     "INPUT, OUTPUT and FILE may be '-' for standard input or standard output."
     "\n\nconvert refuses, before it writes anything: an INPUT whose start is not 188-byte packets in sync "
     "from its first byte (a stride stream with cycle-time headers, 204-byte packets, a stream cut mid-packet, "
     "other data; 'zembrel unwrap' makes 188-byte packets of the first two; inspect names it by the same "
     "judgement, in which one damaged packet in eight does not count), "
     "unless --force is given (or --resync, for a stream cut mid-packet); an OUTPUT that is INPUT under any name; an existing OUTPUT that you could not "
     "open for writing (root may)."
     "\n\nA replaced OUTPUT keeps its owner and group where the system allows (a warning says when it does "
     "not) and its permission bits, but never the set-user-ID and set-group-ID bits; a new OUTPUT gets 0666 "
     "less the umask. On POSIX systems a symbolic link as OUTPUT is followed, whether it dangles or not: the file it leads to "
     "is written or created, and the link stays; but another user's link in a sticky directory that anyone "
     "may write (such as /tmp) is refused, as the system itself refuses to follow it. Standard output, pipes "
     "and devices are written directly."
     "\n\nAn INPUT that is not a regular file (a pipe, a FIFO, a socket, a terminal, a device) is live: "
     "whatever has arrived is converted, and written to standard output, a pipe or a device, as soon as the "
     "input has nothing more ready, not a large buffer at a time (a regular file is read in large buffers, "
     "for speed). With --timing pcr each packet waits for the next PCR, as its time needs: one PCR interval "
     "(at most 100 ms in a conforming stream). On POSIX systems a signal that ends a run while it writes "
     "standard output, a pipe or a device lets the stride being written (the packet, for unwrap) go out whole first, unless "
     "the reader takes nothing for half a second, and the message says how many whole ones OUTPUT holds."
     "\n\nThe temporary file is in OUTPUT's directory. On Linux, where the file system allows it, it has no "
     "name until it is renamed into place (not even SIGKILL leaves it behind); elsewhere, and for the moment of the rename, it is named '.zembrel-XXXXXX' (six random letters "
     "and digits; '.zembrel-XXXXXX.tmp' on Windows). A run removes it whenever it ends short of "
     "completion, on an error or on any signal that can be caught; one left by a power loss or SIGKILL can "
     "be recognised by that name and removed."
     "\n\nAn INPUT that is a regular file is read to its end as it is when the reading gets there: bytes "
     "added while it is read are converted too. One that ends short of the size it had when it was opened "
     "(it shrank while it was read) is an error, and OUTPUT is not replaced."},
};

// The codes are for display and are not read back; the values a run returns are the ExitCode
// constants, and the two have to be kept in step by hand. Finish in main.cpp chooses between 4 and
// 5: a lost summary gives 5 when the run ended with the partial-packet code, or lost sync and also
// left a partial packet out, and 4 otherwise. For signals the code is a sum: SIGINT is 2, hence
// 130, and SIGPIPE is 13, hence 141.
constexpr std::pair<std::string_view, std::string_view> kExitCodes[] = {
    {"0", "done: OUTPUT was written in full"},
    {"1",
     "failed, or refused: an input could not be read or an output written, an input or OUTPUT was refused "
     "(see Files), or (--directshow) the graph could not be built or failed; an existing OUTPUT is left as it "
     "was and a new one is not created (standard output, a pipe or a device may hold part of the stream)"},
    {"2", "usage error: unknown command or option, a missing, extra or empty name; nothing was read or written"},
    {"3",
     "done, but the input ended in a partial packet; everything before it was converted (convert), "
     "unwrapped (unwrap) or reported (inspect)"},
    {"4", "OUTPUT was written in full, as for 0, but the summary could not be written"},
    {"5", "OUTPUT was written in full, as for 3, but the summary could not be written"},
    {"6",
     "convert --strict: OUTPUT was written in full, as for 0, but the header clock could not follow the "
     "PCRs, or the program followed changed mid-stream (the warning says why); a partial last packet gives 3 "
     "and a summary that could not be written 4 instead"},
    {"7",
     "convert or unwrap --strict: OUTPUT was written in full (up to a partial last packet), as for 0, 3 or 6, "
     "but INPUT lost its sync (the spacing of its 188-byte packets, or of unwrap's records) and --resync was "
     "not given (the warning says where); a summary that could not be written gives 4 or 5 instead"},
    {"8",
     "convert --program N: OUTPUT was written in full, but no PAT listed program N (one seen in the start of "
     "INPUT is refused before anything is written), so it follows the default PIDs; this takes the place of "
     "3, 6 and 7, and a summary that could not be written gives 4 instead"},
    {"128+N",
     "ended by signal N (129 SIGHUP, 130 SIGINT or Ctrl+C, 131 SIGQUIT, 143 SIGTERM, ...): an existing "
     "OUTPUT is left as it was, a new one is not created, and no temporary file is left, unless the message "
     "says that OUTPUT had been written in full already; on POSIX systems standard output, a pipe or a "
     "device holds the whole strides (packets, for unwrap) that the message counts; the Windows build exits 130 on Ctrl+C, Ctrl+Break "
     "or a closed console. inspect ends quietly with 141 (SIGPIPE) when the reader of its report closes the "
     "pipe, as in 'zembrel inspect FILE | head'"},
};

// Pairs of a command line and what it does. FormatHelp prints the line unwrapped, so that it can
// be copied whole, and wraps the explanation under it with an indent of 6.
constexpr std::pair<std::string_view, std::string_view> kExamples[] = {
    {"zembrel convert recording.ts recording.m2ts",
     "converts at the filter's pace, the headers byte for byte what zembrel.ax writes"},
    {"zembrel convert --timing pcr --strict capture.ts capture.m2ts",
     "headers locked to the PCRs at any rate; exit code 6 where they could not follow"},
    {"zembrel convert --program 20 multiplex.ts program20.m2ts",
     "follows program 20 of the PAT in place of its last program"},
    {"zembrel convert camcorder.m2ts stamped.m2ts",
     "a recording of 192-byte packets with 27 MHz arrival times: each header its packet's arrival time"},
    {"zembrel inspect recording.m2ts", "what the file is, its PIDs and programs, and its headers against the PCRs"},
    {"zembrel inspect --json --plot timing.svg recording.m2ts",
     "the same report as JSON, and a picture of the header clock against the PCRs"},
    {"zembrel unwrap recording.m2ts recording.ts", "the 188-byte transport stream back, every packet byte for byte"},
    {"zembrel unwrap - - < dvb-204.ts > plain.ts", "204-byte packets from a pipe, their parity bytes dropped"},
};

// These entries are help text without a setter: RunCommandLine compares the first argument with
// the names itself. An entry added here shows up in the help but does nothing until it is handled
// there.
constexpr OptionHelp kGeneralOptions[] = {
    {"-h", "--help", "",
     "a page of the commands; after a command (or as 'zembrel help COMMAND') that command's options and "
     "examples; 'zembrel help all' the whole help"},
    {"", "--version", "", "the version"},
};

// The pieces are joined by the compiler, so ZEMBREL_VERSION has to be defined as a string literal;
// a bare number would not compile.
constexpr const char* kVersion = "zembrel " ZEMBREL_VERSION "\n";

// The temporary string lives until fputs has returned. fputs adds no line break, so the text has
// to bring its own.
void ShowCommandHelp(std::string_view command) { std::fputs(CommandHelpText(command).c_str(), stdout); }

// An entry pairs an option's help with the function that stores it, so the help and the parser
// cannot name different options. The setters run while the arguments are being read and see one
// option at a time; rules that join two options are therefore checked in the command's run
// function in Commands(). The help of --quiet is word for word that in UnwrapTable, which lets
// FormatHelp list it once for both commands; the texts of --sync differ and are listed apart.
std::vector<Option<ConvertOptions>> ConvertTable() {
    return {
        {{"-q", "--quiet", "", "no progress line and no summary"},
         [](ConvertOptions& o, const OptionValue&) { o.quiet = true; }},
        {{"", "--sync", "",
          "have OUTPUT reach the disk before it is renamed into place, so that it survives a power loss as "
          "well (slower: the system then writes it out at once)"},
         [](ConvertOptions& o, const OptionValue&) { o.sync = true; }},
        {{"", "--force", "",
          "convert INPUT even though its start does not look like 188-byte packets (a warning says what it "
          "looks like)"},
         [](ConvertOptions& o, const OptionValue&) { o.force = true; }},
        {{"", "--directshow", "",
          "through a DirectShow filter graph with the registered TS Zembrel filter (Windows build only)"},
         []([[maybe_unused]] ConvertOptions& o, const OptionValue&) {
#if defined(_WIN32)
             // The one use of o, and it is compiled for Windows alone, hence the maybe_unused on
             // the parameter.
             o.directShow = true;
#else
             // Refused as soon as the option is read, before any file is touched. The option stays
             // in the table on other systems, so that the help is the same everywhere and the user
             // gets this reason and not an unknown option.
             UsageError("convert --directshow needs the Windows build of zembrel (zembrel.exe), where TS "
                        "Zembrel runs in a DirectShow filter graph; this build converts with its own "
                        "converter: leave --directshow out");
#endif
         }},
        {{"", "--timing", "MODE",
          "how the headers keep time: 'pace' (the default for a transport stream, the filter's conversion "
          "byte for byte), 'pcr' (locked to the PCRs, at any rate) or 'arrival' (the default for 192-byte "
          "packets with 27 MHz arrival times: each header that packet's arrival time)"},
         [](ConvertOptions& o, const OptionValue& v) {
             // The modes live in the timing table, which serves both the lookup and the message
             // below: a mode added there is accepted and named here without a change.
             const TimingModeEntry* mode = FindTimingMode(v.Text());
             if (mode == nullptr) {
                 std::string names;
                 const auto modes = TimingModes();
                 for (std::size_t i = 0; i < modes.size(); ++i) {
                     // The test for the first name comes before the one for the last, so that a
                     // single mode gets no " or " in front. Three names a, b and c read 'a', 'b'
                     // or 'c'.
                     names += std::string(i == 0 ? "" : i + 1 == modes.size() ? " or " : ", ") + "'" +
                              std::string(modes[i].name) + "'";
                 }
                 UsageError("--timing takes " + names + ", not '" + v.Text() + "'");
             }
             // Stores the table's own name, after a lookup that succeeded. The --directshow check
             // in Commands() looks this name up again and uses the result without a null test, so
             // nothing but a known mode may be stored here.
             o.timing = mode->name;
             // Keeps a mode that was asked for apart from the default, which timing alone cannot
             // show when the two are the same. The help gives the default as depending on the kind
             // of INPUT.
             o.timingGiven = true;
         }},
        {{"", "--program", "N",
          "follow program N of the PAT (its PMT and PCR PID), in every timing mode; without it the last "
          "program that the PAT lists is followed, as the filter does. A program that the PATs of INPUT's start "
          "do not list is refused; one that no PAT lists ends with exit code 8"},
         [](ConvertOptions& o, const OptionValue& v) { o.program = static_cast<std::uint16_t>(v.Number(1, 65535)); }},
        {{"", "--strict", "",
          "end with exit code 6 when the headers do not follow the PCRs: a rate outside the pace's window, no "
          "PCR or no accepted estimate, packets that --timing pcr could not lock, or headers further from the "
          "PCRs than --max-offset, or a program followed that changed mid-stream; and with 7 when INPUT lost "
          "its 188-byte sync and --resync was not given (OUTPUT is still written)"},
         [](ConvertOptions& o, const OptionValue&) { o.strict = true; }},
        {{"", "--max-offset", "MS",
          "with --strict: the bound on how far the headers may stray from the PCRs, in ms (default 100); "
          "beyond it convert warns and ends with exit code 6"},
         [](ConvertOptions& o, const OptionValue& v) {
             // Whole milliseconds from 0 to one hour; a double holds each of these values exactly.
             o.maxOffsetMs = static_cast<double>(v.Number(0, 3'600'000));
             // Set even when the user gives the default, 100, so that a bound asked for can be
             // told from one left alone.
             o.maxOffsetGiven = true;
         }},
        {{"", "--resync", "",
          "where INPUT loses its 188-byte sync (bytes lost or added mid-stream, or a start cut mid-packet), "
          "realign on the next run of sync bytes and drop the broken bytes before it; the summary counts them. "
          "Without it such packets are converted as they are, out of step, with a warning"},
         [](ConvertOptions& o, const OptionValue&) { o.resync = true; }},
    };
}

// Some of these options share their name with convert's but carry their own help, because they
// mean something else here: --program picks the PCRs to time against, and --max-offset the bound
// for 'clock follows'. They fill InspectOptions, so a change to one table does not reach the
// other.
std::vector<Option<InspectOptions>> InspectTable() {
    return {
        {{"", "--stride", "N", "bytes from one packet to the next (default 192)"},
         [](InspectOptions& o, const OptionValue& v) {
             // At most 1,048,576, so the cast to 32 bits loses nothing. Whether a packet fits into
             // the stride depends on --offset too, which may come later on the command line; the
             // run function checks the two together.
             o.stride = static_cast<std::uint32_t>(v.Number(16, 1u << 20));
             // Either of --stride and --offset sets this: giving one is enough to count as a
             // layout from the user, with the other left at its default.
             o.layoutGiven = true;
         }},
        {{"", "--offset", "N",
          "where the transport packet starts in each packet, after the 4-byte header (default 4)"},
         [](InspectOptions& o, const OptionValue& v) {
             // 0 is allowed, for packets without a header in front. The upper limit equals that of
             // --stride, and the cast is exact for the same reason.
             o.offset = static_cast<std::uint32_t>(v.Number(0, 1u << 20));
             o.layoutGiven = true;
         }},
        {{"", "--headers", "N",
          "also print the first N headers in hex with their cycle_count, cycle_offset and spacing"},
         [](InspectOptions& o, const OptionValue& v) { o.headers = v.Number(0, UINT64_MAX); }},
        {{"", "--program", "N",
          "time program N of the PAT against its own PCRs (and show what convert --program N would do); "
          "without it the last program that the PAT lists, as convert, or, of a stride stream, the program "
          "whose PCRs the headers follow best"},
         [](InspectOptions& o, const OptionValue& v) { o.program = static_cast<std::uint16_t>(v.Number(1, 65535)); }},
        {{"", "--json", "", "the whole report as one JSON object on standard output (its fields: docs/timing.md)"},
         [](InspectOptions& o, const OptionValue&) { o.json = true; }},
        {{"", "--max-offset", "MS",
          "the bound on how far the headers may stray from the PCRs, in ms (default 100), for 'clock follows'"},
         [](InspectOptions& o, const OptionValue& v) { o.maxOffsetMs = static_cast<double>(v.Number(0, 3'600'000)); }},
        {{"", "--plot", "SVG",
          "also draw the header clock against the PCRs into the picture SVG (a .svg file): pace and PCR rate, and the "
          "header-minus-PCR offset, over stream time"},
         [](InspectOptions& o, const OptionValue& v) { o.plot = v.Text(); }},
    };
}

// Shares no setters with ConvertTable although several options have the same names: the setters
// are typed by the options they fill, here UnwrapOptions. A change to a common option such as
// --sync or --resync has to be made in both tables.
std::vector<Option<UnwrapOptions>> UnwrapTable() {
    return {
        {{"-q", "--quiet", "", "no progress line and no summary"},
         [](UnwrapOptions& o, const OptionValue&) { o.quiet = true; }},
        {{"", "--sync", "", "have OUTPUT reach the disk before it is renamed into place"},
         [](UnwrapOptions& o, const OptionValue&) { o.sync = true; }},
        {{"", "--stride", "N", "bytes from one packet to the next, in place of the layout judged from INPUT"},
         [](UnwrapOptions& o, const OptionValue& v) {
             // The lower limit is a whole transport packet, unlike inspect's 16: a smaller stride
             // is refused here, with the range in the message, before the offset is looked at.
             o.stride = static_cast<std::uint32_t>(v.Number(kTransportPacketSize, 1u << 20));
             o.layoutGiven = true;
         }},
        {{"", "--offset", "N", "where the transport packet starts in each packet (with --stride; default 4)"},
         [](UnwrapOptions& o, const OptionValue& v) {
             // With the default offset of 4, "--stride 188" alone is refused later, since 4 + 188
             // is 192; it needs "--offset 0" beside it. "--stride 204" passes with either offset,
             // so for records that begin with the packet the 0 has to be given.
             o.offset = static_cast<std::uint32_t>(v.Number(0, 1u << 20));
             o.layoutGiven = true;
         }},
        {{"", "--strict", "",
          "end with exit code 7 when INPUT lost the spacing of its records (bytes lost or added, a start cut "
          "mid-record) and --resync was not given (OUTPUT is still written)"},
         [](UnwrapOptions& o, const OptionValue&) { o.strict = true; }},
        {{"", "--resync", "",
          "where INPUT loses the spacing of its records, realign on the next run of records in step and drop "
          "the broken bytes before it (a record cut short by them too); the summary counts them. Without it "
          "such records are unwrapped as they stand, out of step, with a warning"},
         [](UnwrapOptions& o, const OptionValue&) { o.resync = true; }},
    };
}

// The list that drives both sides: RunCommandLine searches it for the command to run, and
// AllSections hands it to the help writers. A command added here is thus found and documented at
// once.
const std::vector<Command>& Commands() {
    // Built on the first call and kept for the rest of the run. ShowCommandHelp is passed as a
    // function and must not be called while the list is being built: it leads back through
    // AllSections to Commands(), and entering the initialisation of a static again is undefined.
    // The summary goes before the description; both are string views, so the compiler would not
    // notice them swapped.
    static const std::vector<Command> commands = {
        MakeCommand<ConvertOptions>("convert", "INPUT OUTPUT", kConvertSummary, kConvertDescription, ConvertTable(),
                                    [](ConvertOptions& options, std::vector<std::string>& names) {
                                        // The checks of options against one another stand here,
                                        // where options is complete, so that "--resync
                                        // --directshow" and "--directshow --resync" get the same
                                        // answer. They come before RunConvert, so a refused
                                        // combination opens no file.
                                        if (options.directShow && options.resync) {
                                            UsageError("--resync and --directshow do not go together: the "
                                                       "filter takes the stream as it is");
                                        }
                                        // 0 means that no program was asked for; --program takes 1
                                        // to 65535, so a given number can never be mistaken for
                                        // it.
                                        if (options.directShow && options.program != 0) {
                                            UsageError("--program and --directshow do not go together: the "
                                                       "filter follows the last program of the PAT");
                                        }
                                        // The result is used without a null test: it relies on
                                        // options.timing holding a name from the timing table,
                                        // which the setter of --timing ensures and which the
                                        // default in ConvertOptions has to satisfy as well. The
                                        // table's throughGraph decides, so no mode is named here.
                                        if (options.directShow && !FindTimingMode(options.timing)->throughGraph) {
                                            UsageError("--timing " + std::string(options.timing) +
                                                       " and --directshow do not go together: "
                                                       "the filter stamps its headers by the pace");
                                        }
                                        // The indexes rely on names having one entry for each word
                                        // of "INPUT OUTPUT" above, the rule that CheckOperandCount
                                        // enforces. A change to that text has to go with a change
                                        // here.
                                        options.input = names[0];
                                        options.output = names[1];
                                        return RunConvert(options);
                                    },
                                    ShowCommandHelp),
        MakeCommand<InspectOptions>(
            "inspect", "FILE", kInspectSummary, kInspectDescription, InspectTable(),
            [](InspectOptions& options, std::vector<std::string>& names) {
                // The packet has to end within the stride: 4 + 188 = 192 just fits the default of
                // 192, while an offset of 5 makes 193 and is refused. The sum is taken in 64 bits,
                // so it cannot wrap whatever limits the table sets. It also catches a stride
                // shorter than a packet, which the table lets through.
                if (std::uint64_t{options.offset} + kTransportPacketSize > options.stride) {
                    UsageError("--offset " + std::to_string(options.offset) +
                               " leaves no room for a 188-byte packet in a " + std::to_string(options.stride) +
                               "-byte stride");
                }
                // For other file operands '-' means a standard stream, so a user may well try it
                // here. The test compares the whole value: "./-" still names a file.
                if (options.plot == "-") {
                    UsageError("--plot - would put the picture on standard output, where the report goes, and "
                               "make neither whole: name a file for it (--plot timing.svg)");
                }
                options.file = names[0];
                return RunInspect(options);
            },
            ShowCommandHelp),
        MakeCommand<UnwrapOptions>(
            "unwrap", "INPUT OUTPUT", kUnwrapSummary, kUnwrapDescription, UnwrapTable(),
            [](UnwrapOptions& options, std::vector<std::string>& names) {
                // The same rule as for inspect, also applied when neither option was given, so the
                // defaults in UnwrapOptions have to satisfy it too. An offset of 16 with a stride
                // of 204 is the last that fits: 16 + 188 = 204.
                if (std::uint64_t{options.offset} + kTransportPacketSize > options.stride) {
                    UsageError("--offset " + std::to_string(options.offset) +
                               " leaves no room for a 188-byte packet in a " + std::to_string(options.stride) +
                               "-byte packet");
                }
                options.input = names[0];
                options.output = names[1];
                return RunUnwrap(options);
            },
            ShowCommandHelp),
    };
    return commands;
}

}  // namespace

// The help texts, the man page, the reference's option table and the
// completion script are all made from these sections.
HelpSections AllSections() {
    // The order has to follow that of the members of HelpSections. kSections, kExitCodes and
    // kExamples hold pairs of the same type, so two of them swapped would compile and print under
    // the wrong headings.
    return {kIntroduction, Commands(), kSections, kGeneralOptions, kExitCodes, kExamples, kReadMore};
}

std::string ShortHelpText() { return FormatShortHelp(AllSections()); }

// Throws a usage error for a name that is neither a command nor "all", so a caller that gets a
// text back can print it without a test. Both "zembrel help COMMAND" and ShowCommandHelp come
// through here.
std::string CommandHelpText(std::string_view command) {
    // Tested before the commands, so "all" is a reserved word: a command of that name could not
    // get its own page.
    if (command == "all") return FormatHelp(AllSections());
    // An empty result means that no command has this name; it is the one failure told apart here,
    // and it leads to the message below.
    if (auto text = FormatCommandHelp(AllSections(), command)) return *text;
    std::string names;
    // Every name is followed by a comma, the last one too, since "or 'all'" comes after it:
    // "convert, inspect, unwrap, or 'all'".
    for (const Command& known : Commands()) names += std::string(known.name) + ", ";
    UsageError("there is no command '" + std::string(command) + "' to help with; 'zembrel help' takes " + names +
               "or 'all'");
}

std::string ManPage() {
    // The version goes in without the program's name and the line break that kVersion adds.
    return FormatManPage(AllSections(), ZEMBREL_VERSION,
                         "convert MPEG-2 transport streams into stride streams with IEEE 1394 cycle-time headers, "
                         "and inspect them");
}

// The reference mode of make_docs.cpp puts this text directly before the end marker's line, so it
// has to end with a line break. Without one the marker would no longer start a line, and the next
// run would not find it.
std::string OptionsReference() { return FormatOptionsMarkdown(AllSections()); }

// Made from the same tables as the parser's, so an option added to a table needs no separate entry
// for the shell.
std::string BashCompletion() { return FormatBashCompletion(AllSections()); }

// args[0] is the program's name, args[1] the command, and the rest belongs to the command. Help
// and version are handled first and return without looking at the list of commands for something
// to run. Errors leave as exceptions, which main turns into a message and an exit code.
ExitCode RunCommandLine(const std::vector<std::string>& args) {
    // Guards args[1] below, and also subspan(2), which needs at least two elements.
    if (args.size() < 2) UsageError("no command given");
    const std::string& command = args[1];
    if (command == "-h" || command == "--help" || command == "help") {
        // "zembrel help convert", "zembrel --help all": a topic after it.
        if (args.size() > 3) UsageError(command + " takes one command (or 'all') at most");
        // Without a topic the short help is printed. An unknown topic throws while the text is
        // being made, before anything is written to standard output.
        std::fputs((args.size() == 3 ? CommandHelpText(args[2]) : ShortHelpText()).c_str(), stdout);
        return kExitOk;
    }
    if (command == "--version") {
        if (args.size() > 2) UsageError("--version takes nothing after it, not '" + args[2] + "'");
        std::fputs(kVersion, stdout);
        return kExitOk;
    }
    for (const Command& known : Commands()) {
        // The name has to match in full: abbreviations such as "conv" fall through to the error at
        // the end.
        if (known.name != command) continue;
        try {
            // Leaves out the program and the command. For "zembrel inspect" alone the span is
            // empty. The command's own --help is among these arguments and is not looked for here.
            return known.run(std::span(args).subspan(2));
        } catch (const UsageFault& fault) {
            // The command's own page, not the list of commands.
            throw ToolError(kExitUsage, fault.Text() + "; run 'zembrel help " + command + "' for its usage");
        }
    }
    // Reached when no name matched, as a match returns or throws inside the loop. It ends in a
    // throw, which is why no exit code is returned after it.
    UsageError("unknown command '" + command + "'");
}

}  // namespace zembrel::cli
