/*
 * Turns the program lists and PCRs of a transport stream into running facts, then words them for a
 * report. OnPat and OnPcr take their input in stream order, since each compares the new entry or
 * reading with what the call before left behind. Both pass changes to NoteProgramChange, which
 * holds one text and a count. OnPcr sums up intervals as minima, maxima and totals, and the text
 * and print methods read these without changing them, with m_intervals telling whether there is a
 * rate to show.
 */
#include "stream_facts.h"

#include <algorithm>
#include <cinttypes>
#include <string>

namespace zembrel::cli {
namespace {

// The rate whose estimate is the pace: packets per second are ticks per
// second over ticks per packet, and the estimate carries 0.06 % on top.
double RateOfPace(double pace) {
    // Bits per packet times packets per second. A pace of 2459.07 gives 1504 x 24,576,000 x 1.0006
    // / 2459.07 / 1e6, about 15.04 Mbit/s; without the allowance the result would lie 0.06 % below
    // the stream's rate.
    return kTransportPacketSize * 8.0 * (double{kTicksPerCycle} * kCyclesPerSecond) * kPaceAllowance / pace / 1e6;
}

std::string Format(const char* format, double value) {
    // snprintf cuts a longer text to fit and still ends it with a null byte.
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

// The pace is the divisor, so the most ticks per packet give the lowest rate and the fewest the
// highest.
double PaceWindowLowMbps() { return RateOfPace(kMaxTicksPerPacket); }
double PaceWindowHighMbps() { return RateOfPace(kMinTicksPerPacket); }

void StreamFacts::NoteProgramChange(std::string change) {
    // The first change keeps its text; later ones just raise the count.
    if (m_programChanges++ == 0) m_programChange = std::move(change);
}

void StreamFacts::OnPat(const std::uint8_t* pPayload, std::uint32_t cbPayload) {
    bool bRead = false;
    std::optional<PatEntry> followed;  // of this PAT, by the rule the converter follows
    ReadPat(pPayload, cbPayload, [&](std::uint16_t wProgramNumber, std::uint16_t wPmtPid) {
        bRead = true;
        // A later match overwrites an earlier one, so where several entries match, the last listed
        // is followed.
        if (FollowsPatEntry(m_programChoice, wProgramNumber)) followed = PatEntry{wProgramNumber, wPmtPid};
        const auto known = std::find_if(m_patPrograms.begin(), m_patPrograms.end(), [&](const PatEntry& entry) {
            return entry.wProgramNumber == wProgramNumber;
        });
        // A program already known takes the new PMT PID even when the list is full; the limit
        // holds back new numbers alone. Programs that a later PAT leaves out stay in the list.
        if (known != m_patPrograms.end()) {
            known->wPmtPid = wPmtPid;
        } else if (m_patPrograms.size() < kKeptPrograms) {
            m_patPrograms.push_back({wProgramNumber, wPmtPid});
        }
    });
    // With no entry read, or no program followed so far, there is nothing to compare, so no change
    // is noted. The first match becomes the program followed.
    if (!bRead || !m_followed) {
        if (followed) m_followed = followed;
        return;
    }
    const auto pid = [](std::uint16_t wPid) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04X", unsigned{wPid});
        return std::string(text);
    };
    const std::string program = "program " + std::to_string(m_followed->wProgramNumber);
    if (!followed) {
        // Once, not at each PAT that repeats the same list.
        if (!m_followedUnlisted) NoteProgramChange("a PAT no longer lists " + program + ", which was followed");
        // m_followed stays as it was, so a PAT that lists a program again is compared with the
        // last one followed.
        m_followedUnlisted = true;
        return;  // the converter keeps the PIDs it had
    }
    m_followedUnlisted = false;
    // When number and PMT PID both differ, the new number alone is reported.
    if (followed->wProgramNumber != m_followed->wProgramNumber) {
        NoteProgramChange("a PAT whose last program is no longer " + std::to_string(m_followed->wProgramNumber) +
                          " but " + std::to_string(followed->wProgramNumber) + ", which was followed from there");
    } else if (followed->wPmtPid != m_followed->wPmtPid) {
        NoteProgramChange("a PAT gives " + program + " the PMT PID " + pid(followed->wPmtPid) + " in place of " +
                          pid(m_followed->wPmtPid));
    }
    m_followed = followed;
}

void StreamFacts::OnPcr(const PcrReading& reading) {
    ++m_pcrs;
    // The first PCR sets the PID without a note, as there is none before it.
    if (m_pcrPid && *m_pcrPid != reading.wPid) {
        char text[96];
        std::snprintf(text, sizeof text, "the PCR PID changed from 0x%04X to 0x%04X", unsigned{*m_pcrPid},
                      unsigned{reading.wPid});
        NoteProgramChange(text);
    }
    m_pcrPid = reading.wPid;
    if (reading.bAccepted && !m_firstAccepted) m_firstAccepted = reading.ullPacket;
    const PcrSighting pcr = m_track.Next(reading);
    // Stored before the returns below, so a first PCR and a restart are kept too.
    if (m_sightings != nullptr) m_sightings->push_back(pcr);
    if (!pcr.bHasPrevious) return;
    // A step across a restart measures no time, so it stays out of the extremes and totals.
    if (!pcr.bContinues) {
        ++m_restarts;
        return;
    }
    // For example, 100 packets over 270,000 periods of 27 MHz are 150,400 bits in 10 ms, or 15.04
    // Mbit/s.
    const double mbps = RateMbps(pcr.ullPackets, pcr.llStep);
    const double ms = static_cast<double>(pcr.llStep) * 1000.0 / static_cast<double>(kPcrHz);
    const double pace = IntervalPace(pcr);
    // The first interval sets both ends of each range; otherwise a starting value could pass for a
    // minimum.
    if (m_intervals++ == 0) {
        m_minMbps = m_maxMbps = mbps;
        m_minIntervalMs = m_maxIntervalMs = ms;
        m_minPace = m_maxPace = pace;
    } else {
        m_minMbps = std::min(m_minMbps, mbps);
        m_maxMbps = std::max(m_maxMbps, mbps);
        m_minIntervalMs = std::min(m_minIntervalMs, ms);
        m_maxIntervalMs = std::max(m_maxIntervalMs, ms);
        m_minPace = std::min(m_minPace, pace);
        m_maxPace = std::max(m_maxPace, pace);
    }
    m_intervalPackets += pcr.ullPackets;
    m_periods += pcr.llStep;
    if (!IsPaceAccepted(pace)) ++m_outOfWindow;
}

std::string StreamFacts::RateText() const {
    if (m_intervals == 0) return "unknown (fewer than two PCRs)";
    const double spread = m_maxMbps - m_minMbps;
    // Rates within 1 % of the highest count as steady: 14.95 and 15.04 print as one average, 7.52
    // and 15.04 as a range with its average.
    if (spread <= 0.01 * m_maxMbps) return Format("%.2f Mbit/s", AverageMbps());
    return Format("%.2f", m_minMbps) + " to " + Format("%.2f Mbit/s", m_maxMbps) + ", " +
           Format("%.2f on average", AverageMbps());
}

std::string StreamFacts::ElsewhereText() const {
    std::string where = m_pcrsElsewhere.size() == 1 ? "PID " : "PIDs ";
    std::size_t listed = 0;
    for (const auto& [pid, count] : m_pcrsElsewhere) {
        if (listed == kElsewhereListed) break;
        char text[48];
        std::snprintf(text, sizeof text, "%s0x%04X (%" PRIu64 ")", listed == 0 ? "" : ", ", unsigned{pid}, count);
        where += text;
        ++listed;
    }
    // The PIDs beyond the limit are counted, not named: with 5 PIDs and a limit of 3 the text
    // would end in "and 2 more PIDs".
    if (m_pcrsElsewhere.size() > listed) {
        where += " and " + std::to_string(m_pcrsElsewhere.size() - listed) + " more PID" +
                 (m_pcrsElsewhere.size() - listed == 1 ? "" : "s");
    }
    return where;
}

void StreamFacts::PrintElsewhere(std::FILE* to) const {
    // ElsewhereText would give a bare "PIDs " for an empty list, so the line is left out.
    if (m_pcrsElsewhere.empty()) return;
    std::fprintf(to, "  PCRs elsewhere   on %s, not the PCR PID, so not followed\n", ElsewhereText().c_str());
}

void StreamFacts::PrintRate(std::FILE* to, bool paceEstimates) const {
    // No interval can mean too few PCRs, or several of which each restarts the clock; the text
    // tells the two apart.
    if (m_intervals == 0) {
        std::fprintf(to, "  stream rate      unknown: %s (the pace follows %.2f to %.2f Mbit/s)\n",
                     Pcrs() < 2 ? "fewer than two PCRs on the PCR PID" : "no PCR continues the clock of the one before",
                     PaceWindowLowMbps(), PaceWindowHighMbps());
    } else {
        std::fprintf(to, "  stream rate      %s by its PCRs over %.3f s (the pace follows %.2f to %.2f Mbit/s)\n",
                     RateText().c_str(), PcrSeconds(), PaceWindowLowMbps(), PaceWindowHighMbps());
    }
    if (paceEstimates && m_intervals != 0) {
        // Estimates within 0.1 % of the highest print as a single figure, the lowest: 2459.07 and
        // 2460 do, 2459.07 and 4918.15 make a range.
        const std::string range = m_maxPace - m_minPace <= 0.001 * m_maxPace
                                      ? Format("%.3f", m_minPace)
                                      : Format("%.3f", m_minPace) + " to " + Format("%.3f", m_maxPace);
        std::fprintf(to, "  pace estimates   %s ticks per packet from the PCR intervals (accepted: %.0f to %.0f)\n",
                     range.c_str(), kMinTicksPerPacket, kMaxTicksPerPacket);
    }
    if (m_restarts != 0) {
        std::fprintf(to, "  PCR restarts     %" PRIu64 " (the PCR clock jumped or went back)\n", m_restarts);
    }
}

}  // namespace zembrel::cli
