/*
 * Collects output bytes in buffers and writes each to an OutputFile on a helper thread, or on the
 * caller's when none runs. The caller fills one buffer while Run writes those handed over;
 * m_handed and m_written, kept under m_lock, count them, and their remainders by kBuffers pick the
 * buffers. A failed write on the thread waits in m_failure until HandOver or Finish rethrows it.
 * Finish has to come last, as the destructor does not hand over the bytes still being filled.
 */
#include "write_behind.h"

#include <algorithm>
#include <cstring>

#include "helper_thread.h"

namespace zembrel::cli {

WriteBehind::WriteBehind(OutputFile& output, std::size_t bufferBytes, bool threaded)
    : m_output(output), m_bufferBytes(bufferBytes) {
    m_threaded = StartWithBuffers(threaded, kBuffers, bufferBytes, m_buffers, m_thread, [this] { Run(); });
}

WriteBehind::~WriteBehind() { StopHelper(m_lock, m_changed, m_dropping, m_thread); }

// bytes must not exceed m_bufferBytes. What is written here counts only once Append gets the same
// pointer.
std::uint8_t* WriteBehind::Room(std::size_t bytes) {
    if (m_used + bytes > m_bufferBytes) HandOver();
    return m_buffers[m_filling].Data() + m_used;
}

void WriteBehind::Append(std::span<const std::uint8_t> data) {
    if (data.data() == m_buffers[m_filling].Data() + m_used && data.size() <= m_bufferBytes - m_used) {
        m_used += data.size();
        return;
    }
    while (!data.empty()) {
        if (m_used == m_bufferBytes) HandOver();
        const std::size_t part = std::min(data.size(), m_bufferBytes - m_used);
        std::memcpy(m_buffers[m_filling].Data() + m_used, data.data(), part);
        m_used += part;
        data = data.subspan(part);
    }
}

void WriteBehind::HandOver() {
    if (!m_threaded) {
        const std::size_t used = m_used;
        // Reset first, so that after a throwing Write a later Finish does not write these bytes
        // again.
        m_used = 0;
        m_output.Write({m_buffers[0].Data(), used});
        return;
    }
    std::unique_lock lock(m_lock);
    RethrowFailure();
    m_sizes[m_filling] = m_used;
    ++m_handed;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_handed - m_written < kBuffers || m_failure; });
    RethrowFailure();
    m_filling = static_cast<std::size_t>(m_handed % kBuffers);
    m_used = 0;
}

void WriteBehind::Finish() {
    if (m_finished) return RethrowFailure();
    m_finished = true;
    if (!m_threaded) {
        if (m_used != 0) HandOver();
        return;
    }
    {
        std::unique_lock lock(m_lock);
        if (m_used != 0 && !m_failure) {
            m_sizes[m_filling] = m_used;
            ++m_handed;
            m_used = 0;
        }
        m_closing = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_written == m_handed || m_failure; });
    }
    m_thread.join();
    RethrowFailure();
}

void WriteBehind::RethrowFailure() {
    if (m_failure) std::rethrow_exception(m_failure);
}

void WriteBehind::Run() {
    std::unique_lock lock(m_lock);
    for (;;) {
        m_changed.wait(lock, [this] { return m_written != m_handed || m_closing || m_dropping; });
        // m_closing alone does not end the loop: buffers already handed over are written first,
        // whereas m_dropping leaves them.
        if (m_dropping || m_written == m_handed) return;
        const std::size_t index = static_cast<std::size_t>(m_written % kBuffers);
        const std::size_t size = m_sizes[index];
        // The caller can fill another buffer meanwhile; this one stays reserved until m_written
        // moves.
        lock.unlock();
        try {
            m_output.Write({m_buffers[index].Data(), size});
        } catch (...) {
            lock.lock();
            m_failure = std::current_exception();
            m_changed.notify_all();
            return;
        }
        lock.lock();
        ++m_written;
        m_changed.notify_all();
    }
}

}  // namespace zembrel::cli
