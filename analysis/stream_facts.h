// What a stream's PCRs say, for the reports of convert and inspect: the
// PCRs on the PCR PID and elsewhere, the rate the PCRs give, and whether
// the pace conversion's clock can follow it (its estimates accept 500 to
// 8000 ticks per packet, a window of stream rates). It is told all this by
// the walk of a conversion (CStrideConverter's, CPcrLockedConverter's) or
// of a CProgramFollower, as their observer, and reads no packet itself.
#pragma once

#include <cstdint>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "program_follower.h"

namespace zembrel {

// PIDs listed by name where PCRs lie on PIDs other than the PCR PID.
inline constexpr std::size_t kElsewhereListed = 8;
// A program entry of the PAT.
struct PatEntry {
    std::uint16_t wProgramNumber = 0;
    std::uint16_t wPmtPid = 0;
};
// Programs kept of the PATs, and listed by name in a summary.
inline constexpr std::size_t kKeptPrograms = 256;
inline constexpr std::size_t kListedPrograms = 16;

// A change of the followed program mid-stream, as StreamFacts notes the
// first: what changed, of which program, from what to what.
struct ProgramChange {
    enum class Kind : std::uint8_t {
        kNone,
        kDropped,      // a PAT no longer lists the program followed
        kLastProgram,  // following the last program: a PAT's last is another (from, to: program numbers)
        kPmtPid,       // a PAT gives the program another PMT PID (from, to)
        kPcrPid,       // the PCRs followed came on another PID (from, to)
    };
    Kind kind = Kind::kNone;
    std::uint16_t wProgramNumber = 0;
    std::uint16_t wFrom = 0;
    std::uint16_t wTo = 0;
    // In words: "the PCR PID changed from 0x0101 to 0x0300".
    std::string Text() const;
};

// The numbers and lists of a StreamFacts, as one value: what a report of
// the stream hands on (the filter's status), and what a StreamFacts is
// made again from.
struct StreamFactsValues {
    std::vector<PatEntry> patPrograms;
    std::uint64_t pcrs = 0;
    // PCRs on PIDs other than the PCR PID, by PID, and how many such PIDs
    // there are: as many as listed, or more where only the lowest are kept.
    std::map<std::uint16_t, std::uint64_t> pcrsElsewhere;
    std::uint64_t pidsElsewhere = 0;
    std::uint64_t missingSync = 0;
    std::uint64_t intervals = 0;
    std::uint64_t restarts = 0;
    std::uint64_t outOfWindow = 0;
    std::uint64_t intervalPackets = 0;
    std::int64_t periods = 0;
    double minMbps = 0, maxMbps = 0, minIntervalMs = 0, maxIntervalMs = 0;
    double minPace = 0, maxPace = 0;  // the converter's estimates over the intervals
    std::optional<std::uint64_t> firstAccepted;  // packet of the first estimate accepted
    // Changes of the followed program mid-stream: how many, and the first.
    std::uint64_t programChanges = 0;
    ProgramChange firstChange;
};

class StreamFacts final : public CConversionObserver {
public:
    // Facts told from the start, or, with values, those another report kept.
    explicit StreamFacts(StreamFactsValues values = {}) : m_v(std::move(values)) {}

    void OnPat(const std::uint8_t* pPayload, std::uint32_t cbPayload) override;
    void OnPcr(const PcrReading& reading) override;
    void OnPcrElsewhere(std::uint16_t wPid) override {
        if (m_v.pcrsElsewhere[wPid]++ == 0) ++m_v.pidsElsewhere;
    }
    void OnMissingSync(std::uint64_t) override { ++m_v.missingSync; }
    // Where each PCR on the PCR PID is to go as well, judged against the
    // one before (for a measure of the headers written for it); null: nowhere.
    void SetSightings(std::vector<PcrSighting>* sightings) { m_sightings = sightings; }

