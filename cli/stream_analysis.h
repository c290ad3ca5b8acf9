// The analysis behind inspect, packet by packet: PIDs with what PAT and
// PMT say of them, continuity-counter errors, the PCRs, and for packets
// with headers the header clock against the PCRs (TimingTrack), gathered
// for the picture per column of stream time (TimingPlotData): memory that
// does not grow with the stream's length or its number of PCRs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "program_map.h"
#include "stream_facts.h"
#include "timing_plot.h"
#include "timing_track.h"

namespace zembrel::cli {

// What a PMT's stream_type names: "MPEG-2 video", "AAC audio", ... or
// "stream".
const char* StreamTypeName(std::uint8_t type);

class StreamAnalysis {
public:
    // clock: the header clock of the packets, or none for a bare transport stream.
    explicit StreamAnalysis(const HeaderClock* clock) {
        if (clock != nullptr) m_track.emplace(*clock);
    }

    // Which program of the PAT the timing follows (0: the last one it
    // lists, as convert does); before the first packet.
    void SetProgramChoice(std::uint16_t wProgramNumber) { m_follower.SetProgramChoice(wProgramNumber); }

    // The next packet: 188 bytes of transport packet, and its header word;
    // the timing at its PCR, when it carries one on the PCR PID.
    std::optional<TimingPoint> Add(const std::uint8_t* packet, std::uint32_t header = 0);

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

    bool HasTiming() const { return m_track && m_track->Any(); }
    TimingSummary Summary() const { return m_track ? m_track->Summary() : TimingSummary{}; }
    const TimingPlotData& PlotData() const { return m_plot; }

private:
    void CheckContinuity(const std::uint8_t* packet);

    std::optional<TimingTrack> m_track;  // with a header clock
    StreamFacts m_facts;
    CProgramFollower m_follower{&m_facts};
    ProgramMap m_programs;
    std::uint64_t m_packets = 0;
    std::vector<std::uint64_t> m_pids = std::vector<std::uint64_t>(0x2000);

    // Continuity: the last counter per PID, 16 when none yet.
    std::vector<std::uint8_t> m_lastCounter = std::vector<std::uint8_t>(0x2000, 16);
    std::uint64_t m_continuityErrors = 0;
    TimingPlotData m_plot;
};

}  // namespace zembrel::cli
