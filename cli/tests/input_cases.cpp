// Rows of the file-safety table: inputs that are empty, short, of another
// format, missing or unreadable, that change while read; bad command lines.
#include "cli_test.h"

namespace zembrel::cli::test {

// Builds the table of cases as data: each row's callable only describes its input and command
// line, so no file is written while the vector is filled. When called, it puts what it needs into
// the directory d and returns the ToolRun to start. The callables capture nothing, so no row can
// depend on another having run first.
std::vector<BadCase> InputCases() {
    // Rows are filled by position. Several neighbouring trailing fields are plain bools, so
    // swapping two of them still compiles and quietly changes what a row expects.
    std::vector<BadCase> cases = {        {"Empty", [](const fs::path& d) { return ConvertFile(d, {}); }, kOk, "is empty", Leaves::kConversion},
        // Nothing to realign: --resync on an empty input gives an empty output.
        {"EmptyUnwrappedWithResync",
         [](const fs::path& d) {
             // The input has to exist, though empty, before the run that names it. The check at
             // the end of this row calls fs::file_size, which throws if out.ts is missing, so it
             // demands an output file of 0 bytes and not merely the absence of output.
             WriteFile(d / "in.m2ts", {});
             return ToolRun{{"unwrap", "--resync", (d / "in.m2ts").string(), (d / "out.ts").string()}, {},
                            StdoutTo::kFile};
         },
         kOk, "", Leaves::kChecked, false, false, false, "out.ts", false, -1, -1,
         [](const fs::path& d) { EXPECT_EQ(fs::file_size(d / "out.ts"), 0u); }},
        {"OneByte", [](const fs::path& d) { return ConvertFile(d, {0x47}); }, kPartial, "its last 1 byte was left out",
         Leaves::kConversion},
        {"Bytes187",
         [](const fs::path& d) {
             // A null packet is 188 bytes, so dropping one leaves 187: no whole packet at all, and
             // the count in the expected message is the entire input.
             Bytes b = NullPacket(0);
             b.pop_back();
             return ConvertFile(d, b);
         },
         kPartial, "its last 187 bytes were left out", Leaves::kConversion},
        {"Bytes188", [](const fs::path& d) { return ConvertFile(d, NullPacket(0)); }, kOk, "", Leaves::kConversion},
        {"Bytes189",
         [](const fs::path& d) {
             // 189 = 1 * 188 + 1. The extra byte is 0x47, the sync byte, so the tail looks like
             // the start of a second packet and must still be left out and counted.
             Bytes b = NullPacket(0);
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
             // Twenty records of 204 bytes make 4080 bytes. The first 188 bytes are a valid packet
             // by themselves, so only the spacing gives the format away: sync bytes fall at 0, 204
             // and 408, while offset 188 holds padding.
             Bytes b;
             for (int i = 0; i < 20; ++i) {
                 Bytes packet = NullPacket(0);
                 // Growing from 188 to 204 appends 16 zero bytes and leaves the packet in front
                 // untouched.
                 packet.resize(204, 0x00);
                 b.insert(b.end(), packet.begin(), packet.end());
             }
             return ConvertFile(d, b);
         },
         kError, "204-byte packets", Leaves::kPrecious},
        {"OutOfSyncAtTheStart",
         [](const fs::path& d) {
             // None of these five bytes is 0x47, so the first sync byte is at offset 5, counted
             // from 0. The expected message names that offset; changing the length of this prefix
             // means changing the text too.
             Bytes b{1, 2, 3, 4, 5};
             const Bytes ts = FollowedProgramStream();
             b.insert(b.end(), ts.begin(), ts.end());
             return ConvertFile(d, b);
         },
         kError, "its 188-byte packets begin at byte 5", Leaves::kPrecious},
        {"ForcedStrideStream",
         [](const fs::path& d) {
             // The same bytes as in the refused stride stream rows. With --force the finding is
             // still reported, but the run goes on and ends with kPartial instead of kError.
             return ConvertFile(d, ExpectedStrides(FollowedProgramStream(), DefaultPace), {"--force"});
         },
         kPartial, "looks like a 192-byte stride stream|converting it all the same", Leaves::kConversion},

        {"MissingInput",
         [](const fs::path& d) {
             // ConvertFile would create an input, so the command line is spelled out here and
             // missing.ts is never written.
             return ToolRun{{"convert", (d / "missing.ts").string(), (d / "out.m2ts").string()}, {}, StdoutTo::kFile};
         },
         kError, "cannot open", Leaves::kPrecious},
        {"InputIsADirectory",
         [](const fs::path& d) {
             // The case directory itself serves as the input. On Linux a directory can be opened
             // for reading and only the read fails, so a successful open does not prove that the
             // input is a file.
             return ToolRun{{"convert", d.string(), (d / "out.m2ts").string()}, {}, StdoutTo::kFile};
         },
         kError, "it is a directory", Leaves::kPrecious},
        {"UnreadableInput",
         [](const fs::path& d) {
             // ConvertFile comes first because it writes in.ts; fs::permissions throws when the
             // file does not exist yet.
             ToolRun run = ConvertFile(d, FollowedProgramStream());
             // Clears the owner's bits as well. A superuser could read the file regardless, so the
             // expected error depends on running as an ordinary user.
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
        {"EmptyInputName",
         [](const fs::path& d) { return ToolRun{{"convert", "", (d / "out.m2ts").string()}, {}, StdoutTo::kFile}; },
         kUsage, "INPUT is an empty name", Leaves::kPrecious},

        {"NoCommand", [](const fs::path&) { return ToolRun{{}, {}, StdoutTo::kFile}; }, kUsage, "no command given",
         Leaves::kNothing},
        {"UnknownCommand", [](const fs::path&) { return ToolRun{{"conv"}, {}, StdoutTo::kFile}; }, kUsage,
         "unknown command 'conv'; run 'zembrel --help' for usage", Leaves::kNothing},
        {"VersionWithMore", [](const fs::path&) { return ToolRun{{"--version", "extra"}, {}, StdoutTo::kFile}; },
         kUsage, "--version takes nothing after it", Leaves::kNothing},
        {"OutputMissing",
         [](const fs::path& d) { return ToolRun{{"convert", (d / "in.ts").string()}, {}, StdoutTo::kFile}; }, kUsage,
         "convert needs INPUT and OUTPUT (got 1 name); run 'zembrel help convert' for its usage", Leaves::kNothing},
        {"UnknownOption", [](const fs::path& d) { return ConvertTo(d, "--fast"); }, kUsage,
         "convert has no option --fast; run 'zembrel help convert' for its usage", Leaves::kNothing},
        {"BadNumber",
         [](const fs::path& d) { return ToolRun{{"inspect", "--stride", "x", d.string()}, {}, StdoutTo::kFile}; },
         kUsage, "--stride needs a whole number from 16 to 1048576, not 'x'; run 'zembrel help inspect' for its usage", Leaves::kNothing},
        {"OffsetTooLarge",
         [](const fs::path& d) { return ToolRun{{"inspect", "--offset=8", d.string()}, {}, StdoutTo::kFile}; }, kUsage,
         "leaves no room", Leaves::kNothing},
    };
#if !defined(_WIN32)
    // Kept apart because file names on Windows cannot hold control characters such as \a. In the
    // last two rows the flag given to ChangeWhileReading selects shrinking (true) or growing
    // (false); the 18800000 bytes in the message are 100000 packets of 188.
    const std::vector<BadCase> posix = {
        {"ControlCharactersInARefusedInput",
         [](const fs::path& d) {
             // \a is byte 0x07, and the \x9b escape ends at the dot because a dot is no hex digit;
             // a letter from a to f there would be taken into the escape. The message must show
             // both bytes as visible text, \x07 and \x9B, never raw. The random content is what
             // gets the file refused.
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
    };
    // Appending keeps the common rows first and in the same order on each platform; on Windows the
    // table simply ends before these.
    cases.insert(cases.end(), posix.begin(), posix.end());
#endif
    return cases;
}

}  // namespace zembrel::cli::test
