// What a pace conversion met, as its walk tells it: the facts of the
// stream's PAT, PMT and PCRs, the headers it wrote against the PCRs, and how
// far the cycle clock ran. The tool's own conversion keeps one
// (CoreConversion), and so does the filter, whose status hands it on to its
// hosts. Free of any platform; it reads no packet itself, only the header
// of each PCR's stride.
#pragma once

#include <cstdint>
#include <vector>

#include "stream_facts.h"
#include "stride_converter.h"
#include "timing_track.h"

namespace zembrel {

class StreamReport final : public CConversionObserver {
public:
    StreamReport() { m_facts.SetSightings(&m_sightings); }
    StreamReport(const StreamReport&) = delete;
    StreamReport& operator=(const StreamReport&) = delete;

    void OnPcr(const PcrReading& reading) override { m_facts.OnPcr(reading); }
    void OnPat(const std::uint8_t* pPayload, std::uint32_t cbPayload) override { m_facts.OnPat(pPayload, cbPayload); }
    void OnPcrElsewhere(std::uint16_t wPid) override { m_facts.OnPcrElsewhere(wPid); }
    void OnMissingSync(std::uint64_t ullPacket) override { m_facts.OnMissingSync(ullPacket); }
    // Measures the header of each PCR's stride of the run against the PCR.
    void OnConverted(const std::uint8_t* pStrides, std::uint32_t cbStride, std::uint32_t cPackets,
                     std::uint64_t ullTicksBefore, std::uint64_t ullTicksAfter) override;

    // Which program of the PAT the conversion follows (0: the last one it
    // lists), as the converter is told; before the first packet.
    void SetProgramChoice(std::uint16_t wProgramNumber) { m_facts.SetProgramChoice(wProgramNumber); }

    const StreamFacts& Facts() const { return m_facts; }
    // The headers written against the stream's PCRs.
    const TimingTrack& Track() const { return m_track; }
    // Packets converted, and the clock's run over them, past its
    // 128-second wraps.
    std::uint64_t Packets() const { return m_packets; }
    std::uint64_t StreamTicks() const { return m_streamTicks; }

private:
    StreamFacts m_facts;
    TimingTrack m_track{kCycleTimeClock};
    std::vector<PcrSighting> m_sightings;  // the PCRs of the run being converted
    std::uint64_t m_packets = 0;
    std::uint64_t m_streamTicks = 0;
};

}  // namespace zembrel
