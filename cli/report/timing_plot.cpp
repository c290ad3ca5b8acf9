/*
 * Builds an SVG document as one string, from columns that already hold the reduced values of the
 * stream. TimingPlotSvg first gathers the ranges of time, pace and offset, then fixes them in two
 * Panel objects, which turn values into coordinates and append their elements to the shared
 * string. SVG paints in document order, so the order of the appends decides what covers what:
 * frames and grid, shaded intervals, restart marks, then the curves.
 */
#include "report/timing_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "report/messages.h"
#include "stride_converter.h"

namespace zembrel::cli {
namespace {

// In the SVG's own units. Both panels use the same side margins, so a moment in time has the same
// x in each.
constexpr double kWidth = 960, kHeight = 680;
constexpr double kLeft = 90, kRight = 30;

// Fixed notation, so no coordinate or label turns into an exponent form.
std::string Fixed(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// text as XML character data: markup escaped, and what XML cannot hold
// (bytes that are not UTF-8, control characters, U+FFFE and U+FFFF)
// replaced by U+FFFD, whatever a file name holds.
std::string Escape(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = 0;
        const std::size_t length = Utf8Length(text, at, &c);
        // Of the characters below 0x20 the tab alone is kept; a line break in a title becomes
        // U+FFFD too.
        if (length == 0 || (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF) {
            out += kReplacementCharacter;
            // A character that decoded but is refused is skipped whole and leaves one mark; an
            // undecodable byte has length 0 and must still move the walk on by one.
            at += std::max<std::size_t>(length, 1);
            continue;
        }
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

// Tick marks at 1, 2 or 5 times a power of ten, about five on the range.
struct Ticks {
    double first, step;
    int decimals;
};
// Needs high > low, or the logarithm has no finite result. From 0 to 12, raw is 2.4 and power 1;
// the step goes from 1 to 2 to 5 and stops, which gives ticks at 0, 5 and 10.
Ticks NiceTicks(double low, double high) {
    const double raw = (high - low) / 5;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = power;
    for (const double m : {2.0, 5.0, 10.0}) {
        if (step >= raw) break;
        step = power * m;
    }
    // Just enough digits to tell the steps apart: a step of 0.2 has a logarithm of about -0.7,
    // floored to -1, so one decimal; steps of 1 and more get none.
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step))));
    return {std::ceil(low / step) * step, step, decimals};
}

struct Range {
    // Starts inverted, so the first finite value added becomes both ends.
    double low = INFINITY, high = -INFINITY;
    void Add(double v) {
        // Points without a pace carry NaN, which must not reach the ends.
        if (!std::isfinite(v)) return;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    // Leaves a range of positive width, which the mapping divides by: no values give 0 to 1, and a
    // lone 5 becomes 4 to 6, then 3.88 to 6.12 with the padding. Call it once, after the last Add,
    // as a second call would pad again.
    void Finish() {
        if (!std::isfinite(low)) low = 0, high = 1;
        if (high - low < 1e-9) low -= 1, high += 1;
        const double pad = (high - low) * 0.06;
        low -= pad;
        high += pad;
    }
    // For a logarithmic axis: padded by a factor instead.
    void FinishLog() {
        // A logarithm needs a low end above zero, so an empty or non-positive range starts at 1
        // and reaches at least 10.
        if (!std::isfinite(low) || low <= 0) low = 1, high = std::max(high, 10.0);
        low /= 1.25;
        high *= 1.25;
    }
};

// One panel: a frame, labelled axes with ticks, and a mapping into it.
class Panel {
public:
    // The ranges are copied, so they must be finished first: finite, with high above low, and
    // above zero for a logarithmic y.
    Panel(double top, double bottom, Range x, Range y, bool logY = false)
        : m_top(top), m_bottom(bottom), m_x(x), m_y(y), m_logY(logY) {}
    double X(double v) const { return kLeft + (v - m_x.low) / (m_x.high - m_x.low) * (kWidth - kLeft - kRight); }
    // SVG's y grows downwards, hence the distance is taken off the bottom. On a logarithmic axis
    // from 400 to 10000, the value 2000 is log 5 / log 25 = one half of the way up.
    double Y(double v) const {
        if (m_logY) {
            return m_bottom - std::log(v / m_y.low) / std::log(m_y.high / m_y.low) * (m_bottom - m_top);
        }
        return m_bottom - (v - m_y.low) / (m_y.high - m_y.low) * (m_bottom - m_top);
    }
    // A dashed line across the panel at y = v, labelled at its right end.
    void DrawLevel(std::string& svg, double v, const std::string& label) const {
        // v is not clipped: a level outside the y range would be drawn outside the frame, so the
        // caller adds it to the range beforehand.
        svg += "<line x1='" + Fixed(kLeft, 1) + "' y1='" + Fixed(Y(v), 2) + "' x2='" + Fixed(kWidth - kRight, 1) +
               "' y2='" + Fixed(Y(v), 2) + "' stroke='#c0392b' stroke-dasharray='2,3'/>\n";
        svg += "<text x='" + Fixed(kWidth - kRight - 4, 1) + "' y='" + Fixed(Y(v) - 4, 2) +
               "' text-anchor='end' fill='#c0392b'>" + Escape(label) + "</text>\n";
    }
    double Top() const { return m_top; }
    double Bottom() const { return m_bottom; }

