#include "tool_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <iterator>
#include <stdexcept>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

namespace zembrel::cli::test {
namespace {

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::filesystem::path NewTestDirectory(const std::string& prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
        if (c == '/') c = '-';
    }
    const auto dir = std::filesystem::temp_directory_path() / (prefix + name + "-" + std::to_string(std::random_device{}()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "scratch");
    return dir;
}

#if defined(_WIN32)

ToolResult RunTool(const ToolRun& run, const std::filesystem::path& scratch) {
    const bool closed = run.stdoutTo == StdoutTo::kClosed;
    if ((run.stdoutTo != StdoutTo::kFile && !closed) || run.stdinPipe || run.whileRunning || run.fileSizeLimit != 0) {
        throw std::logic_error("only files or a closed standard output on Windows");
    }
    const auto outPath = scratch / "stdout.txt";
    const auto errPath = scratch / "stderr.txt";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const auto open = [&](const std::filesystem::path& path, bool write) {
        return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const HANDLE in = open(run.stdinFile.empty() ? std::filesystem::path(L"NUL") : run.stdinFile, false);
    const HANDLE out = closed ? nullptr : open(outPath, true);
    const HANDLE err = run.stderrClosed ? nullptr : open(errPath, true);

    std::wstring commandLine = L"\"" + std::filesystem::path(ZEMBREL_TOOL).wstring() + L"\"";
    for (const std::string& arg : run.args) {
        commandLine += L" \"" + std::filesystem::path(arg).wstring() + L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    ToolResult result;
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result.exitCode = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(in);
    if (out != nullptr) CloseHandle(out);
    CloseHandle(err);
    if (!closed) result.out = ReadText(outPath);
    result.err = ReadText(errPath);
    return result;
}

#else

ToolResult RunTool(const ToolRun& run, const std::filesystem::path& scratch) {
    const std::string outPath = (scratch / "stdout.txt").string();
    const std::string errPath = (scratch / "stderr.txt").string();
    const std::string inPath = run.stdinFile.empty() ? "/dev/null" : run.stdinFile.string();
    const bool dropRoot = run.unprivileged && geteuid() == 0;
    std::vector<std::string> argv{ZEMBREL_TOOL};
    if (dropRoot) {
        // The build tree may sit where the unprivileged user cannot reach
        // (a private checkout): run a copy of the tool from the scratch
        // directory, under the world-readable temporary directory.
        const std::filesystem::path copy = scratch / "zembrel";
        std::filesystem::copy_file(ZEMBREL_TOOL, copy, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
        argv[0] = copy.string();
    }
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (run.stdoutTo == StdoutTo::kBrokenPipe || run.stdoutTo == StdoutTo::kStalledPipe) {
        if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
        if (run.stdoutTo == StdoutTo::kBrokenPipe) {
            close(pipeFds[0]);  // no reader: every write to the pipe fails
            pipeFds[0] = -1;
        }
    }
    int inputFds[2] = {-1, -1};
    if (run.stdinPipe) {
        if (pipe(inputFds) != 0) throw std::runtime_error("pipe failed");
        const auto& bytes = *run.stdinPipe;
        if (bytes.size() > 65536 ||
            write(inputFds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("the input does not fit the pipe");
        }
    }
    const pid_t child = fork();
    if (child == 0) {
        const int in = run.stdinPipe ? inputFds[0] : open(inPath.c_str(), O_RDONLY);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(err, 2);
        if (inputFds[1] >= 0) close(inputFds[1]);
        switch (run.stdoutTo) {
            case StdoutTo::kFile: dup2(open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1); break;
            case StdoutTo::kClosed: close(1); break;
            case StdoutTo::kBrokenPipe:
            case StdoutTo::kStalledPipe: dup2(pipeFds[1], 1); break;
            case StdoutTo::kFull: dup2(open("/dev/full", O_WRONLY), 1); break;
        }
        if (pipeFds[0] >= 0) close(pipeFds[0]);
        if (run.stderrClosed) close(2);  // after the opens above, which would take its number
        if (run.fileSizeLimit != 0) {
            const rlimit limit{run.fileSizeLimit, run.fileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        // The streams are open; from here on the tool's own accesses count.
        if (dropRoot) {
            constexpr uid_t kNobody = 65534;
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
        }
        execv(pointers[0], pointers.data());
        _exit(dropRoot ? kUnprivilegedCannotRun : 127);
    }
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    if (inputFds[0] >= 0) close(inputFds[0]);
    if (run.whileRunning) run.whileRunning(static_cast<int>(child));
    if (inputFds[1] >= 0) close(inputFds[1]);
    int status = 0;
    waitpid(child, &status, 0);
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    ToolResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (run.stdoutTo == StdoutTo::kFile) result.out = ReadText(outPath);
    result.err = ReadText(errPath);
    return result;
}

void WaitUntilBlocked(int pid) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int sleeping = 0;
    while (sleeping < 5 && std::chrono::steady_clock::now() < deadline) {
        const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
        const auto end = stat.rfind(')');
        if (end == std::string::npos || end + 2 >= stat.size()) return;  // gone
        const char state = stat[end + 2];
        if (state == 'Z') return;
        sleeping = state == 'S' ? sleeping + 1 : 0;
        std::this_thread::sleep_for(10ms);
    }
}

std::optional<std::uint64_t> OpenFilePosition(int pid, const std::filesystem::path& path) {
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) != path) continue;
        const std::string info =
            ReadText("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
        if (info.rfind("pos:", 0) != 0) return std::nullopt;
        return std::stoull(info.substr(4));
    }
    return std::nullopt;
}

#endif

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<std::string> TemporaryLeftovers(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".zembrel-") != std::string::npos) names.push_back(name);
    }
    return names;
}

}  // namespace zembrel::cli::test
