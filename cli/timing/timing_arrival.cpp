// --timing arrival: for 192-byte packets whose headers hold a 27 MHz
// arrival time, headers from those times. Each header is the packet's
// arrival time at 24.576 MHz, laid out as cycle_count and cycle_offset: no
// estimate, since the recording says when each packet is due.
#include <optional>
#include <vector>

#include "timing/timing_mode.h"

namespace zembrel::cli {
namespace {

constexpr std::size_t kStrideBytes = kDefaultStrideFormat.dwStride;
// The arrival time is the low 30 bits of its header; it wraps every
// 2^30 periods of 27 MHz (39.8 s).
constexpr std::uint32_t kArrivalMask = (1u << 30) - 1;
constexpr std::uint64_t kArrivalWrap = std::uint64_t{1} << 30;
// 24.576 MHz / 27 MHz = 1024 / 1125.
constexpr std::uint64_t kTicksNumerator = 1024;
constexpr std::uint64_t kTicksDenominator = 1125;
// A step of the arrival clock longer than this is no wrap but a jump (a
// cut or a splice of the recording); it is counted, and the clock goes on
// from it.
constexpr std::uint64_t kLongestStep = kPcrHz;
// Strides handed to the output at a time.
constexpr std::size_t kOutputPackets = 8 * static_cast<std::size_t>(kPacketsPerSample);

class ArrivalTiming final : public TimingMode {
public:
    explicit ArrivalTiming(StrideOutput output) : m_output(std::move(output)), m_out(kOutputPackets * kStrideBytes) {}

    void Convert(const std::uint8_t* packets, std::size_t count) override {
        // Without arrival times (a 188-byte input) there is nothing to
        // stamp by; convert refuses that before it starts.
        ConvertTimed(packets, nullptr, count);
    }

    void ConvertTimed(const std::uint8_t* packets, const std::uint32_t* arrivals, std::size_t count) override {
        for (std::size_t done = 0; done < count; done += kOutputPackets) {
            const std::size_t part = std::min(kOutputPackets, count - done);
            for (std::size_t i = 0; i < part; ++i) {
                const std::uint8_t* packet = packets + (done + i) * kTransportPacketSize;
                const std::optional<PcrSighting> pcr = m_follower.Follow(packet);
                std::uint8_t* stride = m_out.data() + i * kStrideBytes;
                WriteHeader(stride, arrivals != nullptr ? arrivals[done + i] : 0);
                // The headers written, against the PCRs.
                m_track.Header(LoadBigEndian32(stride));
                if (pcr) m_track.Pcr(*pcr);
                std::copy_n(packet, kTransportPacketSize, stride + 4);
            }
            m_packets += part;
            m_output(m_out.data(), part * kStrideBytes);
        }
    }
    void Finish() override {}
    void FollowProgram(std::uint16_t wProgramNumber) override {
        m_follower.SetProgramChoice(wProgramNumber);
        m_facts.SetProgramChoice(wProgramNumber);
    }

    RunReport Report(double /*maxOffsetMs*/) const override {
        RunReport report;
        report.summary =
            FollowedSummary(m_follower, m_packets, m_packets == 0 ? 0 : Ticks(m_last) - Ticks(m_first), m_facts);
        report.summary.offsets = m_track.Summary();
        report.timingLines = {{"PCRs read", std::to_string(m_facts.Pcrs())}};
        const SummaryLines rate = RateLines(m_facts, false);
        report.timingLines.insert(report.timingLines.end(), rate.begin(), rate.end());
        report.timingLines.push_back({"timing", "from the input's 27 MHz arrival times: each header the packet's "
                                                "arrival time at 24.576 MHz (--timing arrival, the default for such "
                                                "input)"});
        report.timingLines.push_back({"arrival clock", CountText(m_wraps, "wrap", "wraps") + " of its 30-bit count, " +
                                                           CountText(m_jumps, "jump", "jumps") + " over 1 s"});
        if (m_jumps != 0) {
            report.clockWarning = "the arrival times of " + CountText(m_jumps, "packet", "packets") +
                                  " step more than 1 s past the packet before (a cut or splice of the recording, or "
                                  "times that go back): the headers follow them as they are";
        }
        report.would = "stamp the headers from the arrival times:";
        report.json = {{"arrival_wraps", m_wraps}, {"arrival_jumps", m_jumps}};
        return report;
    }

private:
    static std::uint64_t Ticks(std::uint64_t arrival) { return arrival * kTicksNumerator / kTicksDenominator; }

    // The header of the packet that arrived at arrival (its 30-bit count):
    // the count unwrapped onto the arrival clock's whole run, at 24.576 MHz.
    void WriteHeader(std::uint8_t* header, std::uint32_t arrival) {
        const std::uint32_t time = arrival & kArrivalMask;
        if (!m_started) {
            m_first = m_last = time;
            m_started = true;
        } else {
            const std::uint64_t step = (time - static_cast<std::uint32_t>(m_last)) & kArrivalMask;
            if ((m_last & kArrivalMask) + step >= kArrivalWrap) ++m_wraps;
            if (step > kLongestStep) ++m_jumps;
            m_last += step;
        }
        const std::uint64_t ticks = Ticks(m_last);
        const auto cycleOffset = static_cast<std::uint32_t>(ticks % kTicksPerCycle);
        const auto cycleCount = static_cast<std::uint32_t>((ticks / kTicksPerCycle) % kCyclesPerSecond);
        const std::uint32_t word = (cycleCount << 12) | cycleOffset;
        header[0] = static_cast<std::uint8_t>(word >> 24);
        header[1] = static_cast<std::uint8_t>(word >> 16);
        header[2] = static_cast<std::uint8_t>(word >> 8);
        header[3] = static_cast<std::uint8_t>(word);
    }

    StrideOutput m_output;
    std::vector<std::uint8_t> m_out;
    StreamFacts m_facts;
    CProgramFollower m_follower{&m_facts};  // tells m_facts
    TimingTrack m_track{kCycleTimeClock};
    std::uint64_t m_packets = 0;
    bool m_started = false;
    std::uint64_t m_first = 0;  // the first arrival time
    std::uint64_t m_last = 0;   // the last, unwrapped: on from the first by every step since
    std::uint64_t m_wraps = 0;
    std::uint64_t m_jumps = 0;
};

}  // namespace

std::unique_ptr<TimingMode> MakeArrivalTiming(StrideOutput output) {
    return std::make_unique<ArrivalTiming>(std::move(output));
}

}  // namespace zembrel::cli