    void DrawAxes(std::string& svg, const std::string& xLabel, const std::string& yLabel) const {
        // The frame is filled with opaque white and would hide whatever was drawn in the panel
        // earlier, so the axes come first.
        svg += "<rect x='" + Fixed(kLeft, 1) + "' y='" + Fixed(m_top, 1) + "' width='" +
               Fixed(kWidth - kLeft - kRight, 1) + "' height='" + Fixed(m_bottom - m_top, 1) +
               "' fill='#fff' stroke='#444'/>\n";
        const Ticks xt = NiceTicks(m_x.low, m_x.high);
        for (double v = xt.first; v <= m_x.high; v += xt.step) {
            svg += "<line x1='" + Fixed(X(v), 1) + "' y1='" + Fixed(m_top, 1) + "' x2='" + Fixed(X(v), 1) + "' y2='" +
                   Fixed(m_bottom, 1) + "' stroke='#e4e4e4'/>\n";
            svg += "<text x='" + Fixed(X(v), 1) + "' y='" + Fixed(m_bottom + 16, 1) + "' text-anchor='middle'>" +
                   Fixed(v, xt.decimals) + "</text>\n";
        }
        // text goes in unescaped, which holds as long as it is a number from Fixed.
        const auto yTick = [&](double v, const std::string& text) {
            svg += "<line x1='" + Fixed(kLeft, 1) + "' y1='" + Fixed(Y(v), 1) + "' x2='" + Fixed(kWidth - kRight, 1) +
                   "' y2='" + Fixed(Y(v), 1) + "' stroke='#e4e4e4'/>\n";
            svg += "<text x='" + Fixed(kLeft - 6, 1) + "' y='" + Fixed(Y(v) + 4, 1) + "' text-anchor='end'>" + text +
                   "</text>\n";
        };
        if (m_logY) {
            // 1, 2 and 5 times each power of ten in the range.
            for (double power = std::pow(10.0, std::floor(std::log10(m_y.low))); power <= m_y.high; power *= 10) {
                for (const double m : {1.0, 2.0, 5.0}) {
                    // The first power may lie below the range: with a low end of 400 it is 100, so
                    // 100 and 200 are dropped and 500 is the first tick.
                    if (power * m >= m_y.low && power * m <= m_y.high) yTick(power * m, Fixed(power * m, 0));
                }
            }
        } else {
            const Ticks yt = NiceTicks(m_y.low, m_y.high);
            for (double v = yt.first; v <= m_y.high; v += yt.step) {
                // Repeated adding of the step can miss zero by a rounding residue, which would be
                // labelled "-0.0"; anything within half a step of zero is shown as 0.
                yTick(v, Fixed(std::fabs(v) < yt.step / 2 ? 0.0 : v, yt.decimals));
            }
        }
        svg += "<text x='" + Fixed((kLeft + kWidth - kRight) / 2, 1) + "' y='" + Fixed(m_bottom + 34, 1) +
               "' text-anchor='middle'>" + Escape(xLabel) + "</text>\n";
        const double cy = (m_top + m_bottom) / 2;
        // Turned about its own anchor point, so the label stays centred on the panel's height.
        svg += "<text x='18' y='" + Fixed(cy, 1) + "' text-anchor='middle' transform='rotate(-90 18 " + Fixed(cy, 1) +
               ")'>" + Escape(yLabel) + "</text>\n";
    }

