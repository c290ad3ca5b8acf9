// --timing pace, the default: the filter's conversion, through one
// CStrideConverter whose clock moves a pace per packet, re-estimated at
// every PCR. Byte for byte what zembrel.ax writes.
#include <algorithm>
#include <cinttypes>

#include "file_io.h"
#include "json_writer.h"
#include "timing_mode.h"

namespace zembrel::cli {
namespace {

constexpr std::size_t kPacketBytes = kTransportPacketSize;
constexpr std::size_t kStrideBytes = kDefaultStrideFormat.dwStride;
// Strides converted per hand-over to the output: 8 blocks of 256 (393 KB,
// whole pages), what convert reads at a time.
constexpr std::size_t kOutputPackets = 8 * static_cast<std::size_t>(kPacketsPerSample);

// Each Convert call hands out the strides of all its packets before it returns, so no packet waits
// for a later PCR. One m_conversion serves the whole stream: it keeps the clock and the facts from
// call to call, and the summary, the printed lines and the JSON are all read from it.
class PaceTiming final : public TimingMode {
public:
    explicit PaceTiming(StrideOutput output) : m_output(std::move(output)), m_out(kOutputPackets * kStrideBytes) {}

    // Cuts the input into parts of at most kOutputPackets: 5000 packets go out as 2048, 2048 and
    // 904. A count of 0 calls neither the conversion nor the output.
    void Convert(const std::uint8_t* packets, std::size_t count) override {
        for (std::size_t done = 0; done < count; done += kOutputPackets) {
            const std::size_t part = std::min(kOutputPackets, count - done);
            // Every part is written from the start of m_out, so m_output has to be done with the
            // bytes when it returns: the next part overwrites them.
            m_conversion.Convert(packets + done * kPacketBytes, m_out.Data(), part);
            m_output(m_out.Data(), part * kStrideBytes);
        }
    }
    // Nothing is held back between calls, so there is no rest to write.
    void Finish() override {}
    void FollowProgram(std::uint16_t wProgramNumber) override { m_conversion.SetProgramChoice(wProgramNumber); }

    ConversionSummary Summary() const override { return m_conversion.Summary(); }
    void PrintTimingLines(std::FILE* to) const override { PrintPaceLines(to, Summary()); }
    // The cli:: is needed: unqualified, the name would find this member, which takes no argument
    // and hides the free function.
    std::string ClockWarning() const override { return cli::ClockWarning(Summary()); }

    void PrintWould(std::FILE* to) const override {
        std::fprintf(to, "convert would     stamp the headers at a pace from the PCRs:\n");
        PrintFindings(to, Summary(), [this](std::FILE* lines) { PrintTimingLines(lines); });
        const StreamFacts& facts = m_conversion.Facts();
        if (facts.ClockCannotFollow()) {
            std::fprintf(to, "  clock follows    no: %" PRIu64 " of %" PRIu64 " PCR intervals have a rate outside the "
                             "window; convert warns, and --timing pcr follows the PCRs\n",
                         facts.OutOfWindow(), facts.Intervals());
        } else {
            // With no interval there was no rate to compare, so the line says that instead of yes.
            std::fprintf(to, "  clock follows    %s\n", facts.Intervals() == 0 ? "nothing to follow: fewer than two PCRs"
                                                                              : "yes: every PCR interval inside the window");
        }
    }

    void WouldJson(JsonWriter& json) const override {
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
        // Without an interval this is false even when ClockCannotFollow() is false, so a stream
        // with fewer than two PCRs is not reported as followed.
        json.Key("clock_follows").Bool(!facts.ClockCannotFollow() && facts.Intervals() != 0);
    }

private:
    StrideOutput m_output;
    PageBuffer m_out;
    CoreConversion m_conversion;
};

}  // namespace

std::unique_ptr<TimingMode> MakePaceTiming(StrideOutput output) {
    return std::make_unique<PaceTiming>(std::move(output));
}

}  // namespace zembrel::cli
