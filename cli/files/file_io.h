// Files for the tool: a stream to read from, a stream to write to, and the
// identity of a file, for POSIX systems and Windows.
//
// Paths are UTF-8. "-" names standard input or standard output. Every
// failure throws a ToolError whose message names the file and the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zembrel::cli {

// Identifies a regular file, whatever name or link leads to it. A handle
// that Wine made of a POSIX shell's redirection names no volume: its file
// index alone then decides (a false match refuses, and loses nothing).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool deviceKnown = true;
    friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
        return a.index == b.index && (a.device == b.device || !a.deviceKnown || !b.deviceKnown);
    }
};

// How a path is shown in messages: quoted, or "standard input/output";
// control characters and bytes that are not UTF-8 are escaped (Printable).
std::string DisplayName(const std::string& path, bool output);

// The identity of the regular file at path (of standard output for "-"),
// or nothing when there is no such regular file.
std::optional<FileIdentity> IdentityOfOutput(const std::string& path);

class InputFile;

// Refuses (exit 1) to write target (a path, "-" for standard output) when
// it is the input's file under any name: the same path, a symbolic or a
// hard link, or a standard stream redirected to or from it. The message
// says "refusing to write " + what + ": it is the same file as the input
// ...; " + advice.
void RefuseToWriteInput(const InputFile& input, const std::string& target, const std::string& what,
                        const std::string& advice);

// True when standard error is a terminal (a console on Windows).
bool StandardErrorIsTerminal();

// True when the tool was started with standard output closed.
bool StandardOutputClosed();

// Flushes stream (standard output or error); why a write to it failed
// since the start ("it is closed" for a closed standard output), or
// nothing when every write got through.
std::optional<std::string> StreamFailure(std::FILE* stream);

// Prepares the process before any file is opened.
//
// Every signal that would end the process and can be caught (on POSIX
// systems SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
// SIGXCPU, SIGXFSZ and the others whose default is to terminate; Ctrl+C,
// Ctrl+Break and closing the console on Windows) ends it at once, wherever
// it is blocked: the temporary file of OUTPUT is removed, a message says
// what became of OUTPUT, and the exit status is 128 + the signal's number
// (130 on Windows). A signal that was ignored when the tool started stays
// ignored (as nohup wants). SIGPIPE is ignored, so a closed pipe shows as
// a write error.
//
// On POSIX systems it also fills a closed standard input or error with
// /dev/null and a closed standard output with /dev/full (every write
// fails), so that no file opened later takes their numbers; "-" for a
// standard stream that was closed is then refused.
void PrepareProcess();
// Always false on POSIX systems, where a signal ends the run directly.
bool InterruptRequested();

// The name of OUTPUT once it is complete: renamed into place, or written
// in full to standard output, a pipe or a device. Nothing before that.
std::optional<std::string> CompletedOutput();

class InputFile {
public:
    // Opens path for reading; refuses directories and anything unreadable.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The first bytes of the input (up to StartBytes(), fewer only when
    // the input is shorter or, after TakeStartAsItComes, a live input had
    // no more ready), read ahead so that the input can be judged
    // before any output is opened; ReadFull then gives them again.
    //
    // A regular file gives 256 packets of the longest layout judged (204
    // bytes): a 27 MHz arrival time can pass for a cycle time over a few
    // dozen packets. A pipe gives kStartBytes, so that the judgement waits
    // for no more than 21 packets of a live stream (LengthenStart reads on
    // where those cannot settle it).
    static constexpr std::size_t kStartBytes = 4096;
    static constexpr std::size_t kFileStartBytes = 256 * 204;
    std::size_t StartBytes() const { return m_size ? kFileStartBytes : kStartBytes; }
    std::span<const std::uint8_t> Start();
    // Before Start: the start of a live input is what has come once the
    // input has nothing more ready, when that holds at least two packets of
    // the longest layout judged (kLiveStartBytes), up to StartBytes(): a
    // live stream's first strides then wait for no more than its first
    // bytes. Fewer cannot tell 188-, 192- and 204-byte packets apart: one
    // record of any layout begins as a 188-byte packet does.
    static constexpr std::size_t kLiveStartBytes = 2 * 204;
    void TakeStartAsItComes() { m_startAsItComes = true; }
    // After Start, before ReadFull: reads the start of a live input on to
    // what a regular file gives (kFileStartBytes), waiting for it unless the
    // input ends first, and gives it all. For a start whose judgement a
    // pipe's first packets cannot settle.
    std::span<const std::uint8_t> LengthenStart();

    // Fills buffer completely, or up to the end of the input; returns the
    // bytes read (fewer than buffer.size() only at the end). A regular file
    // is read to its end as it is when the read gets there, so bytes added
    // while it is read are read too; one that ends before the size it had
    // when it was opened (it shrank) is an error.
    std::size_t ReadFull(std::span<std::uint8_t> buffer);

