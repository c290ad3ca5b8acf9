/*
 * Turns transport stream bytes, cut into buffers of any size, into stride packets along one of two
 * routes that Start sets up. With timing=pace the assembler holds a cut packet and writes straight
 * into the caller's memory; with timing=pcr the cut packet waits in m_partial and the locked
 * converter's strides gather in m_lockedOut until HandOut copies them. Both routes report their
 * PCRs to m_watch, from which the pace is judged. Start must come before Convert, which takes the
 * pcr route whenever there is no assembler.
 */
#include "stride_stream.h"

#include <cstdio>
#include <cstring>

#include "stride_record.h"

namespace zembrel::gst {
namespace {

constexpr std::size_t kPacketBytes = kTransportPacketSize;

}  // namespace

std::string SettingsProblem(const StreamSettings& settings) {
    const MPEG2_TRANSPORT_STRIDE& record = settings.record;
    // The header needs 4 bytes ahead of the packet, and the packet must end within the stride.
    // Offset 8 with stride 204 fits, as 8 + 188 = 196; with stride 192 it is refused.
    if (record.dwPacketLength != kPacketBytes || record.dwOffset < 4 || !IsSafeStrideFormat(record)) {
        return "the stride record (stride-offset " + std::to_string(record.dwOffset) + ", stride " +
               std::to_string(record.dwStride) +
               ") does not hold the 4-byte header and a 188-byte packet: stride-offset must be 4 or more and "
               "stride-offset + 188 no more than stride";
    }
    // Start never passes the record to the locked converter, so any other layout would be ignored
    // rather than written.
    if (settings.timing == Timing::Pcr && !IsSameStrideFormat(record, kDefaultStrideFormat)) {
        return "timing=pcr writes the default stride record only (stride-offset 4, stride 192); set those, or "
               "timing=pace";
    }
    return {};
}

void PcrWatch::OnPcr(const PcrReading& reading) {
    ++m_pcrs;
    if (reading.bAccepted) m_anyAccepted = true;
    const PcrSighting pcr = m_track.Next(reading);
    // The first PCR, or one that does not continue the clock before it, closes no interval, so
    // there is no rate to judge.
    if (!pcr.bHasPrevious || !pcr.bContinues) return;
    ++m_intervals;
    if (!IsPaceAccepted(IntervalPace(pcr))) {
        ++m_outOfWindow;
        // Two packets in 27,000 periods of 27 MHz are 3,008 bits in 1 ms, about 3 Mbit/s. A later
        // interval outside the window overwrites this rate.
        m_outOfWindowMbps = RateMbps(pcr.ullPackets, pcr.llStep);
    }
}

void StrideStream::Start(const StreamSettings& settings) {
    m_settings = settings;
    m_converter.reset();
    m_assembler.reset();
    m_locked.reset();
    m_watch = PcrWatch{};
    m_lockedOut.clear();
    m_partial.clear();
    m_received = m_delivered = m_droppedPackets = m_droppedBytes = 0;
    if (settings.timing == Timing::Pace) {
        m_converter = std::make_unique<CStrideConverter>();
        m_converter->SetProgramChoice(settings.programChoice);
        m_converter->SetStrideFormat(settings.record);
        m_assembler = std::make_unique<CSampleAssembler>(*m_converter);
        m_assembler->SetObserver(&m_watch);
    } else {
        // The callback holds this, and either converter is given the address of m_watch, so the
        // stream must stay at its place in memory once started.
        m_locked = std::make_unique<CPcrLockedConverter>(
            [this](const std::uint8_t* strides, std::size_t bytes) {
                // Appends, so that strides from several callbacks go out in order as one run.
                m_lockedOut.insert(m_lockedOut.end(), strides, strides + bytes);
            },
            CPcrLockedConverter::kMaxPendingPackets, &m_watch);
        m_locked->SetProgramChoice(settings.programChoice);
    }
}

std::size_t StrideStream::HandOut(const StrideRoom& room) {
    const std::size_t bytes = m_lockedOut.size();
    if (bytes == 0) return 0;
    const std::span<std::uint8_t> to = room(bytes);
    std::memcpy(to.data(), m_lockedOut.data(), bytes);
    m_lockedOut.clear();
    return bytes;
}

std::size_t StrideStream::Convert(std::span<const std::uint8_t> bytes, bool discontinuity, const StrideRoom& room) {
    ++m_received;
    if (m_assembler) {
        const MPEG2_TRANSPORT_STRIDE record = m_settings.record;
        // Must precede the count below, which would otherwise include bytes from before the break.
        if (discontinuity) m_assembler->DropUnfinished();
        // With 100 bytes held, 5,540 new ones make 5,640, which is 30 packets and, at stride 192,
        // a room of 5,760 bytes.
        const std::size_t whole = (m_assembler->UnfinishedBytes() + bytes.size()) / kPacketBytes;
        m_assembler->BeginSample(bytes, false, record);
        std::size_t written = 0;
        // Without a whole packet no room is asked for, but the sample is still begun and ended so
        // that the assembler keeps its bytes.
        if (whole != 0) {
            const std::span<std::uint8_t> to = room(whole * record.dwStride);
            AssembledPiece piece;
            m_assembler->FillPiece(to, &piece);
            written = piece.cbData;
        }
        m_assembler->EndSample();
        return written;
    }

    if (discontinuity) DropUnfinished();
    std::size_t at = 0;
    if (!m_partial.empty()) {
        // With 100 bytes held and 500 arriving, 88 complete the packet; the other 412 give two
        // packets and leave 36 bytes for the next call.
        at = std::min(kPacketBytes - m_partial.size(), bytes.size());
        m_partial.insert(m_partial.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        // Nothing is lost by returning here: m_lockedOut is empty, since the calls that fill it
        // also hand it out or clear it.
        if (m_partial.size() < kPacketBytes) return 0;
        m_locked->ConvertPackets(m_partial.data(), 1);
        m_partial.clear();
    }
    const std::size_t count = (bytes.size() - at) / kPacketBytes;
    m_locked->ConvertPackets(bytes.data() + at, count);
    at += count * kPacketBytes;
    // Leaves 0 to 187 bytes, so m_partial never holds a whole packet between calls.
    m_partial.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    return HandOut(room);
}

std::uint32_t StrideStream::DropUnfinished() {
    // The assembler keeps its own drop counts, which Status reads; the members below count for
    // timing=pcr alone.
    if (m_assembler) return m_assembler->DropUnfinished();
    const auto bytes = static_cast<std::uint32_t>(m_partial.size());
    if (bytes != 0) {
        ++m_droppedPackets;
        m_droppedBytes += bytes;
        m_partial.clear();
    }
    return bytes;
}

std::size_t StrideStream::Finish(const StrideRoom& room) {
    DropUnfinished();
    // With timing=pace each Convert has already written its whole packets, so nothing is left to
    // send.
    if (!m_locked) return 0;
    // Pushes the packets after the last PCR through the callback into m_lockedOut. If the last PCR
    // is in packet 222 of 230, counted from 0, the last 7 go out here.
    m_locked->Finish();
    return HandOut(room);
}

void StrideStream::Flush() {
    DropUnfinished();
    if (!m_locked) return;
    // Timed on at the last rate, and thrown away: the clock runs on.
    m_locked->Finish();
    // Otherwise the next HandOut would send these strides after the flush.
    m_lockedOut.clear();
}

// Before Start neither converter exists, and the program, pace and clock fields keep their
// defaults. With timing=pcr the pace and the estimate counts do so too.
StreamStatus StrideStream::Status() const {
    StreamStatus status;
    status.buffersReceived = m_received;
    status.buffersDelivered = m_delivered;
    status.pcrs = m_watch.Pcrs();
    if (m_assembler) {
        const CStrideConverter& core = *m_converter;
        const StreamFindings& facts = core.StreamFacts();
        status.programNumber = core.ProgramNumber();
        status.pmtPid = core.PmtPid();
        status.pcrPid = core.PcrPid();
        status.programFound = facts.bProgramNumberFound;
        status.pmtPidFound = facts.bPmtPidFound;
        status.pcrPidFound = facts.bPcrPidFound;
        status.ticksPerPacket = core.TicksPerPacket();
        status.packets = facts.ullPacketsConverted;
        status.estimatesAccepted = core.PcrCounts().ullAccepted;
        status.estimatesRejected = core.PcrCounts().ullRejected;
        const AssemblerCounts& counts = m_assembler->Counts();
        status.clockTicks = counts.ullClockTicks;
        status.unfinishedPacketsDropped = counts.ullUnfinishedPacketsDropped;
        status.unfinishedBytesDropped = counts.ullUnfinishedBytesDropped;
    } else if (m_locked) {
        const CProgramFollower& program = m_locked->Program();
        status.programNumber = program.ProgramNumber();
        status.pmtPid = program.PmtPid();
        status.pcrPid = program.PcrPid();
        status.programFound = program.PatFound();
        // A PAT entry gives the program number together with its PMT PID, so one finding answers
        // for both.
        status.pmtPidFound = program.PatFound();
        status.pcrPidFound = program.PmtFound();
        status.packets = m_locked->Packets();
        status.clockTicks = m_locked->StreamTicks();
        status.unfinishedPacketsDropped = m_droppedPackets;
        status.unfinishedBytesDropped = m_droppedBytes;
    }
    return status;
}

PaceProblem StrideStream::PaceNow() const {
    if (!m_assembler) return PaceProblem::None;
    // The count only grows until the next Start, so once reported the problem stays.
    return m_watch.OutOfWindow() != 0 ? PaceProblem::RateOutsideWindow : PaceProblem::None;
}

PaceProblem StrideStream::PaceAtEnd() const {
    if (!m_assembler || m_converter->StreamFacts().ullPacketsConverted == 0) return PaceProblem::None;
    // Comes before the test for accepted estimates, because a stream without PCRs has none
    // accepted either and would get the less exact answer.
    if (m_watch.Pcrs() == 0) return PaceProblem::NoPcr;
    if (m_watch.OutOfWindow() != 0) return PaceProblem::RateOutsideWindow;
    if (!m_watch.AnyAccepted()) return PaceProblem::NoEstimateAccepted;
    return PaceProblem::None;
}

// Pass only what PaceNow or PaceAtEnd returned: the NoPcr text reads m_converter, which is null
// with timing=pcr, where both return None.
std::string StrideStream::PaceText(PaceProblem problem) const {
    char text[512];
    switch (problem) {
    case PaceProblem::None:
        return {};
    case PaceProblem::RateOutsideWindow:
        std::snprintf(text, sizeof text,
                      "the cycle clock cannot follow this stream's rate: a PCR interval gives %.2f Mbit/s, and the "
                      "pace follows only %.2f to %.2f Mbit/s (%llu of %llu intervals outside), so the headers keep an "
                      "older pace or the default; timing=pcr follows the PCRs",
                      m_watch.OutOfWindowMbps(), PaceWindowLowMbps(), PaceWindowHighMbps(),
                      static_cast<unsigned long long>(m_watch.OutOfWindow()),
                      static_cast<unsigned long long>(m_watch.Intervals()));
        return text;
    case PaceProblem::NoPcr:
        std::snprintf(text, sizeof text,
                      "the PCR PID 0x%04X carries no PCR: every packet went at the default pace of %u ticks per "
                      "packet, so the headers do not follow the stream's time",
                      unsigned{m_converter->PcrPid()}, static_cast<unsigned>(kDefaultTicksPerPacket));
        return text;
    case PaceProblem::NoEstimateAccepted:
        std::snprintf(text, sizeof text,
                      "no pace estimate was accepted: every packet went at the default pace of %u ticks per packet, "
                      "so the headers do not follow the stream's time; timing=pcr follows the PCRs",
                      static_cast<unsigned>(kDefaultTicksPerPacket));
        return text;
    }
    return {};
}

}  // namespace zembrel::gst
