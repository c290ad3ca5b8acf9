// Runs the built zembrel tool as a child process, with its standard
// streams tied to files, closed, or to a pipe whose reader has gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zembrel::cli::test {

// Where the tool's standard output goes: kFile a file of the run's own
// (ToolResult::out), kAppend the end of ToolRun::stdoutFile (as ">>" does).
// POSIX only: kFull is /dev/full (every write fails), kBrokenPipe a pipe
// whose reader has gone, kStalledPipe a pipe that the test never reads, so
// the tool's writes block once it is full.
enum class StdoutTo { kFile, kClosed, kAppend, kBrokenPipe, kFull, kStalledPipe };

struct ToolRun {
    std::vector<std::string> args;        // after the program name
    std::filesystem::path stdinFile;      // empty: an empty input
    StdoutTo stdoutTo = StdoutTo::kFile;
    std::filesystem::path stdoutFile = {};  // for StdoutTo::kAppend
    // POSIX: run as an unprivileged user when the tests run as root, for
    // whom file permissions do not bind (uid and gid 65534).
    bool unprivileged = false;
    // POSIX: standard input from a pipe that holds these bytes and stays
    // open until whileRunning returns, so the tool waits for more.
    std::optional<std::vector<std::uint8_t>> stdinPipe = {};
    // POSIX: called with the tool's process id as it runs; then the run
    // closes the input pipe and waits for the tool to end.
    std::function<void(int pid)> whileRunning = {};
    // POSIX: the largest file the tool may write (RLIMIT_FSIZE); 0: no limit.
    std::uint64_t fileSizeLimit = 0;
    // Standard error closed (the result's err is then empty).
    bool stderrClosed = false;
    // POSIX (cli_tests): the tool finds no unnamed temporary files (its
    // O_TMPFILE opens fail, as where the file system has none), so it makes
    // a named one; with takeTemporaryName, the first name it picks is taken
    // just before it opens it, by a symbolic link to "victim" beside it.
    bool namedTemporary = false;
    bool takeTemporaryName = false;
};

// The exit code of a run whose unprivileged user could not start the tool
// (its copy is out of that user's reach).
constexpr int kUnprivilegedCannotRun = 125;

struct ToolResult {
    int exitCode = -1;
    std::string out;  // standard output, when it went to a file
    std::string err;  // standard error
};

// Thrown when the tool did not run at all (its streams could not be
// opened, the system could not start it): what failed, the system's
// reason and the command line. The running test fails on it, as a tool
// that did not start rather than as a wrong exit code.
struct ToolDidNotRun : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs the tool; scratch is a directory for the captured streams.
ToolResult RunTool(const ToolRun& run, const std::filesystem::path& scratch);

// A whole file's bytes (none when it cannot be read), and a file written
// with exactly data.
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& data);

// A new, empty directory for the running test, unique to this run (other
// builds may run the same tests at once), with a "scratch" directory in it
// for RunTool: under the system's temporary directory, named from prefix
// and the test's name.
std::filesystem::path NewTestDirectory(const std::string& prefix);

// POSIX: waits until the process sleeps in the kernel, blocked in a read,
// a write or an open (seen so over several looks, up to ten seconds).
void WaitUntilBlocked(int pid);

// POSIX (Linux): the read position of the process's open file at path,
// nothing while it has no such file open.
std::optional<std::uint64_t> OpenFilePosition(int pid, const std::filesystem::path& path);

// The names of the temporary files that runs left behind below dir.
std::vector<std::string> TemporaryLeftovers(const std::filesystem::path& dir);

}  // namespace zembrel::cli::test
