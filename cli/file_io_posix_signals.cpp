// File handling on POSIX systems: ending on a signal, the standard
// streams as the tool found them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "exit_codes.h"
#include "file_io.h"
#include "file_io_posix.h"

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

void WriteText(const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDERR_FILENO, text, size);
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}
void WriteText(const char* text) { WriteText(text, std::strlen(text)); }

extern "C" void OnEndingSignal(int signal) {
    if (g_temporaryName[0] != '\0') unlinkat(g_temporaryDirectory, g_temporaryName, 0);
    WriteText("zembrel: error: interrupted by ");
    const char* name = nullptr;
    for (const SignalName& known : kSignalNames) {
        if (known.number == signal) name = known.name;
    }
    if (name != nullptr) {
        WriteText(name);
    } else {
        char digits[16];
        std::size_t at = sizeof digits;
        for (int value = signal; value > 0 && at > 0; value /= 10) digits[--at] = static_cast<char>('0' + value % 10);
        WriteText("signal ");
        WriteText(digits + at, sizeof digits - at);
    }
    WriteText("; ");
    WriteText(g_outputNote.data(), g_outputNote.size());
    WriteText("\n");
    _exit(128 + signal);
}

}  // namespace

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
