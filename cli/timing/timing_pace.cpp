// --timing pace, the default: the filter's conversion, through one
// CStrideConverter whose clock moves a pace per packet, re-estimated at
// every PCR. Byte for byte what zembrel.ax writes.
#include <algorithm>

#include "files/file_io.h"
#include "timing/timing_mode.h"

namespace zembrel::cli {
namespace {

constexpr std::size_t kPacketBytes = kTransportPacketSize;
// The size of one output stride. Both m_out and every byte count handed to the output are
// multiples of it, so the output gets whole strides only.
constexpr std::size_t kStrideBytes = kDefaultStrideFormat.dwStride;
// Strides converted per hand-over to the output: 8 blocks of 256 (393 KB,
// whole pages), what convert reads at a time.
constexpr std::size_t kOutputPackets = 8 * static_cast<std::size_t>(kPacketsPerSample);

// Keeps no packets back: each part of a Convert call is converted and handed over before the next
// begins, so Finish has nothing left to do. The clock and the facts live in m_conversion and run
// on from call to call, which is why packets must come in stream order.
class PaceTiming final : public TimingMode {
public:
    explicit PaceTiming(StrideOutput output) : m_output(std::move(output)), m_out(kOutputPackets * kStrideBytes) {}

    // Cuts the input into parts of at most kOutputPackets, so a call may bring any count and m_out
    // never overflows. With 5000 packets the parts are 2048, 2048 and 904; with none, the output
    // is not called.
    void Convert(const std::uint8_t* packets, std::size_t count) override {
        for (std::size_t done = 0; done < count; done += kOutputPackets) {
            const std::size_t part = std::min(kOutputPackets, count - done);
            // Asked anew for each part and for exactly the bytes that part fills, so a short last
            // part of 904 packets asks for 904 x 192 = 173568 bytes.
            std::uint8_t* const room = m_output.Room(part * kStrideBytes);
            std::uint8_t* const out = room != nullptr ? room : m_out.Data();
            m_conversion.Convert(packets + done * kPacketBytes, out, part);
            // Must come before the next part, which may overwrite m_out from its start. Passing on
            // the pointer just written keeps lent memory free of a copy.
            m_output(out, part * kStrideBytes);
        }
    }
    void Finish() override {}
    void FollowProgram(std::uint16_t wProgramNumber) override { m_conversion.SetProgramChoice(wProgramNumber); }

    RunReport Report(double maxOffsetMs) const override {
        RunReport report;
        // Filled first, because the pace lines and the clock warning below are both worked out
        // from it.
        report.summary = m_conversion.Summary();
        report.timingLines = PaceLines(report.summary);
        report.clockWarning = cli::ClockWarning(report.summary);
        report.would = "stamp the headers at a pace from the PCRs:";
        report.wouldLines = {{"clock follows", ClockFollowsText(maxOffsetMs)}};
        const CStrideConverter& core = m_conversion.Core();
        const StreamFacts& facts = m_conversion.Facts();
        const TimingSummary written = m_conversion.Track().Summary();
        // A stream without a single PCR interval counts as not following, even when neither
        // warning speaks: there is nothing to judge its clock by.
        const bool follows = report.clockWarning.empty() && facts.Intervals() != 0 &&
                             OffsetWarning(written, maxOffsetMs).empty();
        report.json = {
            {"pcrs_read", core.PcrCounts().ullPcrs},
            {"estimates_accepted", core.PcrCounts().ullAccepted},
            {"estimates_rejected", core.PcrCounts().ullRejected},
            {"out_of_window_intervals", facts.OutOfWindow()},
            {"final_pace", JsonDecimal{core.TicksPerPacket(), 6}},
            {"default_pace_packets", facts.DefaultPacePackets(m_conversion.Packets())},
            {"window_mbps", JsonFields{{"low", JsonDecimal{PaceWindowLowMbps(), 4}},
                                       {"high", JsonDecimal{PaceWindowHighMbps(), 4}}}},
            // Whether the headers follow the PCRs, as convert --strict judges
            // them: no warning of the clock, none of the offset.
            {"clock_follows", follows},
            {"max_offset_ms", JsonDecimal{maxOffsetMs, 3}},
            {"offset_ms", JsonFields{{"min", JsonDecimal{written.minMs}},
                                     {"max", JsonDecimal{written.maxMs}},
                                     {"final", JsonDecimal{written.finalMs}}}},
        };
        return report;
    }

private:
    // Whether the headers follow the PCRs, and why, in words.
    std::string ClockFollowsText(double maxOffsetMs) const;

    StrideOutput m_output;
    // Used only for parts for which the output lends no memory.
    PageBuffer m_out;
    CoreConversion m_conversion;
};

// The first case that fits gives the answer, so the order matters: each later text takes for
// granted that the earlier cases were ruled out.
std::string PaceTiming::ClockFollowsText(double maxOffsetMs) const {
    const StreamFacts& facts = m_conversion.Facts();
    const TimingSummary timing = m_conversion.Track().Summary();
    char bound[160];
    // Built once for the three answers that quote the measured offsets; snprintf cuts the text at
    // the buffer's size rather than write past it.
    std::snprintf(bound, sizeof bound, "%.3f ms from the PCRs at most (%s; the bound: %.0f ms, --max-offset)",
                  timing.WorstMs(), OffsetRangeText(timing).c_str(), maxOffsetMs);
    // Tested before the intervals, since a stream without PCRs would otherwise get the answer
    // about estimates that were not accepted.
    if (facts.Pcrs() == 0) return "no: the PCR PID carries no PCR, so every packet would go at the default pace";
    if (facts.ClockCannotFollow()) {
        return "no: " + std::to_string(facts.OutOfWindow()) + " of " + std::to_string(facts.Intervals()) +
               " PCR intervals have a rate outside the window; headers " + bound +
               "; convert warns, and --timing pcr follows the PCRs";
    }
    // Equal counts mean that not one packet went at an estimated pace.
    if (facts.Intervals() == 0 || facts.DefaultPacePackets(m_conversion.Packets()) == m_conversion.Packets()) {
        return "no: no pace estimate would be accepted, so every packet would go at the default pace; convert "
               "warns, and --timing pcr follows the PCRs";
    }
    if (!OffsetWarning(timing, maxOffsetMs).empty()) {
        return std::string("no: every PCR interval inside the window, but the headers would stray ") + bound +
               "; convert warns, and --timing pcr follows the PCRs";
    }
    return std::string("yes: every PCR interval inside the window, headers ") + bound;
}

}  // namespace

// Outside the unnamed namespace, because timing_mode.cpp declares this function and takes its
// address for the table of modes.
std::unique_ptr<TimingMode> MakePaceTiming(StrideOutput output) {
    return std::make_unique<PaceTiming>(std::move(output));
}

}  // namespace zembrel::cli
