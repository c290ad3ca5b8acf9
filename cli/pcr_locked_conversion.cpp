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
#include "core_conversion.h"
#include "stream_facts.h"
#include "timing_track.h"

namespace zembrel::cli {

ExitCode RunPcrLockedConvert(const ConvertOptions& options, InputFile& input, OutputFile& output) {
    constexpr std::size_t kPacketBytes = kTransportPacketSize;
    const PageBuffer in(std::size_t{2048} * kPacketBytes);
    ProgressLine progress(!options.quiet && StandardErrorIsTerminal(), input.Size());
    // The headers written, against the PCRs they carry.
    TimingTrack track(kCycleTimeClock);
    CProgramFollower written;
    CPcrLockedConverter converter([&](const std::uint8_t* strides, std::size_t bytes) {
        output.Write({strides, bytes});
        for (std::size_t at = 0; at + 192 <= bytes; at += 192) {
            const std::uint8_t* h = strides + at;
            track.Header((std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3]);
            if (const auto pcr = written.Follow(h + 4)) track.Pcr(*pcr);
        }
    });
    StreamFacts facts;
    InputSync sync(options.resync);

    const std::size_t leftOver = ReadPackets(input, in.Span(), progress, sync, [&](const std::uint8_t* packets, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) facts.Add(packets + i * kPacketBytes);
        converter.ConvertPackets(packets, count);
    });
    converter.Finish();
    output.Commit(options.sync);
    progress.Clear();

    const std::uint64_t ticks = converter.StreamTicks();
    if (!options.quiet) {
        std::FILE* to = options.output == "-" ? stderr : stdout;
        std::fprintf(to, "zembrel: converted %s (%" PRIu64 " bytes) into %s\n",
                     CountText(converter.Packets(), "packet", "packets").c_str(), converter.Packets() * kPacketBytes,
                     output.Name().c_str());
        facts.PrintProgram(to);
        std::fprintf(to, "  PCRs read        %" PRIu64 "\n", facts.Pcrs());
        facts.PrintRate(to, false);
        const std::uint64_t restarts = converter.Restarts() + converter.ForcedReleases();
        if (facts.Pcrs() < 2) {
            std::fprintf(to, "  timing           not locked: fewer than two PCRs, so the default pace of %u ticks "
                             "per packet throughout\n",
                         static_cast<unsigned>(kDefaultTicksPerPacket));
        } else if (converter.LockedPackets() == 0) {
            std::fprintf(to, "  timing           not locked: no two PCRs in a row continue one clock, so every "
                             "packet went on at the last rate (%s of the interpolation)\n",
                         CountText(restarts, "restart", "restarts").c_str());
        } else {
            const std::uint64_t edges = converter.Packets() - converter.LockedPackets() - converter.CarriedPackets();
            std::fprintf(to, "  timing           locked to the PCRs for %s of %" PRIu64
                             ": each interpolated between the PCRs around it, within a tick of each PCR\n",
                         CountText(converter.LockedPackets(), "packet", "packets").c_str(), converter.Packets());
            if (edges != 0) {
                std::fprintf(to, "                   %s before the first or after the last PCR interval at that "
                                 "interval's rate\n",
                             CountText(edges, "packet", "packets").c_str());
            }
            if (restarts != 0) {
                std::fprintf(to, "                   %s not locked: on at the last rate over %s of the "
                                 "interpolation\n",
                             CountText(converter.CarriedPackets(), "packet", "packets").c_str(),
                             CountText(restarts, "restart", "restarts").c_str());
            }
        }
        std::fprintf(to, "  stream length    %.6f s by the cycle clock (%" PRIu64 " ticks of 24.576 MHz)\n",
                     static_cast<double>(ticks) / (double{kTicksPerCycle} * kCyclesPerSecond), ticks);
        sync.PrintSummary(to);
    }
    const ExitCode code = FinishConvert(input, converter.Packets(), leftOver);
    std::string warning;
    if (converter.Packets() != 0 && facts.Pcrs() < 2) {
        warning = "--timing pcr found " + std::to_string(facts.Pcrs()) + " PCR" + (facts.Pcrs() == 1 ? "" : "s") +
                  " on the PCR PID, too few to follow: the headers went at the default pace";
    } else if (converter.CarriedPackets() != 0) {
        // Into a restart of the PCR clock, or past the bound of held packets,
        // the headers go on at the last rate: not locked there.
        warning = "--timing pcr could not lock " + std::to_string(converter.CarriedPackets()) + " of " +
                  CountText(converter.Packets(), "packet", "packets") + " to the PCRs: " +
                  (converter.Restarts() != 0
                       ? "the PCR clock restarted (jumped or went back) " + CountText(converter.Restarts(), "time", "times")
                       : std::string()) +
                  (converter.Restarts() != 0 && converter.ForcedReleases() != 0 ? ", and " : "") +
                  (converter.ForcedReleases() != 0
                       ? CountText(converter.ForcedReleases(), "stretch", "stretches") + " of " +
                             std::to_string(CPcrLockedConverter::kMaxPendingPackets) + " packets had no PCR"
                       : std::string()) +
                  "; those packets went on at the last interval's rate";
    }
    ExitCode result = FinishClock(options, warning, code);
    result = FinishClock(options, OffsetWarning(track, options.maxOffsetMs), result);
    return sync.Finish(options, input, result);
}

}  // namespace zembrel::cli
