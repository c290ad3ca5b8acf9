// The analysis behind inspect, packet by packet: PIDs with what PAT and
// PMT say of them, continuity-counter errors, the PCRs, and for packets
// with headers the header clock against the PCRs (TimingTrack), gathered
// for the picture per column of stream time (TimingPlotData): memory that
// does not grow with the stream's length or its number of PCRs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plot_columns.h"
#include "program_map.h"
#include "stream_facts.h"
#include "timing_track.h"

namespace zembrel {

// What a PMT's stream_type names: "MPEG-2 video", "AAC audio", ... or
// "stream".
const char* StreamTypeName(std::uint8_t type);

// Programs of the PAT whose PCRs the header clock is judged against, at
// most, when no program is chosen.
inline constexpr std::size_t kJudgedPrograms = 16;

class StreamAnalysis {
public:
    // clock: the header clock of the packets, or none for a bare transport stream.
    explicit StreamAnalysis(const HeaderClock* clock);

    // Which program of the PAT the timing follows (0: the last one it
    // lists, as convert does); before the first packet.
    void SetProgramChoice(std::uint16_t wProgramNumber);
    // Judges the headers against each program the PATs list as well (at
    // most kJudgedPrograms), and reports the program whose PCRs they
    // follow best: for a stride stream made for any one of them. Without
    // a program chosen; before the first packet.
    void JudgeEveryProgram() { m_judgeEvery = m_judges.front()->track.has_value(); }

    // The next packet: 188 bytes of transport packet, and its header word;
    // the timing at its PCR, when it carries one on the PCR PID of the
    // program followed.
    std::optional<TimingPoint> Add(const std::uint8_t* packet, std::uint32_t header = 0);

    std::uint64_t Packets() const { return m_packets; }
    // Of the program judged: what its PCRs say, and its PAT, PMT and PCR PID.
    const StreamFacts& Facts() const { return Judged().facts; }
    const CProgramFollower& Program() const { return Judged().follower; }
    // With JudgeEveryProgram, when the PAT lists more than one program:
    // the program the headers follow best was judged, and the worst
    // offset (ms) against the last program, which is followed by default;
    // none when the last program's PCRs give no interval to measure by.
    bool JudgedByFit() const { return m_judgeEvery && m_judges.size() > 2; }
    std::optional<double> LastProgramWorstMs() const;
    std::uint16_t LastProgramNumber() const { return m_judges.front()->follower.ProgramNumber(); }
    // Every program of the PAT, followed or not.
    const std::vector<MappedProgram>& Programs() const { return m_programs.Programs(); }
    std::uint64_t PidPackets(std::uint16_t pid) const { return m_pids[pid]; }
    // What PAT and PMT say a PID carries, or an empty text: by every
    // program that names it ("... of program N" when the PAT lists more
    // than one).
    std::string PidLabel(std::uint16_t pid) const;
    std::uint64_t ContinuityErrors() const { return m_continuityErrors; }

    bool HasTiming() const { return Judged().HasTiming(); }
    TimingSummary Summary() const { return Judged().Summary(); }
    const TimingPlotData& PlotData() const { return Judged().plot; }

private:
    // One program's follow of the packets and the headers against its PCRs.
    struct Judge {
        explicit Judge(const HeaderClock* clock, std::uint16_t wProgramNumber);
        std::optional<TimingPoint> Add(const std::uint8_t* packet, std::uint32_t header);
        bool HasTiming() const { return track && track->Any(); }
        TimingSummary Summary() const { return track ? track->Summary() : TimingSummary{}; }
        // Whether its PCRs measure the headers: two or more, not every one
        // restarting the clock.
        bool Measures() const;

        StreamFacts facts;
        CProgramFollower follower{&facts};
        std::optional<TimingTrack> track;  // with a header clock
        TimingPlotData plot;
    };
    // The program reported: the one followed, or with JudgeEveryProgram
    // the one whose PCRs the headers follow best.
    const Judge& Judged() const;
    void CheckContinuity(const std::uint8_t* packet);

    const HeaderClock* m_clock;
    // The program followed (the choice, or the last of the PAT), then with
    // JudgeEveryProgram one for each program the PATs list.
    std::vector<std::unique_ptr<Judge>> m_judges;
    bool m_judgeEvery = false;
    ProgramMap m_programs;
    std::uint64_t m_packets = 0;
    std::vector<std::uint64_t> m_pids = std::vector<std::uint64_t>(0x2000);

    // Continuity: the last counter per PID, 16 when none yet.
    std::vector<std::uint8_t> m_lastCounter = std::vector<std::uint8_t>(0x2000, 16);
    std::uint64_t m_continuityErrors = 0;
};

}  // namespace zembrel
