// Reading the input ahead of the conversion: threads of their own fill
// large buffers from the input while the tool converts the ones before.
// The buffers come out in the input's order, each as InputFile::ReadFull
// would give it (full, or short at the end), and a read that fails stops
// the run with that read's error once the buffers before it are
// converted, as when the tool read for itself.
//
// A file the tool opened itself is read by two threads, each buffer at its
// place in the file by whichever takes it first (copying from the
// system's cache is what limits a fast run, and two copies go at once);
// anything else (a pipe, a terminal, standard input) by one thread, in
// turn. A buffer of a file that no reader has started when Next asks for
// it (on a busy machine, a reader waits for a CPU) is read by the calling
// thread itself, so that a run is never held up by a reader that is not
// running. Where no thread can be started, each buffer is read by the
// calling thread when it is asked for (the plain path).
//
// A live input (InputFile::Live: a pipe, a socket, a terminal, a device)
// is passed on as it comes: a buffer is given as soon as the input has
// nothing more ready and the buffer holds a whole record (recordBytes:
// a packet, a stride), so that the tool converts and writes what has
// arrived instead of waiting for a buffer to fill. Every buffer of it but
// the last holds whole records; the part of a record at a buffer's end
// starts the next one.
//
// A look, when given, is taken at each buffer on the thread that read it,
// while its bytes are still in that processor's cache; Next passes on
// what it found.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "files/file_io.h"
#include "io/helper_thread.h"

namespace zembrel::cli {

class ReadAhead {
public:
    static constexpr std::size_t kBuffers = 4;
    // A look at a buffer just read (called on a reader thread).
    using Look = std::function<bool(std::span<const std::uint8_t> data)>;

    // Reads input, which must outlive this, into kBuffers buffers of
    // bufferBytes each, a whole number of records of recordBytes. threaded
    // false: the plain path.
    ReadAhead(InputFile& input, std::size_t bufferBytes, std::size_t recordBytes, bool threaded = true,
              Look look = {});
    // Stops reading; reads under way end first.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next buffer of the input, valid until the next call: of a file,
    // shorter than BufferBytes() only at the end; of a live input, what
    // had come. Empty after the end. Throws the failure of the read that
    // would have filled it.
    std::span<const std::uint8_t> Next();
    // True once Next gave the input's last buffer (which may be empty).
    bool Ended() const { return m_ended; }
    // What the look found at the buffer Next gave last (false without one).
    bool Looked() const { return m_looked; }

    std::size_t BufferBytes() const { return m_bufferBytes; }
    bool Threaded() const { return !m_threads.empty(); }
    // Threads reading (0 on the plain path).
    std::size_t Readers() const { return m_threads.size(); }
    // While held, the reader threads start no buffer that they have not
    // already taken, as when no CPU is free for them: the calling thread
    // reads each buffer of a file itself. (For tests of that path.)
    void HoldReaders(bool held);

private:
    struct Slot {
        PageBuffer buffer;
        // n + 1 once buffer n of the input is in it; its size, look and
        // failure are written before.
        std::atomic<std::uint64_t> holds{0};
        std::size_t size = 0;
        bool last = false;  // the input's end follows it
        bool looked = false;
        std::exception_ptr failure;
        explicit Slot(std::size_t bytes) : buffer(bytes) {}
    };

    // A reader thread: takes the next buffer not yet taken, once its slot
    // is free, and reads it, until the end or a stop.
    void Run();
    // Reads buffer n into its slot; false at the end or on a failure.
    bool Fill(std::uint64_t n);
    // Reads what a live input has ready into slot, after the part of a
    // record that the buffer before it ended in.
    void FillLive(Slot& slot);

    InputFile& m_input;
    std::size_t m_bufferBytes;
    std::size_t m_recordBytes;
    bool m_atPlace;  // a file read at its places, by any thread
    // Of a live input, the part of a record at the end of the buffer read
    // last, for the next one (used by the one thread that reads it).
    std::vector<std::uint8_t> m_carry;
    Look m_look;
    std::vector<std::unique_ptr<Slot>> m_slots;
    bool m_ended = false;   // the short buffer was given
    bool m_looked = false;

    // Shared with the reader threads.
    HandOverSignal m_signal;
    std::atomic<std::uint64_t> m_taken{0};  // given out by Next; the last one still in use
    // Buffers taken to be read, by a reader or by Next: each by the one
    // that moved this count past it.
    std::atomic<std::uint64_t> m_claimed{0};
    std::atomic<bool> m_held{false};
    std::atomic<std::uint64_t> m_end{UINT64_MAX};  // the first buffer known short or failed
    std::atomic<bool> m_stopping{false};
    std::vector<std::thread> m_threads;
};

}  // namespace zembrel::cli
