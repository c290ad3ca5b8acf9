// How convert times the headers: each timing mode is one class behind the
// TimingMode interface, in a file of its own (timing_NAME.cpp), and one
// entry in the table of TimingModes(). convert reads the input and writes
// what a mode hands it; at the end the mode fills the run's report
// (report/run_report.h), its own summary lines and JSON fields among the
// facts, and the report's writers print it. inspect's "what convert would
// do" runs the default mode, the table's first entry, and prints the
// report it fills.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "timing/core_conversion.h"

namespace zembrel::cli {

// Receives the stride stream, in order, in runs of whole strides. An output
// may also lend the memory for its next bytes (Room), so that a mode can
// convert straight into it; handing that memory on then costs no copy.
class StrideOutput {
public:
    using Write = std::function<void(const std::uint8_t* strides, std::size_t bytes)>;
    using Lend = std::function<std::uint8_t*(std::size_t bytes)>;

    template <typename F>
        requires(!std::same_as<std::decay_t<F>, StrideOutput>)
    StrideOutput(F write) : m_write(std::move(write)) {}  // any callable that takes the strides
    StrideOutput(Write write, Lend room) : m_write(std::move(write)), m_room(std::move(room)) {}

    void operator()(const std::uint8_t* strides, std::size_t bytes) const { m_write(strides, bytes); }
    // Memory for the next bytes of the stream, or null when this output
    // lends none.
    std::uint8_t* Room(std::size_t bytes) const { return m_room ? m_room(bytes) : nullptr; }

private:
    Write m_write;
    Lend m_room;
};

// What an engine of convert leaves for the end of the run: its report,
// and the bytes of a partial last packet that it left out.
struct EngineRun {
    RunReport report;
    std::uint64_t partialBytes = 0;
};

class TimingMode {
public:
    virtual ~TimingMode() = default;

    // Takes count 188-byte packets (count x 188 bytes), the next of the
    // stream, and hands the output every stride whose header is now known.
    virtual void Convert(const std::uint8_t* packets, std::size_t count) = 0;
    // The same, for an input whose packets came with 27 MHz arrival times
    // (arrivals[i] the 30-bit time of packet i); a mode that does not stamp
    // by them converts the packets alone.
    virtual void ConvertTimed(const std::uint8_t* packets, const std::uint32_t* arrivals, std::size_t count) {
        static_cast<void>(arrivals);
        Convert(packets, count);
    }
    // Follows program wProgramNumber of the PAT (0: the last one it lists);
    // before the first packet.
    virtual void FollowProgram(std::uint16_t wProgramNumber) = 0;
    // The end of the stream: hands the output the strides still held.
    virtual void Finish() = 0;

    // The run's report, after Finish: the common facts (Summary), the
    // mode's own summary lines, its clock warning, and what inspect shows
    // of it when it is the default (the words after "convert would", the
    // lines after the mode's, the fields of the JSON "convert" object).
    // maxOffsetMs: the bound on the headers' distance from the PCRs by
    // which the clock follows or not, as convert judges it.
    virtual RunReport Report(double maxOffsetMs) const = 0;
};

struct TimingModeEntry {
    std::string_view name;  // the value of --timing
    // Whether convert --directshow can run it: the filter times by the pace.
    bool throughGraph;
    std::unique_ptr<TimingMode> (*make)(StrideOutput output);
    // Whether it stamps by the arrival times of 192-byte input, and so
    // needs them.
    bool needsArrivalTimes = false;
};

// The modes by name; the first is the default.
std::span<const TimingModeEntry> TimingModes();
// The mode of that name, or null.
const TimingModeEntry* FindTimingMode(std::string_view name);
const TimingModeEntry& DefaultTimingMode();
// The default for an input of 192-byte packets with 27 MHz arrival times.
const TimingModeEntry& ArrivalTimingMode();

}  // namespace zembrel::cli
