/*
 * Shows progress by returning to the start of the terminal line with \r and writing over what is
 * there. Update limits how often that happens and keeps the widest text drawn; Clear, which the
 * destructor also calls, blanks that width and resets it.
 */
#include "report/progress.h"

#include <cstdio>
#include <string>

namespace zembrel::cli {

// The last draw starts out as the start time, so a run shorter than 100 ms shows nothing.
ProgressLine::ProgressLine(bool enabled, std::optional<std::uint64_t> total)
    : m_enabled(enabled), m_total(total), m_start(Clock::now()), m_lastDraw(m_start) {}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Update(std::uint64_t done) {
    if (!m_enabled) return;
    const auto now = Clock::now();
    if (now - m_lastDraw < std::chrono::milliseconds(100)) return;
    m_lastDraw = now;

    const double seconds = std::chrono::duration<double>(now - m_start).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    char line[160];
    int length = 0;
    if (m_total && *m_total > 0) {
        const double fraction = static_cast<double>(done) / static_cast<double>(*m_total);
        // The min keeps the unsigned subtraction from wrapping when done passes the total: 150 of
        // 100 leaves 0.
        const double remaining = rate > 0 ? static_cast<double>(*m_total - std::min(done, *m_total)) / rate : 0.0;
        const auto eta = static_cast<long>(remaining + 0.5);
        length = std::snprintf(line, sizeof line, "%3d%%  %.1f of %.1f MB  %.1f MB/s  ETA %ld:%02ld",
                               static_cast<int>(fraction * 100.0), static_cast<double>(done) / 1e6,
                               static_cast<double>(*m_total) / 1e6, rate / 1e6, eta / 60, eta % 60);
    } else {
        length = std::snprintf(line, sizeof line, "%.1f MB  %.1f MB/s",
                               static_cast<double>(done) / 1e6, rate / 1e6);
    }
    if (length < 0) return;
    const auto width = static_cast<std::size_t>(length);
    // Pad over the rest of a longer earlier line.
    const std::string padding(m_drawnWidth > width ? m_drawnWidth - width : 0, ' ');
    std::fprintf(stderr, "\r%s%s", line, padding.c_str());
    std::fflush(stderr);
    // Keeps the maximum, not the latest width: after 40 characters, a text of 35 gets 5 spaces and
    // Clear still blanks 40.
    m_drawnWidth = std::max(m_drawnWidth, width);
}

void ProgressLine::Clear() {
    if (m_drawnWidth == 0) return;
    std::fprintf(stderr, "\r%s\r", std::string(m_drawnWidth, ' ').c_str());
    std::fflush(stderr);
    m_drawnWidth = 0;
}

}  // namespace zembrel::cli
