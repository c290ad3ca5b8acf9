// Rows of the file-safety table: signals and interrupts while the tool is
// blocked, a file size limit, a killed run.
#include "cli_test.h"

#if !defined(_WIN32)
#include <fcntl.h>
#endif

namespace zembrel::cli::test {

std::vector<BadCase> SignalCases() {
    std::vector<BadCase> cases = {
    };
#if !defined(_WIN32)
    const std::vector<BadCase> posix = {

        // Interrupts that come while the tool is blocked.
        {"InterruptWhileWritingAStalledPipe",
         [](const fs::path& d) {
             // More than the pipe holds once the tool has grown it (1 MiB).
             ToolRun run = ConvertFile(d, NullPackets(20000));
             run.args.back() = "-";
             run.stdoutTo = StdoutTo::kStalledPipe;
             run.whileRunning = [](int pid) {
                 WaitUntilBlocked(pid);
                 kill(pid, SIGINT);
             };
             return run;
         },
         130, "interrupted by SIGINT; standard output holds ", Leaves::kNothing},
        // Both pipes are grown to 1 MiB (or what the system lets a user have),
        // seen from the test through the tool's own descriptors.
        {"InterruptWithGrownPipes",
         [](const fs::path&) {
             ToolRun run{{"convert", "-", "-"}, {}, StdoutTo::kStalledPipe};
             run.stdinPipe = NullPackets(100);
             run.whileRunning = [](int pid) {
                 WaitUntilBlocked(pid);
                 int most = 0;
                 std::ifstream("/proc/sys/fs/pipe-max-size") >> most;
                 const int expected = geteuid() == 0 || most >= (1 << 20) ? 1 << 20 : most;
                 for (const int fd : {0, 1}) {
                     const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
                     const int pipe = open(path.c_str(), O_RDONLY | O_NONBLOCK);
                     EXPECT_EQ(fcntl(pipe, F_GETPIPE_SZ), expected) << "standard stream " << fd;
                     close(pipe);
                 }
                 kill(pid, SIGINT);
             };
             return run;
         },
         130, "interrupted by SIGINT; standard output holds 100 whole strides (19200 bytes)", Leaves::kChecked, true},
        {.name = "InterruptWhileOpeningAnOutputPipe",
         .setup = [](const fs::path& d) {
             fs::remove(d / "out.m2ts");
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
                 run.fileSizeLimit = 100000;
                 return run;
             },
         .exitCode = 128 + SIGXFSZ,
         .message = "interrupted by SIGXFSZ; '|out.m2ts' was left as it was",
         .leaves = Leaves::kPrecious},
        {.name = "KilledRunLeavesNoTemporary",  // where the file system has unnamed temporary files
         .setup =
             [](const fs::path& d) {
                 return ConvertFromWaitingPipe(d / "out.m2ts", [](int pid) { kill(pid, SIGKILL); });
             },
         .exitCode = 128 + SIGKILL,
         .message = "",
         .leaves = Leaves::kPrecious,
         .temporaries = Temporaries::kUnnamedOnly},
        {.name = "SignalIntoANewOutput",
         .setup = [](const fs::path& d) {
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
        const std::string name = SignalName(signal) ? SignalName(signal) : "signal " + std::to_string(signal);
        cases.push_back({"Signal" + std::string(SignalName(signal) ? SignalName(signal) : "RealTime"),
                         [signal](const fs::path& d) {
                             return ConvertFromWaitingPipe(d / "out.m2ts", [signal](int pid) { kill(pid, signal); });
                         },
                         128 + signal, "interrupted by " + name + "; '|out.m2ts' was left as it was",
                         Leaves::kPrecious});
    }
#endif
    return cases;
}

}  // namespace zembrel::cli::test
