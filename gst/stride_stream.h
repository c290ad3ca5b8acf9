// The conversion behind the zembrelstride element, free of GStreamer: a
// transport stream that arrives in buffers of any size goes out as stride
// packets, timed by the pace (CSampleAssembler around one CStrideConverter,
// the filter's sample path) or locked to the PCRs (CPcrLockedConverter).
// The element's GObject glue (zembrel_stride.cpp) hands it the bytes of
// each buffer and sends on what it writes.
//
// Streaming state: one thread at a time (the element's streaming thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pcr_locked_converter.h"
#include "sample_assembler.h"
#include "stride_converter.h"

namespace zembrel::gst {

enum class Timing {
    Pace = 0,  // the filter's conversion: a pace per packet, re-estimated at each PCR
    Pcr = 1,   // headers locked to the PCRs, as convert --timing pcr
};

struct StreamSettings {
    Timing timing = Timing::Pace;
    std::uint16_t programChoice = 0;  // 0: the last program the PAT lists
    MPEG2_TRANSPORT_STRIDE record = kDefaultStrideFormat;
};

// The settings refused, and why; empty when they can run. timing=pcr
// writes the default record only.
std::string SettingsProblem(const StreamSettings& settings);

// What the element reports in its read-only properties: the filter's
// status, for either timing.
struct StreamStatus {
    std::uint16_t programNumber = kDefaultProgramNumber;
    std::uint16_t pmtPid = kDefaultPmtPid;
    std::uint16_t pcrPid = kDefaultPcrPid;
    bool programFound = false;
    bool pmtPidFound = false;
    bool pcrPidFound = false;
    double ticksPerPacket = kDefaultTicksPerPacket;
    std::uint64_t packets = 0;
    std::uint64_t clockTicks = 0;
    std::uint64_t pcrs = 0;
    std::uint64_t estimatesAccepted = 0;
    std::uint64_t estimatesRejected = 0;
    std::uint64_t buffersReceived = 0;
    std::uint64_t buffersDelivered = 0;
    std::uint64_t unfinishedPacketsDropped = 0;
    std::uint64_t unfinishedBytesDropped = 0;

    bool SameProgram(const StreamStatus& other) const {
        return programNumber == other.programNumber && pmtPid == other.pmtPid && pcrPid == other.pcrPid &&
               programFound == other.programFound && pcrPidFound == other.pcrPidFound;
    }
};

// Why the pace cannot follow the stream, judged as convert judges it for
// its warning: a PCR interval whose rate the pace's window refuses, seen
// as soon as it comes; at the end, no PCR on the PCR PID, or no estimate
// accepted.
enum class PaceProblem {
    None,
    RateOutsideWindow,
    NoPcr,
    NoEstimateAccepted,
};

// The PCRs of the pace conversion, from its own walk: the intervals that
// continue one clock and those whose estimate the window refuses.
class PcrWatch final : public CConversionObserver {
public:
    void OnPcr(const PcrReading& reading) override;
    void OnPcrElsewhere(std::uint16_t) override {}
    void OnMissingSync(std::uint64_t) override {}

    std::uint64_t Pcrs() const { return m_pcrs; }
    std::uint64_t Intervals() const { return m_intervals; }
    std::uint64_t OutOfWindow() const { return m_outOfWindow; }
    bool AnyAccepted() const { return m_anyAccepted; }
    // The rate of the last interval outside the window, in Mbit/s.
    double OutOfWindowMbps() const { return m_outOfWindowMbps; }

private:
    CPcrTrack m_track;
    std::uint64_t m_pcrs = 0;
    std::uint64_t m_intervals = 0;
    std::uint64_t m_outOfWindow = 0;
    bool m_anyAccepted = false;
    double m_outOfWindowMbps = 0;
};

// Lends memory for the strides of one buffer: bytes long at least.
using StrideRoom = std::function<std::span<std::uint8_t>(std::size_t bytes)>;

class StrideStream {
public:
    // Begins a stream: the clock at 0, nothing held, every count 0. The
    // settings must be ones SettingsProblem accepts.
    void Start(const StreamSettings& settings);

    // Converts the bytes of the next input buffer. discontinuity: the
    // stream broke before them, so an unfinished packet is dropped (and
    // counted) first. Writes the strides now known into memory that room
    // lends, asked only when there are some, and returns their bytes: none
    // when the bytes complete no packet or, with timing=pcr, while the
    // packets wait for their next PCR.
    std::size_t Convert(std::span<const std::uint8_t> bytes, bool discontinuity, const StrideRoom& room);

    // The end of the stream: drops an unfinished packet (counted) and,
    // with timing=pcr, writes the packets still held, as Convert does.
    std::size_t Finish(const StrideRoom& room);
    // A flush or a stop: drops an unfinished packet (counted) and, with
    // timing=pcr, the packets still held, which belong before it. The
    // clock runs on.
    void Flush();

    // A buffer delivered downstream.
    void CountDelivered() { ++m_delivered; }

    StreamStatus Status() const;
    // The judgement on the pace so far (RateOutsideWindow at most), and at
    // the end of the stream (any).
    PaceProblem PaceNow() const;
    PaceProblem PaceAtEnd() const;
    const PcrWatch& Watch() const { return m_watch; }
    // A text for a user of what PaceAtEnd or PaceNow found.
    std::string PaceText(PaceProblem problem) const;

private:
    std::uint32_t DropUnfinished();
    // The locked converter's strides so far, into room.
    std::size_t HandOut(const StrideRoom& room);

    StreamSettings m_settings;
    // timing=pace
    std::unique_ptr<CStrideConverter> m_converter;
    std::unique_ptr<CSampleAssembler> m_assembler;
    PcrWatch m_watch;
    // timing=pcr
    std::unique_ptr<CPcrLockedConverter> m_locked;
    std::vector<std::uint8_t> m_lockedOut;  // its strides not yet handed out
    std::vector<std::uint8_t> m_partial;    // the bytes of a packet cut across buffers
    std::uint64_t m_received = 0;
    std::uint64_t m_delivered = 0;
    std::uint64_t m_droppedPackets = 0;
    std::uint64_t m_droppedBytes = 0;
};

}  // namespace zembrel::gst
