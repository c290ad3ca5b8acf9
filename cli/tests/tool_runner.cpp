/*
 * Runs a command-line tool as a separate process for GoogleTest tests and hands back its exit code
 * and what it wrote. A test makes a directory with NewTestDirectory and passes a scratch directory
 * to RunTool, which sends the tool's streams to files there and reads them back once the tool has
 * ended. RunTool exists twice, for Windows and for POSIX; both throw ToolDidNotRun when the tool
 * could not be started, so that a failed start is not taken for a result of the tool. On POSIX a
 * callback may act while the tool runs, and WaitUntilBlocked and OpenFilePosition look at the
 * process through /proc meanwhile.
 */
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <iterator>
#include <stdexcept>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "result_text.h"
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#endif

namespace zembrel::cli::test {
namespace {

// Binary mode keeps line endings as the tool wrote them. A file that cannot be opened reads as
// empty, which WaitUntilBlocked and OpenFilePosition rely on when a process has gone.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Call this only while a test is running, since the name comes from the current test. Nothing here
// removes the directory afterwards.
std::filesystem::path NewTestDirectory(const std::string& prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // Parameterized tests have slashes in their names, which would make nested directories: suite
    // "All/Copy" and test "Works/0" become "All-Copy-Works-0".
    for (char& c : name) {
        if (c == '/') c = '-';
    }
    // The random number keeps apart runs of the same test that go on at once.
    const auto dir = std::filesystem::temp_directory_path() / (prefix + name + "-" + std::to_string(std::random_device{}()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "scratch");
    return dir;
}

#if defined(_WIN32)

namespace {

std::string Narrow(const std::wstring& text) {
    // WideCharToMultiByte treats a length of zero as an error, so empty text is answered here.
    if (text.empty()) return {};
    // The first call only measures. As the length is passed explicitly, the size counts no
    // terminating null, and the string ends up exactly as long as the text.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr,
                        nullptr);
    return narrow;
}

// "what: the system's message (error N)" for the last error.
std::string LastErrorText(const std::string& what) {
    // Read before the calls below, any of which could replace the thread's last error.
    const DWORD error = GetLastError();
    return what + ": " + Narrow(SystemMessage(error)) + " (error " + std::to_string(error) + ")";
}

// A handle that closes itself.
struct OwnedHandle {
    HANDLE handle;
    explicit OwnedHandle(HANDLE h) : handle(h) {}
    ~OwnedHandle() {
        // CreateFileW reports failure as INVALID_HANDLE_VALUE, while a null handle stands for a
        // stream that is deliberately closed; neither may be closed.
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
    }
    // A copy would close the same handle a second time.
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
};

// Runs the tool with these standard handles, the only ones it inherits
// (a handle that another thread made inheritable meanwhile stays with this
// process); its exit code, or why it did not run.
std::string StartAndWait(std::wstring commandLine, HANDLE in, HANDLE out, HANDLE err, int& exitCode) {
    std::vector<HANDLE> inherited;
    for (const HANDLE h : {in, out, err}) {
        // A closed stream has no handle to pass on, so it is left out of the list.
        if (h != nullptr) inherited.push_back(h);
    }
    SIZE_T attributeBytes = 0;
    // This call is expected to fail: it only stores the number of bytes that a list with one
    // attribute needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeBytes);
    std::vector<std::uint8_t> attributeBuffer(attributeBytes);
    const auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeBytes)) {
        return LastErrorText("cannot make the list of handles the tool inherits");
    }
    // Declared only after the list was initialized, so every return from here on deletes a valid
    // list, and does so before the buffer that holds it is freed.
    struct ListEnd {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListEnd() { DeleteProcThreadAttributeList(list); }
    } listEnd{attributes};
    // The list keeps a pointer to the handles rather than a copy, so the vector must stay
    // unchanged and alive until the process has been created.
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        return LastErrorText("cannot list the handles the tool inherits");
    }
    STARTUPINFOEXW startup{};
    // The size of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT below;
    // without the two the attribute list would not be used.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION process{};
    // Under Wine, about one start in ten thousand fails with
    // ERROR_INTERNAL_ERROR while other programs start and end in the same
    // prefix: the new process was gone before it had finished starting,
    // before any of the tool's code ran, and nothing says why (seen only
    // with the suites running at once, never in thousands of starts alone).
    // That start is made again, at most twice, and said on standard error;
    // any other failure, or a third, fails the test.
    constexpr int kStarts = 3;
    for (int start = 1;; ++start) {
        // CreateProcessW may write into the command line, which is why this function takes its own
        // copy. Inheritance must be TRUE even with a handle list; the list then narrows it to
        // those handles.
        if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                           nullptr, nullptr, &startup.StartupInfo, &process)) {
            break;
        }
        if (GetLastError() != ERROR_INTERNAL_ERROR || start == kStarts) {
            return LastErrorText("cannot start " + Narrow(commandLine));
        }
        std::fprintf(stderr, "note: the tool's start %d of %d failed with ERROR_INTERNAL_ERROR; starting it again\n",
                     start, kStarts);
    }
    const OwnedHandle thread(process.hThread), child(process.hProcess);
    DWORD code = 0;
    if (WaitForSingleObject(child.handle, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(child.handle, &code)) {
        return LastErrorText("cannot wait for the tool");
    }
    exitCode = static_cast<int>(code);
    return {};
}

}  // namespace

