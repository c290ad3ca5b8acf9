#include "pcr_timeline.h"

#include <algorithm>
#include <cmath>

#include "packet_boundary.h"
#include "program_follower.h"
#include "transport_tables.h"

namespace zembrel {
namespace {

constexpr std::uint64_t kPacket = kTransportPacketSize;

// 27 MHz periods in 100-ns units.
std::int64_t PcrToTime(std::int64_t llPeriods) { return llPeriods * 10 / 27; }

// The PCR of a packet on wPid, read as the converter reads it.
std::optional<std::int64_t> PcrOn(const std::uint8_t* pPacket, std::uint16_t wPid) {
    if (pPacket[0] != 0x47 || PacketPid(pPacket) != wPid) return std::nullopt;
    const std::uint32_t header = (std::uint32_t{LoadBigEndian16(pPacket)} << 16) | LoadBigEndian16(pPacket + 2);
    const PacketFields fields = LocatePacketFields(header, pPacket, kTransportPacketSize);
    if (fields.cbField == 0) return std::nullopt;
    return ReadPcr(pPacket + 4, fields.cbField);
}

}  // namespace

TimelineResult CPcrTimeline::Read(const ReadFileBytes& read, std::uint64_t ullLength) {
    m_Points.clear();
    m_llDuration = 0;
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
    const std::uint64_t ullFirstAt = first->ullPacket * kPacket;
    // The end: the last PCR on that PID, in the last whole packets, where
    // the packets lie there.
    const std::uint64_t ullEndFrom = (ullLength > kReadBytes ? ullLength - kReadBytes : 0) / kPacket * kPacket;
    if (!(cbRead = read(ullEndFrom, std::span(bytes).first(static_cast<std::size_t>(
              std::min<std::uint64_t>(bytes.size(), ullLength - ullEndFrom)))))) {
        return TimelineResult::kUnreadable;
    }
    std::int64_t llLastPcr = first->llPcr;
    std::uint64_t ullLastAt = ullFirstAt;
    const std::span<const std::uint8_t> end(bytes.data(), *cbRead);
    WalkPacketsInStep(end, 0, [&](std::size_t at) {
        const std::optional<std::int64_t> pcr = PcrOn(end.data() + at, first->wPid);
        if (!pcr || ullEndFrom + at <= ullLastAt) return;
        llLastPcr = *pcr;
        ullLastAt = ullEndFrom + at;
    });
    const std::int64_t llSpan = PcrToTime(PcrStep(first->llPcr, llLastPcr));
    bool bOneClock = true;
    if (second) {
        // The time the bytes between the two would take at the start's rate.
        const double dTimePerByte = static_cast<double>(PcrToTime(second->llStep)) /
                                    static_cast<double>((second->ullPacket - first->ullPacket) * kPacket);
        const double dExpected = static_cast<double>(ullLastAt - ullFirstAt) * dTimePerByte;
        bOneClock = std::abs(static_cast<double>(llSpan) - dExpected) <= dExpected * 0.1 + 2'000'000.0;
    }
    TimelineResult result = TimelineResult::kOneClock;
    if (bOneClock) {
        m_Points = {{ullFirstAt, 0}, {ullLastAt, llSpan}};
    } else if (!ScanEveryPcr(read, ullLength, first->wPid)) {
        m_Points.clear();
        return TimelineResult::kUnreadable;
    } else {
        result = TimelineResult::kEveryPcr;
    }
    m_llDuration = m_Points.back().llTime;
    return result;
}

bool CPcrTimeline::ScanEveryPcr(const ReadFileBytes& read, std::uint64_t ullLength, std::uint16_t wPid) {
    m_Points.clear();
    std::vector<std::uint8_t> bytes(kReadBytes / kPacket * kPacket);
    CPcrTrack track;
    double dTimePerByte = 0;
    for (std::uint64_t ullFrom = 0; ullFrom < ullLength;) {
        const std::optional<std::size_t> cbRead = read(ullFrom, bytes);
        if (!cbRead) return false;
        // Packet by packet where they lie, also where bytes were lost or
        // added on the way; the next piece starts where this one's walk
        // stopped, so that no packet is cut between two.
        const std::span<const std::uint8_t> piece(bytes.data(), *cbRead);
        const std::size_t cbWalked = WalkPacketsInStep(piece, static_cast<std::size_t>((kPacket - ullFrom % kPacket) % kPacket), [&](std::size_t at) {
            const std::uint8_t* p = piece.data() + at;
            const std::optional<std::int64_t> pcr = PcrOn(p, wPid);
            if (!pcr) return;
            const std::uint64_t ullAt = ullFrom + at;
            // A field that holds a PCR holds its flags byte.
            const PcrSighting sighting = track.Next(ullAt / kPacket, *pcr, wPid, (p[5] & 0x80) != 0);
            if (m_Points.empty()) {
                m_Points.push_back({ullAt, 0});
                return;
            }
            const TimelinePoint& last = m_Points.back();
            std::int64_t llTime = last.llTime;
            if (sighting.bContinues) {
                llTime += PcrToTime(sighting.llStep);
                dTimePerByte = static_cast<double>(PcrToTime(sighting.llStep)) / static_cast<double>(ullAt - last.ullAt);
            } else {
                llTime += static_cast<std::int64_t>(static_cast<double>(ullAt - last.ullAt) * dTimePerByte);
            }
            m_Points.push_back({ullAt, llTime});
        });
        if (*cbRead < bytes.size()) break;
        // A piece with no packet in step at all is passed over but its last
        // packets' worth, which the next piece judges again.
        ullFrom += cbWalked != 0 ? cbWalked : bytes.size() - 4 * kPacket;
    }
    if (m_Points.empty()) return false;
    if (m_Points.size() == 1) m_Points.push_back(m_Points.front());
    return true;
}

// FIXME: between two points of the timeline a position goes with the
// bytes; where only the file's start and end were read, a file of varying
// rate maps by its average rate, near the packet of the time, not on it.
std::uint64_t CPcrTimeline::TimeToBytes(std::int64_t llTime) const {
    if (llTime <= 0 || m_Points.empty()) return 0;
    if (llTime >= m_llDuration) return m_Points.back().ullAt;
    const auto after = std::upper_bound(m_Points.begin(), m_Points.end(), llTime,
                                        [](std::int64_t t, const TimelinePoint& point) { return t < point.llTime; });
    const TimelinePoint& from = *(after - 1);
    const TimelinePoint& to = *after;
    const double d = to.llTime > from.llTime
                         ? static_cast<double>(llTime - from.llTime) / static_cast<double>(to.llTime - from.llTime)
                         : 0.0;
    return from.ullAt + static_cast<std::uint64_t>(d * static_cast<double>(to.ullAt - from.ullAt));
}

std::int64_t CPcrTimeline::BytesToTime(std::uint64_t ullBytes) const {
    if (m_Points.empty() || ullBytes <= m_Points.front().ullAt) return 0;
    if (ullBytes >= m_Points.back().ullAt) return m_llDuration;
    const auto after = std::upper_bound(m_Points.begin(), m_Points.end(), ullBytes,
                                        [](std::uint64_t b, const TimelinePoint& point) { return b < point.ullAt; });
    const TimelinePoint& from = *(after - 1);
    const TimelinePoint& to = *after;
    const double d = static_cast<double>(ullBytes - from.ullAt) / static_cast<double>(to.ullAt - from.ullAt);
    return from.llTime + static_cast<std::int64_t>(d * static_cast<double>(to.llTime - from.llTime));
}

}  // namespace zembrel
