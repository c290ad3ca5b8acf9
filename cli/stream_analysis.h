// The analysis behind inspect, packet by packet: PIDs with what PAT and
// PMT say of them, continuity-counter errors, the PCRs, and for packets
// with headers the header clock against the PCRs.
//
// The header clock is unwrapped into one continuous timeline (a cycle-time
// header holds no second count, so it wraps every second; an arrival time
// wraps at 2^30). At each PCR on the PCR PID the analysis compares it with
// the PCR timeline (27 MHz, unwrapped at 2^33 x 300), the first PCR taken
// as the origin of both: the offset is header time minus PCR time. Where the
// PCR clock restarts, the PCR timeline carries on from the header time, so
// the offset keeps its value across the restart.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "program_map.h"
#include "stream_facts.h"

namespace zembrel::cli {

// A header clock: its frequency and the value at which it wraps.
struct HeaderClock {
    double hz;
    std::uint64_t wrap;
    std::uint64_t (*value)(std::uint32_t header);
};
extern const HeaderClock kCycleTimeClock;   // cycle_count x 3072 + cycle_offset, 24.576 MHz
extern const HeaderClock kArrivalTimeClock; // the low 30 bits, 27 MHz

// What a PMT's stream_type names: "MPEG-2 video", "AAC audio", ... or
// "stream".
const char* StreamTypeName(std::uint8_t type);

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
};

class StreamAnalysis {
public:
    // clock: the header clock of the packets, or none for a bare transport stream.
    explicit StreamAnalysis(const HeaderClock* clock) : m_clock(clock) {}

    // Which program of the PAT the timing follows (0: the last one it
    // lists, as convert does); before the first packet.
    void SetProgramChoice(std::uint16_t wProgramNumber) { m_follower.SetProgramChoice(wProgramNumber); }

    // The next packet: 188 bytes of transport packet, and its header word.
    void Add(const std::uint8_t* packet, std::uint32_t header = 0);

    std::uint64_t Packets() const { return m_packets; }
    const StreamFacts& Facts() const { return m_facts; }
    const CProgramFollower& Program() const { return m_follower; }
    // Every program of the PAT, followed or not.
    const std::vector<MappedProgram>& Programs() const { return m_programs.Programs(); }
    std::uint64_t PidPackets(std::uint16_t pid) const { return m_pids[pid]; }
    // What PAT and PMT say a PID carries, or an empty text: by every
    // program that names it ("... of program N" when the PAT lists more
    // than one).
    std::string PidLabel(std::uint16_t pid) const;
    std::uint64_t ContinuityErrors() const { return m_continuityErrors; }

    bool HasTiming() const { return m_clock != nullptr && m_timing.size() >= 1; }
    const std::vector<TimingPoint>& Timing() const { return m_timing; }
    TimingSummary Summary() const;

private:
    void CheckContinuity(const std::uint8_t* packet);

    const HeaderClock* m_clock;
    StreamFacts m_facts;
    CProgramFollower m_follower{&m_facts};
    ProgramMap m_programs;
    std::uint64_t m_packets = 0;
    std::vector<std::uint64_t> m_pids = std::vector<std::uint64_t>(0x2000);

    // Continuity: the last counter per PID, 16 when none yet.
    std::vector<std::uint8_t> m_lastCounter = std::vector<std::uint8_t>(0x2000, 16);
    std::uint64_t m_continuityErrors = 0;

    // The header clock unwrapped, in its own periods.
    bool m_haveHeader = false;
    std::uint64_t m_lastHeaderValue = 0;
    std::uint64_t m_headerTime = 0;

    // At the previous PCR: the header time, and the PCR timeline so far.
    std::uint64_t m_headerAtPcr = 0;
    std::uint64_t m_headerAtFirstPcr = 0;
    double m_pcrSeconds = 0;
    std::vector<TimingPoint> m_timing;
};

}  // namespace zembrel::cli
