// File handling on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include "exit_codes.h"
#include "file_io.h"
#include "messages.h"
#include "pipe_size.h"

namespace zembrel::cli {
namespace {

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

// Holds the ending signals back while it lives; one that comes meanwhile
// is handled when it ends.
class SignalBlock {
public:
    SignalBlock() { sigprocmask(SIG_BLOCK, &g_endingSet, &m_previous); }
    ~SignalBlock() { sigprocmask(SIG_SETMASK, &m_previous, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t m_previous;
};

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

// ".zembrel-" and six random letters and digits.
std::string TemporaryName() {
    static std::mt19937 generator{std::random_device{}()};
    constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = ".zembrel-";
    for (int i = 0; i < 6; ++i) name += kLetters[generator() % (sizeof kLetters - 1)];
    return name;
}

// The file that path leads to through symbolic links, whether it exists
// or not; a relative link is taken from the link's directory. As the
// system does for its own lookups (protected symlinks), a link in a sticky
// directory that anyone may write (such as /tmp) is followed only when it
// belongs to the user or to the directory's owner: another user's link
// there could lead to any file the user may write.
std::string FollowLinks(const std::string& path, const std::string& shown) {
    std::string at = path;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        if (links == 40) {
            throw ToolError(kExitError, "cannot write " + shown + ": " + Reason(ELOOP));
        }
        struct stat directory {};
        if (stat(DirectoryOf(at).c_str(), &directory) == 0 && (directory.st_mode & S_ISVTX) &&
            (directory.st_mode & S_IWOTH) && st.st_uid != geteuid() && st.st_uid != directory.st_uid) {
            throw ToolError(kExitError, "refusing to write " + shown + ": it leads through the symbolic link " +
                                            DisplayName(at, true) + ", which belongs to another user, in a " +
                                            "directory that anyone may write; name the file itself");
        }
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        const ssize_t length = readlink(at.c_str(), target.data(), target.size());
        if (length < 0) throw ToolError(kExitError, "cannot write " + shown + ": " + Reason(errno));
        target.resize(static_cast<std::size_t>(length));
        at = target.starts_with('/') ? target : DirectoryOf(at) + "/" + target;
    }
}

}  // namespace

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
}

InputFile::~InputFile() {
    if (m_handle->owned) close(m_handle->fd);
}

std::size_t InputFile::ReadFromSystem(std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n = read(m_handle->fd, buffer.data() + filled, buffer.size() - filled);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            throw ToolError(kExitError, "cannot read " + m_name + ": " + Reason(errno));
        }
    }
    return filled;
}

struct OutputFile::Handle {
    int fd = -1;
    bool owned = false;
    bool temporary = false;      // written to a temporary file, renamed by Commit
    bool unnamed = false;        // the temporary file has no name yet (O_TMPFILE)
    std::string temporaryName;   // its name in the directory, once it has one
    int directoryFd = -1;        // the directory that OUTPUT goes into
    std::string directory;       // its path
    FileIdentity directoryIdentity;
    std::string baseName;        // OUTPUT's name in the directory
    std::string ownerNote;       // a warning for Commit: the owner or group not kept

    // Removes the named temporary file; returns the reason it stays, or "".
    // One that stays (its directory made unwritable) is at least emptied.
    std::string RemoveTemporary() {
        if (temporaryName.empty()) return {};
        std::string reason;
        if (unlinkat(directoryFd, temporaryName.c_str(), 0) != 0 && errno != ENOENT) {
            reason = Reason(errno);
            const int emptied = openat(directoryFd, temporaryName.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
            if (emptied >= 0) {
                close(emptied);
                reason += "; it was emptied";
            }
        }
        SetTemporaryToRemove(-1, "");
        if (reason.empty()) temporaryName.clear();
        return reason;
    }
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
        if (S_ISFIFO(st.st_mode)) GrowPipe(h.fd);
        SetOutputNote("standard output may hold part of the stream");
        return;
    }

    const std::string target = FollowLinks(path, m_name);
    struct stat st {};
    const bool exists = stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        throw ToolError(kExitError, "cannot write " + m_name + ": it is a directory; name a file in it");
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe: it cannot be replaced, only written. Opening a
        // pipe waits for its reader.
        SetOutputNote("nothing was written to " + m_name);
        h.fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (h.fd < 0) throw ToolError(kExitError, "cannot open " + m_name + ": " + Reason(errno));
        h.owned = true;
        if (S_ISFIFO(st.st_mode)) GrowPipe(h.fd);
        SetOutputNote(m_name + " may hold part of the stream");
        return;
    }
    if (exists) {
        // Replacing is writing: refused when the user could not open it for
        // writing (root may, as with any write).
        const int probe = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (probe < 0) {
            throw ToolError(kExitError, "refusing to replace " + m_name + ": it may not be written (" +
                                            Reason(errno) + "); make it writable, or name another output");
        }
        close(probe);
    }

    h.directory = DirectoryOf(target);
    h.baseName = BaseNameOf(target);
    const std::string shownDirectory = DisplayName(h.directory, true);
