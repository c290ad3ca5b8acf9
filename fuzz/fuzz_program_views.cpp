// Holds the stream's readers together: the stride converter's walk, the
// program follower and the PCR-locked converter (through its follower) read
// the same packets, and each must tell the same: the program, its PMT and
// PCR PIDs and whether PAT and PMT named them, every PCR on the PCR PID
// (packet, value, PID, discontinuity_indicator), every PCR elsewhere, every
// packet without sync. The follower's verdicts on the PCR clock (continues
// or restarts) must be those of a CPcrTrack over the converter's PCRs, and
// the PCR-locked converter must hand out every packet once, in order.
//
// Input: one byte that cuts the packets into calls of 1 to 256 packets,
// then the packet bytes (whole 188-byte packets; a partial one is dropped).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "pcr_locked_converter.h"
#include "program_follower.h"
#include "told_events.h"

namespace zembrel::fuzz {
namespace {

constexpr std::size_t kMaxPackets = 4096;

using CRecorder = testkit::ToldEvents;

bool SameSighting(const PcrSighting& a, const PcrSighting& b) {
    return a.ullPacket == b.ullPacket && a.llPcr == b.llPcr && a.wPid == b.wPid && a.bContinues == b.bContinues &&
           a.llStep == b.llStep && a.llPreviousPcr == b.llPreviousPcr && a.ullPackets == b.ullPackets &&
           a.bHasPrevious == b.bHasPrevious;
}

}  // namespace
}  // namespace zembrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zembrel;
    using namespace zembrel::fuzz;
    ByteReader reader({data, size});
    const std::uint8_t cut = reader.U8();
    const std::span<const std::uint8_t> rest = reader.Rest();
    const std::size_t count = std::min(rest.size() / kTransportPacketSize, kMaxPackets);
    const std::vector<std::uint8_t> packets(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(count * kTransportPacketSize));

    CRecorder walked;
    CStrideConverter converter;
    std::vector<std::uint8_t> strides(256 * 192);
    const std::size_t callPackets = 1 + cut % 256;
    for (std::size_t done = 0; done < count; done += callPackets) {
        const std::size_t n = std::min(callPackets, count - done);
        converter.ConvertPackets(kDefaultStrideFormat, packets.data() + done * kTransportPacketSize, strides.data(),
                                 static_cast<std::int32_t>(n), &walked);
    }

    CRecorder followed;
    CProgramFollower follower(&followed);
    std::vector<PcrSighting> sightings;
    for (std::size_t i = 0; i < count; ++i) {
        if (const auto s = follower.Follow(packets.data() + i * kTransportPacketSize)) sightings.push_back(*s);
    }

    CRecorder locked;
    std::size_t cbOut = 0;
    bool bInOrder = true;
    CPcrLockedConverter pcrLocked(
        [&](const std::uint8_t* p, std::size_t cb) {
            for (std::size_t at = 0; at < cb; at += 192, cbOut += 192) {
                const std::size_t packet = cbOut / 192;
                bInOrder = bInOrder && packet < count &&
                           std::memcmp(p + at + 4, packets.data() + packet * kTransportPacketSize, kTransportPacketSize) == 0;
            }
        },
        64, &locked);
    for (std::size_t done = 0; done < count; done += callPackets) {
        pcrLocked.ConvertPackets(packets.data() + done * kTransportPacketSize, std::min(callPackets, count - done));
    }
    pcrLocked.Finish();

    Check(walked.told == followed.told);
    Check(locked.told == followed.told);
    Check(bInOrder && cbOut == count * 192);
    for (const CProgramFollower* p : {static_cast<const CProgramFollower*>(&follower), &pcrLocked.Program()}) {
        Check(p->ProgramNumber() == converter.ProgramNumber());
        Check(p->PmtPid() == converter.PmtPid());
        Check(p->PcrPid() == converter.PcrPid());
        Check(p->PatFound() == converter.StreamFacts().bProgramNumberFound);
        Check(p->PatFound() == converter.StreamFacts().bPmtPidFound);
        Check(p->PmtFound() == converter.StreamFacts().bPcrPidFound);
        Check(p->Packets() == count);
    }
    Check(converter.PcrCounts().ullPcrs == walked.readings.size());

    CPcrTrack track;
    Check(sightings.size() == walked.readings.size());
    for (std::size_t i = 0; i < sightings.size(); ++i) Check(SameSighting(sightings[i], track.Next(walked.readings[i])));
    return 0;
}