ToolResult RunTool(const ToolRun& run, const std::filesystem::path& scratch) {
    const bool closed = run.stdoutTo == StdoutTo::kClosed;
    const bool append = run.stdoutTo == StdoutTo::kAppend;
    // Pipes, the callback and the file size limit are handled only by the POSIX version; asking
    // for them here is a mistake in the test, not a failure of the tool.
    if ((run.stdoutTo != StdoutTo::kFile && !closed && !append) || run.stdinPipe || run.whileRunning ||
        run.fileSizeLimit != 0) {
        throw std::logic_error("only files or a closed standard output on Windows");
    }
    const auto outPath = scratch / "stdout.txt";
    const auto errPath = scratch / "stderr.txt";
    // The quotes keep a path or argument with spaces in one piece.
    std::wstring commandLine = L"\"" + std::filesystem::path(ZEMBREL_TOOL).wstring() + L"\"";
    for (const std::string& arg : run.args) {
        commandLine += L" \"" + std::filesystem::path(arg).wstring() + L"\"";
    }
    ToolResult result;
    std::string failure;
    {
        // Makes the opened handles inheritable, which handles in the inheritance list have to be.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        enum How { kRead, kWrite, kAppendTo };
        const auto open = [&](const std::filesystem::path& path, How how) {
            // Append access without general write access makes each write land at the end of the
            // file. Only stdout.txt and stderr.txt are created or emptied; input and append
            // targets must exist already.
            const HANDLE h = CreateFileW(path.c_str(),
                                         how == kRead ? GENERIC_READ : how == kWrite ? GENERIC_WRITE : FILE_APPEND_DATA,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                         how == kWrite ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            // Keeps the first failure only; the tool is then not started.
            if (h == INVALID_HANDLE_VALUE && failure.empty()) {
                failure = LastErrorText("cannot open " + path.string() + " for the tool");
            }
            return h;
        };
        const OwnedHandle in(open(run.stdinFile.empty() ? std::filesystem::path(L"NUL") : run.stdinFile, kRead));
        const OwnedHandle out(closed ? nullptr : append ? open(run.stdoutFile, kAppendTo) : open(outPath, kWrite));
        const OwnedHandle err(run.stderrClosed ? nullptr : open(errPath, kWrite));
        if (failure.empty()) failure = StartAndWait(commandLine, in.handle, out.handle, err.handle, result.exitCode);
    }
    // The handles opened for the tool were closed at the end of the block above, and the tool has
    // ended, so the files are complete.
    if (!closed && !append) result.out = ReadText(outPath);
    result.err = ReadText(errPath);
    if (!failure.empty()) throw ToolDidNotRun("the tool did not run: " + failure);
    return result;
}

#else

namespace {
// What the child could not do before the tool ran, in order.
enum StartStep : int { kOpenStreams, kLimit, kDropRoot, kExec };
}  // namespace

// Everything that allocates memory, such as arguments, environment and paths, is prepared before
// fork. The test process may have other threads, and a lock one of them held at the fork would
// stay locked in the child.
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
    // These point into the strings of argv, which must not grow or change from here until the tool
    // is started.
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    std::vector<std::string> environment;
    std::string preloaded;
    // Takes LD_PRELOAD out of the copied environment, so that it can be put back once, either as
    // it was or behind the shim.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) == 0) {
            preloaded = *entry + 11;
        } else {
            environment.emplace_back(*entry);
        }
    }
    if (!preloaded.empty()) environment.push_back("LD_PRELOAD=" + preloaded);
    if (run.namedTemporary || run.takeTemporaryName) {
#if defined(ZEMBREL_NAMED_TEMPORARY_SHIM)
        std::filesystem::path shim = ZEMBREL_NAMED_TEMPORARY_SHIM;
        if (dropRoot) {  // out of the unprivileged user's reach too, maybe
            const std::filesystem::path copy = scratch / shim.filename();
            std::filesystem::copy_file(shim, copy, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::permissions(copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                   std::filesystem::perms::others_read);
            shim = copy;
        }
        // The shim comes first so that its functions are found before those of libraries already
        // preloaded: with "/a.so" set before, the value becomes the shim's path, then ":/a.so".
        std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("LD_PRELOAD="); });
        environment.push_back("LD_PRELOAD=" + shim.string() + (preloaded.empty() ? "" : ":" + preloaded));
        if (run.takeTemporaryName) environment.emplace_back("ZEMBREL_TEST_TAKE_TEMPORARY_NAME=1");
