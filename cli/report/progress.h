// A progress line on standard error, redrawn in place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zembrel::cli {

class ProgressLine {
public:
    // Draws nothing unless enabled. total is the input's size, when known.
    ProgressLine(bool enabled, std::optional<std::uint64_t> total);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Redraws with done bytes read, at most ten times a second.
    void Update(std::uint64_t done);
    // Removes the line, leaving the cursor where it began.
    void Clear();

private:
    using Clock = std::chrono::steady_clock;
    bool m_enabled;
    std::optional<std::uint64_t> m_total;
    Clock::time_point m_start;
    Clock::time_point m_lastDraw;
    std::size_t m_drawnWidth = 0;
};

}  // namespace zembrel::cli
