// Writing OUTPUT behind the conversion: the converted bytes go into large
// buffers, and a thread of its own hands each full buffer to the system
// while the tool reads and converts the next. Nothing else changes: every
// byte goes to OutputFile::Write in order, and a write that fails stops
// the run with that write's error, as when the tool wrote for itself.
//
// The calling thread, finding no free buffer, writes the oldest full one
// itself when the writer has not started it (on a busy machine the writer
// waits for a CPU), and so does Finish: a run is never held up by a writer
// that is not running. Where no thread can be started, the buffers are
// written by the calling thread as they fill (the plain path, byte for
// byte the same).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "files/file_io.h"
#include "io/helper_thread.h"

namespace zembrel::cli {

class WriteBehind {
public:
    // Buffers in turn: one being filled, one being written, and one ready,
    // so that neither side waits for the other's odd slow call.
    static constexpr std::size_t kBuffers = 3;

    // Writes to output, which must outlive this, through kBuffers buffers
    // of bufferBytes each. threaded false: the plain path. failed, when
    // given, is called on the writer thread once a write failed: the tool's
    // thread may be waiting for its input meanwhile (see
    // InputFile::InterruptReads), and learns of the failure only when it
    // next hands over.
    WriteBehind(OutputFile& output, std::size_t bufferBytes, bool threaded = true,
                std::function<void()> failed = {});
    // Without Finish (an error on the way out): the buffers not yet written
    // are dropped; the write under way, if any, ends first.
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Room for the next bytes of the output (at most BufferBytes()), to be
    // filled and then given with Filled. Throws the failure of an earlier
    // write, if one failed.
    std::uint8_t* Room(std::size_t bytes);
    // The first bytes of the last Room were filled.
    void Filled(std::size_t bytes) { m_used += bytes; }
    // Copies data to the output; data that was filled in place at the
    // last Room is taken as it is (as Filled does).
    void Append(std::span<const std::uint8_t> data);

    // Hands what was given so far to the output now, not once a buffer is
    // full (on the plain path, writes it): for a reader that waits for it.
    void Flush() {
        if (m_used != 0) HandOver();
    }

    // Writes everything given and waits for it; throws the first write's
    // failure, if one failed. Also the way out of a run that failed
    // otherwise (a read, say): what was converted before the failure is
    // written, as it would have been without the thread, and a write's
    // failure, which came first in the stream, is thrown in place of the
    // caller's own, which the caller passes on when Finish returns.
    void Finish();

    std::size_t BufferBytes() const { return m_bufferBytes; }
    bool Threaded() const { return m_threaded; }
    // While held, the writer thread starts no write, as when no CPU is free
    // for it: the calling thread writes each buffer itself. (For tests of
    // that path.)
    void HoldWriter(bool held);

private:
    // Hands the buffer being filled to the writer (or writes it on the
    // plain path) and takes the next free one.
    void HandOver();
    void RethrowFailure();
    void Run();
    // On the calling thread: returns once done() holds or a write failed;
    // meanwhile writes the oldest buffer handed over itself whenever no
    // write is under way.
    template <typename Done>
    void WaitWriting(Done done);
    // Takes the oldest buffer handed over to be written, if no write is
    // under way (the writes go one at a time, in order); false when there
    // is none, a write is under way, or one failed.
    bool ClaimWrite(std::uint64_t& buffer);
    // Writes buffer (claimed) and counts it written; false if it failed.
    bool WriteClaimed(std::uint64_t buffer);

    OutputFile& m_output;
    std::size_t m_bufferBytes;
    std::vector<PageBuffer> m_buffers;
    std::size_t m_filling = 0;  // the buffer being filled
    std::size_t m_used = 0;     // its bytes filled so far
    bool m_threaded = false;
    bool m_finished = false;

    // Shared with the writer thread: buffers are handed over in turn,
    // m_handed in all, and written in the same order, each by the thread
    // that moved m_started past it, once the one before is written. A
    // buffer's size is written before the count that hands it over, the
    // failure (by the thread whose write failed) before m_failed.
    HandOverSignal m_signal;
    std::size_t m_sizes[kBuffers] = {};
    std::atomic<std::uint64_t> m_handed{0};
    std::atomic<std::uint64_t> m_started{0};
    std::atomic<std::uint64_t> m_written{0};
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_closing{false};   // no more buffers come: end once they are written
    std::atomic<bool> m_dropping{false};  // end after the write under way
    std::atomic<bool> m_failed{false};
    std::exception_ptr m_failure;
    std::function<void()> m_onFailure;
    std::thread m_thread;
};

// Runs convert, which fills writer, then finishes the writer: its result
// once every byte is written; on a failure, the failure of the first
// thing that failed in the stream's order (see Finish).
template <typename Convert>
auto WriteAllBehind(WriteBehind& writer, Convert&& convert) {
    try {
        auto result = convert();
        writer.Finish();
        return result;
    } catch (...) {
        writer.Finish();
        throw;
    }
}

}  // namespace zembrel::cli