    // True for an input that is not a regular file (a pipe, a socket, a
    // terminal, a device): its bytes come as their sender sends them, so the
    // tool passes on what has come whenever nothing more is ready, where a
    // file is read in large buffers.
    bool Live() const { return !m_size.has_value(); }
    // Reads what is ready, after the rest of the start: waits until at
    // least one byte has come, then gives what one read of the system
    // gives (fewer than buffer.size() when nothing more was ready). Returns
    // 0 only at the end of the input.
    std::size_t ReadSome(std::span<std::uint8_t> buffer);

    // As ReadFull, for the bytes from at on, without moving on: a file the
    // tool opened itself (ReadsAtPlace) is read at that place, and several
    // threads may call this at once. Start must have been called. One that
    // ends at at + the bytes returned, short of the size it had when it was
    // opened, shrank: an error.
    std::size_t ReadFullAt(std::uint64_t at, std::span<std::uint8_t> buffer) const;
    // True for a regular file the tool opened itself (not standard input,
    // whose reading starts wherever the caller left it), on systems that
    // read at a place.
    bool ReadsAtPlace() const;

    // Ends at once a read that waits for input (from a pipe, a terminal)
    // on another thread, and every read after it: they throw. For a
    // reading thread that must stop while its input is idle. (POSIX
    // systems; elsewhere such a read ends when input comes.)
    void InterruptReads();

    // The size of a regular file; nothing for pipes and terminals.
    std::optional<std::uint64_t> Size() const { return m_size; }
    // Set for a regular file.
    std::optional<FileIdentity> Identity() const { return m_identity; }
    const std::string& Name() const { return m_name; }

private:
    // Reads from the system until buffer is full or the input ends.
    std::size_t ReadFromSystem(std::span<std::uint8_t> buffer);
    // One read from the system, once input is ready: 0 only at the end.
    std::size_t ReadOnceFromSystem(std::span<std::uint8_t> buffer);
    // The same from the bytes at at on, without moving on (ReadsAtPlace).
    std::size_t ReadFromSystemAt(std::uint64_t at, std::span<std::uint8_t> buffer) const;
    // ReadFromSystem, counting the bytes, and refusing an input that ends
    // short of the size it had when it was opened.
    std::size_t Fill(std::span<std::uint8_t> buffer);
    // The error of an input that ended after bytes, short of its size.
    void RefuseShrunk(std::uint64_t bytes) const;

    struct Handle;
    std::unique_ptr<Handle> m_handle;
    std::string m_name;
    std::vector<std::uint8_t> m_start;  // read ahead by Start
    std::size_t m_startGiven = 0;       // of m_start, the bytes ReadFull gave out
    bool m_started = false;
    bool m_startEnded = false;          // the input ended within its start
    bool m_startAsItComes = false;
    std::uint64_t m_bytesRead = 0;      // from the system
    std::optional<std::uint64_t> m_size;
    std::optional<FileIdentity> m_identity;
};

// Writes a stream.
//
// A regular file (new or existing) is written to a temporary file in the
// same directory, which Commit renames into place; until then an existing
// file stays as it was, and a run that ends without Commit removes the
// temporary file. Where the file system allows (Linux), the temporary file
// has no name until Commit; otherwise, and for the moment of the rename,
// it is named ".zembrel-XXXXXX" (six random letters and digits; on Windows
// ".zembrel-XXXXXX.tmp").
//
// An existing file that the user could not open for writing is refused,
// not replaced. A replaced file keeps its owner and group where the system
// allows and its permission bits, never the set-user-ID and set-group-ID
// bits; a new file gets 0666 less the umask. A symbolic link is followed,
// whether it dangles or not: the file it leads to is written or created,
// and the link stays. Standard output, pipes and devices are written
// directly.
class OutputFile {
public:
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void Write(std::span<const std::uint8_t> data);
    // Says that about bytes will be written: a new file's space is then
    // reserved at once where the file system can (its size still grows
    // only as it is written), which makes the writes cheaper. Nothing
    // fails here: a disk too full shows in Write, as without it.
    void Reserve(std::uint64_t bytes);
    void Commit(bool durable);
    const std::string& Name() const { return m_name; }
    // True for a device that throws away what is written to it (the null
    // device, under any name): a write there costs next to nothing, so
    // nothing is gained by writing it behind.
    bool DiscardsWrites() const;
    // True for a pipe (POSIX systems): its reader sets the pace of the
    // writes, and a write copies fastest from memory just written.
    bool IsPipe() const;
    // True when the bytes go straight to their reader (standard output, a
    // pipe, a device), not into a temporary file that Commit puts in place.
    bool WrittenAsItGoes() const;
    // The output is made of records of recordBytes each (strides, packets),
    // named records in messages ("strides"). A signal that ends the run
    // while a write is under way ends it once the record being written is
    // out whole (POSIX systems), and its message says how many whole
    // records the output holds: a reader never gets a torn record. A
    // second signal ends it at once.
    void KeepRecordsWhole(std::size_t recordBytes, const std::string& records);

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
        std::size_t bytes = 0;
        void operator()(std::uint8_t* p) const noexcept;
    };
    std::unique_ptr<std::uint8_t[], Free> m_data;
    std::size_t m_size;
};

}  // namespace zembrel::cli