#else
        throw std::logic_error("named temporary files are made only in cli_tests");
#endif
    }
    std::vector<char*> environmentPointers;
    for (std::string& entry : environment) environmentPointers.push_back(entry.data());
    environmentPointers.push_back(nullptr);

    // -1 marks an end that is not open, here and for the input pipe; the closing code on both
    // sides of the fork tests for it.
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
        // The whole input is written before there is a child to read it, so it must fit the pipe's
        // buffer, 65536 bytes by default on Linux; more would block here forever.
        if (bytes.size() > 65536 ||
            write(inputFds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("the input does not fit the pipe");
        }
    }
    // The child says on this pipe, closed on exec, what it could not do
    // before the tool ran: a step's number and errno. Nothing: it ran.
    int startFds[2] = {-1, -1};
    if (pipe2(startFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (child == 0) {
        // Leaves with _exit, so that the child neither runs the test process's exit handlers nor
        // flushes its copied output buffers.
        const auto failed = [&](int step) {
            const int report[2] = {step, errno};
            if (write(startFds[1], report, sizeof report) != static_cast<ssize_t>(sizeof report)) _exit(127);
            _exit(127);
        };
        const int in = run.stdinPipe ? inputFds[0] : open(inPath.c_str(), O_RDONLY);
        // Opened even when standard error is to be closed, so that stderr.txt exists and is empty
        // rather than left from an earlier run.
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || err < 0) failed(kOpenStreams);
        dup2(in, 0);
        dup2(err, 2);
        // If the child kept this writing end, the tool would itself hold its input open and never
        // see the end of it.
        if (inputFds[1] >= 0) close(inputFds[1]);
        int out = -1;
        switch (run.stdoutTo) {
            case StdoutTo::kFile: out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); break;
            case StdoutTo::kClosed: close(1); break;
            // No O_CREAT: the file to append to must exist already.
            case StdoutTo::kAppend: out = open(run.stdoutFile.c_str(), O_WRONLY | O_APPEND); break;
            case StdoutTo::kBrokenPipe:
            case StdoutTo::kStalledPipe: out = pipeFds[1]; break;
            // /dev/full opens normally, but every write to it fails with "no space left on
            // device".
            case StdoutTo::kFull: out = open("/dev/full", O_WRONLY); break;
        }
        if (run.stdoutTo != StdoutTo::kClosed && (out < 0 || dup2(out, 1) < 0)) failed(kOpenStreams);
        // The parent alone then holds the reading end of a stalled pipe.
        if (pipeFds[0] >= 0) close(pipeFds[0]);
        if (run.stderrClosed) close(2);  // after the opens above, which would take its number
        if (run.fileSizeLimit != 0) {
            // Soft and hard limit are the same. It covers stdout.txt and stderr.txt too, and a
            // write past it raises SIGXFSZ, which ends a tool that does not handle or ignore it.
            const rlimit limit{run.fileSizeLimit, run.fileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) failed(kLimit);
        }
        // The streams are open; from here on the tool's own accesses count.
        if (dropRoot) {
            constexpr uid_t kNobody = 65534;
            // The order matters: after setuid the process no longer has the right to change its
            // groups.
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) failed(kDropRoot);
        }
        execve(pointers[0], pointers.data(), environmentPointers.data());
        // Sends no report, so RunTool returns this exit code as a result instead of throwing, and
        // the test can recognize it.
        if (dropRoot) _exit(kUnprivilegedCannotRun);
        failed(kExec);
    }
    // The read from this pipe below sees its end only when no process holds a writing end, this
    // one included.
    close(startFds[1]);
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    if (inputFds[0] >= 0) close(inputFds[0]);
    // Runs while the input pipe is still open for writing, so a tool that reads to the end of its
    // input cannot finish before the callback returns.
    if (run.whileRunning) run.whileRunning(static_cast<int>(child));
    if (inputFds[1] >= 0) close(inputFds[1]);
    int status = 0;
    waitpid(child, &status, 0);
    // Held until the tool has ended: nothing reads from a stalled pipe, so a tool that fills it
    // blocks instead of getting a write error.
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    int report[2] = {0, 0};
    // A successful exec closes the child's end and the read gives 0 bytes; a full report of two
    // ints means that a step failed. The report is small enough to wait in the pipe until after
    // waitpid.
    const bool ran = read(startFds[0], report, sizeof report) != static_cast<ssize_t>(sizeof report);
    close(startFds[0]);
    ToolResult result;
    // The shell's convention for a tool ended by a signal: SIGKILL, 9, gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (run.stdoutTo == StdoutTo::kFile) result.out = ReadText(outPath);
    result.err = ReadText(errPath);
    if (!ran) {
        // Indexed by StartStep, so the texts must keep the order of that enum: a report of
        // kDropRoot, 2, picks the third.
        constexpr const char* kSteps[] = {"cannot open its standard streams", "cannot set its file size limit",
                                          "cannot become the unprivileged user", "cannot start"};
        std::string line = argv[0];
        for (std::size_t i = 1; i < argv.size(); ++i) line += " '" + argv[i] + "'";
        throw ToolDidNotRun("the tool did not run: " + std::string(kSteps[report[0]]) + " " + line + ": " +
                            std::strerror(report[1]));
    }
    return result;
}

