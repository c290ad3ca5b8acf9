/*
 * Passes a stream of bytes to an output file through a ring of buffers, which the calling thread
 * fills and which either that thread or a helper thread writes. Three counts steer the work:
 * buffers handed over, started and written. Both threads claim a write by moving the started
 * count, so writes run one at a time and in order. A failed write leaves started ahead of written,
 * which blocks later claims, and its exception is rethrown on the calling thread. Finish has to
 * run for a partly filled last buffer to be written; destruction alone drops it.
 */
#include "io/write_behind.h"

#include <algorithm>
#include <cstring>

#include "io/helper_thread.h"

namespace zembrel::cli {

WriteBehind::WriteBehind(OutputFile& output, std::size_t bufferBytes, bool threaded, std::function<void()> failed)
    : m_output(output), m_bufferBytes(bufferBytes), m_onFailure(std::move(failed)) {
    m_threaded = StartWithBuffers(threaded, kBuffers, bufferBytes, m_buffers, m_thread, [this] { Run(); });
}

WriteBehind::~WriteBehind() {
    // The flag goes up before the wake and the join: a writer asleep in Run has to find a reason
    // to return, or the join would wait forever.
    m_dropping.store(true);
    m_signal.Wake();
    JoinHelper(m_thread);
}

std::uint8_t* WriteBehind::Room(std::size_t bytes) {
    if (m_used + bytes > m_bufferBytes) HandOver();
    return m_buffers[m_filling].Data() + m_used;
}

void WriteBehind::Append(std::span<const std::uint8_t> data) {
    // Bytes already lying at the fill position, put there through Room, are just counted: memcpy
    // does not allow its ranges to overlap.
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

void WriteBehind::HoldWriter(bool held) {
    m_held.store(held);
    m_signal.Wake();
}

void WriteBehind::HandOver() {
    if (!m_threaded) {
        const std::size_t used = m_used;
        // Reset before the write: if Write throws, a later Finish finds nothing left and does not
        // write the same bytes again.
        m_used = 0;
        m_output.Write({m_buffers[0].Data(), used});
        return;
    }
    RethrowFailure();
    const std::uint64_t handed = m_handed.load() + 1;  // this thread's own count
    m_sizes[m_filling] = m_used;
    m_handed.store(handed);
    m_signal.Wake();
    // Buffer handed % 3 is free once fewer than three are outstanding. With handed = 3 this waits
    // until written is at least 1, then fills buffer 0 again.
    WaitWriting([&] { return handed - m_written.load() < kBuffers; });
    RethrowFailure();
    m_filling = static_cast<std::size_t>(handed % kBuffers);
    m_used = 0;
}

void WriteBehind::Finish() {
    if (m_finished) return RethrowFailure();
    m_finished = true;
    if (!m_threaded) {
        if (m_used != 0) HandOver();
        return;
    }
    if (m_used != 0 && !m_failed.load()) {
        m_sizes[m_filling] = m_used;
        m_handed.store(m_handed.load() + 1);
        m_used = 0;
    }
    // Set after the last hand-over is counted, so that a writer that sees it also sees the final
    // m_handed and does not leave a buffer behind.
    m_closing.store(true);
    m_signal.Wake();
    WaitWriting([this] { return m_written.load() == m_handed.load(); });
    m_thread.join();
    RethrowFailure();
}

void WriteBehind::RethrowFailure() {
    if (m_failed.load()) std::rethrow_exception(m_failure);
}

template <typename Done>
void WriteBehind::WaitWriting(Done done) {
    for (;;) {
        if (done() || m_failed.load()) return;
        std::uint64_t buffer = 0;
        if (ClaimWrite(buffer)) {
            WriteClaimed(buffer);
            continue;
        }
        // The writer's write under way: wait for it, or for a write to be
        // left to this thread.
        m_signal.Wait([&] {
            const std::uint64_t started = m_started.load();
            return done() || m_failed.load() || (started == m_written.load() && started != m_handed.load());
        });
    }
}

bool WriteBehind::ClaimWrite(std::uint64_t& buffer) {
    buffer = m_started.load();
    // A failed write is never counted written: nothing is started after it.
    if (buffer != m_written.load() || buffer == m_handed.load()) return false;
    // Both threads can pass the tests above at the same moment; the exchange lets one of them win
    // and gives the other false.
    return m_started.compare_exchange_strong(buffer, buffer + 1);
}

bool WriteBehind::WriteClaimed(std::uint64_t buffer) {
    const std::size_t index = static_cast<std::size_t>(buffer % kBuffers);
    try {
        m_output.Write({m_buffers[index].Data(), m_sizes[index]});
    } catch (...) {
        m_failure = std::current_exception();
        m_failed.store(true);
        m_signal.Wake();
        return false;
    }
    // This count frees the buffer for refilling, so it moves after Write has returned.
    m_written.store(buffer + 1);
    m_signal.Wake();
    return true;
}

void WriteBehind::Run() {
    for (;;) {
        m_signal.Wait([&] {
            if (m_dropping.load() || m_failed.load()) return true;
            const std::uint64_t started = m_started.load();
            const std::uint64_t written = m_written.load();
            // Closing comes after the last hand-over: once all are written, none comes.
            if (m_closing.load() && written == m_handed.load()) return true;
            return !m_held.load() && started == written && started != m_handed.load();
        });
        if (m_dropping.load() || m_failed.load()) return;
        std::uint64_t buffer = 0;
        if (!ClaimWrite(buffer)) {
            if (m_closing.load() && m_written.load() == m_handed.load()) return;
            continue;  // taken by the tool's thread meanwhile
        }
        if (!WriteClaimed(buffer)) {
            // The tool's thread may be waiting for its input meanwhile.
            if (m_onFailure) m_onFailure();
            return;
        }
    }
}

}  // namespace zembrel::cli
