#include "stream_analysis.h"

#include <algorithm>
#include <cmath>

namespace zembrel {
namespace {

}  // namespace

const char* StreamTypeName(std::uint8_t type) {
    switch (type) {
        case 0x01: return "MPEG-1 video";
        case 0x02: return "MPEG-2 video";
        case 0x03: return "MPEG-1 audio";
        case 0x04: return "MPEG-2 audio";
        case 0x05: return "private sections";
        case 0x06: return "PES private data";
        case 0x0F: return "AAC audio";
        case 0x10: return "MPEG-4 video";
        case 0x11: return "LATM AAC audio";
        case 0x15: return "metadata";
        case 0x1B: return "H.264 video";
        case 0x24: return "HEVC video";
        case 0x81: return "AC-3 audio";
        case 0x87: return "E-AC-3 audio";
        default: return "stream";
    }
}


void StreamAnalysis::CheckContinuity(const std::uint8_t* packet) {
    const std::uint32_t pid = PacketPid(packet);
    if (pid == 0x1FFF) return;  // null packets carry no count
    const std::uint8_t counter = packet[3] & 0x0F;
    const bool payload = (packet[3] & 0x10) != 0;
    const bool discontinuity = (packet[3] & 0x20) != 0 && packet[4] != 0 && (packet[5] & 0x80) != 0;
    const std::uint8_t last = m_lastCounter[pid];
    m_lastCounter[pid] = counter;
    if (last == 16 || discontinuity) return;
    // With a payload the count steps by one (a repeated packet keeps it
    // once); without, it stays.
    const bool ok = payload ? (counter == ((last + 1) & 0x0F) || counter == last) : counter == last;
    if (!ok) ++m_continuityErrors;
}

StreamAnalysis::Judge::Judge(const HeaderClock* clock, std::uint16_t wProgramNumber) {
    if (clock != nullptr) track.emplace(*clock);
    follower.SetProgramChoice(wProgramNumber);
    facts.SetProgramChoice(wProgramNumber);
}

std::optional<TimingPoint> StreamAnalysis::Judge::Add(const std::uint8_t* packet, std::uint32_t header) {
    if (track) track->Header(header);
    const std::optional<PcrSighting> pcr = follower.Follow(packet);
    if (!pcr || !track) return std::nullopt;
    const TimingPoint point = track->Pcr(*pcr);
    plot.Add(point);
    return point;
}

StreamAnalysis::StreamAnalysis(const HeaderClock* clock) : m_clock(clock) {
    m_judges.push_back(std::make_unique<Judge>(clock, 0));
}

void StreamAnalysis::SetProgramChoice(std::uint16_t wProgramNumber) {
    m_judges.front() = std::make_unique<Judge>(m_clock, wProgramNumber);
}

std::optional<TimingPoint> StreamAnalysis::Add(const std::uint8_t* packet, std::uint32_t header) {
    ++m_packets;
    ++m_pids[PacketPid(packet)];
    CheckContinuity(packet);
    m_programs.Add(packet);

    const std::optional<TimingPoint> point = m_judges.front()->Add(packet, header);
    const std::size_t judges = m_judges.size();
    for (std::size_t i = 1; i < judges; ++i) m_judges[i]->Add(packet, header);
    // Once the PATs list more than one program, each program they list:
    // judged from that PAT on.
    const std::vector<PatEntry>& listed = m_judges.front()->facts.PatPrograms();
    if (!m_judgeEvery || PacketPid(packet) != 0 || listed.size() < 2) return point;
    for (const PatEntry& entry : listed) {
        if (m_judges.size() > kJudgedPrograms) break;
        const bool judged = std::any_of(m_judges.begin() + 1, m_judges.end(), [&](const std::unique_ptr<Judge>& judge) {
            return judge->follower.ProgramChoice() == entry.wProgramNumber;
        });
        if (judged) continue;
        m_judges.push_back(std::make_unique<Judge>(m_clock, entry.wProgramNumber));
        m_judges.back()->Add(packet, header);
    }
    return point;
}

// Only PCRs that give intervals measure the headers: a program with
// fewer, or whose every PCR restarts the clock, fits nothing.
bool StreamAnalysis::Judge::Measures() const {
    const TimingSummary s = Summary();
    return HasTiming() && s.pcrs >= 2 && s.restarts + 1 < s.pcrs;
}

std::optional<double> StreamAnalysis::LastProgramWorstMs() const {
    const Judge& last = *m_judges.front();
    if (!last.Measures()) return std::nullopt;
    return last.Summary().WorstMs();
}

const StreamAnalysis::Judge& StreamAnalysis::Judged() const {
    const Judge* best = m_judges.front().get();
    if (!JudgedByFit()) return *best;
    // The nearest to the PCRs, by the largest distance either way; the
    // program followed by default where none is nearer.
    // Nearer by less than this is no nearer: headers locked to a
    // program's PCRs stand within a tick (0.00004 ms) of them, and
    // programs on one clock fit alike.
    constexpr double kNearerMs = 0.001;
    for (std::size_t i = 1; i < m_judges.size(); ++i) {
        const Judge& judge = *m_judges[i];
        if (!judge.Measures()) continue;
        if (!best->Measures() || judge.Summary().WorstMs() + kNearerMs < best->Summary().WorstMs()) best = &judge;
    }
    return *best;
}

std::string StreamAnalysis::PidLabel(std::uint16_t pid) const {
    std::string label;
    const auto add = [&](const std::string& text) { label += (label.empty() ? "" : ", ") + text; };
    if (pid == 0) add("PAT");
    const std::vector<MappedProgram>& programs = m_programs.Programs();
    for (const MappedProgram& program : programs) {
        const std::string of = programs.size() > 1 ? " of program " + std::to_string(program.number) : "";
        if (pid == program.pmtPid) add("PMT of program " + std::to_string(program.number));
        if (!program.pmtFound) continue;
        for (const MappedStream& s : program.streams) {
            if (s.pid != pid) continue;
            char type[8];
            std::snprintf(type, sizeof type, "0x%02X", unsigned{s.streamType});
            add(std::string(StreamTypeName(s.streamType)) + " (stream type " + type + ")" + of);
        }
        if (pid == program.pcrPid) add("PCR" + of);
    }
    if (pid == 0x0001) add("CAT");
    if (pid == 0x0010) add("NIT");
    if (pid == 0x0011) add("SDT");
    if (pid == 0x0012) add("EIT");
    if (pid == 0x1FFF) add("null packets");
    return label;
}

}  // namespace zembrel