    // Every program the stream's PATs listed, in the order first listed
    // (at most kKeptPrograms), with the PMT PID of its last listing.
    const std::vector<PatEntry>& PatPrograms() const { return m_v.patPrograms; }

    // Which program of the PAT the conversion follows (0: the last one it
    // lists), so that a change of it mid-stream is seen; before the first packet.
    void SetProgramChoice(std::uint16_t wProgramNumber) { m_programChoice = wProgramNumber; }
    // Once a PAT named the followed program: later PATs that dropped it (or,
    // following the last program, named another last), that gave it
    // another PMT PID, and PCRs on another PID than those before. The
    // first change, in words ("" when none), and how many there were.
    std::string ProgramChange() const { return m_v.firstChange.Text(); }
    std::uint64_t ProgramChanges() const { return m_v.programChanges; }

    // PCRs on the PCR PID, and on other PIDs by PID.
    std::uint64_t Pcrs() const { return m_v.pcrs; }
    const std::map<std::uint16_t, std::uint64_t>& PcrsElsewhere() const { return m_v.pcrsElsewhere; }
    // Packets that do not begin with the 0x47 sync byte.
    std::uint64_t MissingSync() const { return m_v.missingSync; }
    // Intervals between successive PCRs that continue one clock, and the
    // PCRs that restart it (a jump, a step back, another PID).
    std::uint64_t Intervals() const { return m_v.intervals; }
    std::uint64_t Restarts() const { return m_v.restarts; }
    // Intervals whose pace estimate the pace conversion rejects for their rate.
    std::uint64_t OutOfWindow() const { return m_v.outOfWindow; }
    bool ClockCannotFollow() const { return m_v.outOfWindow != 0; }

    // Over the intervals: PCR time, the rate over all of them, and the
    // lowest and highest rate and spacing of one.
    double PcrSeconds() const { return static_cast<double>(m_v.periods) / static_cast<double>(kPcrHz); }
    double AverageMbps() const { return RateMbps(m_v.intervalPackets, m_v.periods); }
    double MinMbps() const { return m_v.minMbps; }
    double MaxMbps() const { return m_v.maxMbps; }
    double MinIntervalMs() const { return m_v.minIntervalMs; }
    double MaxIntervalMs() const { return m_v.maxIntervalMs; }
    // The pace the converter estimates from the intervals, lowest and highest.
    double MinPace() const { return m_v.minPace; }
    double MaxPace() const { return m_v.maxPace; }
    double AverageIntervalMs() const {
        return m_v.intervals == 0 ? 0.0 : PcrSeconds() * 1000.0 / static_cast<double>(m_v.intervals);
    }

    // Packets of a conversion of total packets whose following advance went
    // at the default pace: up to the PCR of the first estimate the converter
    // accepted (as it told), or all.
    std::uint64_t DefaultPacePackets(std::uint64_t total) const {
        return m_v.firstAccepted ? std::min(*m_v.firstAccepted + 1, total) : total;
    }

    // All of the above as one value.
    const StreamFactsValues& Values() const { return m_v; }

    // The PIDs with PCRs other than the PCR PID, in words, at most
    // kElsewhereListed of them: "PID 0x0300 (30), ... and 5 more PIDs".
    std::string ElsewhereText() const;
    // The rate in words: "2.00 Mbit/s" or "1.21 to 9.85 Mbit/s, 4.02 on average".
    std::string RateText() const;

private:
    std::vector<PcrSighting>* m_sightings = nullptr;
    CPcrTrack m_track;
    StreamFactsValues m_v;
    std::uint16_t m_programChoice = 0;
    std::optional<PatEntry> m_followed;  // the followed program as the last PAT that named it listed it
    bool m_followedUnlisted = false;    // the last PAT did not list it
    std::optional<std::uint16_t> m_pcrPid;  // the PID of the PCRs followed so far
    void NoteProgramChange(const zembrel::ProgramChange& change);
};

}  // namespace zembrel
