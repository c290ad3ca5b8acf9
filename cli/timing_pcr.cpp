// --timing pcr: headers locked to the PCRs, through CPcrLockedConverter,
// which holds packets back until the next PCR (at most
// CPcrLockedConverter::kMaxPendingPackets).
#include <cinttypes>

#include "json_writer.h"
#include "pcr_locked_converter.h"
#include "timing_mode.h"

namespace zembrel::cli {
namespace {

class PcrTiming final : public TimingMode {
public:
    // The facts come from the converter's own walk of the packets.
    explicit PcrTiming(StrideOutput output)
        : m_converter(std::move(output), CPcrLockedConverter::kMaxPendingPackets, &m_facts) {}

    void Convert(const std::uint8_t* packets, std::size_t count) override { m_converter.ConvertPackets(packets, count); }
    void Finish() override { m_converter.Finish(); }
    void FollowProgram(std::uint16_t wProgramNumber) override { m_converter.SetProgramChoice(wProgramNumber); }

    ConversionSummary Summary() const override {
        // FIXME: the facts know the packets without sync (m_facts.MissingSync()),
        // but this summary has never had that line; left 0 so that it stays as it was.
        return FollowedSummary(m_converter.Program(), m_converter.Packets(), m_converter.StreamTicks(), m_facts);
    }

    void PrintTimingLines(std::FILE* to) const override {
        std::fprintf(to, "  PCRs read        %" PRIu64 "\n", m_facts.Pcrs());
        m_facts.PrintRate(to, false);
        const std::uint64_t restarts = m_converter.Restarts() + m_converter.ForcedReleases();
        if (m_facts.Pcrs() < 2) {
            std::fprintf(to, "  timing           locked to the PCRs, but with fewer than two of them: the default "
                             "pace of %u ticks per packet throughout\n",
                         static_cast<unsigned>(kDefaultTicksPerPacket));
        } else {
            std::fprintf(to, "  timing           locked to the PCRs: each header interpolated between the PCRs "
                             "around it, within a tick of each PCR; %" PRIu64 " restart%s of the interpolation\n",
                         restarts, restarts == 1 ? "" : "s");
        }
    }

    std::string ClockWarning() const override {
        if (m_converter.Packets() == 0 || m_facts.Pcrs() >= 2) return {};
        return "--timing pcr found " + std::to_string(m_facts.Pcrs()) + " PCR" + (m_facts.Pcrs() == 1 ? "" : "s") +
               " on the PCR PID, too few to follow: the headers went at the default pace";
    }

    void PrintWould(std::FILE* to) const override {
        std::fprintf(to, "convert would     lock the headers to the PCRs:\n");
        PrintFindings(to, Summary(), [this](std::FILE* lines) { PrintTimingLines(lines); });
    }
    void WouldJson(JsonWriter& json) const override {
        json.Key("pcrs_read").Number(m_facts.Pcrs());
        json.Key("restarts").Number(m_converter.Restarts() + m_converter.ForcedReleases());
    }

private:
    StreamFacts m_facts;  // before the converter, which tells it
    CPcrLockedConverter m_converter;
};

}  // namespace

// The converter's callback captures this, so the object has to stay at one address; it is built in
// place on the heap and only the pointer to it moves.
std::unique_ptr<TimingMode> MakePcrTiming(StrideOutput output) {
    return std::make_unique<PcrTiming>(std::move(output));
}

}  // namespace zembrel::cli
