// The picture of inspect --plot: a self-contained SVG of the header clock
// against the PCRs over stream time. The upper panel shows the headers'
// pace and the PCRs' rate in ticks per packet, with the intervals whose
// rate the pace conversion rejects shaded; the lower panel the offset of
// the header clock from the PCR timeline in ms. PCR restarts are dashed
// lines across both.
#pragma once

#include <string>
#include <vector>

#include "stream_analysis.h"

namespace zembrel::cli {

std::string TimingPlotSvg(const std::vector<TimingPoint>& points, const std::string& title);

}  // namespace zembrel::cli