#ifdef O_PATH
    h.directoryFd = open(h.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    h.directoryFd = open(h.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    struct stat directorySt {};
    if (h.directoryFd < 0 || fstat(h.directoryFd, &directorySt) != 0) {
        throw ToolError(kExitError, "cannot create " + m_name + ": " + Reason(errno) + " (its directory " +
                                        shownDirectory + ")");
    }
    h.directoryIdentity = IdentityOf(directorySt);

    // A file without a name, where the file system has them; else a named one.
#ifdef O_TMPFILE
    h.fd = openat(h.directoryFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (h.fd >= 0) {
        struct stat linkable {};
        if (stat(("/proc/self/fd/" + std::to_string(h.fd)).c_str(), &linkable) == 0) {
            h.unnamed = true;
        } else {
            close(h.fd);  // without /proc it could not be given a name
            h.fd = -1;
        }
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
        throw ToolError(kExitError, "cannot create " + m_name + ": " + Reason(errno) +
                                        " (while making a temporary file in " + shownDirectory + ")");
    }
#endif
    for (int attempt = 0; h.fd < 0 && attempt < 100; ++attempt) {
        const std::string name = TemporaryName();
        SignalBlock block;  // named and known to the handler at once
        h.fd = openat(h.directoryFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (h.fd >= 0) {
            h.temporaryName = name;
            SetTemporaryToRemove(h.directoryFd, name);
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (h.fd < 0) {
        throw ToolError(kExitError, "cannot create " + m_name + ": " + Reason(errno) +
                                        " (while making a temporary file in " + shownDirectory + ")");
    }
    h.owned = true;
    h.temporary = true;

    // The replaced file's owner, group and permission bits; never the
    // set-ID bits.
    mode_t mode = 0;
    if (exists) {
        struct stat mine {};
        fstat(h.fd, &mine);
        if ((mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) && fchown(h.fd, st.st_uid, st.st_gid) != 0) {
            const bool ownerKept = mine.st_uid == st.st_uid;
            const bool groupKept =
                mine.st_gid == st.st_gid || fchown(h.fd, static_cast<uid_t>(-1), st.st_gid) == 0;
            if (!ownerKept && !groupKept) {
                h.ownerNote = m_name + " now belongs to you and your group: its owner and group could not be kept";
            } else if (!ownerKept) {
                h.ownerNote = m_name + " now belongs to you: its owner could not be kept";
            } else {
                h.ownerNote = m_name + " now has your group: its group could not be kept";
            }
        }
        mode = st.st_mode & 0777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(h.fd, mode);
    SetOutputNote(m_name + (exists ? " was left as it was" : " was not created"));
}

OutputFile::~OutputFile() {
    Handle& h = *m_handle;
    if (h.owned && h.fd >= 0) close(h.fd);
    h.RemoveTemporary();
    if (h.directoryFd >= 0) close(h.directoryFd);
    if (!g_completedOutput) SetOutputNote("nothing was written");
}

void OutputFile::Write(std::span<const std::uint8_t> data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = write(m_handle->fd, data.data() + written, data.size() - written);
        if (n >= 0) {
            written += static_cast<std::size_t>(n);
        } else if (errno == EPIPE) {
            throw ToolError(kExitError, "cannot write " + m_name +
                                            ": the reading end of the pipe was closed (" +
                                            Reason(errno) + ")");
        } else if (errno != EINTR) {
            throw ToolError(kExitError, "cannot write " + m_name + ": " + Reason(errno));
        }
    }
}

void OutputFile::Reserve(std::uint64_t bytes) {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    // Only the temporary file: a file written directly is another's.
    if (m_handle->temporary && bytes != 0) {
        fallocate(m_handle->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
    }
#else
    (void)bytes;
#endif
}

void OutputFile::Commit(bool durable) {
    Handle& h = *m_handle;
    const auto completed = [&] {
        SignalBlock block;
        g_completedOutput = m_name;
        g_outputNote = m_name + " had been written in full";
    };
    if (!h.temporary) {
        completed();
        return;
    }
    const auto fail = [&](const std::string& what) {
        std::string text = what;
        if (const std::string stays = h.RemoveTemporary(); !stays.empty()) {
            text += "; the temporary file " + DisplayName(h.directory + "/" + h.temporaryName, true) +
                    " could not be removed (" + stays + "): remove it by hand";
        }
        throw ToolError(kExitError, text + "; " + g_outputNote);
    };
    if (durable && fsync(h.fd) != 0) fail("cannot write " + m_name + ": " + Reason(errno));

    // The directory must still be where OUTPUT was named.
    struct stat directorySt {};
    if (stat(h.directory.c_str(), &directorySt) != 0 || IdentityOf(directorySt) != h.directoryIdentity) {
        fail("cannot put " + m_name + " in place: its directory " + DisplayName(h.directory, true) +
             " was moved or replaced during the run");
    }

    SignalBlock block;  // from here to the rename, a signal waits
    if (h.unnamed) {
        const std::string self = "/proc/self/fd/" + std::to_string(h.fd);
        for (int attempt = 0; h.temporaryName.empty() && attempt < 100; ++attempt) {
            const std::string name = TemporaryName();
            if (linkat(AT_FDCWD, self.c_str(), h.directoryFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                h.temporaryName = name;
                SetTemporaryToRemove(h.directoryFd, name);
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (h.temporaryName.empty()) fail("cannot put " + m_name + " in place: " + Reason(errno));
    }
    const int fd = h.fd;
    h.fd = -1;
    if (close(fd) != 0) fail("cannot write " + m_name + ": " + Reason(errno));
    if (renameat(h.directoryFd, h.temporaryName.c_str(), h.directoryFd, h.baseName.c_str()) != 0) {
        fail("cannot put " + m_name + " in place: " + Reason(errno));
    }
    h.temporaryName.clear();
    SetTemporaryToRemove(-1, "");
    completed();
    if (!h.ownerNote.empty()) {
        PrintWarning(h.ownerNote);
    }
    if (!durable) return;
    // Make the rename itself durable; a failure here loses nothing.
    const int directoryFd = open(h.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd >= 0) {
        fsync(directoryFd);
        close(directoryFd);
    }
}

}  // namespace zembrel::cli
