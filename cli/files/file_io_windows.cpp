// File handling on Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <ntsecapi.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>

#include "files/file_io.h"
#include "files/utf8.h"
#include "report/exit_codes.h"
#include "result_text.h"

namespace zembrel::cli {
namespace {

std::atomic<bool> g_interrupted{false};

// What the console handler needs to end the run: the temporary file to
// remove and what became of OUTPUT. Changed only under g_endLock, which
// the handler holds until the process is gone.
std::recursive_mutex g_endLock;
std::wstring g_temporaryPath;
std::string g_outputNote = "nothing was written";
std::optional<std::string> g_completedOutput;

using EndLock = std::lock_guard<std::recursive_mutex>;

void SetOutputNote(std::string note) {
    EndLock lock(g_endLock);
    g_outputNote = std::move(note);
}

// Ctrl+C, Ctrl+Break, a closed console, a logoff or a shutdown: the run
// ends at once, wherever the main thread is blocked. The temporary file
// was opened for sharing its deletion, so it goes when the process does.
BOOL WINAPI OnConsoleControl(DWORD type) {
    g_interrupted = true;
    g_endLock.lock();  // held until the end: no commit can start or finish now
    if (!g_temporaryPath.empty()) DeleteFileW(g_temporaryPath.c_str());
    const char* what = type == CTRL_C_EVENT       ? "Ctrl+C"
                       : type == CTRL_BREAK_EVENT ? "Ctrl+Break"
                                                  : "the console's closing";
    const std::string text = "zembrel: error: interrupted by " + std::string(what) + "; " + g_outputNote + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    TerminateProcess(GetCurrentProcess(), kExitInterrupted);
    return TRUE;
}

// ".zembrel-" and six random letters and digits, then ".tmp".
// The letters come from the system's random source itself: the C
// runtime's, which std::random_device asks, first waits for the module
// loader, which a DLL loading on another thread holds (convert
// --directshow loads the DirectShow runtime while it makes its output).
std::wstring TemporaryName() {
    constexpr wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint32_t random[6]{};
    if (!RtlGenRandom(random, sizeof random)) {
        // Without it, names that differ by the time: CREATE_NEW still
        // refuses any that exists.
        static std::minstd_rand fallback{static_cast<std::uint32_t>(GetTickCount64() ^ GetCurrentProcessId())};
        for (std::uint32_t& value : random) value = static_cast<std::uint32_t>(fallback());
    }
    std::wstring name = L".zembrel-";
    for (const std::uint32_t value : random) name += kLetters[value % (sizeof kLetters / sizeof kLetters[0] - 1)];
    return name + L".tmp";
}

// The directory part of path with its separator, empty when it has none.
std::wstring DirectoryOf(const std::wstring& path) {
    const auto separator = path.find_last_of(L"\\/:");
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

std::string Reason(DWORD error) {
    const std::wstring message = SystemMessage(error);
    if (message.empty()) return "error " + std::to_string(error);
    return ToUtf8(message);
}

std::optional<FileIdentity> IdentityOfHandle(HANDLE handle) {
    if (GetFileType(handle) != FILE_TYPE_DISK) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info)) {
        if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
        return FileIdentity{info.dwVolumeSerialNumber,
                            (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    }
    // Wine's handles for a POSIX shell's redirections answer only this
    // query, with the file's index but no volume.
    FILE_ID_INFO id{};
    if (!GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) return std::nullopt;
    std::uint64_t index = 0;
    std::memcpy(&index, id.FileId.Identifier, sizeof index);
    return FileIdentity{id.VolumeSerialNumber, index, id.VolumeSerialNumber != 0};
}

bool IsDirectory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

void PrepareProcess() {
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool InterruptRequested() { return g_interrupted; }

bool StandardOutputClosed() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out == nullptr || out == INVALID_HANDLE_VALUE;
}

std::optional<std::string> CompletedOutput() {
    EndLock lock(g_endLock);
    return g_completedOutput;
}

bool StandardErrorIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::optional<FileIdentity> IdentityOfOutput(const std::string& path) {
    if (path == "-") return IdentityOfHandle(GetStdHandle(STD_OUTPUT_HANDLE));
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
    if (m_identity && GetFileSizeEx(m_handle->handle, &size)) {
        m_size = static_cast<std::uint64_t>(size.QuadPart);
    }
}

InputFile::~InputFile() {
    if (m_handle->owned) CloseHandle(m_handle->handle);
}

void InputFile::InterruptReads() {}

// Reading at a place would move a synchronous handle's position under the
// reads that follow it: files are read in turn here.
bool InputFile::ReadsAtPlace() const { return false; }

std::size_t InputFile::ReadFromSystemAt(std::uint64_t, std::span<std::uint8_t>) const {
    throw ToolError(kExitError, "cannot read " + m_name + " at a place on this system");
}

std::size_t InputFile::ReadOnceFromSystem(std::span<std::uint8_t> buffer) {
    // A pipe's read ends with what the pipe holds, once it holds anything.
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    DWORD got = 0;
    if (!ReadFile(m_handle->handle, buffer.data(), wanted, &got, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;  // writer done
        throw ToolError(kExitError, "cannot read " + m_name + ": " + Reason(error));
    }
    return got;
}

struct OutputFile::Handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool owned = false;
    std::wstring temporaryPath;  // empty when written directly
    std::wstring finalPath;

    void RemoveTemporary() {
        if (temporaryPath.empty()) return;
        EndLock lock(g_endLock);
        DeleteFileW(temporaryPath.c_str());
        temporaryPath.clear();
        g_temporaryPath.clear();
    }
};

OutputFile::OutputFile(const std::string& path)
    : m_handle(std::make_unique<Handle>()), m_name(DisplayName(path, true)) {
    Handle& h = *m_handle;
    if (path == "-") {
        h.handle = GetStdHandle(STD_OUTPUT_HANDLE);
        if (h.handle == nullptr || h.handle == INVALID_HANDLE_VALUE) {
            throw ToolError(kExitError, "cannot write standard output: it is closed");
        }
        SetOutputNote("standard output may hold part of the stream");
        return;
    }
    h.finalPath = FromUtf8(path);
    if (IsDirectory(h.finalPath)) {
        throw ToolError(kExitError, "cannot write " + m_name + ": it is a directory; name a file in it");
    }
    // Replacing is writing: refused when the file could not be opened for
    // writing (read-only, or denied to this user).
    const DWORD attributes = GetFileAttributesW(h.finalPath.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists) {
        const HANDLE probe = CreateFileW(h.finalPath.c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE || (attributes & FILE_ATTRIBUTE_READONLY)) {
            const DWORD error = probe == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_ACCESS_DENIED;
            if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
            throw ToolError(kExitError, "refusing to replace " + m_name + ": it may not be written (" +
                                            Reason(error) + "); make it writable, or name another output");
        }
        const bool disk = GetFileType(probe) == FILE_TYPE_DISK;
        if (!disk) {
            // A device or a pipe: written directly.
            h.handle = probe;
            h.owned = true;
            SetOutputNote(m_name + " may hold part of the stream");
            return;
        }
        CloseHandle(probe);
    }
    // A short name in the same directory, so that any name that the system
    // accepts for OUTPUT works.
    const std::wstring directory = DirectoryOf(h.finalPath);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring candidate = directory + TemporaryName();
        EndLock lock(g_endLock);  // named and known to the console handler at once
        h.handle = CreateFileW(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (h.handle != INVALID_HANDLE_VALUE) {
            h.temporaryPath = candidate;
            g_temporaryPath = candidate;
            g_outputNote = m_name + (exists ? " was left as it was" : " was not created");
            h.owned = true;
            return;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) break;
    }
    throw ToolError(kExitError, "cannot create " + m_name + ": " + Reason(GetLastError()) +
                                    " (while making a temporary file beside it)");
}

OutputFile::~OutputFile() {
    Handle& h = *m_handle;
    if (h.owned && h.handle != INVALID_HANDLE_VALUE) CloseHandle(h.handle);
    h.RemoveTemporary();
    EndLock lock(g_endLock);
    if (!g_completedOutput) g_outputNote = "nothing was written";
}

void OutputFile::Write(std::span<const std::uint8_t> data) {
    std::size_t written = 0;
    while (written < data.size()) {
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
        written += done;
    }
}

void OutputFile::Reserve(std::uint64_t) {}

bool OutputFile::WrittenAsItGoes() const { return m_handle->temporaryPath.empty(); }

// The console's handler ends the process at once (it runs on a thread of
// its own, beside any write).
void OutputFile::KeepRecordsWhole(std::size_t, const std::string&) {}

bool OutputFile::DiscardsWrites() const { return false; }

// Pipes here are written behind, as files are (the direct writes were
// measured on Linux only).
bool OutputFile::IsPipe() const { return false; }

void OutputFile::Commit(bool durable) {
    Handle& h = *m_handle;
    const auto fail = [&](const std::string& what) {
        h.RemoveTemporary();
        throw ToolError(kExitError, what + "; " + g_outputNote);
    };
    if (!h.temporaryPath.empty()) {
        if (durable && !FlushFileBuffers(h.handle)) {
            fail("cannot write " + m_name + ": " + Reason(GetLastError()));
        }
        EndLock lock(g_endLock);  // from here to the rename, the console handler waits
        const BOOL closed = CloseHandle(h.handle);
        h.handle = INVALID_HANDLE_VALUE;
        if (!closed) fail("cannot write " + m_name + ": " + Reason(GetLastError()));
        if (!MoveFileExW(h.temporaryPath.c_str(), h.finalPath.c_str(),
                         MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0))) {
            fail("cannot put " + m_name + " in place: " + Reason(GetLastError()));
        }
        h.temporaryPath.clear();
        g_temporaryPath.clear();
    }
    EndLock lock(g_endLock);
    g_completedOutput = m_name;
    g_outputNote = m_name + " had been written in full";
}

}  // namespace zembrel::cli
