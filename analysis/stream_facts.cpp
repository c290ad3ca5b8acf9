/*
 * Gathers counts and extremes from the PAT and PCR callbacks and puts them into words. OnPat keeps
 * track of the followed program, while OnPcr has m_track judge each reading against the one before
 * and folds the continuing intervals into the totals. Both hand changes to NoteProgramChange. The
 * text methods only read what was gathered and can be called at any point.
 */
#include "stream_facts.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace zembrel {
namespace {

// The format must take exactly one double; text beyond 63 characters is cut off.
std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

std::string ProgramChange::Text() const {
    const auto pid = [](std::uint16_t wPid) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04X", unsigned{wPid});
        return std::string(text);
    };
    const std::string program = "program " + std::to_string(wProgramNumber);
    switch (kind) {
        case Kind::kNone: return {};
        case Kind::kDropped: return "a PAT no longer lists " + program + ", which was followed";
        case Kind::kLastProgram:
            return "a PAT whose last program is no longer " + std::to_string(wFrom) + " but " + std::to_string(wTo) +
                   ", which was followed from there";
        case Kind::kPmtPid: return "a PAT gives " + program + " the PMT PID " + pid(wTo) + " in place of " + pid(wFrom);
        case Kind::kPcrPid: return "the PCR PID changed from " + pid(wFrom) + " to " + pid(wTo);
    }
    return {};
}

void StreamFacts::NoteProgramChange(const zembrel::ProgramChange& change) {
    // The count is tested before it goes up, so only the first change is stored while all are
    // counted.
    if (m_v.programChanges++ == 0) m_v.firstChange = change;
}

void StreamFacts::OnPat(const std::uint8_t* pPayload, std::uint32_t cbPayload) {
    bool bRead = false;
    std::optional<PatEntry> followed;  // of this PAT, by the rule the converter follows
    ReadPat(pPayload, cbPayload, [&](std::uint16_t wProgramNumber, std::uint16_t wPmtPid) {
        bRead = true;
        // Each matching entry overwrites the one before, so where several match, the last in the
        // PAT wins.
        if (FollowsPatEntry(m_programChoice, wProgramNumber)) followed = PatEntry{wProgramNumber, wPmtPid};
        const auto known = std::find_if(m_v.patPrograms.begin(), m_v.patPrograms.end(), [&](const PatEntry& entry) {
            return entry.wProgramNumber == wProgramNumber;
        });
        if (known != m_v.patPrograms.end()) {
            known->wPmtPid = wPmtPid;
        } else if (m_v.patPrograms.size() < kKeptPrograms) {
            m_v.patPrograms.push_back({wProgramNumber, wPmtPid});
        }
    });
    // With no program followed yet there is nothing to compare, so the first one named is adopted
    // without counting as a change. A PAT that gave no entry leaves followed empty and alters
    // nothing, so it is not taken for a dropped program.
    if (!bRead || !m_followed) {
        if (followed) m_followed = followed;
        return;
    }
    using Kind = zembrel::ProgramChange::Kind;
    const std::uint16_t wProgram = m_followed->wProgramNumber;
    if (!followed) {
        // Once, not at each PAT that repeats the same list.
        if (!m_followedUnlisted) NoteProgramChange({Kind::kDropped, wProgram, 0, 0});
        m_followedUnlisted = true;
        return;  // the converter keeps the PIDs it had
    }
    // Listed again, so a later drop counts as a new change.
    m_followedUnlisted = false;
    // One PAT notes at most one change: when the program number differs, its PMT PID is not
    // compared as well.
    if (followed->wProgramNumber != wProgram) {
        NoteProgramChange({Kind::kLastProgram, wProgram, wProgram, followed->wProgramNumber});
    } else if (followed->wPmtPid != m_followed->wPmtPid) {
        NoteProgramChange({Kind::kPmtPid, wProgram, m_followed->wPmtPid, followed->wPmtPid});
    }
    // Later PATs are compared with this one, so a lasting change is noted once and not at every
    // repeat.
    m_followed = followed;
}

