// zembrel convert: a transport stream of 188-byte packets in, the stride
// stream of the default record (4, 188, 192) out, through one converter.
#include <array>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "commands.h"
#if defined(_WIN32)
#include "directshow_host.h"
#endif
#include "file_io.h"
#include "messages.h"
#include "progress.h"
#include "stride_converter.h"

namespace zembrel::cli {
namespace {

constexpr std::size_t kPacketBytes = kTransportPacketSize;
constexpr std::size_t kStrideBytes = kDefaultStrideFormat.dwStride;
constexpr std::size_t kBlockPackets = static_cast<std::size_t>(kPacketsPerSample);
// Blocks moved per read and per write: 8 (385 KB in, 393 KB out, whole
// pages both ways). In and out then stay in a 512 KB L2 until the kernel
// copies them; 16 and 32 blocks measured slower (docs/performance.md).
constexpr std::size_t kBlocksPerBuffer = 8;
constexpr std::uint8_t kSyncByte = 0x47;
constexpr std::uint64_t kTicksPerSecond = std::uint64_t{kTicksPerCycle} * kCyclesPerSecond;

// The converter on its own, outside any filter.
class CToolConverter final : public CStrideConverter {};

// The clock as a count of ticks within its 128-second wrap.
std::uint64_t ClockTicks(const CStrideConverter& converter) {
    return (std::uint64_t{converter.SecondCount()} * kCyclesPerSecond + converter.CycleCount()) *
               kTicksPerCycle +
           converter.CycleOffset();
}

void PrintSummary(std::FILE* to, const CStrideConverter& converter, std::uint64_t packets,
                  std::uint64_t missingSync, std::uint64_t streamTicks, const OutputFile& output) {
    const CPcrCounts& pcrs = converter.PcrCounts();
    std::fprintf(to, "zembrel: converted %" PRIu64 " packets (%" PRIu64 " bytes) into %s\n",
                 packets, packets * kPacketBytes, output.Name().c_str());
    std::fprintf(to, "  program          %u, PMT PID 0x%04X\n", unsigned{converter.ProgramNumber()},
                 unsigned{converter.PmtPid()});
    std::fprintf(to, "  PCR PID          0x%04X\n", unsigned{converter.PcrPid()});
    std::fprintf(to, "  PCRs read        %" PRIu64 " (pace estimates: %" PRIu64 " accepted, %" PRIu64
                     " rejected)\n",
                 pcrs.m_ullPcrs, pcrs.m_ullAccepted, pcrs.m_ullRejected);
    std::fprintf(to, "  final pace       %.3f ticks per packet (%u whole ticks added per packet)\n",
                 converter.TicksPerPacket(), static_cast<unsigned>(converter.TicksPerPacket()));
    std::fprintf(to, "  stream length    %.6f s by the cycle clock (%" PRIu64 " ticks of 24.576 MHz)\n",
                 static_cast<double>(streamTicks) / static_cast<double>(kTicksPerSecond), streamTicks);
    if (missingSync != 0) {
        std::fprintf(to, "  without sync     %" PRIu64 " packets do not begin with 0x47\n", missingSync);
    }
}

}  // namespace

std::string DescribeUnexpectedStart(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kPacketsChecked = 8;
    const auto syncAtSpacing = [&](std::size_t first, std::size_t spacing) -> std::size_t {
        std::size_t matched = 0;
        for (std::size_t at = first; at < size && matched < kPacketsChecked; at += spacing) {
            if (data[at] != kSyncByte) return matched;
            ++matched;
        }
        return matched;
    };
    const std::size_t whole = std::min(size / kPacketBytes, kPacketsChecked);
    const std::size_t matched = syncAtSpacing(0, kPacketBytes);
    if (matched >= whole) return {};

    const std::size_t strides = std::min(size / kStrideBytes, kPacketsChecked);
    if (strides > 0 && syncAtSpacing(4, kStrideBytes) >= strides) {
        return "it looks like a 192-byte stride stream (0x47 at byte 4 of each of the first " +
               std::to_string(strides) + " 192-byte packets), not 188-byte transport packets";
    }
    char byteText[8];
    std::snprintf(byteText, sizeof byteText, "0x%02X", data[matched * kPacketBytes]);
    return "it does not look like a 188-byte transport stream: packet " + std::to_string(matched) +
           " at byte " + std::to_string(matched * kPacketBytes) + " begins with " + byteText +
           ", not the 0x47 sync byte";
}

ExitCode FinishConvert(const InputFile& input, std::uint64_t packets, std::uint64_t partialBytes) {
    if (partialBytes == 0) return kExitOk;
    PrintWarning(input.Name() + " ends in a partial packet: its last " + std::to_string(partialBytes) +
                 (partialBytes == 1 ? " byte was" : " bytes were") + " left out (" + std::to_string(packets) +
                 " whole packets converted)");
    return kExitPartialPacket;
}

ExitCode RunConvert(const ConvertOptions& options) {
    InputFile input(options.input);
    if (const auto inputId = input.Identity()) {
        if (IdentityOfOutput(options.output) == inputId) {
            throw ToolError(kExitError, "refusing to write " + DisplayName(options.output, true) +
                                            ": it is the same file as the input " + input.Name() +
                                            "; name another output");
        }
    }
    OutputFile output(options.output);
#if defined(_WIN32)
    if (options.directShow) return RunGraphConvert(options, input, output);
#endif

    const PageBuffer in(kBlocksPerBuffer * kBlockPackets * kPacketBytes);
    const PageBuffer out(kBlocksPerBuffer * kBlockPackets * kStrideBytes);
    CToolConverter converter;
    ProgressLine progress(!options.quiet && StandardErrorIsTerminal(), input.Size());

    std::uint64_t bytesRead = 0;
    std::uint64_t packets = 0;
    std::uint64_t missingSync = 0;
    std::uint64_t streamTicks = 0;
    std::size_t leftOver = 0;
    for (bool first = true;; first = false) {
        if (InterruptRequested()) throw ToolError(kExitInterrupted, "interrupted; nothing was replaced");
        const std::size_t got = input.ReadFull(in.Span());
        bytesRead += got;
        if (first) {
            if (got == 0) {
                PrintWarning(input.Name() + " is empty; the output is empty too");
            } else if (got >= kPacketBytes) {
                const std::string oddity = DescribeUnexpectedStart(in.Data(), got);
                if (!oddity.empty()) PrintWarning(input.Name() + ": " + oddity + "; converting it all the same");
            }
        }

        const std::size_t wholePackets = got / kPacketBytes;
        for (std::size_t done = 0; done < wholePackets; done += kBlockPackets) {
            const std::size_t count = std::min(kBlockPackets, wholePackets - done);
            const std::uint64_t before = ClockTicks(converter);
            converter.ConvertPackets(in.Data() + done * kPacketBytes, out.Data() + done * kStrideBytes,
                                     static_cast<std::int32_t>(count));
            // A block moves the clock by far less than its 128-second wrap.
            constexpr std::uint64_t kWrap = kTicksPerSecond * kSecondsPerWrap;
            streamTicks += (ClockTicks(converter) + kWrap - before) % kWrap;
        }
        for (std::size_t i = 0; i < wholePackets; ++i) {
            missingSync += in.Data()[i * kPacketBytes] != kSyncByte;
        }
        packets += wholePackets;
        output.Write({out.Data(), wholePackets * kStrideBytes});
        progress.Update(bytesRead);

        if (got < in.Span().size()) {  // the end of the input
            leftOver = got - wholePackets * kPacketBytes;
            break;
        }
    }
    output.Commit(options.sync);
    progress.Clear();

    if (!options.quiet) {
        PrintSummary(options.output == "-" ? stderr : stdout, converter, packets, missingSync,
                     streamTicks, output);
    }
    return FinishConvert(input, packets, leftOver);
}

}  // namespace zembrel::cli