// Returns when the process looks blocked, has ended or ten seconds have passed, without saying
// which.
void WaitUntilBlocked(int pid) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // One sleeping sample may be a passing wait, so five in a row are needed, 10 ms apart; any
    // other state starts the count again.
    int sleeping = 0;
    while (sleeping < 5 && std::chrono::steady_clock::now() < deadline) {
        const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
        // The command name stands in parentheses and may contain one itself, so the last one is
        // sought. In "1234 (zembrel) S 1", the state is two characters after it.
        const auto end = stat.rfind(')');
        if (end == std::string::npos || end + 2 >= stat.size()) return;  // gone
        const char state = stat[end + 2];
        // A zombie: the process has ended, but RunTool has not yet waited for it.
        if (state == 'Z') return;
        sleeping = state == 'S' ? sleeping + 1 : 0;
        std::this_thread::sleep_for(10ms);
    }
}

// Gives the offset of the first descriptor open on the path, or nothing if there is none or the
// process has gone.
std::optional<std::uint64_t> OpenFilePosition(int pid, const std::filesystem::path& path) {
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        std::error_code ignored;
        // The link's text is compared as it stands, so the path must be absolute and free of
        // symbolic links.
        if (std::filesystem::read_symlink(entry.path(), ignored) != path) continue;
        const std::string info =
            ReadText("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
        // The descriptor may have been closed since the link was read; the text is then empty.
        if (info.rfind("pos:", 0) != 0) return std::nullopt;
        // From "pos:" and a tab before 4096, this leaves the tab and the number; stoull skips the
        // tab and stops at the line's end.
        return std::stoull(info.substr(4));
    }
    return std::nullopt;
}

#endif

// Like ReadText but as bytes; here too a file that cannot be opened gives an empty result.
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held before; binary mode keeps newline bytes from being translated on
// Windows.
void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Looks through all levels below the directory, which must exist, or the iterator throws.
// Directories count as well as files, and the names come back without their paths.
std::vector<std::string> TemporaryLeftovers(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".zembrel-") != std::string::npos) names.push_back(name);
    }
    return names;
}

}  // namespace zembrel::cli::test
