// File handling on POSIX systems: OUTPUT written to a temporary file in its
// directory and renamed into place once complete.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "files/file_io.h"
#include "files/file_io_posix.h"
#include "files/pipe_size.h"
#include "report/exit_codes.h"
#include "report/messages.h"

namespace zembrel::cli {
namespace {

using namespace posix;

// ".zembrel-" and six random letters and digits.
std::string TemporaryName() {
    static std::mt19937 generator{std::random_device{}()};
    constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = ".zembrel-";
    for (int i = 0; i < 6; ++i) name += kLetters[generator() % (sizeof kLetters - 1)];
    return name;
}

// Whether st is the null device's (whatever name led to it).
bool IsNullDevice(const struct stat& st) {
    struct stat null {};
    return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && st.st_rdev == null.st_rdev;
}

}  // namespace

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
    bool discards = false;       // the null device
    bool pipe = false;
    bool records = false;        // written in whole records (KeepRecordsWhole)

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
        if (StandardClosed(STDOUT_FILENO)) {
            throw ToolError(kExitError, "cannot write standard output: it is closed");
        }
        h.fd = STDOUT_FILENO;
        struct stat st {};
        if (fstat(h.fd, &st) != 0) {
            throw ToolError(kExitError, "cannot write standard output: " + Reason(errno));
        }
        if (S_ISFIFO(st.st_mode)) GrowPipe(h.fd);
        h.pipe = S_ISFIFO(st.st_mode);
        h.discards = IsNullDevice(st);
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
        struct stat opened {};
        h.discards = fstat(h.fd, &opened) == 0 && IsNullDevice(opened);
        h.pipe = S_ISFIFO(st.st_mode);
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
    if (h.records) posix::KeepRecordsWhole(0, {}, {});
    if (h.owned && h.fd >= 0) close(h.fd);
    h.RemoveTemporary();
    if (h.directoryFd >= 0) close(h.directoryFd);
    if (!CompletedOutput()) SetOutputNote("nothing was written");
}

namespace {

// How long an ending signal waits for the reader to take the rest of the
// record being written: a reader that reads at all takes it within
// milliseconds; one that has stopped reading would hold the run forever.
constexpr int kRecordEndWaitMs = 500;

// After an ending signal held over while a write was under way: writes
// the rest of the record it cut (of rest, the bytes not yet written), if
// the reader takes it in time, and ends the run by that signal.
[[noreturn]] void EndAfterRecord(int fd, std::span<const std::uint8_t> rest) {
    std::size_t left = std::min(BytesToRecordEnd(), rest.size());
    const std::uint8_t* at = rest.data();
    for (int waited = 0; left > 0 && waited < kRecordEndWaitMs;) {
        pollfd writable{fd, POLLOUT, 0};
        const int ready = poll(&writable, 1, 10);
        waited += 10;
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = write(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        AddRecordBytes(static_cast<std::size_t>(n));
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    EndOnSignal(HeldOverSignal());
}

}  // namespace

void OutputFile::Write(std::span<const std::uint8_t> data) {
    const bool records = m_handle->records;
    struct RecordWrite {
        bool on;
        explicit RecordWrite(bool records) : on(records) {
            if (on) BeginRecordWrite();
        }
        ~RecordWrite() {
            if (on) EndRecordWrite();
        }
    } recordWrite(records);
    std::size_t written = 0;
    const auto fail = [&](const std::string& why) {
        // A signal held over ends the run, as it would have without the write.
        if (records && HeldOverSignal() != 0) EndAfterRecord(m_handle->fd, data.subspan(written));
        throw ToolError(kExitError, "cannot write " + m_name + ": " + why);
    };
    while (written < data.size()) {
        if (records && HeldOverSignal() != 0) EndAfterRecord(m_handle->fd, data.subspan(written));
        const ssize_t n = write(m_handle->fd, data.data() + written, data.size() - written);
        if (n >= 0) {
            written += static_cast<std::size_t>(n);
            if (records) AddRecordBytes(static_cast<std::size_t>(n));
        } else if (errno == EPIPE) {
            fail("the reading end of the pipe was closed (" + Reason(errno) + ")");
        } else if (errno != EINTR) {
            fail(Reason(errno));
        }
    }
    if (records && HeldOverSignal() != 0) EndAfterRecord(m_handle->fd, {});
}

bool OutputFile::WrittenAsItGoes() const { return !m_handle->temporary; }

void OutputFile::KeepRecordsWhole(std::size_t recordBytes, const std::string& records) {
    if (m_handle->temporary) return;  // a signal removes it
    m_handle->records = recordBytes != 0;
    posix::KeepRecordsWhole(recordBytes, m_name, records);
}

bool OutputFile::DiscardsWrites() const { return m_handle->discards; }

bool OutputFile::IsPipe() const { return m_handle->pipe; }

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
        MarkOutputComplete(m_name);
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
        throw ToolError(kExitError, text + "; " + OutputNote());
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
