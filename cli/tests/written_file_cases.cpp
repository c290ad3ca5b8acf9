// Rows of the file-safety table: what else the tool writes (the summary,
// the report, the plot) is never INPUT, and the plot gets OUTPUT's refusals
// and its replacement once complete.
#include "cli_test.h"

namespace zembrel::cli::test {

// Each row's setup receives the test's directory, puts the files in place and returns the run; the
// other fields say what has to hold afterwards. Designated initializers must follow the order in
// which BadCase declares its members, so a new row keeps the order used here: leaves before
// output, output before existing, check before stdoutEmpty.
std::vector<BadCase> WrittenFileCases() {
    std::vector<BadCase> cases = {
        // Whatever the tool writes is never INPUT: the summary, the report,
        // the plot.
        {.name = "SummaryIntoTheInput",
         .setup = [](const fs::path& d) { return AppendingStdoutTo(ConvertFile(d, NullPackets(10)), d, "in.ts"); },
         .exitCode = kError,
         .message = "refusing to write the summary to standard output: it is the same file as the input '|add --quiet",
         .leaves = Leaves::kPrecious,
         .existing = true,
         .check = [](const fs::path& d) { EXPECT_EQ(ReadFile(d / "in.ts"), NullPackets(10)); }},
        {.name = "QuietConversionWithStdoutTheInput",  // nothing goes to standard output
         .setup =
             [](const fs::path& d) {
                 // The same clash as in the row above, yet the run succeeds: with --quiet no
                 // summary is due, so sharing the file does no harm. A refusal made merely because
                 // standard output is INPUT would fail this row.
                 return AppendingStdoutTo(ConvertFile(d, NullPackets(10), {"--quiet"}), d, "in.ts");
             },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kConversion},
        {.name = "UnwrapSummaryIntoTheInput",
         .setup =
             [](const fs::path& d) {
                 // This run is put together by hand, so the setup writes the recording itself
                 // before naming it as INPUT.
                 WriteFile(d / "rec.m2ts", Recording());
                 // OUTPUT is a separate file that does not exist yet. Only standard output clashes
                 // with the input, and the refusal has to come before out.ts is left behind.
                 return AppendingStdoutTo(
                     ToolRun{{"unwrap", (d / "rec.m2ts").string(), (d / "out.ts").string()}, {}, StdoutTo::kFile}, d,
                     "rec.m2ts");
             },
         .exitCode = kError,
         .message = "refusing to write the summary to standard output: it is the same file as the input '",
         .leaves = Leaves::kNothing,
         .output = "out.ts",
         .check = RecordingKept},
        {.name = "ReportIntoTheInput",
         .setup = [](const fs::path& d) { return AppendingStdoutTo(InspectPlot(d, "plot.svg"), d, "rec.m2ts"); },
         .exitCode = kError,
         .message = "refusing to write the report to standard output: it is the same file as the input '",
         .leaves = Leaves::kNothing,
         .output = "plot.svg",
         .check = RecordingKept},
        {.name = "PlotIsTheInput",
         .setup = [](const fs::path& d) { return InspectPlot(d, "rec.m2ts"); },
         .exitCode = kError,
         .message = "refusing to write the plot to '|rec.m2ts': it is the same file as the input '|another file for --plot",
         .leaves = Leaves::kChecked,
         .check = RecordingKept,
         .stdoutEmpty = true},
        {.name = "PlotIsTheInputThroughAHardLink",
         .setup =
             [](const fs::path& d) {
                 // Keep this call ahead of the link: create_hard_link throws when rec.m2ts does
                 // not exist.
                 ToolRun run = InspectPlot(d, "rec.svg");
                 // A hard link is a second name for the same file, with no target to resolve.
                 // Comparing paths, even canonical ones, would see two different files; only the
                 // file's identity shows that they are one.
                 fs::create_hard_link(d / "rec.m2ts", d / "rec.svg");
                 return run;
             },
         .exitCode = kError,
         .message = "refusing to write the plot to '|rec.svg': it is the same file as the input '",
         .leaves = Leaves::kChecked,
         .check = RecordingKept,
         .stdoutEmpty = true},
        {.name = "PlotIsATransportStreamInput",
         .setup =
             [](const fs::path& d) {
                 // The check builds the same stream again and compares every byte, so the stream
                 // must come out the same on each call.
                 WriteFile(d / "in.ts", FollowedProgramStream());
                 // The same path stands twice: first as the value of --plot, then as INPUT.
                 return ToolRun{{"inspect", "--plot", (d / "in.ts").string(), (d / "in.ts").string()}, {},
                                StdoutTo::kFile};
             },
         .exitCode = kError,
         .message = "refusing to write the plot to '|in.ts': it is the same file as the input '",
         .leaves = Leaves::kChecked,
         .check = [](const fs::path& d) { EXPECT_EQ(ReadFile(d / "in.ts"), FollowedProgramStream()); },
         .stdoutEmpty = true},
        {.name = "PlotIsStandardInput",
         .setup = [](const fs::path& d) { return InspectPlot(d, "rec.m2ts", "-"); },
         .exitCode = kError,
         .message = "refusing to write the plot to '|it is the same file as the input standard input",
         .leaves = Leaves::kChecked,
         .check = RecordingKept,
         .stdoutEmpty = true},
        // The plot gets OUTPUT's refusals, before any report is printed, and
        // replaces a file only once it is complete.
        {.name = "PlotIntoAMissingDirectory",
         .setup = [](const fs::path& d) { return InspectPlot(d, "no/plot.svg"); },
         .exitCode = kError,
         .message = "cannot create '|plot.svg'",
         .leaves = Leaves::kNothing,
         .output = "no/plot.svg",
         .stdoutEmpty = true},
        {.name = "PlotIsADirectory",
         .setup =
             [](const fs::path& d) {
                 // The directory takes the plot's name before the tool starts, and the check looks
                 // that it is still a directory afterwards.
                 fs::create_directory(d / "plot.svg");
                 return InspectPlot(d, "plot.svg");
             },
         .exitCode = kError,
         .message = "cannot write '|plot.svg': it is a directory",
         .leaves = Leaves::kChecked,
         .check = [](const fs::path& d) { EXPECT_TRUE(fs::is_directory(d / "plot.svg")); },
         .stdoutEmpty = true},
        {.name = "ReadOnlyPlot",
         .setup =
             [](const fs::path& d) {
                 // fs::permissions replaces the whole mode by default, which leaves 0444, and it
                 // throws if plot.svg is not there yet. The directory stays writable, so a rename
                 // over the file would succeed: the refusal has to come from the file's own mode.
                 // Root is not bound by that mode, hence needsNonRoot.
                 fs::permissions(d / "plot.svg", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
                 return InspectPlot(d, "plot.svg");
             },
         .exitCode = kError,
         .message = "refusing to replace '|plot.svg': it may not be written",
         .leaves = Leaves::kPrecious,
         .needsNonRoot = true,
         .output = "plot.svg",
         .stdoutEmpty = true},
        {.name = "PlotReplacesAFile",
         .setup = [](const fs::path& d) { return InspectPlot(d, "plot.svg"); },
         .exitCode = kOk,
         .message = "",
         .leaves = Leaves::kChecked,
         .output = "plot.svg",
         .existing = true,
         .check =
             [](const fs::path& d) {
                 const Bytes bytes = ReadFile(d / "plot.svg");
                 const std::string svg(bytes.begin(), bytes.end());
                 // The opening tag is searched for anywhere, since other text may come before it.
                 // The closing tag must be the very end of the file, which a plot cut short would
                 // not have.
                 EXPECT_NE(svg.find("<svg"), std::string::npos);
                 // On failure only the size is printed, not the whole drawing.
                 EXPECT_TRUE(svg.ends_with("</svg>\n")) << svg.size() << " bytes";
                 RecordingKept(d);
             }},
        {.name = "PlotNotDrawnLeavesTheFile",  // no PCRs: nothing to plot
         .setup =
             [](const fs::path& d) {
                 // No refusal applies here: plot.svg may be written, and only reading the input
                 // shows that there is nothing to draw. A tool that emptied the old plot at the
                 // start would have lost it by then.
                 WriteFile(d / "in.ts", NullPackets(10));
                 return ToolRun{{"inspect", "--plot", (d / "plot.svg").string(), (d / "in.ts").string()}, {},
                                StdoutTo::kFile};
             },
         .exitCode = kError,
         .message = "no plot written to '",
         .leaves = Leaves::kPrecious,
         .output = "plot.svg"},
    };
#if !defined(_WIN32)
    // These rows need kill, the sticky bit or the POSIX fields of ToolRun, so they are compiled
    // only where those exist.
    const std::vector<BadCase> posix = {

        // The plot: INPUT through a symbolic link, another user's link,
        // an interrupted run.
        {.name = "PlotIsTheInputThroughASymlink",
         .setup =
             [](const fs::path& d) {
                 ToolRun run = InspectPlot(d, "rec.svg");
                 // The target is relative, so it is resolved from the link's own directory, d, and
                 // not from the directory the tests run in.
                 fs::create_symlink("rec.m2ts", d / "rec.svg");
                 return run;
             },
         .exitCode = kError,
         .message = "refusing to write the plot to '|rec.svg': it is the same file as the input '",
         .leaves = Leaves::kChecked,
         .check = RecordingKept,
         .stdoutEmpty = true},
        {.name = "PlotThroughAnotherUsersSymlinkInAStickyDirectory",
         .setup =
             [](const fs::path& d) {
                 // Mode 01777 is the sticky bit with write access for everyone, as /tmp has.
                 // Giving a link to another user takes root, hence needsRoot.
                 NobodysLinkIn(d, "plot.svg", 0, 01777);
                 // The plot is named by way of the link in tmp, while the row's output is plot.svg
                 // in d itself.
                 return InspectPlot(d, "tmp/plot.svg");
             },
         .exitCode = kError,
         .message = "refusing to write|which belongs to another user, in a directory that anyone may write",
         .leaves = Leaves::kPrecious,
         .needsRoot = true,
         .output = "plot.svg",
         .stdoutEmpty = true},
        {.name = "SignalWhileInspectingWithAPlot",
         .setup =
             [](const fs::path& d) {
                 // INPUT is "-", so the recording comes through the pipe filled below.
                 ToolRun run{{"inspect", "--plot", (d / "plot.svg").string(), "-"}, {}, StdoutTo::kFile};
                 const Bytes recording = Recording();
                 // 200 whole packets of 192 bytes, 38,400 in all, which fit the 65,536 bytes a
                 // Linux pipe holds by default. Recording() must be at least that long, or the
                 // range runs past its end.
                 run.stdinPipe = Bytes(recording.begin(), recording.begin() + 200 * 192);
                 run.whileRunning = [](int pid) {
                     // The pipe stays open until this callback returns, so the tool uses up the
                     // 200 packets and then sleeps in its next read. Without the wait the signal
                     // could arrive before the tool handles it, and the run would end with no
                     // message.
                     WaitUntilBlocked(pid);
                     // The expected exit code follows the shell's convention: 128 + 15 = 143.
                     kill(pid, SIGTERM);
                 };
                 return run;
             },
         .exitCode = 128 + SIGTERM,
         .message = "interrupted by SIGTERM; '|plot.svg' was left as it was",
         .leaves = Leaves::kPrecious,
         .output = "plot.svg",
         .stdoutEmpty = true},
    };
    // posix is const, so its rows are copied, and they come after the common ones.
    cases.insert(cases.end(), posix.begin(), posix.end());
#endif
    return cases;
}

}  // namespace zembrel::cli::test
