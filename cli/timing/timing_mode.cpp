#include "timing/timing_mode.h"

#include <algorithm>
#include <array>

namespace zembrel::cli {

// Each mode's maker, in the mode's own file.
std::unique_ptr<TimingMode> MakePaceTiming(StrideOutput output);
std::unique_ptr<TimingMode> MakePcrTiming(StrideOutput output);
std::unique_ptr<TimingMode> MakeArrivalTiming(StrideOutput output);

namespace {

// The modes of --timing. A new mode is a file of its own (timing_NAME.cpp,
// which the build takes up by its name) and here its maker and its entry;
// the first is the default.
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

}  // namespace zembrel::cli
