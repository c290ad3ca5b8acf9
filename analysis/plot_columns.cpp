/*
 * Reduces a run of timing points to a bounded row of time columns. A point goes to the column its
 * time falls in; when it lies past the end of the row, neighbouring columns are merged in pairs
 * and the column width doubles, so resolution halves while memory stays bounded. First and last
 * values rest on call order, so points must come in stream order and merges must take the later
 * column as argument.
 */
#include "plot_columns.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zembrel {

void ColumnValues::Add(double value, double at) {
    // An infinity would stick as low or high for good, and a NaN first value would defeat every
    // later comparison.
    if (!std::isfinite(value)) return;
    if (!any) {
        first = low = high = value;
        firstAt = lowAt = highAt = at;
        any = true;
    }
    if (value < low) low = value, lowAt = at;
    if (value > high) high = value, highAt = at;
    last = value;
    lastAt = at;
}

void ColumnValues::Merge(const ColumnValues& later) {
    if (!later.any) return;
    if (!any) {
        *this = later;
        return;
    }
    // Strict comparisons let a tie keep the earlier time.
    if (later.low < low) low = later.low, lowAt = later.lowAt;
    if (later.high > high) high = later.high, highAt = later.highAt;
    last = later.last;
    lastAt = later.lastAt;
}

void TimingPlotData::Add(const TimingPoint& point) {
    ++m_points;
    const double at = std::max(point.seconds, m_lastSeconds);  // stream time does not go back
    const double from = m_lastSeconds;
    m_lastSeconds = at;
    // Past the last column: each two columns become one, as often as needed.
    while (at >= m_width * static_cast<double>(kPlotColumns)) {
        // Rounded up so that an odd last column survives alone: 5 columns become 3.
        std::vector<PlotColumn> merged((m_columns.size() + 1) / 2);
        for (std::size_t i = 0; i < m_columns.size(); ++i) {
            PlotColumn& into = merged[i / 2];
            const PlotColumn& c = m_columns[i];
            if (!c.any) continue;
            if (!into.any) {
                into = c;
                continue;
            }
            for (std::size_t l = 0; l < into.lines.size(); ++l) into.lines[l].Merge(c.lines[l]);
            into.to = c.to;
            if (c.outOfWindow) {
                if (!into.outOfWindow) into.outFrom = c.outFrom;
                into.outTo = c.outTo;
                into.outOfWindow = true;
            }
            if (c.restart && !into.restart) into.restart = true, into.restartAt = c.restartAt;
        }
        m_columns = std::move(merged);
        m_width *= 2;
    }
    // At first 840 columns of 1/8192 s cover about 0.103 s. A point at 0.15 s forces one doubling,
    // to 1/4096 s, and lands in column 614.
    const auto index = static_cast<std::size_t>(at / m_width);
    // Columns skipped by a gap in time stay empty, with any false.
    if (m_columns.size() <= index) m_columns.resize(index + 1);
    PlotColumn& c = m_columns[index];
    if (!c.any) c.from = at;
    c.any = true;
    c.to = at;
    c.lines[0].Add(point.pcrPace, at);
    c.lines[1].Add(point.headerPace, at);
    c.lines[2].Add(point.offsetMs, at);
    if (point.outOfWindow) {
        // The interval that ends here, from the previous PCR.
        if (!c.outOfWindow) c.outFrom = from;
        c.outTo = at;
        c.outOfWindow = true;
    }
    if (point.restart && !c.restart) c.restart = true, c.restartAt = at;
}

}  // namespace zembrel
