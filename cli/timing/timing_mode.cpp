#include "timing/timing_mode.h"

#include <algorithm>
#include <array>

namespace zembrel::cli {
namespace {

// The modes of --timing. A new mode is a class of its own and one entry
// here; the first is the default.
constexpr std::array kTimingModes = {
    TimingModeEntry{"pace", true, MakePaceTiming},
    TimingModeEntry{"pcr", false, MakePcrTiming},
    TimingModeEntry{"arrival", false, MakeArrivalTiming, true},
};

}  // namespace

std::span<const TimingModeEntry> TimingModes() { return kTimingModes; }

const TimingModeEntry* FindTimingMode(std::string_view name) {
    const auto* found = std::find_if(kTimingModes.begin(), kTimingModes.end(),
                                     [name](const TimingModeEntry& mode) { return mode.name == name; });
    return found == kTimingModes.end() ? nullptr : &*found;
}

const TimingModeEntry& DefaultTimingMode() { return kTimingModes.front(); }

const TimingModeEntry& ArrivalTimingMode() { return *FindTimingMode("arrival"); }

void PrintSummary(std::FILE* to, const RunReport& report, const std::string& outputName) {
    PrintSummary(to, report.Summary(), outputName, [&report](std::FILE* lines) { report.PrintTimingLines(lines); });
}

}  // namespace zembrel::cli
