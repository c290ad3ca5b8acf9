// What the picture of inspect --plot is drawn from: at most kPlotColumns
// columns of stream time, each holding the lowest and highest value of each
// line of the header clock against the PCRs in it, whether an interval in
// it was rejected for its rate and whether the PCR clock restarted in it:
// its size does not grow with the stream's length or its number of PCRs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "timing_track.h"

namespace zembrel {

// Columns of stream time the picture keeps: about one per pixel of its panels.
inline constexpr std::size_t kPlotColumns = 840;

// One line's values within a column: the first and last, the lowest and
// highest, and when (in seconds) each was seen.
struct ColumnValues {
    double first = 0, last = 0, low = 0, high = 0;
    double firstAt = 0, lastAt = 0, lowAt = 0, highAt = 0;
    bool any = false;
    void Add(double value, double at);
    void Merge(const ColumnValues& later);
};

struct PlotColumn {
    // PCR rate, header pace (ticks per packet), offset (ms).
    std::array<ColumnValues, 3> lines;
    double from = 0, to = 0;        // the stream time the column's PCRs cover
    bool any = false;
    bool outOfWindow = false;       // an interval in it was rejected for its rate
    double outFrom = 0, outTo = 0;  // the stream time those intervals cover
    bool restart = false;           // the PCR clock restarted in it
    double restartAt = 0;           // the first restart
};

class TimingPlotData {
public:
    void Add(const TimingPoint& point);
    // The columns, in order of stream time; some may be empty.
    const std::vector<PlotColumn>& Columns() const { return m_columns; }
    bool Empty() const { return m_points == 0; }

private:
    std::vector<PlotColumn> m_columns;
    double m_width = 1.0 / 8192;  // seconds per column, doubled as the stream grows
    double m_lastSeconds = 0;
    std::uint64_t m_points = 0;
};

}  // namespace zembrel
