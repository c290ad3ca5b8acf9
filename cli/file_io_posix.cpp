// File handling on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "exit_codes.h"
#include "file_io.h"

namespace zembrel::cli {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int) { g_interrupted = 1; }

[[noreturn]] void ThrowInterrupted() {
    throw ToolError(kExitInterrupted, "interrupted; nothing was replaced");
}

std::string Reason(int error) { return std::strerror(error); }

FileIdentity IdentityOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The directory part of path, "." when it has none.
std::string DirectoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool g_standardClosed[3] = {false, false, false};

}  // namespace

void PrepareProcess() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            g_standardClosed[fd] = true;
            // open gives the lowest free number: this one.
            if (open("/dev/null", O_RDWR) != fd) _exit(kExitError);
        }
    }
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns EINTR
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a closed pipe then shows as EPIPE on write
}

bool InterruptRequested() { return g_interrupted != 0; }

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::optional<FileIdentity> IdentityOfOutput(const std::string& path) {
    struct stat st {};
    const int result = path == "-" ? fstat(STDOUT_FILENO, &st) : stat(path.c_str(), &st);
    if (result != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return IdentityOf(st);
}

struct InputFile::Handle {
    int fd = -1;
    bool owned = false;
};

InputFile::InputFile(const std::string& path)
    : m_handle(std::make_unique<Handle>()), m_name(DisplayName(path, false)) {
    if (path == "-") {
        if (g_standardClosed[STDIN_FILENO]) {
            throw ToolError(kExitError, "cannot read standard input: it is closed");
        }
        m_handle->fd = STDIN_FILENO;
    } else {
        m_handle->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_handle->fd < 0) {
            throw ToolError(kExitError, "cannot open " + m_name + ": " + Reason(errno));
        }
        m_handle->owned = true;
    }
    struct stat st {};
    if (fstat(m_handle->fd, &st) != 0) {
        throw ToolError(kExitError, "cannot read " + m_name + ": " + Reason(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        throw ToolError(kExitError, "cannot read " + m_name + ": it is a directory; name a file");
    }
    if (S_ISREG(st.st_mode)) {
        m_size = static_cast<std::uint64_t>(st.st_size);
        m_identity = IdentityOf(st);
    }
}

InputFile::~InputFile() {
    if (m_handle->owned) close(m_handle->fd);
}

std::size_t InputFile::ReadFull(std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n = read(m_handle->fd, buffer.data() + filled, buffer.size() - filled);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno == EINTR) {
            if (InterruptRequested()) ThrowInterrupted();
        } else {
            throw ToolError(kExitError, "cannot read " + m_name + ": " + Reason(errno));
        }
    }
    return filled;
}

struct OutputFile::Handle {
    int fd = -1;
    bool owned = false;
    std::string temporaryPath;  // empty when written directly
    std::string finalPath;
    std::string directory;
};

OutputFile::OutputFile(const std::string& path)
    : m_handle(std::make_unique<Handle>()), m_name(DisplayName(path, true)) {
    Handle& h = *m_handle;
    if (path == "-") {
        if (g_standardClosed[STDOUT_FILENO]) {
            throw ToolError(kExitError, "cannot write standard output: it is closed");
        }
        h.fd = STDOUT_FILENO;
        struct stat st {};
        if (fstat(h.fd, &st) != 0) {
            throw ToolError(kExitError, "cannot write standard output: " + Reason(errno));
        }
        return;
    }

    struct stat st {};
    mode_t mode = 0;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            throw ToolError(kExitError,
                            "cannot write " + m_name + ": it is a directory; name a file in it");
        }
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe: it cannot be replaced, only written.
            h.fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (h.fd < 0) {
                throw ToolError(kExitError, "cannot open " + m_name + ": " + Reason(errno));
            }
            h.owned = true;
            return;
        }
        // Replace the file a link points to, not the link.
        std::error_code error;
        const auto resolved = std::filesystem::canonical(path, error);
        h.finalPath = error ? path : resolved.string();
        mode = st.st_mode & 07777;
    } else {
        h.finalPath = path;
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }

    h.directory = DirectoryOf(h.finalPath);
    std::string pattern = h.directory + "/." + BaseNameOf(h.finalPath) + ".zembrel-XXXXXX";
    h.fd = mkstemp(pattern.data());
    if (h.fd < 0) {
        throw ToolError(kExitError, "cannot create " + m_name + ": " + Reason(errno) +
                                        " (while making a temporary file in '" + h.directory +
                                        "')");
    }
    h.owned = true;
    h.temporaryPath = pattern;
    fchmod(h.fd, mode);
}

OutputFile::~OutputFile() {
    Handle& h = *m_handle;
    if (h.owned && h.fd >= 0) close(h.fd);
    if (!h.temporaryPath.empty()) unlink(h.temporaryPath.c_str());
}

void OutputFile::Write(std::span<const std::uint8_t> data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = write(m_handle->fd, data.data() + written, data.size() - written);
        if (n >= 0) {
            written += static_cast<std::size_t>(n);
        } else if (errno == EINTR) {
            if (InterruptRequested()) ThrowInterrupted();
        } else if (errno == EPIPE) {
            throw ToolError(kExitError, "cannot write " + m_name +
                                            ": the reading end of the pipe was closed (" +
                                            Reason(errno) + ")");
        } else {
            throw ToolError(kExitError, "cannot write " + m_name + ": " + Reason(errno));
        }
    }
}

void OutputFile::Commit(bool durable) {
    Handle& h = *m_handle;
    if (h.temporaryPath.empty()) return;
    if (durable && fsync(h.fd) != 0) {
        throw ToolError(kExitError, "cannot write " + m_name + ": " + Reason(errno));
    }
    const int fd = h.fd;
    h.fd = -1;
    if (close(fd) != 0) {
        throw ToolError(kExitError, "cannot write " + m_name + ": " + Reason(errno));
    }
    if (rename(h.temporaryPath.c_str(), h.finalPath.c_str()) != 0) {
        throw ToolError(kExitError, "cannot put " + m_name + " in place: " + Reason(errno));
    }
    h.temporaryPath.clear();
    if (!durable) return;
    // Make the rename itself durable; a failure here loses nothing.
    const int dirFd = open(h.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
}

}  // namespace zembrel::cli
