// --timing pcr: headers locked to the PCRs, through CPcrLockedConverter,
// which holds packets back until the next PCR (at most
// CPcrLockedConverter::kMaxPendingPackets).
#include "pcr_locked_converter.h"
#include "timing/timing_mode.h"

namespace zembrel::cli {
namespace {

// Convert only feeds the converter; the strides come out through the callbacks set in the
// constructor, which may be later than the call that brought their packets. Those callbacks
// capture this, so the object must stay where it was built.
class PcrTiming final : public TimingMode {
public:
    // The facts come from the converter's own walk of the packets, and
    // the headers it writes are measured against the PCRs as it writes
    // them; it converts into the output's own memory where that lends it.
    explicit PcrTiming(StrideOutput output)
        : m_output(std::move(output)),
          m_converter([this](const std::uint8_t* strides, std::size_t bytes) { m_output(strides, bytes); },
                      CPcrLockedConverter::kMaxPendingPackets, &m_facts) {
        m_converter.SetOutputRoom([this](std::size_t bytes) { return m_output.Room(bytes); });
        // The header's time goes into the track before the PCR it is compared with, the same order
        // as in the arrival mode.
        m_converter.SetPcrHeaders([this](const PcrSighting& pcr, std::uint64_t headerTicks) {
            m_track.HeaderTime(headerTicks);
            m_track.Pcr(pcr);
        });
    }

    void Convert(const std::uint8_t* packets, std::size_t count) override { m_converter.ConvertPackets(packets, count); }
    // Releases the packets still waiting for a next PCR. Without it the end of the stream would be
    // missing from the output and from the counts that Report reads.
    void Finish() override { m_converter.Finish(); }
    // The converter and the facts each keep their own choice here, and both need the same number,
    // or the report would describe another program than the one the headers are locked to.
    void FollowProgram(std::uint16_t wProgramNumber) override {
        m_converter.SetProgramChoice(wProgramNumber);
        m_facts.SetProgramChoice(wProgramNumber);
    }

    RunReport Report(double /*maxOffsetMs*/) const override {
        RunReport report;
        report.summary =
            FollowedSummary(m_converter.Program(), m_converter.Packets(), m_converter.StreamTicks(), m_facts);
        // FollowedSummary is not given the track, so the offsets are added here.
        report.summary.offsets = m_track.Summary();
        report.timingLines = TimingLines();
        report.clockWarning = ClockWarning();
        report.would = "lock the headers to the PCRs:";
        // One number for both ways the interpolation breaks off: 2 restarts of the clock and 1
        // forced release are reported as 3.
        report.json = {{"pcrs_read", m_facts.Pcrs()},
                       {"restarts", m_converter.Restarts() + m_converter.ForcedReleases()}};
        return report;
    }

private:
    // Passes false to RateLines to leave out the estimated paces, which play no part in this mode.
    SummaryLines TimingLines() const {
        SummaryLines lines{{"PCRs read", std::to_string(m_facts.Pcrs())}};
        const SummaryLines rate = RateLines(m_facts, false);
        lines.insert(lines.end(), rate.begin(), rate.end());
        const std::uint64_t restarts = m_converter.Restarts() + m_converter.ForcedReleases();
        const std::uint64_t packets = m_converter.Packets();
        // Tested first: without two PCRs there is no interval to interpolate in, and the text
        // about restarts below would give the wrong reason.
        if (m_facts.Pcrs() < 2) {
            lines.push_back({"timing", "not locked: fewer than two PCRs, so the default pace of " +
                                           std::to_string(static_cast<unsigned>(kDefaultTicksPerPacket)) +
                                           " ticks per packet throughout"});
        } else if (m_converter.LockedPackets() == 0) {
            lines.push_back({"timing", "not locked: no two PCRs in a row continue one clock, so every packet went "
                                       "on at the last rate (" +
                                           CountText(restarts, "restart", "restarts") + " of the interpolation)"});
        } else {
            // What is neither locked nor carried over a restart: of 10000 packets with 9700 locked
            // and 200 carried, 100 remain. The subtraction is unsigned, so it relies on no packet
            // being counted as both.
            const std::uint64_t edges = packets - m_converter.LockedPackets() - m_converter.CarriedPackets();
            lines.push_back({"timing", "locked to the PCRs for " +
                                           CountText(m_converter.LockedPackets(), "packet", "packets") + " of " +
                                           std::to_string(packets) +
                                           ": each interpolated between the PCRs around it, within a tick of "
                                           "each PCR"});
            if (edges != 0) {
                // The empty label makes this a continuation of the "timing" line above.
                lines.push_back({"", CountText(edges, "packet", "packets") +
                                         " before the first or after the last PCR interval at that interval's rate"});
            }
            if (restarts != 0) {
                lines.push_back({"", CountText(m_converter.CarriedPackets(), "packet", "packets") +
                                         " not locked: on at the last rate over " +
                                         CountText(restarts, "restart", "restarts") + " of the interpolation"});
            }
        }
        return lines;
    }

    // Empty means no warning. Packets at the edges, before the first or after the last interval,
    // bring none by themselves; too few PCRs or carried packets do.
    std::string ClockWarning() const {
        if (m_converter.Packets() == 0) return {};
        if (m_facts.Pcrs() < 2) {
            return "--timing pcr found " + std::to_string(m_facts.Pcrs()) + " PCR" + (m_facts.Pcrs() == 1 ? "" : "s") +
                   " on the PCR PID, too few to follow: the headers went at the default pace";
        }
        if (m_converter.CarriedPackets() == 0) return {};
        // Into a restart of the PCR clock, or past the bound of held
        // packets, the headers go on at the last rate: not locked there.
        const std::uint64_t restarts = m_converter.Restarts(), forced = m_converter.ForcedReleases();
        // Names only the causes that occurred. With 1 restart and 2 forced releases both phrases
        // appear, joined by ", and "; with either count at zero, its phrase and the joint drop
        // out.
        return "--timing pcr could not lock " + std::to_string(m_converter.CarriedPackets()) + " of " +
               CountText(m_converter.Packets(), "packet", "packets") + " to the PCRs: " +
               (restarts != 0 ? "the PCR clock restarted (jumped or went back) " + CountText(restarts, "time", "times")
                              : std::string()) +
               (restarts != 0 && forced != 0 ? ", and " : "") +
               (forced != 0 ? CountText(forced, "stretch", "stretches") + " of " +
                                  std::to_string(CPcrLockedConverter::kMaxPendingPackets) + " packets had no PCR"
                            : std::string()) +
               "; those packets went on at the last interval's rate";
    }

    StrideOutput m_output;
    TimingTrack m_track{kCycleTimeClock};  // the headers written against the PCRs
    StreamFacts m_facts;  // before the converter, which tells it
    // Declared last, so it is built after the members its callbacks use and destroyed before them.
    CPcrLockedConverter m_converter;
};

}  // namespace

// The object is built on the heap and only its pointer is passed on, so the this held by the
// callbacks stays valid.
std::unique_ptr<TimingMode> MakePcrTiming(StrideOutput output) {
    return std::make_unique<PcrTiming>(std::move(output));
}

}  // namespace zembrel::cli
