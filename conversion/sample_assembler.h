// CSampleAssembler: the sample path of a host that receives a transport
// stream in samples of any size and sends it on converted, in output
// buffers of a size of their own. Free of any platform: the DirectShow
// filter calls it from its pins, and the native tests drive it directly.
//
// Every whole packet goes out, in order: a packet cut across two samples is
// kept and completed with the first bytes of the next one, and a sample
// with more packets than an output buffer holds goes out in several pieces.
// An unfinished packet is dropped, and counted, when the stream breaks: a
// discontinuity, a change of the record's packet length, or whatever the
// host calls a break (DropUnfinished).
//
// The host owns the loop: for each sample, BeginSample, then FillPiece into
// one output buffer after another until Done(), each piece handed on and,
// once taken, counted (CountDelivered); then EndSample, also when a piece
// goes nowhere (the rest of the sample is not sent). The stride record of
// a sample is the caller's: BeginSample takes the one read for the sample,
// and every piece of the sample is laid out by it.
//
// Streaming state: one thread at a time (the host's receive lock).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "program_follower.h"
#include "stride_converter.h"

namespace zembrel {

// What the assembler has done, for the host's status report.
struct AssemblerCounts {
    std::uint64_t ullSamplesReceived = 0;   // input samples taken in
    std::uint64_t ullSamplesDelivered = 0;  // pieces taken downstream
    std::uint64_t ullUnfinishedPacketsDropped = 0;
    std::uint64_t ullUnfinishedBytesDropped = 0;
    // How far the cycle-time clock has run, in 24.576 MHz ticks, counted on
    // past its 128-second wrap.
    std::uint64_t ullClockTicks = 0;
};

// Stream time in 100-ns units (a REFERENCE_TIME).
inline constexpr std::int64_t kStreamTimeUnitsPerSecond = 10'000'000;

// One piece of output, as FillPiece laid it out.
struct AssembledPiece {
    std::uint32_t cPackets = 0;
    std::uint32_t cbData = 0;  // cPackets strides
    bool bFirst = false;       // the first piece of its sample
    // Where its first byte lies in the output stream (SetOutputOffset).
    std::uint64_t ullOutputOffset = 0;
    // Its stream time, while the assembler keeps it (KeepStreamTime).
    bool bStreamTime = false;
    std::int64_t llStreamStart = 0;
    std::int64_t llStreamStop = 0;
};

enum class PieceResult {
    Filled,  // a piece (maybe of no packet, when the sample completes none)
    NoRoom,  // the buffer holds no stride, and packets wait
};

class CSampleAssembler {
public:
    explicit CSampleAssembler(CStrideConverter& converter) : m_Converter(converter) {}
    CSampleAssembler(const CSampleAssembler&) = delete;
    CSampleAssembler& operator=(const CSampleAssembler&) = delete;

    // An input sample has arrived (counted even when it cannot be read).
    void CountReceived() { ++m_Counts.ullSamplesReceived; }

    // Takes the next sample's bytes in: completes the unfinished packet with
    // its first bytes (or drops it first, at a discontinuity or a packet
    // length other than the one it was counted by), and keeps the bytes
    // after its last whole packet. The bytes stay the caller's and must
    // stay valid until Done() or EndSample().
    void BeginSample(std::span<const std::uint8_t> data, bool bDiscontinuity,
                     const MPEG2_TRANSPORT_STRIDE& format);
    // A sample has been begun and not ended.
    bool Begun() const noexcept { return m_Plan.bBegun; }
    // Nothing of the begun sample is left to go out.
    bool Done() const noexcept { return !m_Plan.bJoined && m_Plan.cPackets == 0; }
    // Pieces filled from the begun sample so far.
    std::uint32_t Pieces() const noexcept { return m_Plan.cPieces; }
    const MPEG2_TRANSPORT_STRIDE& Format() const noexcept { return m_Plan.format; }

    // Converts into destination as many packets as it holds, the completed
    // one first; the rest waits for the next call. A piece also ends before
    // a packet with a PCR while stream time is kept, so that each PCR
    // starts a piece and its stamp is that PCR's time.
    PieceResult FillPiece(std::span<std::uint8_t> destination, AssembledPiece* pPiece);

