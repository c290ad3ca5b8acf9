// The parts of the POSIX file handling that its files share: signals
// (file_io_posix_signals.cpp), links (file_io_posix_links.cpp), output
// (file_io_posix_output.cpp) and input (file_io_posix_input.cpp). The rest
// of the tool uses file_io.h.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "files/file_io.h"

namespace zembrel::cli::posix {

// The system's text for errno value error.
std::string Reason(int error);
FileIdentity IdentityOf(const struct stat& st);

// ---- Signals: what the handler of an ending signal needs --------------------

// True when standard input (0), output (1) or error (2) was closed when the
// tool started (PrepareProcess has filled it since).
bool StandardClosed(int fd);

// Holds the ending signals back while it lives; one that comes meanwhile
// is handled when it ends. Whatever the handler reads is changed only so.
class SignalBlock {
public:
    SignalBlock();
    ~SignalBlock();
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t m_previous;
};

// What became of OUTPUT, as the handler's message says it after "; ". The
// main thread, its only writer, reads it freely.
void SetOutputNote(std::string note);
const std::string& OutputNote();
// Names the temporary file that a signal is to remove (in the directory
// open as directory), or forgets it (-1, "").
void SetTemporaryToRemove(int directory, const std::string& name);
// OUTPUT is complete under this name (CompletedOutput); the note says so.
// With the signals held back.
void MarkOutputComplete(const std::string& name);

// A write of OUTPUT's records (OutputFile::KeepRecordsWhole) that an ending
// signal must not cut inside a record: between BeginRecordWrite and
// EndRecordWrite such a signal is held over (its handler returns, and the
// write that it interrupted returns what it wrote); the writer adds what
// each write wrote with AddRecordBytes and, once HeldOverSignal is not 0,
// writes on to the end of the record it is in and calls EndOnSignal with
// it. recordBytes 0: no records kept whole (the default).
void KeepRecordsWhole(std::size_t recordBytes, const std::string& output, const std::string& records);
void BeginRecordWrite();
void EndRecordWrite();
void AddRecordBytes(std::size_t bytes);
// The bytes written so far to the end of the record under way (0 at a
// record's boundary).
std::size_t BytesToRecordEnd();
int HeldOverSignal();
// Ends the process as an ending signal does: the temporary file removed,
// the message, exit status 128 + signal.
[[noreturn]] void EndOnSignal(int signal);

// ---- Links -------------------------------------------------------------------

// The directory part of path, "." when it has none; the part after it.
std::string DirectoryOf(const std::string& path);
std::string BaseNameOf(const std::string& path);


// The file that path leads to through symbolic links, whether it exists
// or not; a relative link is taken from the link's directory. As the
// system does for its own lookups (protected symlinks), a link in a sticky
// directory that anyone may write (such as /tmp) is followed only when it
// belongs to the user or to the directory's owner: another user's link
// there could lead to any file the user may write.
std::string FollowLinks(const std::string& path, const std::string& shown);

}  // namespace zembrel::cli::posix
