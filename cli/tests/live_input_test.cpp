// A live input (a pipe that its writer keeps open): what has arrived is
// converted and written at once, not when a buffer fills; a signal leaves
// whole strides in a pipe.
#include "cli_test.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace zembrel::cli::test {
namespace {

// The reading end of a named pipe, opened before the tool opens it to
// write; what it reads is kept.
class PipeReader {
public:
    explicit PipeReader(const fs::path& path) {
        if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        m_fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) throw std::runtime_error("cannot open the pipe");
    }
    ~PipeReader() { close(m_fd); }
    // Reads what the pipe holds now; false once its writer has closed it.
    bool ReadReady() {
        std::uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            if (n > 0) {
                m_got.insert(m_got.end(), buffer, buffer + n);
                continue;
            }
            // EAGAIN: nothing more yet; 0: no writer, which is the end once
            // the tool has written (before, it has not opened it yet).
            return n < 0 || m_got.empty();
        }
    }
    // Reads until at least bytes came, the writer closed it, or ten
    // seconds passed (a bound against a hang, not a measure).
    void ReadUntil(std::size_t bytes) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ReadReady() && m_got.size() < bytes && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{m_fd, POLLIN, 0};
            poll(&ready, 1, 20);
        }
    }
    const Bytes& Got() const { return m_got; }

private:
    int m_fd = -1;
    Bytes m_got;
};

// PAT, PMT, a PCR, nulls, a second PCR 20 ms on, three nulls: the default
// timing has every stride to give, --timing pcr those up to the second
// PCR (the last three wait for the next one).
Bytes FewPackets() {
    Bytes ts = Concat({PatPacket(1, 0x0100), PmtPacket(0x0100, 1, 0x0200), PcrPacket(0x0200, 27'000'000)});
    for (int i = 0; i < 5; ++i) Append(ts, NullPacket(static_cast<std::uint8_t>(i)));
    Append(ts, PcrPacket(0x0200, 27'540'000));
    for (int i = 0; i < 3; ++i) Append(ts, NullPacket(static_cast<std::uint8_t>(i)));
    return ts;
}

struct LiveCase {
    std::string name;
    std::vector<std::string> args;  // before INPUT and OUTPUT
    std::size_t recordsWhileIdle;   // of FewPackets' 12
    std::size_t recordBytes;        // of the output
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

class LiveInputTest : public ToolTest, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(LiveInputTest, WhatArrivedGoesOutWhileThePipeIsIdle) {
    // The input pipe holds a few records and stays open: their output
    // reaches the output pipe while the tool waits for more, and it is the
    // start of the same run's output from a file; once the input ends, the
    // rest. (unwrap reads the strides that convert makes of the packets.)
    const LiveCase& c = GetParam();
    WriteFile(Path("in.ts"), FewPackets());
    ASSERT_EQ(Run({"convert", "--quiet", Path("in.ts").string(), Path("in.m2ts").string()}).exitCode, 0);
    const fs::path input = c.args[0] == "unwrap" ? Path("in.m2ts") : Path("in.ts");
    std::vector<std::string> fileArgs = c.args;
    fileArgs.insert(fileArgs.end(), {input.string(), Path("file.out").string()});
    ASSERT_EQ(Run(fileArgs).exitCode, 0);
    const Bytes whole = ReadFile(Path("file.out"));
    ASSERT_EQ(whole.size(), 12 * c.recordBytes);

    PipeReader output(Path("out.fifo"));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-", Path("out.fifo").string()});
    ToolRun run{args, {}, StdoutTo::kFile};
    run.stdinPipe = ReadFile(input);
    const std::size_t idleBytes = c.recordsWhileIdle * c.recordBytes;
    Bytes whileIdle;
    run.whileRunning = [&](int pid) {
        output.ReadUntil(idleBytes);
        WaitUntilBlocked(pid);  // waiting for input: nothing more is to come
        output.ReadReady();
        whileIdle = output.Got();
    };
    const ToolResult r = Run(run);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(whileIdle.size(), idleBytes) << "output while the input pipe was idle";
    EXPECT_TRUE(std::equal(whileIdle.begin(), whileIdle.end(), whole.begin()));
    output.ReadUntil(whole.size());
    EXPECT_EQ(output.Got(), whole);
}

INSTANTIATE_TEST_SUITE_P(Commands, LiveInputTest,
                         ::testing::Values(LiveCase{"Pace", {"convert", "--quiet"}, 12, 192},
                                           LiveCase{"Pcr", {"convert", "--quiet", "--timing", "pcr"}, 9, 192},
                                           LiveCase{"Unwrap", {"unwrap", "--quiet"}, 12, 188}),
                         [](const ::testing::TestParamInfo<LiveCase>& param) { return param.param.name; });

TEST_F(ToolTest, ALiveInputIsJudgedByMoreThanItsFirstRecord) {
    // 204-byte records through a FIFO, the first on its own and the rest
    // once the tool waits for more: judged by one record alone they would
    // pass for a 188-byte transport stream.
    Bytes ts;
    for (int i = 0; i < 40; ++i) Append(ts, NullPacket(static_cast<std::uint8_t>(i)));
    Bytes records;
    for (std::size_t at = 0; at < ts.size(); at += 188) {
        records.insert(records.end(), ts.begin() + static_cast<std::ptrdiff_t>(at),
                       ts.begin() + static_cast<std::ptrdiff_t>(at + 188));
        records.insert(records.end(), 16, 0x00);
    }
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);  // a tool that ended early closes the FIFO
    struct Row {
        const char* command;
        int exitCode;
        const char* says;
    };
    for (const Row& row : {Row{"unwrap", 0, ""}, Row{"convert", 1, "stream of 204-byte packets"}}) {
        SCOPED_TRACE(row.command);
        const fs::path fifo = Path(std::string(row.command) + ".fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ToolRun run{{row.command, "--quiet", fifo.string(), Path("out").string()}, {}, StdoutTo::kFile};
        run.whileRunning = [&](int pid) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(write(fd, records.data(), 204), 204);
            WaitUntilBlocked(pid);
            const ssize_t rest = static_cast<ssize_t>(records.size() - 204);
            const ssize_t wrote = write(fd, records.data() + 204, static_cast<std::size_t>(rest));
            close(fd);
            EXPECT_EQ(wrote, rest);
        };
        const ToolResult r = Run(run);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
        if (row.exitCode == 0) {
            EXPECT_TRUE(ReadFile(Path("out")) == ts);
        }
    }
    sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(ToolTest, ASignalLeavesWholeStridesInAPipe) {
    // The tool is blocked writing a full pipe, in the middle of a stride,
    // when SIGINT comes; the reader then reads on: the stride is finished
    // before the run ends, and the message counts what the pipe got.
    WriteFile(Path("in.ts"), NullPackets(20000));
    PipeReader output(Path("out.fifo"));
    ToolRun run{{"convert", "--quiet", Path("in.ts").string(), Path("out.fifo").string()}, {}, StdoutTo::kFile};
    run.whileRunning = [&](int pid) {
        WaitUntilBlocked(pid);
        kill(pid, SIGINT);
        output.ReadUntil(SIZE_MAX);
    };
    const ToolResult r = Run(run);
    EXPECT_EQ(r.exitCode, 130);
    const std::size_t got = output.Got().size();
    EXPECT_GT(got, 0u);
    EXPECT_EQ(got % 192, 0u) << "a torn stride";
    const std::string said = "interrupted by SIGINT; '" + Path("out.fifo").string() + "' holds " +
                             std::to_string(got / 192) + " whole strides (" + std::to_string(got) + " bytes)";
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zembrel::cli::test
#endif
