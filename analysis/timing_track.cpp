/*
 * Turns a stream of packet headers and PCR sightings into two timelines and measures how far they
 * drift apart. Header adds up the clock's forward steps, and Pcr then closes the interval since
 * the previous PCR, updates the running summary and keeps the few points that Summary needs for
 * its rate. A packet's header has to go in before its PCR, because Pcr reads the header time as it
 * stands.
 */
#include "timing_track.h"

#include <algorithm>
#include <cmath>

namespace zembrel {
namespace {

constexpr double kTicksPerSecond = double{kTicksPerCycle} * kCyclesPerSecond;

std::uint64_t CycleTimeValue(std::uint32_t h) { return CycleTimeHeader::Decode(h).Ticks(); }
std::uint64_t ArrivalTimeValue(std::uint32_t h) { return h & 0x3FFFFFFF; }

}  // namespace

const HeaderClock kCycleTimeClock{kTicksPerSecond, static_cast<std::uint64_t>(kTicksPerSecond), CycleTimeValue};
const HeaderClock kArrivalTimeClock{27e6, std::uint64_t{1} << 30, ArrivalTimeValue};

void TimingTrack::Header(std::uint32_t header) {
    const std::uint64_t value = m_clock.value(header);
    // Adding wrap first keeps the unsigned difference from going below zero: with a wrap of
    // 24,576,000, a step from 24,575,000 to 500 counts as 1,500. A gap of a whole wrap or more
    // between two headers loses those wraps.
    if (m_haveHeader) m_headerTime += (value + m_clock.wrap - m_lastHeaderValue) % m_clock.wrap;
    m_haveHeader = true;
    m_lastHeaderValue = value;
}

TimingPoint TimingTrack::Pcr(const PcrSighting& pcr) {
    TimingPoint point;
    point.packet = pcr.ullPacket;
    const double headerStep = static_cast<double>(m_headerTime - m_headerAtPcr) / m_clock.hz;
    if (m_summary.pcrs == 0) {
        m_headerAtFirstPcr = m_headerTime;
        point.headerPace = point.pcrPace = NAN;
    } else {
        const double packets = static_cast<double>(pcr.ullPackets);
        point.restart = !pcr.bContinues;
        // Across a restart the PCR timeline moves with the header clock.
        const double pcrStep = point.restart ? headerStep : static_cast<double>(pcr.llStep) / double{kPcrHz};
        m_pcrSeconds += pcrStep;
        // headerStep is in seconds whichever clock is used, so the pace comes out in 24.576 MHz
        // ticks: 100,000 ticks over 100 packets give 1000.
        point.headerPace = headerStep * kTicksPerSecond / packets;
        point.pcrPace = point.restart ? NAN : pcrStep * kTicksPerSecond / packets;
        point.outOfWindow = !point.restart &&
                            !IsPaceAccepted(IntervalPace(pcr));
    }
    m_headerAtPcr = m_headerTime;
    point.seconds = m_pcrSeconds;
    point.headerSeconds = static_cast<double>(m_headerTime - m_headerAtFirstPcr) / m_clock.hz;
    // Positive when the headers run ahead: 100,000 ticks against 109,800 PCR periods add about
    // 0.0023 ms.
    point.offsetMs = (point.headerSeconds - m_pcrSeconds) * 1000.0;

    TimingSummary& s = m_summary;
    if (s.pcrs++ == 0) {
        s.minMs = s.maxMs = point.offsetMs;
    } else {
        s.minMs = std::min(s.minMs, point.offsetMs);
        s.maxMs = std::max(s.maxMs, point.offsetMs);
    }
    s.finalMs = point.offsetMs;
    s.restarts += point.restart;
    s.outOfWindow += point.outOfWindow;
    if (s.pcrs == 1) m_first = point;
    if (s.pcrs == 2) m_second = point;
    m_last = point;
    return point;
}

TimingSummary TimingTrack::Summary() const {
    TimingSummary s = m_summary;
    // From the second PCR when there are three or more, else the first.
    const TimingPoint& from = s.pcrs >= 3 ? m_second : m_first;
    // Fails with fewer than two PCRs, and for a track built from a finished summary, whose points
    // are all zero; the rate already in the summary then stands. Otherwise 10.001 header seconds
    // over 10 PCR seconds give 100 ppm.
    if (m_last.seconds > from.seconds) {
        s.rateErrorPpm = ((m_last.headerSeconds - from.headerSeconds) / (m_last.seconds - from.seconds) - 1.0) * 1e6;
    }
    return s;
}

}  // namespace zembrel
