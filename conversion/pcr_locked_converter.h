// PCR-locked stride conversion: the same stride packets as CStrideConverter
// writes with the default record (4, 188, 192), but with source packet
// headers whose cycle time follows the stream's PCRs instead of a pace.
//
// Each packet's time is interpolated between the PCRs before and after it,
// in exact integer arithmetic with the fractions kept, so at every PCR the
// header clock stands within one tick of the PCR timeline (its first PCR
// taken as the origin), at any rate, CBR or VBR, over any length. Packets
// before the first PCR and after the last one are timed at the rate of the
// nearest interval; a stream with fewer than two PCRs at the default pace
// of 1413 ticks per packet. A PCR that does not continue the one before it
// (a step back, a step of none or of more than a second, a
// discontinuity_indicator, another PCR PID) restarts the interpolation:
// the packets up to it go on at the rate of the last interval and the new
// PCR takes up the header clock where that left it, so the header clock
// never jumps.
//
// To interpolate, packets are held back until the next PCR arrives. At most
// kMaxPendingPackets are held (24.6 MB of input): when that many pass
// without a PCR, they are released at the rate of the last interval, and
// the next PCR restarts the interpolation as above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "program_follower.h"

namespace zembrel {

// a x b / c truncated toward zero (c > 0), exact for every product whose
// quotient fits in 64 bits: a packet's time is the interval's units x the
// packets since the anchor / the interval's packets, a product past 2^64
// on long intervals. MulDiv takes a 128-bit product where the compiler has
// one and MulDivInWords elsewhere (32-bit targets); MulDivInWords, in
// 64-bit words only, is built on every target so that it is tested on each.
std::int64_t MulDiv(std::int64_t a, std::uint64_t b, std::uint64_t c) noexcept;
std::int64_t MulDivInWords(std::int64_t a, std::uint64_t b, std::uint64_t c) noexcept;

class CPcrLockedConverter {
public:
    static constexpr std::size_t kMaxPendingPackets = std::size_t{1} << 17;

    // Receives the stride packets in order, in runs of whole 192-byte strides.
    using Sink = std::function<void(const std::uint8_t* pStrides, std::size_t cbStrides)>;
    // Lends the memory for the next cbStrides bytes of the stream, or gives
    // null; the sink is then handed that memory, filled, before the next
    // call (an output that takes in place what it lent copies nothing).
    using Lend = std::function<std::uint8_t*(std::size_t cbStrides)>;
    // Told of each PCR on the PCR PID, in stream order, once its packet's
    // header is written: the PCR, and the header clock at that packet in
    // ticks, unwrapped as the headers themselves unwrap (each packet's
    // step taken modulo the header's one-second wrap), from any origin.
    using PcrHeader = std::function<void(const PcrSighting& pcr, std::uint64_t ullHeaderTicks)>;

    // pObserver, when not null, is told what the packets hold, as
    // CProgramFollower tells it.
    explicit CPcrLockedConverter(Sink sink, std::size_t maxPendingPackets = kMaxPendingPackets,
                                 CConversionObserver* pObserver = nullptr);

    // Takes count 188-byte packets (count x 188 bytes at pSource), the next
    // of the stream. Hands the sink every packet whose time is now known.
    void ConvertPackets(const std::uint8_t* pSource, std::size_t count);

    // The end of the stream: hands the sink the packets still held.
    void Finish();

    // Before the first packet: where the strides are written (by default
    // a buffer of the converter's own), and who is told of the headers
    // at the PCRs.
    void SetOutputRoom(Lend lend) { m_lend = std::move(lend); }
    void SetPcrHeaders(PcrHeader told) { m_pcrHeader = std::move(told); }

