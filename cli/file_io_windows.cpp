// File handling on Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <random>

#include "exit_codes.h"
#include "file_io.h"
#include "result_text.h"
#include "utf8.h"

namespace zembrel::cli {
namespace {

// Opens, reads, writes and identifies files through the Win32 API, turning failures into ToolError
// messages. PrepareProcess installs a console handler that sets this flag, and the read and write
// loops look at it before each system call and throw, so cleanup happens by ordinary unwinding. An
// output path is written under a temporary name beside its target until Commit renames it; the
// OutputFile destructor deletes a temporary file that was not committed. Standard streams are
// borrowed: they are used directly and not closed here.
std::atomic<bool> g_interrupted{false};

// The system calls this on a thread of its own, hence the atomic flag. TRUE marks the event as
// handled, so the default handler does not end the process before the temporary file can be
// removed; other events are passed on with FALSE.
BOOL WINAPI OnConsoleControl(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        g_interrupted = true;
        return TRUE;
    }
    return FALSE;
}

std::string Reason(DWORD error) {
    const std::wstring message = SystemMessage(error);
    if (message.empty()) return "error " + std::to_string(error);
    return ToUtf8(message);
}

// Pipes, consoles, directories and failed queries all give nothing, so a caller cannot tell them
// apart.
std::optional<FileIdentity> IdentityOfHandle(HANDLE handle) {
    if (GetFileType(handle) != FILE_TYPE_DISK) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 2 give 0x100000002.
    return FileIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

bool IsDirectory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A failed query returns a value with all bits set, the directory bit included: without the
    // first test a missing path would count as a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

[[noreturn]] void ThrowInterrupted() {
    throw ToolError(kExitInterrupted, "interrupted; nothing was replaced");
}

}  // namespace

void PrepareProcess() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool InterruptRequested() { return g_interrupted; }

bool StandardErrorIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::optional<FileIdentity> IdentityOfOutput(const std::string& path) {
    if (path == "-") return IdentityOfHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    // Access 0 asks for metadata only, so the contents need not be readable.
    // FILE_FLAG_BACKUP_SEMANTICS lets a directory open too, which IdentityOfHandle then turns into
    // nothing.
    const HANDLE handle =
        CreateFileW(FromUtf8(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    auto identity = IdentityOfHandle(handle);
    CloseHandle(handle);
    return identity;
}

struct InputFile::Handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool owned = false;
};

InputFile::InputFile(const std::string& path)
    : m_handle(std::make_unique<Handle>()), m_name(DisplayName(path, false)) {
    if (path == "-") {
        m_handle->handle = GetStdHandle(STD_INPUT_HANDLE);
        if (m_handle->handle == nullptr || m_handle->handle == INVALID_HANDLE_VALUE) {
            throw ToolError(kExitError, "cannot read standard input: it is closed");
        }
    } else {
        const std::wstring widePath = FromUtf8(path);
        // Tested before opening, because CreateFileW without backup semantics refuses a directory
        // as access denied, which would hide the real reason.
        if (IsDirectory(widePath)) {
            throw ToolError(kExitError, "cannot read " + m_name + ": it is a directory; name a file");
        }
        m_handle->handle = CreateFileW(widePath.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (m_handle->handle == INVALID_HANDLE_VALUE) {
            throw ToolError(kExitError, "cannot open " + m_name + ": " + Reason(GetLastError()));
        }
        m_handle->owned = true;
    }
    m_identity = IdentityOfHandle(m_handle->handle);
    LARGE_INTEGER size{};
    // Only a disk file gets a size; for a pipe or console m_size stays empty, as m_identity does.
    if (m_identity && GetFileSizeEx(m_handle->handle, &size)) {
        m_size = static_cast<std::uint64_t>(size.QuadPart);
    }
}

InputFile::~InputFile() {
    if (m_handle->owned) CloseHandle(m_handle->handle);
}

std::size_t InputFile::ReadFull(std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        if (InterruptRequested()) ThrowInterrupted();
        // ReadFile takes a 32-bit count, so one request is capped at 1 GiB: a 2.5 GiB buffer needs
        // at least three reads.
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - filled, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(m_handle->handle, buffer.data() + filled, wanted, &got, nullptr)) {
            const DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;  // writer done
            throw ToolError(kExitError, "cannot read " + m_name + ": " + Reason(error));
        }
        // A successful read of no bytes is the end of a file; without this test the loop would not
        // finish.
        if (got == 0) break;
        filled += got;
    }
    return filled;
}

struct OutputFile::Handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool owned = false;
    std::wstring temporaryPath;  // empty when written directly
    std::wstring finalPath;
};

