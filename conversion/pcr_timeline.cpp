#include "pcr_timeline.h"

#include <algorithm>
#include <cmath>

#include "packet_boundary.h"
#include "program_follower.h"
#include "transport_tables.h"

namespace zembrel {
namespace {

constexpr std::uint64_t kPacket = kTransportPacketSize;
constexpr std::size_t kPacketBytes = kTransportPacketSize;
// Bytes past the end of a range that a piece reaches, so that the packets
// in step near its end are judged as a walk over the whole file judges them.
constexpr std::uint64_t kPieceMargin = 20 * kPacket;
// Packets before a range that a walk over it starts from.
constexpr std::uint64_t kWalkLead = 8 * kPacket;

// 27 MHz periods in 100-ns units.
std::int64_t PcrToTime(std::int64_t llPeriods) { return llPeriods * 10 / 27; }

// The PCR of a packet on wPid, read as the converter reads it, and its
// discontinuity_indicator (a field that holds a PCR holds its flags byte).
std::optional<std::pair<std::int64_t, bool>> PcrOn(const std::uint8_t* pPacket, std::uint16_t wPid) {
    if (pPacket[0] != 0x47 || PacketPid(pPacket) != wPid) return std::nullopt;
    const std::uint32_t header = (std::uint32_t{LoadBigEndian16(pPacket)} << 16) | LoadBigEndian16(pPacket + 2);
    const PacketFields fields = LocatePacketFields(header, pPacket, kTransportPacketSize);
    if (fields.cbField == 0) return std::nullopt;
    const std::optional<std::int64_t> pcr = ReadPcr(pPacket + 4, fields.cbField);
    if (!pcr) return std::nullopt;
    return std::pair{*pcr, (pPacket[5] & 0x80) != 0};
}

// The periods per byte from one PCR to the next when the step between them
// continues a clock (1 to kMaxPcrStep periods), else 0 (not known).
double PeriodsPerByte(std::uint64_t ullFrom, std::int64_t llFromPcr, std::uint64_t ullTo, std::int64_t llToPcr) {
    const std::int64_t llStep = PcrStep(llFromPcr, llToPcr);
    if (ullTo <= ullFrom || llStep == 0 || llStep > kMaxPcrStep) return 0;
    return static_cast<double>(llStep) / static_cast<double>(ullTo - ullFrom);
}

// The byte where llTime falls between two PCRs, by the bytes.
std::uint64_t ByteBetween(std::uint64_t ullFrom, std::int64_t llFromTime, std::uint64_t ullTo, std::int64_t llToTime,
                          std::int64_t llTime) {
    if (llToTime <= llFromTime || ullTo <= ullFrom) return ullFrom;
    const double d = static_cast<double>(llTime - llFromTime) / static_cast<double>(llToTime - llFromTime);
    return ullFrom + static_cast<std::uint64_t>(std::clamp(d, 0.0, 1.0) * static_cast<double>(ullTo - ullFrom));
}

// The time of a byte between two PCRs, by the bytes.
std::int64_t TimeBetween(std::uint64_t ullFrom, std::int64_t llFromTime, std::uint64_t ullTo, std::int64_t llToTime,
                         std::uint64_t ullBytes) {
    if (ullTo <= ullFrom) return llFromTime;
    const double d = static_cast<double>(ullBytes - ullFrom) / static_cast<double>(ullTo - ullFrom);
    return llFromTime + static_cast<std::int64_t>(std::clamp(d, 0.0, 1.0) * static_cast<double>(llToTime - llFromTime));
}

}  // namespace

TimelineResult CPcrTimeline::Read(const ReadFileBytes& read, std::uint64_t ullLength) {
    *this = {};
    m_Read = read;
    m_ullLength = ullLength;
    // The end's read starts at a multiple of 188 bytes and reaches the
    // file's end: up to a packet more than a MiB.
    std::vector<std::uint8_t> bytes(kReadBytes + kPacket);
    // The start: the program, its PCR PID, its first PCR and the rate up
    // to the next one that continues its clock.
    std::optional<std::size_t> cbRead = read(0, std::span(bytes).first(kReadBytes));
    if (!cbRead) return TimelineResult::kUnreadable;
    CProgramFollower follower;
    std::optional<PcrSighting> first;
    std::optional<PcrSighting> second;
    for (std::size_t at = 0; at + kPacket <= *cbRead && !second; at += kPacket) {
        const std::optional<PcrSighting> pcr = follower.Follow(bytes.data() + at);
        if (!pcr) continue;
        if (!first) {
            first = pcr;
        } else if (pcr->bContinues) {
            second = pcr;
        }
    }
    if (!first) return TimelineResult::kNoPcr;
    const auto unreadable = [this] {
        *this = {};
        return TimelineResult::kUnreadable;
    };
    m_wPid = first->wPid;
    const PcrPoint firstPcr{first->ullPacket * kPacket, first->llPcr, false};
    // The end: the last PCR on that PID, in the last whole packets, where
    // the packets lie there, and the one before it.
    const std::uint64_t ullEndFrom = (ullLength > kReadBytes ? ullLength - kReadBytes : 0) / kPacket * kPacket;
    if (!(cbRead = read(ullEndFrom, std::span(bytes).first(static_cast<std::size_t>(
              std::min<std::uint64_t>(bytes.size(), ullLength - ullEndFrom)))))) {
        return TimelineResult::kUnreadable;
    }
    PcrPoint lastPcr = firstPcr;
    std::optional<PcrPoint> beforeLast;
    const std::span<const std::uint8_t> end(bytes.data(), *cbRead);
    WalkPacketsInStep(end, 0, [&](std::size_t at) {
        const auto pcr = PcrOn(end.data() + at, m_wPid);
        if (!pcr || ullEndFrom + at <= lastPcr.ullAt) return;
        if (lastPcr.ullAt >= ullEndFrom) beforeLast = lastPcr;
        lastPcr = {ullEndFrom + at, pcr->first, pcr->second};
    });
    if (lastPcr.ullAt < ullEndFrom && ullEndFrom > firstPcr.ullAt) {
        // PCRs further apart than the end's read: the last one before it.
        if (const std::optional<PcrPoint> before = PcrBefore(ullEndFrom, firstPcr.ullAt + 1)) lastPcr = *before;
        if (m_bReadFailed) return unreadable();
    }
    const std::int64_t llSpan = PcrToTime(PcrStep(firstPcr.llPcr, lastPcr.llPcr));
    bool bOneClock = true;
    if (second) {
        // The time the bytes between the two would take at the start's rate.
        const double dTimePerByte = static_cast<double>(PcrToTime(second->llStep)) /
                                    static_cast<double>((second->ullPacket - first->ullPacket) * kPacket);
        const double dExpected = static_cast<double>(lastPcr.ullAt - firstPcr.ullAt) * dTimePerByte;
        bOneClock = std::abs(static_cast<double>(llSpan) - dExpected) <= dExpected * 0.1 + 2'000'000.0;
    }
    TimelineResult result = TimelineResult::kOneClock;
    if (!bOneClock) {
        result = TimelineResult::kProbed;
        // The probes, in the file's order: the first PCR with the start's
        // rate, kProbes - 1 places between, the last PCR with the rate
        // before it.
        std::vector<Probe> probes;
        const PcrPoint secondPcr{second ? second->ullPacket * kPacket : 0, second ? second->llPcr : 0, false};
        probes.push_back(ProbeOf(firstPcr, second ? &secondPcr : nullptr));
        // Each probe reads no further than the next one's place, so that
        // a file whose PCRs lie far apart is read once at most.
        const std::uint64_t cbSpacing = (lastPcr.ullAt - firstPcr.ullAt) / kProbes;
        for (std::size_t i = 1; i < kProbes; ++i) {
            const std::uint64_t ullPlace = firstPcr.ullAt + cbSpacing * i;
            const std::optional<Probe> probe = ProbeFrom(std::max(ullPlace, probes.back().pcr.ullAt + 1), lastPcr.ullAt,
                                                         std::min(ullPlace + cbSpacing, lastPcr.ullAt));
            if (m_bReadFailed) return unreadable();
            if (probe) probes.push_back(*probe);
        }
        if (lastPcr.ullAt > probes.back().pcr.ullAt) {
            // The rate at the end: the interval before the last PCR.
            probes.push_back({lastPcr,
                              beforeLast ? PeriodsPerByte(beforeLast->ullAt, beforeLast->llPcr, lastPcr.ullAt, lastPcr.llPcr) : 0,
                              lastPcr.ullAt});
        }
        std::size_t cProbesLeft = kMaxRestartProbes;
        for (std::size_t i = 0; i + 1 < probes.size(); ++i) {
            if (MayContinue(probes[i], probes[i + 1])) continue;
            if (!FindRestarts(probes[i], probes[i + 1], cProbesLeft)) return unreadable();
        }
        std::sort(m_Restarts.begin(), m_Restarts.end(),
                  [](const Restart& a, const Restart& b) { return a.from.ullAt < b.from.ullAt; });
    }
    // The clocks between the restarts; across each restart the time goes
    // on at the rate of the interval before it.
    Clock clock{firstPcr, lastPcr, 0};
    for (const Restart& restart : m_Restarts) {
        clock.last = restart.from;
        m_Clocks.push_back(clock);
        const double dPeriods = restart.dPeriodsPerByte * static_cast<double>(restart.to.ullAt - restart.from.ullAt);
        clock = {restart.to, lastPcr, LastTime(m_Clocks.back()) + PcrToTime(static_cast<std::int64_t>(dPeriods))};
    }
    m_Clocks.push_back(clock);
    m_llDuration = LastTime(m_Clocks.back());
    return result;
}

std::vector<std::uint64_t> CPcrTimeline::Restarts() const {
    std::vector<std::uint64_t> restarts;
    for (const Restart& restart : m_Restarts) restarts.push_back(restart.to.ullAt);
    return restarts;
}

bool CPcrTimeline::ScanPcrs(std::uint64_t ullFrom, std::uint64_t ullTo,
                            const std::function<Scan(const PcrPoint&)>& visit) {
    std::vector<std::uint8_t> bytes;
    std::size_t cbPiece = kProbeBytes;
    // Whether the piece starts where a walk stopped (a packet's start, or a
    // place judged again): else it may start inside a packet, and its first
    // packet in step is looked for by the sync bytes. The walk starts a few
    // packets early, so that it hands over a packet cut short by bytes lost
    // after it, as a walk from the file's start does.
    bool bAtWalk = false;
    for (std::uint64_t ullAt = ullFrom > kWalkLead ? ullFrom - kWalkLead : 0; ullAt < ullTo && ullAt < m_ullLength;) {
        const std::uint64_t ullEnd = std::min({m_ullLength, ullAt + cbPiece, ullTo + kPieceMargin});
        bytes.resize(static_cast<std::size_t>(ullEnd - ullAt));
        const std::optional<std::size_t> cbRead = m_Read(ullAt, bytes);
        if (!cbRead) {
            m_bReadFailed = true;
            return false;
        }
        const std::span<const std::uint8_t> piece(bytes.data(), *cbRead);
        const std::size_t grid = static_cast<std::size_t>((kPacket - ullAt % kPacket) % kPacket);
        std::optional<std::size_t> begin = std::size_t{0};
        if (!bAtWalk) begin = PacketStartNear(piece, 0, grid);
        bool bStop = false;
        std::size_t cbWalked = 0;
        if (begin) {
            const std::span<const std::uint8_t> walk = piece.subspan(*begin);
            cbWalked = *begin + WalkPacketsInStep(walk, (grid + kPacketBytes - *begin % kPacketBytes) % kPacketBytes, [&](std::size_t at) {
                           const std::uint64_t ullPacket = ullAt + *begin + at;
                           if (bStop || ullPacket < ullFrom) return;
                           if (ullPacket >= ullTo) {
                               bStop = true;
                               return;
                           }
                           const auto pcr = PcrOn(walk.data() + at, m_wPid);
                           if (pcr && visit({ullPacket, pcr->first, pcr->second}) == Scan::kStop) bStop = true;
                       });
        }
        if (bStop || *cbRead < bytes.size() || ullEnd >= m_ullLength) return true;
        // The next piece starts where this one's walk stopped, so that no
        // packet is cut between two; a piece with no packet in step at all
        // is passed over but its last packets' worth, judged again.
        bAtWalk = begin && cbWalked > *begin;
        ullAt += bAtWalk ? cbWalked : piece.size() - 4 * kPacket;
        cbPiece = std::min(cbPiece * 4, kReadBytes);
    }
    return true;
}

std::optional<std::vector<CPcrTimeline::PcrPoint>> CPcrTimeline::PcrsFrom(std::uint64_t ullFrom, std::uint64_t ullTo,
                                                                          std::size_t cMax) {
    std::vector<PcrPoint> pcrs;
    const bool bRead = ScanPcrs(ullFrom, ullTo, [&](const PcrPoint& pcr) {
        pcrs.push_back(pcr);
        return pcrs.size() < cMax ? Scan::kGoOn : Scan::kStop;
    });
    if (!bRead) return std::nullopt;
    return pcrs;
}

std::optional<CPcrTimeline::PcrPoint> CPcrTimeline::PcrBefore(std::uint64_t ullBefore, std::uint64_t ullFloor) {
    // Back from ullBefore in reads that grow fourfold, each walked forward.
    for (std::uint64_t cbBack = kProbeBytes;; cbBack *= 4) {
        const std::uint64_t ullFrom = ullBefore > ullFloor + cbBack ? ullBefore - cbBack : ullFloor;
        std::optional<PcrPoint> last;
        if (!ScanPcrs(ullFrom, ullBefore, [&](const PcrPoint& pcr) {
                last = pcr;
                return Scan::kGoOn;
            })) {
            return std::nullopt;
        }
        if (last || ullFrom == ullFloor) return last;
    }
}

std::optional<CPcrTimeline::PcrPoint> CPcrTimeline::PcrBetween(std::uint64_t ullLow, std::uint64_t ullMiddle,
                                                                std::uint64_t ullHigh) {
    const std::optional<std::vector<PcrPoint>> pcrs = PcrsFrom(ullMiddle, ullHigh, 1);
    if (!pcrs) return std::nullopt;
    if (!pcrs->empty()) return pcrs->front();
    return PcrBefore(ullMiddle, ullLow + 1);
}

std::optional<CPcrTimeline::Probe> CPcrTimeline::ProbeFrom(std::uint64_t ullFrom, std::uint64_t ullTo,
                                                           std::uint64_t ullRateTo) {
    // The PCR and the next one in one walk.
    std::vector<PcrPoint> pcrs;
    const bool bRead = ScanPcrs(ullFrom, ullRateTo, [&](const PcrPoint& pcr) {
        if (pcrs.empty() && pcr.ullAt >= ullTo) return Scan::kStop;
        pcrs.push_back(pcr);
        return pcrs.size() < 2 ? Scan::kGoOn : Scan::kStop;
    });
    if (!bRead || pcrs.empty()) return std::nullopt;
    return ProbeOf(pcrs.front(), pcrs.size() > 1 ? &pcrs[1] : nullptr);
}

CPcrTimeline::Probe CPcrTimeline::ProbeOf(const PcrPoint& pcr, const PcrPoint* pNext) {
    Probe probe{pcr, 0, pcr.ullAt};
    if (pNext != nullptr && !pNext->bDiscontinuity) {
        probe.dPeriodsPerByte = PeriodsPerByte(pcr.ullAt, pcr.llPcr, pNext->ullAt, pNext->llPcr);
        probe.ullRateTo = pNext->ullAt;
    }
    return probe;
}

CPcrTimeline::Probe CPcrTimeline::ProbeAt(const PcrPoint& pcr, std::uint64_t ullRateTo) {
    const std::optional<std::vector<PcrPoint>> next = PcrsFrom(pcr.ullAt + 1, ullRateTo, 1);
    return ProbeOf(pcr, next && !next->empty() ? &next->front() : nullptr);
}

bool CPcrTimeline::MayContinue(const Probe& a, const Probe& b) {
    const std::int64_t llStep = PcrStep(a.pcr.llPcr, b.pcr.llPcr);
    if (llStep == 0) return false;
    const std::uint64_t cb = b.pcr.ullAt - a.pcr.ullAt;
    const double dPeriodsPerByte = static_cast<double>(llStep) / static_cast<double>(cb);
    double dLow = 0;
    double dHigh = 0;
    // A rate measured over the bytes between the two (the first's next PCR
    // is the second, or after it) tells nothing of them.
    for (const double d : {a.ullRateTo < b.pcr.ullAt ? a.dPeriodsPerByte : 0.0, b.dPeriodsPerByte}) {
        if (d == 0) continue;
        dLow = dLow == 0 ? d : std::min(dLow, d);
        dHigh = std::max(dHigh, d);
    }
    // Without a rate at either end, only a rate no stream has: a step back
    // read modulo the wrap, or a jump over few bytes.
    if (dHigh == 0) return RateMbps(cb / kPacket, llStep) >= kMinLongIntervalMbps;
    return dPeriodsPerByte >= dLow / kProbeRateFactor && dPeriodsPerByte <= dHigh * kProbeRateFactor;
}

bool CPcrTimeline::FindRestarts(const Probe& a, const Probe& b, std::size_t& cProbesLeft) {
    std::vector<std::pair<Probe, Probe>> suspects{{a, b}};
    while (!suspects.empty()) {
        const auto [from, to] = suspects.back();
        suspects.pop_back();
        // The PCR between the two nearest to the middle of their bytes.
        const std::uint64_t ullMiddle = std::max(from.pcr.ullAt + (to.pcr.ullAt - from.pcr.ullAt) / 2, from.pcr.ullAt + 1);
        if (cProbesLeft == 0) continue;  // looked at enough: one clock here
        --cProbesLeft;
        std::optional<Probe> middle;
        if (const std::optional<PcrPoint> pcr = PcrBetween(from.pcr.ullAt, ullMiddle, to.pcr.ullAt)) {
            middle = ProbeAt(*pcr, to.pcr.ullAt);
        }
        if (m_bReadFailed) return false;
        if (middle) {
            for (const auto& [x, y] : {std::pair{from, *middle}, std::pair{*middle, to}}) {
                if (!MayContinue(x, y)) suspects.push_back({x, y});
            }
            continue;
        }
        // Two PCRs one after the other: judged as the converter judges them,
        // after the one before.
        CPcrTrack track;
        const std::optional<PcrPoint> before = PcrBefore(from.pcr.ullAt, 0);
        if (m_bReadFailed) return false;
        if (before) track.Next(before->ullAt / kPacket, before->llPcr, m_wPid, before->bDiscontinuity);
        const PcrSighting into = track.Next(from.pcr.ullAt / kPacket, from.pcr.llPcr, m_wPid, from.pcr.bDiscontinuity);
        const PcrSighting step = track.Next(to.pcr.ullAt / kPacket, to.pcr.llPcr, m_wPid, to.pcr.bDiscontinuity);
        if (step.bContinues) continue;
        m_Restarts.push_back({from.pcr, to.pcr,
                              into.bContinues && before ? PeriodsPerByte(before->ullAt, before->llPcr, from.pcr.ullAt,
                                                                         from.pcr.llPcr)
                                                        : 0});
    }
    return true;
}

const CPcrTimeline::Clock* CPcrTimeline::ClockAt(std::uint64_t ullAt) const {
    const auto after = std::upper_bound(m_Clocks.begin(), m_Clocks.end(), ullAt,
                                        [](std::uint64_t at, const Clock& clock) { return at < clock.first.ullAt; });
    return after == m_Clocks.begin() ? &m_Clocks.front() : &*(after - 1);
}

std::int64_t CPcrTimeline::TimeIn(const Clock& clock, const PcrPoint& pcr) const {
    return clock.llTime + PcrToTime(PcrStep(clock.first.llPcr, pcr.llPcr));
}

std::uint64_t CPcrTimeline::TimeToBytes(std::int64_t llTime) {
    if (llTime <= 0 || !Known()) return 0;
    if (llTime >= m_llDuration) return m_Clocks.back().last.ullAt;
    const auto after = std::upper_bound(m_Clocks.begin(), m_Clocks.end(), llTime,
                                        [](std::int64_t t, const Clock& clock) { return t < clock.llTime; });
    const Clock& clock = after == m_Clocks.begin() ? m_Clocks.front() : *(after - 1);
    TimedPcr low{clock.first, clock.llTime};
    TimedPcr high{clock.last, LastTime(clock)};
    if (llTime >= high.llTime && after != m_Clocks.end()) {
        // In a restart's interval: by the bytes to the next clock's first PCR.
        return ByteBetween(high.pcr.ullAt, high.llTime, after->first.ullAt, after->llTime, llTime);
    }
    // Bisection on the clock's PCRs down to the two around the time; a
    // time of a PCR is its packet.
    while (high.pcr.ullAt - low.pcr.ullAt > kPacket) {
        const std::uint64_t ullMiddle = low.pcr.ullAt + (high.pcr.ullAt - low.pcr.ullAt) / 2;
        const std::optional<PcrPoint> pcr = PcrBetween(low.pcr.ullAt, ullMiddle, high.pcr.ullAt);
        if (!pcr) break;
        // A PCR off the clock between two of it (a restart not found) is
        // held between them.
        const TimedPcr middle{*pcr, std::clamp(TimeIn(clock, *pcr), low.llTime, high.llTime)};
        if (middle.llTime == llTime) return middle.pcr.ullAt;
        (middle.llTime < llTime ? low : high) = middle;
    }
    return ByteBetween(low.pcr.ullAt, low.llTime, high.pcr.ullAt, high.llTime, llTime);
}

std::int64_t CPcrTimeline::BytesToTime(std::uint64_t ullBytes) {
    if (!Known() || ullBytes <= m_Clocks.front().first.ullAt) return 0;
    if (ullBytes >= m_Clocks.back().last.ullAt) return m_llDuration;
    if (m_LastPair && ullBytes >= m_LastPair->first.pcr.ullAt && ullBytes < m_LastPair->second.pcr.ullAt) {
        const auto& [low, high] = *m_LastPair;
        return TimeBetween(low.pcr.ullAt, low.llTime, high.pcr.ullAt, high.llTime, ullBytes);
    }
    const Clock& clock = *ClockAt(ullBytes);
    TimedPcr low{clock.first, clock.llTime};
    TimedPcr high{clock.last, LastTime(clock)};
    if (ullBytes >= clock.last.ullAt) {
        // In a restart's interval: by the bytes to the next clock's first PCR.
        const Clock& next = *(&clock + 1);
        return TimeBetween(high.pcr.ullAt, high.llTime, next.first.ullAt, next.llTime, ullBytes);
    }
    // The PCRs around the byte, read where it is.
    if (const std::optional<PcrPoint> before = PcrBefore(ullBytes + 1, clock.first.ullAt)) {
        low = {*before, std::clamp(TimeIn(clock, *before), low.llTime, high.llTime)};
    }
    if (const std::optional<std::vector<PcrPoint>> pcrs = PcrsFrom(ullBytes + 1, clock.last.ullAt, 1);
        pcrs && !pcrs->empty()) {
        high = {pcrs->front(), std::clamp(TimeIn(clock, pcrs->front()), low.llTime, high.llTime)};
    }
    m_LastPair = {low, high};
    return TimeBetween(low.pcr.ullAt, low.llTime, high.pcr.ullAt, high.llTime, ullBytes);
}

}  // namespace zembrel
