// The parts of file handling that every platform shares.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "exit_codes.h"
#include "file_io.h"
#include "messages.h"

namespace zembrel::cli {
namespace {
// The aligned new and the matching delete below must both be given this same value.
constexpr std::align_val_t kPageAlignment{4096};
}

std::string DisplayName(const std::string& path, bool output) {
    if (path == "-") return output ? "standard output" : "standard input";
    return "'" + Printable(path) + "'";
}

// Flushing brings out errors still held in the buffer, while ferror also catches a write that
// failed earlier, for which errno no longer tells the reason.
std::optional<std::string> StreamFailure(std::FILE* stream) {
    errno = 0;
    const bool flushed = std::fflush(stream) == 0;
    const int error = errno;
    if (flushed && !std::ferror(stream)) return std::nullopt;
    if (stream == stdout && StandardOutputClosed()) return "it is closed";
    return !flushed && error != 0 ? std::strerror(error) : "a write failed";
}

// Reads the beginning once and keeps it, so callers can look at it before ReadFull hands out the
// same bytes. The second resize cuts it to what the input really held.
std::span<const std::uint8_t> InputFile::Start() {
    if (!m_started) {
        m_started = true;
        m_start.resize(StartBytes());
        m_start.resize(Fill(m_start));
    }
    return m_start;
}

std::size_t InputFile::ReadFull(std::span<std::uint8_t> buffer) {
    Start();
    // With 1000 bytes kept and 900 already given, a buffer of 300 takes 100 here and asks Fill for
    // 200.
    const std::size_t given = std::min(buffer.size(), m_start.size() - m_startGiven);
    std::copy_n(m_start.begin() + static_cast<std::ptrdiff_t>(m_startGiven), given, buffer.begin());
    m_startGiven += given;
    if (given == buffer.size()) return given;
    if (m_start.size() < StartBytes()) return given;  // the input ended within its start
    return given + Fill(buffer.subspan(given));
}

std::size_t InputFile::Fill(std::span<std::uint8_t> buffer) {
    const std::size_t got = ReadFromSystem(buffer);
    m_bytesRead += got;
    // A short read means the end of the input. That is an error only when a known size has not
    // been reached; a pipe has no size and simply ends.
    if (got < buffer.size() && m_size && m_bytesRead < *m_size) {
        throw ToolError(kExitError, "cannot read " + m_name + " in full: it had " + std::to_string(*m_size) +
                                        " bytes when it was opened, but it ended after " +
                                        std::to_string(m_bytesRead) + " (it shrank while it was read)");
    }
    return got;
}

PageBuffer::PageBuffer(std::size_t size)
    : m_data(static_cast<std::uint8_t*>(::operator new(size, kPageAlignment))), m_size(size) {
    std::fill_n(m_data.get(), size, std::uint8_t{0});
}

void PageBuffer::Free::operator()(std::uint8_t* p) const noexcept {
    ::operator delete(p, kPageAlignment);
}

}  // namespace zembrel::cli
