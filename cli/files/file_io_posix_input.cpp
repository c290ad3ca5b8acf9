// File handling on POSIX systems: files to read, and a file's identity.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/file_io.h"
#include "files/file_io_posix.h"
#include "files/pipe_size.h"
#include "report/exit_codes.h"

namespace zembrel::cli {
namespace posix {

std::string Reason(int error) { return std::strerror(error); }

FileIdentity IdentityOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace posix

using namespace posix;

std::optional<FileIdentity> IdentityOfOutput(const std::string& path) {
    struct stat st {};
    const int result = path == "-" ? fstat(STDOUT_FILENO, &st) : stat(path.c_str(), &st);
    if (result != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return IdentityOf(st);
}

struct InputFile::Handle {
    int fd = -1;
    bool owned = false;
    // An input that may keep a read waiting (not a regular file): a pipe
    // whose reading end InterruptReads makes readable, so that a read
    // waits for either.
    int interrupt[2] = {-1, -1};

    // Waits until fd can be read (or is at its end, or failed): false when
    // the reads were interrupted.
    bool WaitForInput() const {
        pollfd wanted[2] = {{fd, POLLIN, 0}, {interrupt[0], POLLIN, 0}};
        for (;;) {
            if (poll(wanted, 2, -1) >= 0) return wanted[1].revents == 0;
            if (errno != EINTR) return true;  // the read itself says what is wrong
        }
    }
};

InputFile::InputFile(const std::string& path)
    : m_handle(std::make_unique<Handle>()), m_name(DisplayName(path, false)) {
    if (path == "-") {
        if (StandardClosed(STDIN_FILENO)) {
            throw ToolError(kExitError, "cannot read standard input: it is closed");
        }
        m_handle->fd = STDIN_FILENO;
    } else {
        m_handle->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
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
    if (S_ISFIFO(st.st_mode)) GrowPipe(m_handle->fd);
    // Without it (no descriptors to be had), reads wait as they would.
    if (!S_ISREG(st.st_mode) && pipe(m_handle->interrupt) == 0) {
        for (const int end : m_handle->interrupt) fcntl(end, F_SETFD, FD_CLOEXEC);
    }
}

InputFile::~InputFile() {
    if (m_handle->owned) close(m_handle->fd);
    for (const int end : m_handle->interrupt) {
        if (end >= 0) close(end);
    }
}

void InputFile::InterruptReads() {
    if (m_handle->interrupt[1] < 0) return;
    const char stop = 0;
    while (write(m_handle->interrupt[1], &stop, 1) < 0 && errno == EINTR) {
    }
}

namespace {

// Fills buffer by readSome(at, bytes) (the system's read from the bytes
// filled so far on) until it is full or the input ends.
template <typename ReadSome>
std::size_t FillBy(std::span<std::uint8_t> buffer, const std::string& name, ReadSome readSome) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n = readSome(filled, buffer.size() - filled);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            throw ToolError(kExitError, "cannot read " + name + ": " + Reason(errno));
        }
    }
    return filled;
}

}  // namespace

std::size_t InputFile::ReadOnceFromSystem(std::span<std::uint8_t> buffer) {
    for (;;) {
        if (m_handle->interrupt[0] >= 0 && !m_handle->WaitForInput()) {
            throw ToolError(kExitError, "cannot read " + m_name + ": the reading was stopped");
        }
        const ssize_t n = read(m_handle->fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw ToolError(kExitError, "cannot read " + m_name + ": " + Reason(errno));
    }
}

bool InputFile::ReadsAtPlace() const { return m_handle->owned && m_size.has_value(); }

std::size_t InputFile::ReadFromSystemAt(std::uint64_t at, std::span<std::uint8_t> buffer) const {
    return FillBy(buffer, m_name, [&](std::size_t filled, std::size_t bytes) {
        return pread(m_handle->fd, buffer.data() + filled, bytes, static_cast<off_t>(at + filled));
    });
}

}  // namespace zembrel::cli
