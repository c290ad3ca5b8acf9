// Rows of the file-safety table: outputs that cannot be written, that are
// the input, standard output closed, full or a broken pipe, long and odd
// names, OUTPUT's directory changed during the run, the temporary file.
#include "cli_test.h"

namespace zembrel::cli::test {

#if !defined(_WIN32)
namespace {

// The unprivileged user's d/sub/out.m2ts, converted into from a waiting
// pipe; d/sub is made unwritable while the tool waits.
ToolRun IntoADirectoryMadeUnwritableDuringTheRun(const fs::path& d) {
    // The directory has to exist before the file in it, and both are made before SetOwner hands
    // them over, so the calls in this function cannot be reordered freely.
    fs::create_directory(d / "sub");
    WriteFile(d / "sub" / "out.m2ts", kPrecious);
    // Both the directory (0755) and the file (0644) give their owner the write bit, so the tool,
    // running as that user, can begin the conversion. Without it the run would be refused at the
    // start and never reach the change made below.
    SetOwner(d / "sub", kNobody, 0755);
    SetOwner(d / "sub" / "out.m2ts", kNobody, 0644);
    // The lambda holds a copy of d, so it does not depend on the caller's reference once this
    // function has returned. Mode 0555 takes the write bit from the directory alone: the file
    // keeps 0644, but creating, renaming or removing an entry in d/sub is now denied to the user.
    return ConvertFromWaitingPipe(d / "sub" / "out.m2ts",
                                  [d](int) { fs::permissions(d / "sub", static_cast<fs::perms>(0555)); });
}

}  // namespace
#endif

std::vector<BadCase> OutputCases() {
    std::vector<BadCase> cases = {
        {"NoSuchOutputDirectory", [](const fs::path& d) { return ConvertTo(d, (d / "no" / "out.m2ts").string()); },
         kError, "cannot create", Leaves::kNothing},
        {"OutputIsADirectory", [](const fs::path& d) { return ConvertTo(d, d.string()); }, kError, "it is a directory",
         Leaves::kNothing},
        {"OutputDirectoryNotWritable",
         [](const fs::path& d) {
             ToolRun run = ConvertTo(d, (d / "out.m2ts").string());
             fs::permissions(d / "out.m2ts", fs::perms::all);  // the file may be written, the directory not
             fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
             return run;
         },
         kError, "cannot create|Permission denied", Leaves::kPrecious, true, true},
        {"DiskFull", [](const fs::path& d) { return ConvertTo(d, "/dev/full"); }, kError,
         "cannot write '/dev/full': No space left on device", Leaves::kNothing, true},
        // unwrap writes behind as convert does: a failed write is its failure.
        {"UnwrapDiskFull",
         [](const fs::path& d) {
             WriteFile(d / "rec.m2ts", Recording());
             return ToolRun{{"unwrap", (d / "rec.m2ts").string(), "/dev/full"}, {}, StdoutTo::kFile};
         },
         kError, "cannot write '/dev/full': No space left on device", Leaves::kNothing, true},
        {"UnwrapBrokenPipe",
         [](const fs::path& d) {
             WriteFile(d / "rec.m2ts", Recording());
             return ToolRun{{"unwrap", (d / "rec.m2ts").string(), "-"}, {}, StdoutTo::kBrokenPipe};
         },
         kError, "the reading end of the pipe was closed", Leaves::kNothing, true},
        {"StdoutClosed", [](const fs::path& d) { return ConvertToStdout(d, StdoutTo::kClosed); }, kError,
         "cannot write standard output", Leaves::kNothing, true},
        {"BrokenPipe", [](const fs::path& d) { return ConvertToStdout(d, StdoutTo::kBrokenPipe); }, kError,
         "the reading end of the pipe was closed", Leaves::kNothing, true},
        // /dev/stdout leads through /proc/self/fd/1 to "pipe:[N]", no path:
        // the pipe is written as standard output is, not taken for a name.
        {"BrokenPipeNamedDevStdout",
         [](const fs::path& d) { return WithStdout(ConvertTo(d, "/dev/stdout"), StdoutTo::kBrokenPipe); }, kError,
         "cannot write '/dev/stdout': the reading end of the pipe was closed", Leaves::kNothing, true},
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
        {"SummaryIntoAClosedStdout", [](const fs::path& d) { return WithStdout(ConvertFile(d, NullPackets(10)), StdoutTo::kClosed); }, 4,
         "standard output is closed), but", Leaves::kConversion},
        {"SummaryIntoAClosedStderr",  // OUTPUT is standard output, so the summary goes to standard error
         [](const fs::path& d) {
             ToolRun run = ConvertToStdout(d, StdoutTo::kFile);
             run.stderrClosed = true;
             return run;
         },
         4, "", Leaves::kNothing},
        {"InspectIntoAClosedStdout", [](const fs::path& d) { return InspectTo(d, StdoutTo::kClosed); }, kError,
         "cannot write the report to standard output: it is closed", Leaves::kNothing},
        {"EmptyOutputName", [](const fs::path& d) { return ConvertTo(d, ""); }, kUsage,
         "OUTPUT is an empty name", Leaves::kNothing},
    };
#if !defined(_WIN32)
    const std::vector<BadCase> posix = {        // The exit status and the message say what became of OUTPUT when the
        // summary cannot be written; a report that cannot be written fails.
        {"SummaryIntoAFullStdout", [](const fs::path& d) { return WithStdout(ConvertFile(d, NullPackets(10)), StdoutTo::kFull); }, 4,
         "the summary could not be written (No space left on device), but|out.m2ts' was written in full",
         Leaves::kConversion},
        {"SummaryAfterAPartialPacketIntoAFullStdout",
         [](const fs::path& d) {
             Bytes b = NullPackets(10);
             b.push_back(0x47);
             return WithStdout(ConvertFile(d, b), StdoutTo::kFull);
         },
         5, "its last 1 byte was left out|was written in full up to the partial packet", Leaves::kConversion},
        {"SummaryAfterLostSyncAndAPartialPacketIntoAFullStdout",  // --strict's 7 in place of the 3
         [](const fs::path& d) {
             Bytes b = NullPackets(300);
             b.erase(b.begin() + 280 * 188 + 10);  // out of step from packet 281 on, a partial packet at the end
             return WithStdout(ConvertFile(d, b, {"--strict"}), StdoutTo::kFull);
         },
         5, "its last 187 bytes were left out|was written in full up to the partial packet", Leaves::kConversion},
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

        // Names: a path of the system's limit, control characters escaped.
        {.name = "PathAtTheSystemsLimit",
         .setup = [](const fs::path& d) { return ConvertTo(d, PathAtTheLimit(d).string()); },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kChecked,
         .check =
             [](const fs::path& d) {
                 EXPECT_EQ(ReadFile(PathAtTheLimit(d)), ExpectedStrides(FollowedProgramStream(), FollowedProgramPace));
             }},
        {"ControlCharactersInAnOutputName",
         [](const fs::path& d) { return ConvertTo(d, (d / "no\x1b[2J\ndir" / "out.m2ts").string()); }, kError,
         "cannot create '|no\\x1B[2J\\x0Adir/out.m2ts'", Leaves::kNothing},

        // The directory of OUTPUT moved or made unwritable during the run.
        {.name = "OutputDirectoryMovedDuringTheRun",
         .setup =
             [](const fs::path& d) {
                 fs::create_directory(d / "sub");
                 WriteFile(d / "sub" / "out.m2ts", kPrecious);
                 return ConvertFromWaitingPipe(d / "sub" / "out.m2ts",
                                               [d](int) { fs::rename(d / "sub", d / "moved"); });
             },
         .exitCode = kError,
         .message = "its directory|was moved or replaced during the run|out.m2ts' was left as it was",
         .leaves = Leaves::kChecked,
         .check = [](const fs::path& d) { EXPECT_EQ(ReadFile(d / "moved" / "out.m2ts"), kPrecious); }},
        {.name = "OutputDirectoryMadeUnwritableDuringTheRun",
         .setup = IntoADirectoryMadeUnwritableDuringTheRun,
         .exitCode = kError,
         .message = "in place: Permission denied|out.m2ts' was left as it was",
         .leaves = Leaves::kChecked,
         .needsNonRoot = true,
         .needsRoot = true,
         .check = [](const fs::path& d) { EXPECT_EQ(ReadFile(d / "sub" / "out.m2ts"), kPrecious); },
         .temporaries = Temporaries::kUnnamedOnly},
        // A named temporary file that cannot be removed is at least emptied,
        // and the message names it.
        {.name = "OutputDirectoryMadeUnwritableLeavesAnEmptiedTemporary",
         .setup = IntoADirectoryMadeUnwritableDuringTheRun,
         .exitCode = kError,
         .message = "in place: Permission denied; the temporary file '|/sub/.zembrel-|' could not be removed "
                    "(Permission denied; it was emptied): remove it by hand|out.m2ts' was left as it was",
         .leaves = Leaves::kChecked,
         .needsNonRoot = true,
         .needsRoot = true,
         .check =
             [](const fs::path& d) {
                 EXPECT_EQ(ReadFile(d / "sub" / "out.m2ts"), kPrecious);
                 const std::vector<std::string> left = TemporaryLeftovers(d / "sub");
                 ASSERT_EQ(left.size(), 1u);
                 EXPECT_EQ(fs::file_size(d / "sub" / left[0]), 0u);
                 fs::remove(d / "sub" / left[0]);  // as the message asks
             },
         .temporaries = Temporaries::kNamedOnly},
        // Replaced, not moved: the run must not write into the moved one.
        {.name = "OutputDirectoryReplacedDuringTheRun",
         .setup =
             [](const fs::path& d) {
                 fs::create_directory(d / "sub");
                 WriteFile(d / "sub" / "out.m2ts", kPrecious);
                 return ConvertFromWaitingPipe(d / "sub" / "out.m2ts", [d](int) {
                     fs::rename(d / "sub", d / "moved");
                     fs::create_directory(d / "sub");
                 });
             },
         .exitCode = kError,
         .message = "its directory|was moved or replaced during the run|out.m2ts' was left as it was",
         .leaves = Leaves::kChecked,
         .check =
             [](const fs::path& d) {
                 EXPECT_EQ(ReadFile(d / "moved" / "out.m2ts"), kPrecious);
                 EXPECT_TRUE(fs::is_empty(d / "sub"));
             }},
        // The temporary file while the tool runs: unnamed where the file
        // system has them, else named beside OUTPUT; a name that another
        // user takes meanwhile is never opened.
        {.name = "UnnamedTemporaryWhileRunning",
         .setup =
             [](const fs::path& d) {
                 return ConvertFromWaitingPipe(d / "out.m2ts", [d](int) {
                     EXPECT_EQ(TemporaryLeftovers(d), std::vector<std::string>{});
                 });
             },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kChecked,
         .check = [](const fs::path& d) { EXPECT_EQ(ReadFile(d / "out.m2ts"), ExpectedStrides(NullPackets(100), DefaultPace)); },
         .temporaries = Temporaries::kUnnamedOnly},
        {.name = "NamedTemporaryWhileRunning",
         .setup =
             [](const fs::path& d) {
                 return ConvertFromWaitingPipe(d / "out.m2ts",
                                               [d](int) { EXPECT_EQ(TemporaryLeftovers(d).size(), 1u); });
             },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kChecked,
         .check = [](const fs::path& d) { EXPECT_EQ(ReadFile(d / "out.m2ts"), ExpectedStrides(NullPackets(100), DefaultPace)); },
         .temporaries = Temporaries::kNamedOnly},
        {.name = "TemporaryNameTakenMeanwhile",
         .setup =
             [](const fs::path& d) {
                 WriteFile(d / "victim", kPrecious);
                 ToolRun run = ConvertFile(d, NullPackets(10));
                 run.takeTemporaryName = true;
                 return run;
             },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion,
         .check =
             [](const fs::path& d) {
                 EXPECT_EQ(ReadFile(d / "victim"), kPrecious);
                 const std::vector<std::string> taken = TemporaryLeftovers(d);
                 ASSERT_EQ(taken.size(), 1u);  // the other user's link, as it was made
                 EXPECT_EQ(fs::read_symlink(d / taken[0]), "victim");
                 fs::remove(d / taken[0]);
             },
         .temporaries = Temporaries::kNamedOnly},
    };
    cases.insert(cases.end(), posix.begin(), posix.end());
#endif
    return cases;
}

}  // namespace zembrel::cli::test
