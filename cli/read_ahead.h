// Reading the input ahead of the conversion: a thread of its own fills
// large buffers from InputFile::ReadFull, in turn, while the tool converts
// the one before. The buffers come out in the input's order, each as
// ReadFull gave it (full, or short at the end), and a read that fails
// stops the run with that read's error once the buffers before it are
// converted, as when the tool read for itself.
//
// Where no thread can be started, each buffer is read by the calling
// thread when it is asked for (the plain path).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "file_io.h"

namespace zembrel::cli {

class ReadAhead {
public:
    static constexpr std::size_t kBuffers = 3;

    // Reads input, which must outlive this, into kBuffers buffers of
    // bufferBytes each. threaded false: the plain path.
    ReadAhead(InputFile& input, std::size_t bufferBytes, bool threaded = true);
    // Stops reading; a read under way ends first.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next buffer of the input, valid until the next call; shorter
    // than BufferBytes() only at the end (empty after it). Throws the
    // failure of the read that would have filled it.
    std::span<const std::uint8_t> Next();

    std::size_t BufferBytes() const { return m_bufferBytes; }
    bool Threaded() const { return m_threaded; }

private:
    void Run();

    InputFile& m_input;
    std::size_t m_bufferBytes;
    std::vector<PageBuffer> m_buffers;
    bool m_threaded = false;
    bool m_ended = false;  // the short buffer was given

    // Shared with the reader thread, under m_lock: buffers are filled from
    // m_filled on in turn and taken in the same order.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::size_t m_sizes[kBuffers] = {};
    std::uint64_t m_filled = 0;
    std::uint64_t m_taken = 0;   // given out by Next; the last one still in use
    bool m_stopping = false;
    bool m_readerDone = false;   // it read the end, or failed
    std::exception_ptr m_failure;  // of the read after the m_filled buffers
    std::thread m_thread;
};

}  // namespace zembrel::cli