OutputFile::OutputFile(const std::string& path)
    : m_handle(std::make_unique<Handle>()), m_name(DisplayName(path, true)) {
    Handle& h = *m_handle;
    if (path == "-") {
        h.handle = GetStdHandle(STD_OUTPUT_HANDLE);
        if (h.handle == nullptr || h.handle == INVALID_HANDLE_VALUE) {
            throw ToolError(kExitError, "cannot write standard output: it is closed");
        }
        return;
    }
    h.finalPath = FromUtf8(path);
    if (IsDirectory(h.finalPath)) {
        throw ToolError(kExitError, "cannot write " + m_name + ": it is a directory; name a file in it");
    }
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::wstring candidate =
            h.finalPath + L".zembrel-" + std::to_wstring(random() & 0xFFFFFF) + L".tmp";
        // CREATE_NEW fails when the name is taken, so no existing file is overwritten. Share mode
        // 0 keeps others from opening the file until Commit closes it.
        h.handle = CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (h.handle != INVALID_HANDLE_VALUE) {
            h.temporaryPath = candidate;
            h.owned = true;
            return;
        }
        // Only a name collision is worth another random number; a missing directory or a denied
        // access would fail the same way 16 times.
        if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    throw ToolError(kExitError, "cannot create " + m_name + ": " + Reason(GetLastError()) +
                                    " (while making a temporary file beside it)");
}

// The handle is closed first, because a file opened with share mode 0 cannot be deleted while it
// is open. After a successful Commit the handle is invalid and the path empty, so nothing is done.
OutputFile::~OutputFile() {
    Handle& h = *m_handle;
    if (h.owned && h.handle != INVALID_HANDLE_VALUE) CloseHandle(h.handle);
    if (!h.temporaryPath.empty()) DeleteFileW(h.temporaryPath.c_str());
}

void OutputFile::Write(std::span<const std::uint8_t> data) {
    std::size_t written = 0;
    while (written < data.size()) {
        if (InterruptRequested()) ThrowInterrupted();
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(data.size() - written, 1u << 30));
        DWORD done = 0;
        if (!WriteFile(m_handle->handle, data.data() + written, wanted, &done, nullptr)) {
            const DWORD error = GetLastError();
            if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) {
                throw ToolError(kExitError, "cannot write " + m_name +
                                                ": the reading end of the pipe was closed");
            }
            throw ToolError(kExitError, "cannot write " + m_name + ": " + Reason(error));
        }
        // Moves on by what was taken, not by what was asked, so a partial write is continued from
        // the right byte.
        written += done;
    }
}

// Does nothing for standard output or on a second call, as both have no temporary path. A failure
// at any step throws with temporaryPath still set, so the destructor removes the file and the
// target keeps its old contents.
void OutputFile::Commit(bool durable) {
    Handle& h = *m_handle;
    if (h.temporaryPath.empty()) return;
    if (durable && !FlushFileBuffers(h.handle)) {
        throw ToolError(kExitError, "cannot write " + m_name + ": " + Reason(GetLastError()));
    }
    const BOOL closed = CloseHandle(h.handle);
    // Reset before the result is examined, so that the destructor does not close the same handle
    // again when the throw below unwinds.
    h.handle = INVALID_HANDLE_VALUE;
    if (!closed) {
        throw ToolError(kExitError, "cannot write " + m_name + ": " + Reason(GetLastError()));
    }
    if (!MoveFileExW(h.temporaryPath.c_str(), h.finalPath.c_str(),
                     MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0))) {
        throw ToolError(kExitError, "cannot put " + m_name + " in place: " + Reason(GetLastError()));
    }
    // From here the destructor has nothing to delete: the data now lives under finalPath.
    h.temporaryPath.clear();
}

}  // namespace zembrel::cli
