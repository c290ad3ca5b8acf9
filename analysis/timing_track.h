// The header clock of a stride stream against its PCRs, packet by packet,
// in memory that does not grow with the stream: for inspect's timing and
// for what convert --strict judges of the headers it wrote.
//
// The header clock is unwrapped into one continuous timeline (a cycle-time
// header holds no second count, so it wraps every second; an arrival time
// wraps at 2^30). At each PCR on the PCR PID the track compares it with
// the PCR timeline (27 MHz, unwrapped at 2^33 x 300), the first PCR taken
// as the origin of both: the offset is header time minus PCR time. Where the
// PCR clock restarts, the PCR timeline carries on from the header time, so
// the offset keeps its value across the restart.
#pragma once

#include <cstdint>

#include "program_follower.h"

namespace zembrel {

// A header clock: its frequency and the value at which it wraps.
struct HeaderClock {
    double hz;
    std::uint64_t wrap;
    std::uint64_t (*value)(std::uint32_t header);
};
extern const HeaderClock kCycleTimeClock;   // cycle_count x 3072 + cycle_offset, 24.576 MHz
extern const HeaderClock kArrivalTimeClock; // the low 30 bits, 27 MHz

// One PCR on the PCR PID, with the interval that ends at it.
struct TimingPoint {
    std::uint64_t packet = 0;
    double seconds = 0;    // on the PCR timeline, from the first PCR
    double headerSeconds = 0;  // on the header timeline, from the first PCR
    double offsetMs = 0;   // header time minus PCR time
    // Over the interval from the previous PCR, in 24.576 MHz ticks per
    // packet: the headers' spacing and the PCRs' (NaN at the first PCR).
    double headerPace = 0;
    double pcrPace = 0;
    bool outOfWindow = false;  // the pace conversion rejects this interval's rate
    bool restart = false;      // the PCR clock restarted here
};

struct TimingSummary {
    std::uint64_t pcrs = 0;
    double minMs = 0, maxMs = 0, finalMs = 0;
    // The header clock's rate against the PCRs' from the second PCR to the
    // last (the first interval, before any estimate, left out), less one.
    double rateErrorPpm = 0;
    std::uint64_t restarts = 0;
    std::uint64_t outOfWindow = 0;
    // The largest distance of the headers from the PCRs, either way.
    double WorstMs() const { return maxMs > -minMs ? maxMs : -minMs; }
};

class TimingTrack {
public:
    explicit TimingTrack(const HeaderClock& clock) : m_clock(clock) {}
    // A track that ended with summary, as another report of it kept it.
    TimingTrack(const HeaderClock& clock, const TimingSummary& summary) : m_clock(clock), m_summary(summary) {}

    // The header of the next packet; every packet's, in order.
    void Header(std::uint32_t header);
    // Or, where the caller knows it: the header clock's time at the next
    // PCR, unwrapped, in the clock's periods from any origin.
    void HeaderTime(std::uint64_t periods) { m_headerTime = periods; }
    // The packet whose header came last carries this PCR on the PCR PID.
    TimingPoint Pcr(const PcrSighting& pcr);

    bool Any() const { return m_summary.pcrs != 0; }
    TimingSummary Summary() const;

private:
    const HeaderClock& m_clock;
    bool m_haveHeader = false;
    std::uint64_t m_lastHeaderValue = 0;
    std::uint64_t m_headerTime = 0;  // unwrapped, in the clock's periods
    std::uint64_t m_headerAtPcr = 0;
    std::uint64_t m_headerAtFirstPcr = 0;
    double m_pcrSeconds = 0;
    TimingSummary m_summary;
    TimingPoint m_first, m_second, m_last;  // for the rate error
};

}  // namespace zembrel
