// The PCR timeline of a file of transport packets, for a reader that seeks
// it by time: the time, in 100-ns units from the file's first PCR on the
// followed program's PCR PID, of every byte of the file. A PCR's packet is
// at its PCR's time; between two PCRs one after the other the time goes
// with the bytes.
//
// Read takes the file's first and last MiB: the program, its PCR PID, its
// first PCR and the rate up to the next one that continues its clock, and
// the last PCR on that PID where the packets lie at the end (a recording
// with bytes lost or added has them off its first byte's grid there). When
// the two ends do not agree with the rate at the start (the rate varies,
// or the PCR clock restarts between them), it probes the file at kProbes
// places spread evenly, each a small read at the first PCR there and the
// one after it (the rate there). Between two probes whose PCRs step back,
// or step by a time that the bytes between them take at a rate more than
// kProbeRateFactor away from the rates at both probes, it looks for the
// restart by bisection, down to two PCRs one after the other, and judges
// that pair as the converter does (a step back, a step of more than a
// second, a discontinuity_indicator: CPcrTrack). Where the clock restarts
// the time goes on at the rate of the interval before: no jump, no step
// back. A restart whose jump the bytes around it hide (a step back or ahead
// by less than about the time between two probes, at a rate like the
// file's own) is not found: the time jumps with the PCRs there. A file
// whose ends agree is taken as one clock, without probes.
//
// A time's byte is then found by bisection on the PCRs of the clock it
// falls in (33-bit wrap included), each step a small read, so that it lands
// between the two PCRs around it whatever the rate did in between (about
// 25 steps in a file of 4 GB); a byte's time from the two PCRs read around
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace zembrel {

// Reads the file from byte ullAt into into, at most into.size() bytes: the
// count read (fewer at the file's end), or nullopt when the read fails.
using ReadFileBytes = std::function<std::optional<std::size_t>(std::uint64_t ullAt, std::span<std::uint8_t> into)>;

// What Read found.
enum class TimelineResult {
    kOneClock,    // the file's two ends agree with the rate at the start
    kProbed,      // they do not: the file was probed for restarts
    kNoPcr,       // no PCR on the program's PCR PID in the first MiB
    kUnreadable,  // a read failed
};

class CPcrTimeline {
public:
    // Bytes read at the file's ends, and at most at a time elsewhere.
    static constexpr std::size_t kReadBytes = 1 << 20;
    // The first read of a probe or a step of a bisection; the next ones
    // from there grow fourfold up to kReadBytes, for a file whose PCRs
    // are far apart.
    static constexpr std::size_t kProbeBytes = 32 * 1024;
    // Places probed in a file whose ends disagree.
    static constexpr std::size_t kProbes = 32;
    // The rate between two probes may be this many times above the higher
    // of the rates at the two, or below the lower, before a restart is
    // looked for between them.
    static constexpr double kProbeRateFactor = 4.0;
    // Probes of the search for restarts at most, on top of the kProbes:
    // a file whose rate changes more often than that is taken to run on
    // one clock where it was not looked at.
    static constexpr std::size_t kMaxRestartProbes = 512;

    // Reads the timeline of the file of ullLength bytes and keeps read for
    // the positions asked later; on kNoPcr and kUnreadable there is none
    // (Known() is false).
    TimelineResult Read(const ReadFileBytes& read, std::uint64_t ullLength);
    bool Known() const noexcept { return !m_Clocks.empty(); }
    // 100 ns from the first PCR to the last.
    std::int64_t Duration() const noexcept { return m_llDuration; }
    // Where the PCR clock restarts: the byte of the first PCR of each new
    // clock, in the file's order.
    std::vector<std::uint64_t> Restarts() const;

    // The byte where the time falls: 0 at or before 0 (the file's start,
    // so that its tables come along), the last PCR's packet at or after the
    // duration, a PCR's packet at its time, else between the two PCRs
    // around it by the bytes; not yet at a packet's start. A read that
    // fails leaves it between the nearest PCRs known.
    std::uint64_t TimeToBytes(std::int64_t llTime);
    // The time of a byte: 0 up to the first PCR's packet, the duration
    // from the last one on, else between the two PCRs around it.
    std::int64_t BytesToTime(std::uint64_t ullBytes);

private:
    // A PCR's packet (its byte offset), its value and its
    // discontinuity_indicator.
    struct PcrPoint {
        std::uint64_t ullAt;
        std::int64_t llPcr;
        bool bDiscontinuity;
    };
    // A probe: its PCR and the 27 MHz periods per byte from there to the
    // next PCR, ullRateTo (0 when unknown).
    struct Probe {
        PcrPoint pcr;
        double dPeriodsPerByte;
        std::uint64_t ullRateTo;
    };
    // One run of the PCR clock, from its first PCR to its last; at a PCR
    // of it the time is llTime plus the step from the first.
    struct Clock {
        PcrPoint first;
        PcrPoint last;
        std::int64_t llTime;
    };
    // A PCR with its time.
    struct TimedPcr {
        PcrPoint pcr;
        std::int64_t llTime;
    };
    enum class Scan { kGoOn, kStop };

    // Hands the PCRs on m_wPid of the packets that start in [ullFrom,
    // ullTo), in step, in order, to visit until it says kStop; false when a
    // read fails.
    bool ScanPcrs(std::uint64_t ullFrom, std::uint64_t ullTo, const std::function<Scan(const PcrPoint&)>& visit);
    // The first cMax PCRs from ullFrom on, before ullTo; nullopt when a
    // read fails.
    std::optional<std::vector<PcrPoint>> PcrsFrom(std::uint64_t ullFrom, std::uint64_t ullTo, std::size_t cMax);
    // The last PCR before ullBefore, from ullFloor on; nullopt when there
    // is none or a read fails.
    std::optional<PcrPoint> PcrBefore(std::uint64_t ullBefore, std::uint64_t ullFloor);
    // A PCR after ullLow and before ullHigh, the nearest to ullMiddle: the
    // first from there on, else the last before it. So a bisection halves
    // its bytes at each step also where PCRs lie dense on one side and
    // sparse on the other.
    std::optional<PcrPoint> PcrBetween(std::uint64_t ullLow, std::uint64_t ullMiddle, std::uint64_t ullHigh);
    // The probe at the first PCR from ullFrom on, before ullTo, and at a
    // PCR: the rate from there to the next PCR when it lies before
    // ullRateTo.
    std::optional<Probe> ProbeFrom(std::uint64_t ullFrom, std::uint64_t ullTo, std::uint64_t ullRateTo);
    Probe ProbeAt(const PcrPoint& pcr, std::uint64_t ullRateTo);
    static Probe ProbeOf(const PcrPoint& pcr, const PcrPoint* pNext);
    // Whether the clock may run on from a to b, by their steps and rates.
    static bool MayContinue(const Probe& a, const Probe& b);
    // Looks between a and b for where the clock restarts; adds each pair
    // found to m_Restarts. False when a read fails.
    bool FindRestarts(const Probe& a, const Probe& b, std::size_t& cProbesLeft);

    const Clock* ClockAt(std::uint64_t ullAt) const;
    std::int64_t TimeIn(const Clock& clock, const PcrPoint& pcr) const;
    std::int64_t LastTime(const Clock& clock) const { return TimeIn(clock, clock.last); }

    ReadFileBytes m_Read;
    std::uint64_t m_ullLength = 0;
    std::uint16_t m_wPid = 0;
    std::vector<Clock> m_Clocks;  // in the file's order
    // Pairs of PCRs one after the other between which the clock restarts,
    // each with the periods per byte of the interval before it.
    struct Restart {
        PcrPoint from;
        PcrPoint to;
        double dPeriodsPerByte;
    };
    std::vector<Restart> m_Restarts;
    std::int64_t m_llDuration = 0;
    bool m_bReadFailed = false;  // a read of ScanPcrs failed
    // The two PCRs around the byte last asked of BytesToTime.
    std::optional<std::pair<TimedPcr, TimedPcr>> m_LastPair;
};

}  // namespace zembrel
