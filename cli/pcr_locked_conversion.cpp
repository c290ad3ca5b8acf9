// zembrel convert --timing pcr: the stride stream with headers locked to
// the PCRs, through CPcrLockedConverter, which holds packets back until the
// next PCR (at most CPcrLockedConverter::kMaxPendingPackets).
#include <cinttypes>
#include <cstdio>

#include "commands.h"
#include "file_io.h"
#include "messages.h"
#include "pcr_locked_converter.h"
#include "progress.h"
#include "read_ahead.h"
#include "stream_facts.h"
#include "write_behind.h"

namespace zembrel::cli {

// Packets go from the reader through the converter into the writer, while facts sees the same
// packets for the summary and the warning. The report follows the commit of the output, and
// FinishConvert and FinishClock settle the exit code.
ExitCode RunPcrLockedConvert(const ConvertOptions& options, InputFile& input, OutputFile& output) {
    constexpr std::size_t kPacketBytes = kTransportPacketSize;
    // Dividing first leaves a partial last packet out, so 1,000 bytes of input count as 5 packets.
    // An input of unknown size reserves nothing.
    if (input.Size()) output.Reserve(*input.Size() / kPacketBytes * kDefaultStrideFormat.dwStride);
    ReadAhead reader(input, ConvertReadBytes());
    WriteBehind writer(output, ConvertWriteBytes());
    ProgressLine progress(!options.quiet && StandardErrorIsTerminal(), input.Size());
    // The callback holds a reference to writer, so writer has to be declared first and outlive the
    // converter.
    CPcrLockedConverter converter([&](const std::uint8_t* strides, std::size_t bytes) {
        writer.Append({strides, bytes});
    });
    StreamFacts facts;

    const std::size_t leftOver = WriteAllBehind(writer, [&] {
        const std::size_t partial = ReadPackets(reader, input, progress, [&](const std::uint8_t* packets, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) facts.Add(packets + i * kPacketBytes);
            converter.ConvertPackets(packets, count);
        });
        // Releases the packets still waiting for a PCR. It runs inside the callback, after the
        // last read, so that their strides still go through writer; without it the tail of the
        // stream would be missing.
        converter.Finish();
        return partial;
    });
    output.Commit(options.sync);
    progress.Clear();

    const std::uint64_t ticks = converter.StreamTicks();
    if (!options.quiet) {
        // With "-" the converted stream itself takes standard output, so the summary goes to
        // standard error.
        std::FILE* to = options.output == "-" ? stderr : stdout;
        std::fprintf(to, "zembrel: converted %" PRIu64 " packets (%" PRIu64 " bytes) into %s\n", converter.Packets(),
                     converter.Packets() * kPacketBytes, output.Name().c_str());
        facts.PrintProgram(to);
        std::fprintf(to, "  PCRs read        %" PRIu64 "\n", facts.Pcrs());
        facts.PrintRate(to, false);
        if (facts.Pcrs() < 2) {
            std::fprintf(to, "  timing           locked to the PCRs, but with fewer than two of them: the default "
                             "pace of %u ticks per packet throughout\n",
                         static_cast<unsigned>(kDefaultTicksPerPacket));
        } else {
            std::fprintf(to, "  timing           locked to the PCRs: each header interpolated between the PCRs "
                             "around it, within a tick of each PCR; %" PRIu64 " restart%s of the interpolation\n",
                         converter.Restarts() + converter.ForcedReleases(),
                         converter.Restarts() + converter.ForcedReleases() == 1 ? "" : "s");
        }
        // Ticks per cycle times cycles per second is the clock rate, so 12,288,000 ticks print as
        // 0.500000 s.
        std::fprintf(to, "  stream length    %.6f s by the cycle clock (%" PRIu64 " ticks of 24.576 MHz)\n",
                     static_cast<double>(ticks) / (double{kTicksPerCycle} * kCyclesPerSecond), ticks);
    }
    const ExitCode code = FinishConvert(input, converter.Packets(), leftOver);
    std::string warning;
    // Built even with quiet, since it goes to FinishClock and not into the summary. When no packet
    // was converted there was nothing to pace, and the warning stays empty.
    if (converter.Packets() != 0 && facts.Pcrs() < 2) {
        warning = "--timing pcr found " + std::to_string(facts.Pcrs()) + " PCR" + (facts.Pcrs() == 1 ? "" : "s") +
                  " on the PCR PID, too few to follow: the headers went at the default pace";
    }
    return FinishClock(options, warning, code);
}

}  // namespace zembrel::cli