    const CProgramFollower& Program() const noexcept { return m_follower; }
    // Which program of the PAT is followed (CStrideConverter::SetProgramChoice).
    void SetProgramChoice(std::uint16_t wProgramNumber) noexcept { m_follower.SetProgramChoice(wProgramNumber); }
    std::uint64_t Packets() const noexcept { return m_follower.Packets(); }
    // PCRs that restarted the interpolation, and releases forced by the bound.
    std::uint64_t Restarts() const noexcept { return m_ullRestarts; }
    std::uint64_t ForcedReleases() const noexcept { return m_ullForcedReleases; }
    // Packets timed by interpolation between two PCRs of one clock, and
    // packets carried on at the last interval's rate into a restart or
    // through a forced release; the others lie before the first interval
    // or after the last PCR (or all, with fewer than two PCRs).
    std::uint64_t LockedPackets() const noexcept { return m_ullLockedPackets; }
    std::uint64_t CarriedPackets() const noexcept { return m_ullCarriedPackets; }
    // The header clock's run so far, in 24.576 MHz ticks.
    std::uint64_t StreamTicks() const noexcept { return m_ullLastTicks; }

private:
    // Rates and times count units of 1/(27 MHz x 1024): a PCR period is
    // 1024 units and a tick of 24.576 MHz 1125, so both are whole numbers.
    struct Rate {
        std::int64_t llUnits;    // over
        std::uint64_t ullPackets;
    };
    struct Anchor {
        std::uint64_t ullPacket = 0;
        std::int64_t llTime = 0;  // the anchor packet's time in units
        bool bPcr = false;        // a PCR's packet (else the start or a forced release)
    };

    void OnPcr(const PcrSighting& pcr);
    // Hands out the held packets up to and including packet ullLast, timed
    // from the anchor at the rate.
    void Release(std::uint64_t ullLast, const Anchor& anchor, const Rate& rate);
    // Memory for at least one more stride: the rest of the run being
    // filled, or a new one.
    std::size_t RoomForStrides();
    void Flush();
    // At the end of ConvertPackets: stores the packets still held that are
    // in the caller's buffer, and drops those released from the store.
    void Keep();
    // Held packets from ullPacket on, contiguous in memory: in the store
    // (*pcContiguous of them), or in the caller's buffer (to its end).
    const std::uint8_t* PacketsAt(std::uint64_t ullPacket, std::uint64_t* pcContiguous) const;

    Sink m_sink;
    Lend m_lend;
    PcrHeader m_pcrHeader;
    std::size_t m_cMaxPending;
    CProgramFollower m_follower;

    // Packets are held from m_ullPendingBase on (reset to the next packet
    // when all are released, so the bound counts from there), the first
    // not yet released being m_ullPendingFirst. They are read from the
    // caller's buffer during ConvertPackets; m_pending stores those still
    // held between calls, from packet m_ullStoredBase on.
    std::uint64_t m_ullPendingBase = 0;
    std::uint64_t m_ullPendingFirst = 0;
    std::vector<std::uint8_t> m_pending;
    std::uint64_t m_ullStoredBase = 0;
    const std::uint8_t* m_pSource = nullptr;  // the packets of this call of ConvertPackets
    std::uint64_t m_ullSourceBase = 0;        // the number of its first
    std::vector<std::uint8_t> m_out;          // the converter's own run of strides, when none is lent
    std::uint8_t* m_pOut = nullptr;           // the run being filled (lent or m_out), or null
    std::size_t m_cbRun = 0;                  // its size
    std::size_t m_cbOut = 0;                  // its strides not yet handed to the sink
    // The PCRs whose packets are still held (the first one, until its
    // interval comes, and the one being taken), in stream order.
    std::vector<PcrSighting> m_pcrsHeld;
    // Whole seconds that single steps of a second or more moved the
    // clock by, which the headers, wrapping every second, do not show.
    std::uint64_t m_ullUnseenTicks = 0;

    Anchor m_anchor;                     // the start: packet 0 at time 0
    Rate m_rate;                         // the last interval's, or the default pace
    bool m_bFirstPcrHeld = false;         // the first PCR came; its interval not yet
    PcrSighting m_firstPcr;

    std::uint64_t m_ullRestarts = 0;
    std::uint64_t m_ullForcedReleases = 0;
    std::uint64_t m_ullLockedPackets = 0;
    std::uint64_t m_ullCarriedPackets = 0;
    std::int64_t m_llLastTime = 0;        // of the last packet released, in units
    std::uint64_t m_ullLastTicks = 0;
};

}  // namespace zembrel
