// File handling on POSIX systems: ending on a signal, the standard
// streams as the tool found them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "files/file_io.h"
#include "files/file_io_posix.h"
#include "report/exit_codes.h"

namespace zembrel::cli {
namespace posix {
namespace {

bool g_standardClosed[3] = {false, false, false};

// ---- Ending on a signal -------------------------------------------------------
//
// The handler removes the named temporary file, if there is one, says what
// became of OUTPUT and exits. What it reads is only changed with the
// signals blocked (SignalBlock), so it never sees a half-made value.

constexpr int kEndingSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

struct SignalName {
    int number;
    const char* name;
};
constexpr SignalName kSignalNames[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},     {SIGTERM, "SIGTERM"},
    {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"},     {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
};

sigset_t g_endingSet;
int g_temporaryDirectory = -1;         // directory of the named temporary file
char g_temporaryName[32] = {};         // its name; empty when there is none to remove
std::string g_outputNote = "nothing was written";  // what became of OUTPUT, after "; "
std::optional<std::string> g_completedOutput;

// Of OUTPUT's records kept whole: their size (0: none kept), what the
// message calls the output and the records, the bytes written, whether a
// write is under way and the signal held over meanwhile. The counts are
// atomics, read by the handler on whichever thread takes the signal.
std::size_t g_recordBytes = 0;
std::string g_recordOutput;
std::string g_recordsName;
std::atomic<std::uint64_t> g_recordBytesWritten{0};
std::atomic<int> g_recordWrites{0};
std::atomic<int> g_heldOverSignal{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the handler reads these");

void WriteText(const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDERR_FILENO, text, size);
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}
void WriteText(const char* text) { WriteText(text, std::strlen(text)); }

// value in decimal.
void WriteNumber(std::uint64_t value) {
    char digits[24];
    std::size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && at > 0);
    WriteText(digits + at, sizeof digits - at);
}

extern "C" void OnEndingSignal(int signal) {
    // A record being written is finished first (once: a second signal
    // ends the run at once).
    int none = 0;
    if (g_recordWrites.load() != 0 && g_heldOverSignal.compare_exchange_strong(none, signal)) return;
    EndOnSignal(signal);
}

}  // namespace

void EndOnSignal(int signal) {
    if (g_temporaryName[0] != '\0') unlinkat(g_temporaryDirectory, g_temporaryName, 0);
    WriteText("zembrel: error: interrupted by ");
    const char* name = nullptr;
    for (const SignalName& known : kSignalNames) {
        if (known.number == signal) name = known.name;
    }
    if (name != nullptr) {
        WriteText(name);
    } else {
        WriteText("signal ");
        WriteNumber(static_cast<std::uint64_t>(signal));
    }
    WriteText("; ");
    if (g_recordBytes != 0) {
        // "standard output holds 1234 whole strides (236928 bytes)"
        // "... and the first 64 bytes of the next (236992 bytes; the rest of
        // that one could not be written)" when the reader stopped reading
        // (or the write failed) mid-record.
        const std::uint64_t written = g_recordBytesWritten.load();
        const std::uint64_t into = written % g_recordBytes;
        WriteText(g_recordOutput.data(), g_recordOutput.size());
        WriteText(" holds ");
        WriteNumber(written / g_recordBytes);
        WriteText(" whole ");
        WriteText(g_recordsName.data(), g_recordsName.size());
        if (into != 0) {
            WriteText(" and the first ");
            WriteNumber(into);
            WriteText(" bytes of the next");
        }
        WriteText(" (");
        WriteNumber(written);
        WriteText(into != 0 ? " bytes; the rest of that one could not be written)" : " bytes)");
    } else {
        WriteText(g_outputNote.data(), g_outputNote.size());
    }
    WriteText("\n");
    _exit(128 + signal);
}

void KeepRecordsWhole(std::size_t recordBytes, const std::string& output, const std::string& records) {
    SignalBlock block;
    g_recordOutput = output;
    g_recordsName = records;
    g_recordBytes = recordBytes;
}

void BeginRecordWrite() { g_recordWrites.fetch_add(1); }
void EndRecordWrite() { g_recordWrites.fetch_sub(1); }
void AddRecordBytes(std::size_t bytes) { g_recordBytesWritten.fetch_add(bytes); }
std::size_t BytesToRecordEnd() {
    if (g_recordBytes == 0) return 0;
    const std::uint64_t into = g_recordBytesWritten.load() % g_recordBytes;
    return into == 0 ? 0 : static_cast<std::size_t>(g_recordBytes - into);
}
int HeldOverSignal() { return g_heldOverSignal.load(); }

bool StandardClosed(int fd) { return g_standardClosed[fd]; }

SignalBlock::SignalBlock() { sigprocmask(SIG_BLOCK, &g_endingSet, &m_previous); }
SignalBlock::~SignalBlock() { sigprocmask(SIG_SETMASK, &m_previous, nullptr); }

void SetOutputNote(std::string note) {
    SignalBlock block;
    g_outputNote = std::move(note);
}

// Names and forgets the temporary file that a signal is to remove.
void SetTemporaryToRemove(int directory, const std::string& name) {
    SignalBlock block;
    g_temporaryDirectory = directory;
    std::snprintf(g_temporaryName, sizeof g_temporaryName, "%s", name.c_str());
}

const std::string& OutputNote() { return g_outputNote; }

void MarkOutputComplete(const std::string& name) {
    g_completedOutput = name;
    g_recordBytes = 0;  // the note says it all
    g_outputNote = name + " had been written in full";
}

}  // namespace posix

using namespace posix;

void PrepareProcess() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            g_standardClosed[fd] = true;
            // open gives the lowest free number: this one. A closed standard
            // output or error gets /dev/full, so that a summary written there
            // fails (standard error holds it when OUTPUT is standard output).
            if (open(fd == STDIN_FILENO ? "/dev/null" : "/dev/full", O_RDWR) != fd) _exit(kExitError);
        }
    }
    sigemptyset(&g_endingSet);
    for (const int signal : kEndingSignals) sigaddset(&g_endingSet, signal);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&g_endingSet, signal);
#endif
    struct sigaction action {};
    action.sa_handler = OnEndingSignal;
    action.sa_mask = g_endingSet;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&g_endingSet, signal) != 1) continue;
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);  // a closed pipe then shows as EPIPE on write
}

bool InterruptRequested() { return false; }

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

bool StandardOutputClosed() { return g_standardClosed[STDOUT_FILENO]; }

std::optional<std::string> CompletedOutput() {
    SignalBlock block;
    return g_completedOutput;
}

}  // namespace zembrel::cli
