// --timing pace, the default: the filter's conversion, through one
// CStrideConverter whose clock moves a pace per packet, re-estimated at
// every PCR. Byte for byte what zembrel.ax writes.
#include <algorithm>
#include <cinttypes>

#include "files/file_io.h"
#include "report/json_writer.h"
#include "timing/timing_mode.h"

namespace zembrel::cli {
namespace {

constexpr std::size_t kPacketBytes = kTransportPacketSize;
constexpr std::size_t kStrideBytes = kDefaultStrideFormat.dwStride;
// Strides converted per hand-over to the output: 8 blocks of 256 (393 KB,
// whole pages), what convert reads at a time.
constexpr std::size_t kOutputPackets = 8 * static_cast<std::size_t>(kPacketsPerSample);

class PaceTiming final : public TimingMode {
public:
    explicit PaceTiming(StrideOutput output) : m_output(std::move(output)), m_out(kOutputPackets * kStrideBytes) {}

    void Convert(const std::uint8_t* packets, std::size_t count) override {
        for (std::size_t done = 0; done < count; done += kOutputPackets) {
            const std::size_t part = std::min(kOutputPackets, count - done);
            std::uint8_t* const room = m_output.Room(part * kStrideBytes);
            std::uint8_t* const out = room != nullptr ? room : m_out.Data();
            m_conversion.Convert(packets + done * kPacketBytes, out, part);
            m_output(out, part * kStrideBytes);
        }
    }
    void Finish() override {}
    void FollowProgram(std::uint16_t wProgramNumber) override { m_conversion.SetProgramChoice(wProgramNumber); }

    ConversionSummary Summary() const override { return m_conversion.Summary(); }
    void PrintTimingLines(std::FILE* to) const override { PrintPaceLines(to, Summary()); }
    std::string ClockWarning() const override { return cli::ClockWarning(Summary()); }

    void PrintWould(std::FILE* to, double maxOffsetMs) const override {
        std::fprintf(to, "convert would     stamp the headers at a pace from the PCRs:\n");
        PrintFindings(to, Summary(), [this](std::FILE* lines) { PrintTimingLines(lines); });
        std::fprintf(to, "  clock follows    %s\n", ClockFollowsText(maxOffsetMs).c_str());
    }

    void WouldJson(JsonWriter& json, double maxOffsetMs) const override {
        const CStrideConverter& core = m_conversion.Core();
        const StreamFacts& facts = m_conversion.Facts();
        json.Key("pcrs_read").Number(core.PcrCounts().ullPcrs);
        json.Key("estimates_accepted").Number(core.PcrCounts().ullAccepted);
        json.Key("estimates_rejected").Number(core.PcrCounts().ullRejected);
        json.Key("out_of_window_intervals").Number(facts.OutOfWindow());
        json.Key("final_pace").Number(core.TicksPerPacket(), 6);
        json.Key("default_pace_packets").Number(facts.DefaultPacePackets(m_conversion.Packets()));
        json.Key("window_mbps").BeginObject();
        json.Key("low").Number(PaceWindowLowMbps(), 4).Key("high").Number(PaceWindowHighMbps(), 4).EndObject();
        json.Key("clock_follows").Bool(ClockFollows(maxOffsetMs));
        json.Key("max_offset_ms").Number(maxOffsetMs, 3);
        const TimingSummary written = m_conversion.Track().Summary();
        json.Key("offset_ms").BeginObject();
        json.Key("min").Number(written.minMs).Key("max").Number(written.maxMs).Key("final").Number(written.finalMs);
        json.EndObject();
    }

private:
    // Whether the headers follow the PCRs, as convert --strict judges them
    // (no warning of the clock, none of the offset), and why.
    bool ClockFollows(double maxOffsetMs) const {
        return ClockWarning().empty() && m_conversion.Facts().Intervals() != 0 &&
               OffsetWarning(m_conversion.Track(), maxOffsetMs).empty();
    }
    std::string ClockFollowsText(double maxOffsetMs) const;

    StrideOutput m_output;
    PageBuffer m_out;
    CoreConversion m_conversion;
};

std::string PaceTiming::ClockFollowsText(double maxOffsetMs) const {
    const StreamFacts& facts = m_conversion.Facts();
    const TimingSummary timing = m_conversion.Track().Summary();
    char bound[160];
    std::snprintf(bound, sizeof bound, "%.3f ms from the PCRs at most (%s; the bound: %.0f ms, --max-offset)",
                  timing.WorstMs(), OffsetRangeText(timing).c_str(), maxOffsetMs);
    if (facts.Pcrs() == 0) return "no: the PCR PID carries no PCR, so every packet would go at the default pace";
    if (facts.ClockCannotFollow()) {
        return "no: " + std::to_string(facts.OutOfWindow()) + " of " + std::to_string(facts.Intervals()) +
               " PCR intervals have a rate outside the window; headers " + bound +
               "; convert warns, and --timing pcr follows the PCRs";
    }
    if (facts.Intervals() == 0 || facts.DefaultPacePackets(m_conversion.Packets()) == m_conversion.Packets()) {
        return "no: no pace estimate would be accepted, so every packet would go at the default pace; convert "
               "warns, and --timing pcr follows the PCRs";
    }
    if (!OffsetWarning(m_conversion.Track(), maxOffsetMs).empty()) {
        return std::string("no: every PCR interval inside the window, but the headers would stray ") + bound +
               "; convert warns, and --timing pcr follows the PCRs";
    }
    return std::string("yes: every PCR interval inside the window, headers ") + bound;
}

}  // namespace

std::unique_ptr<TimingMode> MakePaceTiming(StrideOutput output) {
    return std::make_unique<PaceTiming>(std::move(output));
}

}  // namespace zembrel::cli
