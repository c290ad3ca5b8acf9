// The parts of file handling that every platform shares.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include "files/file_io.h"
#include "report/exit_codes.h"
#include "report/messages.h"

namespace zembrel::cli {

// Holds the platform-independent half of file handling: input read-ahead and replay, the check
// against overwriting the input, stream error reports and page-aligned buffers. Start reads the
// first bytes into m_start once; ReadFull and ReadSome hand those out first, tracked by
// m_startGiven, and then go on to the system. LengthenStart works only before any of them has been
// handed out. Sequential reads count system bytes in m_bytesRead, so that a file ending short of
// its opening size is refused.
std::string DisplayName(const std::string& path, bool output) {
    if (path == "-") return output ? "standard output" : "standard input";
    return "'" + Printable(path) + "'";
}

void RefuseToWriteInput(const InputFile& input, const std::string& target, const std::string& what,
                        const std::string& advice) {
    const auto inputId = input.Identity();
    // The empty test must come first: two empty optionals compare equal, so a piped input and a
    // piped output would otherwise pass for the same file.
    if (!inputId || IdentityOfOutput(target) != inputId) return;
    throw ToolError(kExitError, "refusing to write " + what + ": it is the same file as the input " + input.Name() +
                                    "; " + advice);
}

std::optional<std::string> StreamFailure(std::FILE* stream) {
    // Cleared so that an error left by some earlier call is not reported as the reason for this
    // flush.
    errno = 0;
    const bool flushed = std::fflush(stream) == 0;
    const int error = errno;
    if (flushed && !std::ferror(stream)) return std::nullopt;
    if (stream == stdout && StandardOutputClosed()) return "it is closed";
    // The stream's error flag can stem from a write long before this flush, whose errno is gone;
    // then only the general text is given.
    return !flushed && error != 0 ? std::strerror(error) : "a write failed";
}

std::span<const std::uint8_t> InputFile::Start() {
    if (!m_started) {
        m_started = true;
        m_start.resize(StartBytes());
        std::size_t got = 0;
        if (m_startAsItComes && Live()) {
            // What has come once nothing more is ready, as long as it holds a
            // packet: a live stream is judged without waiting for more.
            for (;;) {
                const std::span<std::uint8_t> rest = std::span(m_start).subspan(got);
                const std::size_t n = ReadOnceFromSystem(rest);
                m_bytesRead += n;
                got += n;
                if (n == 0) {
                    m_startEnded = true;
                    break;
                }
                // Stops when the buffer is full, or when a short read shows that nothing more is
                // ready and 408 bytes are held. Reads of 300 and then 200 bytes into 4096 go on
                // after the first and stop at 500.
                if (got == m_start.size() || (n < rest.size() && got >= kLiveStartBytes)) break;
            }
        } else {
            got = Fill(m_start);
            m_startEnded = got < m_start.size();
        }
        // Cut to what came, since the other methods take m_start.size() as the number of valid
        // bytes.
        m_start.resize(got);
    }
    return m_start;
}

// Growing m_start may move it, so a span that Start returned earlier must not be used after this
// call. From 4096 bytes it asks for 48128 more, to reach 52224.
std::span<const std::uint8_t> InputFile::LengthenStart() {
    Start();
    if (!Live() || m_startEnded || m_startGiven != 0 || m_start.size() >= kFileStartBytes) return m_start;
    const std::size_t had = m_start.size();
    m_start.resize(kFileStartBytes);
    const std::size_t got = Fill(std::span(m_start).subspan(had));
    m_startEnded = had + got < kFileStartBytes;
    m_start.resize(had + got);
    return m_start;
}

// Joins the unread rest of the start to fresh bytes: with 96 left and a buffer of 200, it copies
// 96 and asks Fill for 104.
std::size_t InputFile::ReadFull(std::span<std::uint8_t> buffer) {
    Start();
    const std::size_t given = std::min(buffer.size(), m_start.size() - m_startGiven);
    std::copy_n(m_start.begin() + static_cast<std::ptrdiff_t>(m_startGiven), given, buffer.begin());
    m_startGiven += given;
    if (given == buffer.size()) return given;
    if (m_startEnded) return given;  // the input ended within its start
    return given + Fill(buffer.subspan(given));
}

std::size_t InputFile::ReadFromSystem(std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const std::size_t got = ReadOnceFromSystem(buffer.subspan(filled));
        if (got == 0) break;
        filled += got;
    }
    return filled;
}

