#include "read_ahead.h"

#include "helper_thread.h"

namespace zembrel::cli {

ReadAhead::ReadAhead(InputFile& input, std::size_t bufferBytes, bool threaded)
    : m_input(input), m_bufferBytes(bufferBytes) {
    m_threaded = StartWithBuffers(threaded, kBuffers, bufferBytes, m_buffers, m_thread, [this] { Run(); });
}

ReadAhead::~ReadAhead() { StopHelper(m_lock, m_changed, m_stopping, m_thread); }

std::span<const std::uint8_t> ReadAhead::Next() {
    if (m_ended) return {};
    if (!m_threaded) {
        const std::size_t got = m_input.ReadFull(m_buffers[0].Span());
        m_ended = got < m_bufferBytes;
        return {m_buffers[0].Data(), got};
    }
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [this] { return m_filled > m_taken || m_readerDone; });
    if (m_filled == m_taken) {
        // Every buffer read was given: the reader failed on the next one.
        if (m_failure) std::rethrow_exception(m_failure);
        m_ended = true;
        return {};
    }
    const std::size_t index = static_cast<std::size_t>(m_taken % kBuffers);
    ++m_taken;  // and the buffer given before is free
    m_changed.notify_all();
    m_ended = m_sizes[index] < m_bufferBytes;
    return {m_buffers[index].Data(), m_sizes[index]};
}

void ReadAhead::Run() {
    std::unique_lock lock(m_lock);
    for (;;) {
        // Fill a buffer that is neither ready nor in use: the one given last
        // stays in use until the next call of Next.
        m_changed.wait(lock, [this] { return m_filled - m_taken + (m_taken != 0) < kBuffers || m_stopping; });
        if (m_stopping) return;
        const std::size_t index = static_cast<std::size_t>(m_filled % kBuffers);
        lock.unlock();
        std::size_t got = 0;
        try {
            got = m_input.ReadFull(m_buffers[index].Span());
        } catch (...) {
            lock.lock();
            m_failure = std::current_exception();
            m_readerDone = true;
            m_changed.notify_all();
            return;
        }
        lock.lock();
        m_sizes[index] = got;
        ++m_filled;
        if (got < m_bufferBytes) m_readerDone = true;
        m_changed.notify_all();
        if (m_readerDone) return;
    }
}

}  // namespace zembrel::cli