    // The begun sample goes away: its bytes are no longer read.
    void EndSample() noexcept;
    // Drops the unfinished packet, if any, and counts it; returns its bytes.
    std::uint32_t DropUnfinished() noexcept;
    std::uint32_t UnfinishedBytes() const noexcept { return static_cast<std::uint32_t>(m_Unfinished.size()); }

    // A piece has been taken downstream (counted only when it was).
    void CountDelivered() noexcept { ++m_Counts.ullSamplesDelivered; }

    const AssemblerCounts& Counts() const noexcept { return m_Counts; }

    // The offset in the output stream of the next byte that goes out; it
    // grows by every piece.
    std::uint64_t OutputOffset() const noexcept { return m_ullOutputOffset; }
    void SetOutputOffset(std::uint64_t ullOffset) noexcept { m_ullOutputOffset = ullOffset; }

    // Keeps the stream's own time from here on, from a fresh timeline:
    // the PCR timeline of the followed program, 0 at the first PCR met.
    // Packets before it are stamped 0 to 0; from one PCR to the next the
    // time moves with the cycle-time clock, and at each PCR that continues
    // the clock it is that PCR's time exactly. Where the PCR clock restarts
    // (a step back or of more than a second, another PID, a
    // discontinuity_indicator) the timeline carries on by the cycle-time
    // clock, without a jump. Needs packets of 188 bytes or more; with
    // shorter ones every piece is stamped 0 to 0.
    void KeepStreamTime(bool bKeep);
    bool KeepsStreamTime() const noexcept { return m_bStreamTime; }

    // Tells pObserver (when not null) what each conversion meets, from the
    // converter's own walk of the packets; null, the walk tells nothing and
    // runs as fast as ever.
    void SetObserver(CConversionObserver* pObserver) noexcept { m_pObserver = pObserver; }

private:
    struct CPlan {
        bool bBegun = false;
        MPEG2_TRANSPORT_STRIDE format{};  // one reading of the record for the whole sample
        const std::uint8_t* pNext = nullptr;
        std::uint32_t cPackets = 0;  // whole packets left at pNext
        bool bJoined = false;        // m_Joined still to go out
        std::uint32_t cPieces = 0;   // pieces filled so far
    };

    // The packet at index i of what is left of the sample (the completed
    // one first).
    const std::uint8_t* PacketAt(std::uint32_t i) const noexcept;
    // Converts cPackets packets and counts the clock's run.
    void ConvertCounted(const std::uint8_t* pSource, std::uint8_t* pDestination, std::uint32_t cPackets);
    // Of the cTake packets a piece could take, how many it takes before the
    // next PCR, following each packet's tables and PCRs once.
    std::uint32_t TakeUntilPcr(std::uint32_t cTake);
    // A PCR at the start of a piece: the timeline there.
    void ApplyPcr(const PcrSighting& pcr);
    std::int64_t TimeNow() const noexcept;

    CStrideConverter& m_Converter;
    std::vector<std::uint8_t> m_Unfinished;  // bytes of a packet still short of its length
    std::vector<std::uint8_t> m_Joined;      // a packet completed from them, to go out first
    std::uint32_t m_dwUnfinishedLength = 0;  // the packet length those bytes count towards
    CPlan m_Plan;
    AssemblerCounts m_Counts;
    std::uint64_t m_ullOutputOffset = 0;
    CConversionObserver* m_pObserver = nullptr;

    // The stream time.
    bool m_bStreamTime = false;
    CProgramFollower m_Follower;
    bool m_bHeadFollowed = false;            // the next packet has been followed already
    std::optional<PcrSighting> m_HeadPcr;    // ...and carries this PCR
    bool m_bTimeline = false;                // a PCR has been met
    std::int64_t m_llAtPcr = 0;              // the timeline at the last PCR, 27 MHz periods
    std::uint64_t m_ullTicksSincePcr = 0;    // the clock's run since that PCR's packet
};

}  // namespace zembrel
