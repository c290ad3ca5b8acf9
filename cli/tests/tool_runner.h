// Runs the built zembrel tool as a child process, with its standard
// streams tied to files, closed, or to a pipe whose reader has gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zembrel::cli::test {

enum class StdoutTo { kFile, kClosed, kBrokenPipe };

struct ToolRun {
    std::vector<std::string> args;        // after the program name
    std::filesystem::path stdinFile;      // empty: an empty input
    StdoutTo stdoutTo = StdoutTo::kFile;
    // POSIX: run as an unprivileged user when the tests run as root, for
    // whom file permissions do not bind (uid and gid 65534).
    bool unprivileged = false;
};

// The exit code of a run whose unprivileged user could not start the tool
// (its copy is out of that user's reach).
constexpr int kUnprivilegedCannotRun = 125;

struct ToolResult {
    int exitCode = -1;
    std::string out;  // standard output, when it went to a file
    std::string err;  // standard error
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

// The names of the temporary files that runs left behind below dir.
std::vector<std::string> TemporaryLeftovers(const std::filesystem::path& dir);

}  // namespace zembrel::cli::test
