// The PCR timeline of a file of transport packets, for a reader that seeks
// it by time: the time, in 100-ns units from the file's first PCR on the
// followed program's PCR PID, at points of the file (PCR packets), and
// between two points the time goes with the bytes.
//
// Read takes the file's first and last MiB: the program, its PCR PID, its
// first PCR and the rate up to the next one that continues its clock, and
// the last PCR on that PID where the packets lie at the end (a recording
// with bytes lost or added has them off its first byte's grid there). When
// the two ends do not agree with the rate at the start (the PCR clock
// restarts between them), it reads every PCR of the file once, and where
// the clock restarts (a step back, a step of more than a second, a
// discontinuity_indicator) the time goes on at the rate of the interval
// before: no jump, no step back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace zembrel {

// Reads the file from byte ullAt into into, at most into.size() bytes: the
// count read (fewer at the file's end), or nullopt when the read fails.
using ReadFileBytes = std::function<std::optional<std::size_t>(std::uint64_t ullAt, std::span<std::uint8_t> into)>;

// What Read found.
enum class TimelineResult {
    kOneClock,    // the file's two ends agree: the timeline is theirs
    kEveryPcr,    // the clock restarts in between: every PCR was read
    kNoPcr,       // no PCR on the program's PCR PID in the first MiB
    kUnreadable,  // a read failed
};

class CPcrTimeline {
public:
    // Bytes read at a time: the ends of the file, the pieces of a scan.
    static constexpr std::size_t kReadBytes = 1 << 20;

    // Reads the timeline of the file of ullLength bytes; on kNoPcr and
    // kUnreadable there is none (Known() is false).
    TimelineResult Read(const ReadFileBytes& read, std::uint64_t ullLength);
    bool Known() const noexcept { return !m_Points.empty(); }
    // 100 ns from the first PCR to the last.
    std::int64_t Duration() const noexcept { return m_llDuration; }

    // The byte where the time falls: 0 at or before 0 (the file's start,
    // so that its tables come along), the last PCR's packet at or after the
    // duration, else between the PCR packets around it by the bytes; not
    // yet at a packet's start.
    std::uint64_t TimeToBytes(std::int64_t llTime) const;
    // The time of a byte: 0 up to the first PCR's packet, the duration
    // from the last one on.
    std::int64_t BytesToTime(std::uint64_t ullBytes) const;

private:
    // Every PCR on wPid from the file's start; false when a read fails.
    bool ScanEveryPcr(const ReadFileBytes& read, std::uint64_t ullLength, std::uint16_t wPid);

    // A PCR's packet (its byte offset) and its time.
    struct TimelinePoint {
        std::uint64_t ullAt;
        std::int64_t llTime;
    };
    std::vector<TimelinePoint> m_Points;  // in the file's order
    std::int64_t m_llDuration = 0;
};

}  // namespace zembrel
