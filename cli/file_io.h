// Files for the tool: a stream to read from, a stream to write to, and the
// identity of a file, for POSIX systems and Windows.
//
// Paths are UTF-8. "-" names standard input or standard output. Every
// failure throws a ToolError whose message names the file and the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zembrel::cli {

// Identifies a regular file, whatever name or link leads to it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// How a path is shown in messages: quoted, or "standard input/output".
std::string DisplayName(const std::string& path, bool output);

// The identity of the regular file at path (of standard output for "-"),
// or nothing when there is no such regular file.
std::optional<FileIdentity> IdentityOfOutput(const std::string& path);

// True when standard error is a terminal (a console on Windows).
bool StandardErrorIsTerminal();

// Prepares the process before any file is opened. Makes SIGINT/SIGTERM
// (Ctrl+C on Windows) set a flag instead of killing the process, and stops
// SIGPIPE from killing it, so that a failed or stopped run can remove what
// it began; InterruptRequested reads the flag. On POSIX systems it also
// fills a closed standard input, output or error with /dev/null, so that
// no file opened later takes its number and "-" can never name it; "-"
// for a standard stream that was closed is then refused.
void PrepareProcess();
bool InterruptRequested();

class InputFile {
public:
    // Opens path for reading; refuses directories and anything unreadable.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Fills buffer completely, or up to the end of the input; returns the
    // bytes read (fewer than buffer.size() only at the end).
    std::size_t ReadFull(std::span<std::uint8_t> buffer);

    // The size of a regular file; nothing for pipes and terminals.
    std::optional<std::uint64_t> Size() const { return m_size; }
    // Set for a regular file.
    std::optional<FileIdentity> Identity() const { return m_identity; }
    const std::string& Name() const { return m_name; }

private:
    struct Handle;
    std::unique_ptr<Handle> m_handle;
    std::string m_name;
    std::optional<std::uint64_t> m_size;
    std::optional<FileIdentity> m_identity;
};

// Writes a stream. A regular file (new or existing) is written to a new
// temporary file beside it, which Commit closes and renames into place
// (with durable, after flushing it to disk); until then an existing file stays as it was, and a run that ends
// without Commit removes the temporary file. Standard output, pipes and
// devices are written directly.
class OutputFile {
public:
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void Write(std::span<const std::uint8_t> data);
    void Commit(bool durable);
    const std::string& Name() const { return m_name; }

private:
    struct Handle;
    std::unique_ptr<Handle> m_handle;
    std::string m_name;
};

// A zeroed buffer aligned to a memory page, for large reads and writes.
class PageBuffer {
public:
    explicit PageBuffer(std::size_t size);
    std::span<std::uint8_t> Span() const { return {m_data.get(), m_size}; }
    std::uint8_t* Data() const { return m_data.get(); }

private:
    struct Free {
        void operator()(std::uint8_t* p) const noexcept;
    };
    std::unique_ptr<std::uint8_t[], Free> m_data;
    std::size_t m_size;
};

}  // namespace zembrel::cli
