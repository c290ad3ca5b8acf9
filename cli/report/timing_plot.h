// The picture of inspect --plot: a self-contained SVG of the header clock
// against the PCRs over stream time. The upper panel shows the headers'
// pace and the PCRs' rate in ticks per packet, with the intervals whose
// rate the pace conversion rejects shaded; the lower panel the offset of
// the header clock from the PCR timeline in ms. PCR restarts are dashed
// lines across both.
// Drawn from the columns of TimingPlotData: its size (well under 1 MB)
// does not grow with the stream's length or its number of PCRs.
#pragma once

#include <string>

#include "plot_columns.h"

namespace zembrel::cli {

std::string TimingPlotSvg(const TimingPlotData& data, const std::string& title);

}  // namespace zembrel::cli
