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
    m_dropping.store(true);
    m_signal.Wake();
    JoinHelper(m_thread);
}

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
        m_used = 0;
        m_output.Write({m_buffers[0].Data(), used});
        return;
    }
    RethrowFailure();
    const std::uint64_t handed = m_handed.load() + 1;  // this thread's own count
    m_sizes[m_filling] = m_used;
    m_handed.store(handed);
    m_signal.Wake();
    m_signal.Wait([&] { return handed - m_written.load() < kBuffers || m_failed.load(); });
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
    m_closing.store(true);
    m_signal.Wake();
    m_signal.Wait([this] { return m_written.load() == m_handed.load() || m_failed.load(); });
    m_thread.join();
    RethrowFailure();
}

void WriteBehind::RethrowFailure() {
    if (m_failed.load()) std::rethrow_exception(m_failure);
}

void WriteBehind::Run() {
    for (;;) {
        const std::uint64_t written = m_written.load();  // this thread's own count
        m_signal.Wait([&] { return m_handed.load() != written || m_closing.load() || m_dropping.load(); });
        // Closing comes after the last hand-over: the count read now is final.
        if (m_dropping.load() || m_handed.load() == written) return;
        const std::size_t index = static_cast<std::size_t>(written % kBuffers);
        try {
            m_output.Write({m_buffers[index].Data(), m_sizes[index]});
        } catch (...) {
            m_failure = std::current_exception();
            m_failed.store(true);
            m_signal.Wake();
            if (m_onFailure) m_onFailure();
            return;
        }
        m_written.store(written + 1);
        m_signal.Wake();
    }
}

}  // namespace zembrel::cli