void StreamFacts::OnPcr(const PcrReading& reading) {
    ++m_v.pcrs;
    if (m_pcrPid && *m_pcrPid != reading.wPid) {
        // The program number is left at 0, since the text for this kind names only the two PIDs.
        NoteProgramChange({zembrel::ProgramChange::Kind::kPcrPid, 0, *m_pcrPid, reading.wPid});
    }
    m_pcrPid = reading.wPid;
    if (reading.bAccepted && !m_v.firstAccepted) m_v.firstAccepted = reading.ullPacket;
    const PcrSighting pcr = m_track.Next(reading);
    // Ahead of the returns below, so that the first PCR and those that restart the clock are
    // handed on too.
    if (m_sightings != nullptr) m_sightings->push_back(pcr);
    // The first PCR has nothing to be measured from: it counts as a PCR, but neither as an
    // interval nor as a restart.
    if (!pcr.bHasPrevious) return;
    if (!pcr.bContinues) {
        ++m_v.restarts;
        return;
    }
    const double mbps = RateMbps(pcr.ullPackets, pcr.llStep);
    // A step of kPcrHz / 25 periods gives 40 ms.
    const double ms = static_cast<double>(pcr.llStep) * 1000.0 / static_cast<double>(kPcrHz);
    const double pace = IntervalPace(pcr);
    // The first interval sets both ends of each range; starting from the initial zeros, the minima
    // would never leave 0.
    if (m_v.intervals++ == 0) {
        m_v.minMbps = m_v.maxMbps = mbps;
        m_v.minIntervalMs = m_v.maxIntervalMs = ms;
        m_v.minPace = m_v.maxPace = pace;
    } else {
        m_v.minMbps = std::min(m_v.minMbps, mbps);
        m_v.maxMbps = std::max(m_v.maxMbps, mbps);
        m_v.minIntervalMs = std::min(m_v.minIntervalMs, ms);
        m_v.maxIntervalMs = std::max(m_v.maxIntervalMs, ms);
        m_v.minPace = std::min(m_v.minPace, pace);
        m_v.maxPace = std::max(m_v.maxPace, pace);
    }
    // Packets and periods are summed separately so that the average is total packets over total
    // time; a mean of the single rates would give short intervals too much weight.
    m_v.intervalPackets += pcr.ullPackets;
    m_v.periods += pcr.llStep;
    // A rejected interval still counts in the totals and ranges above.
    if (!IsPaceAccepted(pace)) ++m_v.outOfWindow;
}

std::string StreamFacts::RateText() const {
    if (m_v.intervals == 0) return "unknown (fewer than two PCRs)";
    const double spread = m_v.maxMbps - m_v.minMbps;
    // A spread within one percent of the highest rate reads as constant: 9.95 to 10.00 prints one
    // average, 9.80 to 10.00 prints the range.
    if (spread <= 0.01 * m_v.maxMbps) return Format("%.2f Mbit/s", AverageMbps());
    return Format("%.2f", m_v.minMbps) + " to " + Format("%.2f Mbit/s", m_v.maxMbps) + ", " +
           Format("%.2f on average", AverageMbps());
}

std::string StreamFacts::ElsewhereText() const {
    std::string where = m_v.pidsElsewhere == 1 ? "PID " : "PIDs ";
    std::size_t listed = 0;
    // The map is ordered by PID, so the lowest PIDs are named, not those with the most PCRs.
    for (const auto& [pid, count] : m_v.pcrsElsewhere) {
        if (listed == kElsewhereListed) break;
        char text[48];
        std::snprintf(text, sizeof text, "%s0x%04X (%" PRIu64 ")", listed == 0 ? "" : ", ", unsigned{pid}, count);
        where += text;
        ++listed;
    }
    // Uses the separate PID count, which may exceed the entries in the map: with 13 PIDs and 8
    // named, this adds "and 5 more PIDs".
    if (m_v.pidsElsewhere > listed) {
        where += " and " + std::to_string(m_v.pidsElsewhere - listed) + " more PID" +
                 (m_v.pidsElsewhere - listed == 1 ? "" : "s");
    }
    return where;
}

}  // namespace zembrel
