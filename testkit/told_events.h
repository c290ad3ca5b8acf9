// A CConversionObserver that keeps what it was told, in order, for tests
// and fuzz targets that hold the stream's readers to the same findings.
#pragma once

#include <cstdint>
#include <vector>

#include "stride_converter.h"

namespace zembrel::testkit {

// One thing told: a PCR on the PCR PID (packet, value, PID,
// discontinuity_indicator), a PCR elsewhere (its PID) or a packet without
// sync (its index). The converter's verdict on an estimate is kept apart,
// in the readings: a follower has none to tell.
struct Told {
    enum Kind { kPcr, kElsewhere, kNoSync } kind;
    std::uint64_t packet;
    std::int64_t pcr;
    std::uint16_t pid;
    bool discontinuity;
    bool operator==(const Told&) const = default;
};

class ToldEvents final : public CConversionObserver {
public:
    void OnPcr(const PcrReading& r) override {
        told.push_back({Told::kPcr, r.ullPacket, r.llPcr, r.wPid, r.bDiscontinuity});
        readings.push_back(r);
    }
    void OnPcrElsewhere(std::uint16_t wPid) override { told.push_back({Told::kElsewhere, 0, 0, wPid, false}); }
    void OnMissingSync(std::uint64_t ullPacket) override { told.push_back({Told::kNoSync, ullPacket, 0, 0, false}); }

    std::vector<Told> told;
    std::vector<PcrReading> readings;
};

}  // namespace zembrel::testkit