std::size_t InputFile::ReadSome(std::span<std::uint8_t> buffer) {
    Start();
    if (m_startGiven < m_start.size()) {
        const std::size_t given = std::min(buffer.size(), m_start.size() - m_startGiven);
        std::copy_n(m_start.begin() + static_cast<std::ptrdiff_t>(m_startGiven), given, buffer.begin());
        m_startGiven += given;
        // Returns the rest of the start alone, even if buffer has room, because reading on could
        // wait for input.
        return given;
    }
    if (m_startEnded) return 0;  // the input ended within its start
    const std::size_t got = ReadOnceFromSystem(buffer);
    m_bytesRead += got;
    if (got == 0 && m_size && m_bytesRead < *m_size) RefuseShrunk(m_bytesRead);
    return got;
}

// Changes neither m_startGiven nor m_bytesRead, which is what lets threads share it. With a start
// of 52224 bytes, 1000 bytes from 52000 are 224 from m_start and 776 from the system at 52224.
std::size_t InputFile::ReadFullAt(std::uint64_t at, std::span<std::uint8_t> buffer) const {
    std::size_t given = 0;
    // Also guards the unsigned subtraction below, which would wrap for a place beyond the start.
    if (at < m_start.size()) {
        given = std::min(buffer.size(), static_cast<std::size_t>(m_start.size() - at));
        std::copy_n(m_start.begin() + static_cast<std::ptrdiff_t>(at), given, buffer.begin());
    }
    if (given == buffer.size()) return given;
    if (m_startEnded) return given;  // the input ended within its start
    const std::uint64_t from = at + given;
    const std::size_t got = ReadFromSystemAt(from, buffer.subspan(given));
    if (got < buffer.size() - given && m_size && from + got < *m_size) RefuseShrunk(from + got);
    return given + got;
}

std::size_t InputFile::Fill(std::span<std::uint8_t> buffer) {
    const std::size_t got = ReadFromSystem(buffer);
    m_bytesRead += got;
    // A short read means the end was reached. A file of 1000 bytes that ends after 600 is refused;
    // one that grew is not.
    if (got < buffer.size() && m_size && m_bytesRead < *m_size) RefuseShrunk(m_bytesRead);
    return got;
}

// Reads *m_size unchecked: callers must have made sure that it is set.
void InputFile::RefuseShrunk(std::uint64_t bytes) const {
    throw ToolError(kExitError, "cannot read " + m_name + " in full: it had " + std::to_string(*m_size) +
                                    " bytes when it was opened, but it ended after " + std::to_string(bytes) +
                                    " (it shrank while it was read)");
}

#if defined(_WIN32)
namespace {
// Allocation and release must name the same alignment, so both use this constant.
constexpr std::align_val_t kPageAlignment{4096};
}

PageBuffer::PageBuffer(std::size_t size)
    : m_data(static_cast<std::uint8_t*>(::operator new(size, kPageAlignment)), Free{size}), m_size(size) {
    std::fill_n(m_data.get(), size, std::uint8_t{0});
}

void PageBuffer::Free::operator()(std::uint8_t* p) const noexcept {
    ::operator delete(p, kPageAlignment);
}
#else
// Pages of their own, zeroed by the system as they are first touched: no
// pass over the buffer before its first use.
namespace {
std::uint8_t* MapPages(std::size_t size) {
    // mmap refuses a length of 0, so an empty buffer still maps one page. Failure is MAP_FAILED,
    // not null.
    void* pages = mmap(nullptr, std::max<std::size_t>(size, 1), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return static_cast<std::uint8_t*>(pages);
}
}  // namespace

PageBuffer::PageBuffer(std::size_t size) : m_data(MapPages(size), Free{size}), m_size(size) {}

void PageBuffer::Free::operator()(std::uint8_t* p) const noexcept {
    // Must round up as MapPages does: munmap with length 0 fails and would leave the page mapped.
    munmap(p, std::max<std::size_t>(bytes, 1));
}
#endif

}  // namespace zembrel::cli
