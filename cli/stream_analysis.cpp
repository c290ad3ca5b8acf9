/*
 * Gathers statistics of a transport stream packet by packet: counts per PID, continuity errors,
 * the programs, and how the clock in the packet headers runs against the PCRs. Add takes the
 * packets in stream order and appends a timing point for a PCR that the follower reports; Summary
 * and PidLabel read what has been gathered so far. Without a header clock the counts and programs
 * are still kept, but no timing points.
 */
#include "stream_analysis.h"

#include <algorithm>
#include <cmath>

namespace zembrel::cli {
namespace {

constexpr double kTicksPerSecond = double{kTicksPerCycle} * kCyclesPerSecond;

std::uint64_t CycleTimeValue(std::uint32_t h) { return CycleTimeHeader::Decode(h).Ticks(); }
// Keeps the low 30 bits, which matches the clock's wrap of 2^30.
std::uint64_t ArrivalTimeValue(std::uint32_t h) { return h & 0x3FFFFFFF; }

}  // namespace

// An unlisted type gives a plain word, which still reads well in PidLabel, where the number
// follows.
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

const HeaderClock kCycleTimeClock{kTicksPerSecond, static_cast<std::uint64_t>(kTicksPerSecond), CycleTimeValue};
// 2^30 ticks at 27 MHz wrap after about 39.8 s.
const HeaderClock kArrivalTimeClock{27e6, std::uint64_t{1} << 30, ArrivalTimeValue};

void StreamAnalysis::CheckContinuity(const std::uint8_t* packet) {
    const std::uint32_t pid = PacketPid(packet);
    if (pid == 0x1FFF) return;  // null packets carry no count
    const std::uint8_t counter = packet[3] & 0x0F;
    const bool payload = (packet[3] & 0x10) != 0;
    // A zero-length adaptation field has no flags byte, so the length is tested before packet[5]
    // is read as flags.
    const bool discontinuity = (packet[3] & 0x20) != 0 && packet[4] != 0 && (packet[5] & 0x80) != 0;
    const std::uint8_t last = m_lastCounter[pid];
    // Stored before the count is judged, so a gap is one error and the next packet is compared
    // with the new count.
    m_lastCounter[pid] = counter;
    // 16 cannot come from a four-bit counter: it marks a PID with no count to compare with.
    if (last == 16 || discontinuity) return;
    // With a payload the count steps by one (a repeated packet keeps it
    // once); without, it stays.
    const bool ok = payload ? (counter == ((last + 1) & 0x0F) || counter == last) : counter == last;
    if (!ok) ++m_continuityErrors;
}

void StreamAnalysis::Add(const std::uint8_t* packet, std::uint32_t header) {
    ++m_packets;
    ++m_pids[PacketPid(packet)];
    CheckContinuity(packet);
    m_programs.Add(packet);

    if (m_clock != nullptr) {
        const std::uint64_t value = m_clock->value(header);
        // Adding the wrap first keeps the unsigned difference from going below zero: with a wrap
        // of 2^30, a step from 2^30 - 10 to 5 is 15 ticks. Whole wraps between two headers cannot
        // be seen.
        if (m_haveHeader) m_headerTime += (value + m_clock->wrap - m_lastHeaderValue) % m_clock->wrap;
        m_haveHeader = true;
        m_lastHeaderValue = value;
    }
    // Runs after the header time has moved on, so a PCR is compared with the header of its own
    // packet. It is called without a clock too, which keeps the follower's state up to date.
    const std::optional<PcrSighting> pcr = m_follower.Follow(packet);
    if (!pcr || m_clock == nullptr) return;

    TimingPoint point;
    point.packet = pcr->ullPacket;
    const double headerStep = static_cast<double>(m_headerTime - m_headerAtPcr) / m_clock->hz;
    if (m_timing.empty()) {
        m_headerAtFirstPcr = m_headerTime;
        // The first PCR ends no interval, so it has no pace; the NaN keeps it out of the plot's
        // ranges.
        point.headerPace = point.pcrPace = NAN;
    } else {
        const double packets = static_cast<double>(pcr->ullPackets);
        point.restart = !pcr->bContinues;
        // Across a restart the PCR timeline moves with the header clock.
        const double pcrStep = point.restart ? headerStep : static_cast<double>(pcr->llStep) / double{kPcrHz};
        // At a restart both timelines gain the same amount, so the offset carries over unchanged.
        m_pcrSeconds += pcrStep;
        // Seconds turned into cycle clock ticks, whichever header clock is in use: 0.01 s over 100
        // packets is 2457.6 ticks of 24.576 MHz per packet.
        point.headerPace = headerStep * kTicksPerSecond / packets;
        point.pcrPace = point.restart ? NAN : pcrStep * kTicksPerSecond / packets;
        point.outOfWindow = !point.restart &&
                            !IsPaceAccepted(IntervalPace(*pcr));
    }
    m_headerAtPcr = m_headerTime;
    point.seconds = m_pcrSeconds;
    const double headerSeconds = static_cast<double>(m_headerTime - m_headerAtFirstPcr) / m_clock->hz;
    point.headerSeconds = headerSeconds;
    // Positive when the header clock is ahead of the PCRs.
    point.offsetMs = (headerSeconds - m_pcrSeconds) * 1000.0;
    m_timing.push_back(point);
}

TimingSummary StreamAnalysis::Summary() const {
    TimingSummary s;
    s.pcrs = m_timing.size();
    if (m_timing.empty()) return s;
    s.minMs = s.maxMs = m_timing.front().offsetMs;
    for (const TimingPoint& p : m_timing) {
        s.minMs = std::min(s.minMs, p.offsetMs);
        s.maxMs = std::max(s.maxMs, p.offsetMs);
        s.restarts += p.restart;
        s.outOfWindow += p.outOfWindow;
    }
    s.finalMs = m_timing.back().offsetMs;
    // From three points on, the first interval is left out of the rate.
    const TimingPoint& from = m_timing[m_timing.size() >= 3 ? 1 : 0];
    const TimingPoint& to = m_timing.back();
    if (to.seconds > from.seconds) {
        // 10.0001 s of header time over 10 s of PCR time is 10 ppm; positive means the header
        // clock runs fast.
        s.rateErrorPpm = ((to.headerSeconds - from.headerSeconds) / (to.seconds - from.seconds) - 1.0) * 1e6;
    }
    return s;
}

// A PID can have several roles, joined by commas, as in "H.264 video (stream type 0x1B), PCR". The
// result is empty when none is known.
std::string StreamAnalysis::PidLabel(std::uint16_t pid) const {
    std::string label;
    const auto add = [&](const std::string& text) { label += (label.empty() ? "" : ", ") + text; };
    if (pid == 0) add("PAT");
    const std::vector<MappedProgram>& programs = m_programs.Programs();
    for (const MappedProgram& program : programs) {
        const std::string of = programs.size() > 1 ? " of program " + std::to_string(program.number) : "";
        if (pid == program.pmtPid) add("PMT of program " + std::to_string(program.number));
        // Streams and PCR PID are used once the program's PMT has been found; the PMT's own PID is
        // labelled before that.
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

}  // namespace zembrel::cli