    // A line through the columns' values of one line: in each column its
    // first, lowest, highest and last value, in the order they came. With
    // steps, a value holds over its interval, from the point before on (a
    // pace between two PCRs).
    void DrawLine(std::string& svg, const std::vector<PlotColumn>& columns, std::size_t line,
                  const std::string& style, bool steps) const {
        std::string path;
        // NaN means no point yet, so the first one gets no step before it.
        double lastX = NAN;
        const auto to = [&](double x, double y) {
            // Goes to the new value at the old x, then along to the new x. Points (1, 10) and (2,
            // 20) give a jump to 20 at x = 1 and a level line to x = 2.
            if (steps && std::isfinite(lastX)) path += "L" + Fixed(X(lastX), 2) + "," + Fixed(Y(y), 2);
            path += (path.empty() ? "M" : "L") + Fixed(X(x), 2) + "," + Fixed(Y(y), 2);
            lastX = x;
        };
        for (const PlotColumn& column : columns) {
            const ColumnValues& v = column.lines[line];
            // A column without values adds no point and does not break the path: the curve joins
            // its neighbours across the gap.
            if (!v.any) continue;
            std::array<std::pair<double, double>, 4> points = {
                std::pair{v.firstAt, v.first}, {v.lowAt, v.low}, {v.highAt, v.high}, {v.lastAt, v.last}};
            // The lowest value may come before or after the highest, so time decides. Stable, so
            // values at the same time stay in the order first, lowest, highest, last.
            std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            std::pair<double, double> previous{NAN, NAN};
            for (const auto& p : points) {
                // A column with a single value has four equal points and draws one. The initial
                // NaN pair equals nothing, so the first point is kept.
                if (p == previous) continue;
                to(p.first, p.second);
                previous = p;
            }
        }
        if (!path.empty()) svg += "<path d='" + path + "' fill='none' " + style + "/>\n";
    }

private:
    double m_top, m_bottom;
    Range m_x, m_y;
    bool m_logY;
};

}  // namespace

std::string TimingPlotSvg(const TimingPlotData& data, const std::string& title) {
    const std::vector<PlotColumn>& columns = data.Columns();
    Range x, pace, offset;
    x.Add(0);
    for (const PlotColumn& c : columns) {
        if (!c.any) continue;
        x.Add(c.to);
        for (std::size_t l = 0; l < 2; ++l) {
            if (c.lines[l].any) pace.Add(c.lines[l].low), pace.Add(c.lines[l].high);
        }
        if (c.lines[2].any) offset.Add(c.lines[2].low), offset.Add(c.lines[2].high);
    }
    // Brings zero into view, so that the zero line drawn later falls inside the lower panel.
    offset.Add(0);
    // Time is not padded, so that the axis begins at 0. With no columns, or none past 0, both ends
    // would be 0 and X would divide by zero.
    if (!std::isfinite(x.high) || x.high <= 0) x.high = 1;
    // The window of paces the pace conversion accepts, always in view, on a
    // logarithmic axis: rates a hundred times apart share one picture.
    pace.Add(kMinTicksPerPacket);
    pace.Add(kMaxTicksPerPacket);
    pace.FinishLog();
    offset.Finish();
    const Panel top(70, 320, x, pace, true);
    const Panel bottom(400, 620, x, offset);

    std::string svg = "<?xml version='1.0' encoding='UTF-8'?>\n<svg xmlns='http://www.w3.org/2000/svg' width='" +
                      Fixed(kWidth, 0) + "' height='" + Fixed(kHeight, 0) + "' viewBox='0 0 " + Fixed(kWidth, 0) +
                      " " + Fixed(kHeight, 0) +
                      "' font-family='sans-serif' font-size='12'>\n<rect width='100%' height='100%' fill='#fafafa'/>\n";
    svg += "<text x='" + Fixed(kLeft, 1) + "' y='24' font-size='15' font-weight='bold'>" +
           Escape("Header clock against the PCRs: " + title) + "</text>\n";

    top.DrawAxes(svg, "stream time by the PCRs (s)", "pace (ticks of 24.576 MHz per packet, log scale)");
    top.DrawLevel(svg, kMinTicksPerPacket, "500: fastest pace accepted");
    top.DrawLevel(svg, kMaxTicksPerPacket, "8000: slowest pace accepted");
    bottom.DrawAxes(svg, "stream time by the PCRs (s)", "header time − PCR time (ms)");

    // Intervals the pace conversion rejects, shaded in both panels: one
    // range for the columns in a row that hold any.
    for (std::size_t i = 0; i < columns.size();) {
        if (!columns[i].outOfWindow) {
            ++i;
            continue;
        }
        const double from = columns[i].outFrom;
        double to = columns[i].outTo;
        // Empty columns do not end a range, but they do not lengthen it either, as the end moves
        // with rejected columns alone. With columns 3 and 5 rejected, 4 empty and 6 accepted, one
        // band runs from the start in 3 to the end in 5.
        for (++i; i < columns.size() && (columns[i].outOfWindow || !columns[i].any); ++i) {
            if (columns[i].outOfWindow) to = columns[i].outTo;
        }
        for (const Panel* panel : {&top, &bottom}) {
            const double x0 = panel->X(from), x1 = panel->X(to);
            // The minimum width keeps a short interval visible in a long stream.
            svg += "<rect x='" + Fixed(x0, 2) + "' y='" + Fixed(panel->Top(), 1) + "' width='" +
                   Fixed(std::max(x1 - x0, 0.8), 2) + "' height='" + Fixed(panel->Bottom() - panel->Top(), 1) +
                   "' fill='#f4b6b6' fill-opacity='0.55'/>\n";
        }
    }
    // Restarts of the PCR clock, one mark per column that holds any.
    for (const PlotColumn& c : columns) {
        if (!c.restart) continue;
        for (const Panel* panel : {&top, &bottom}) {
            svg += "<line x1='" + Fixed(panel->X(c.restartAt), 2) + "' y1='" + Fixed(panel->Top(), 1) + "' x2='" +
                   Fixed(panel->X(c.restartAt), 2) + "' y2='" + Fixed(panel->Bottom(), 1) +
                   "' stroke='#7a3fb0' stroke-width='1.5' stroke-dasharray='5,4'/>\n";
        }
    }
    svg += "<line x1='" + Fixed(kLeft, 1) + "' y1='" + Fixed(bottom.Y(0), 2) + "' x2='" + Fixed(kWidth - kRight, 1) +
           "' y2='" + Fixed(bottom.Y(0), 2) + "' stroke='#888'/>\n";

    top.DrawLine(svg, columns, 0, "stroke='#1f77b4' stroke-width='2.5'", true);
    // Drawn after the PCR rate and thinner, so where the two agree the rate still shows on both
    // sides of it.
    top.DrawLine(svg, columns, 1, "stroke='#ff7f0e' stroke-width='1.5'", true);
    bottom.DrawLine(svg, columns, 2, "stroke='#2ca02c' stroke-width='1.8'", false);

    // The legend, under the title.
    const auto legend = [&](double at, const std::string& swatch, const std::string& text) {
        svg += swatch + "<text x='" + Fixed(at + 26, 1) + "' y='52'>" + Escape(text) + "</text>\n";
    };
    const auto stroke = [](double at, const char* colour, const char* extra) {
        return "<line x1='" + Fixed(at, 1) + "' y1='48' x2='" + Fixed(at + 20, 1) + "' y2='48' stroke='" + colour +
               "' stroke-width='2.5' " + extra + "/>";
    };
    // Entries side by side, each as wide as its text (about 6.6 px a character).
    double at = kLeft;
    const auto next = [&](const std::string& text) {
        const double here = at;
        // The text starts 26 after the swatch's left edge, and 10 more separate the entries: "PCR
        // rate" takes 36 + 8 * 6.6 = 88.8, so the next entry begins at 178.8.
        at += 36 + 6.6 * static_cast<double>(text.size());
        return here;
    };
    for (const auto& [colour, text] : {std::pair{"#1f77b4", "PCR rate"}, std::pair{"#ff7f0e", "header pace"},
                                       std::pair{"#2ca02c", "header minus PCR offset"}}) {
        const double x0 = next(text);
        legend(x0, stroke(x0, colour, ""), text);
    }
    // Named once because the same text sets the entry's width and is its label.
    const std::string rejected = "rate outside the window (estimate rejected)";
    const double x0 = next(rejected);
    legend(x0, "<rect x='" + Fixed(x0, 1) + "' y='42' width='20' height='12' fill='#f4b6b6'/>", rejected);
    const double x1 = next("PCR restart");
    legend(x1, stroke(x1, "#7a3fb0", "stroke-dasharray='5,4'"), "PCR restart");
    svg += "</svg>\n";
    return svg;
}

}  // namespace zembrel::cli
