// zembrel convert: a transport stream of 188-byte packets in, the stride
// stream of the default record (4, 188, 192) out, through one converter.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "commands.h"
#if defined(_WIN32)
#include "directshow_host.h"
#endif
#include "file_io.h"
#include "messages.h"
#include "progress.h"
#include "stream_format.h"
#include "stride_converter.h"
#include "timing_mode.h"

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

// How many packets at the start of the input are checked for sync bytes.
constexpr std::size_t kPacketsChecked = 8;

// True when data has a sync byte every spacing bytes from first on, over
// the first kPacketsChecked packets it holds (at least one).
bool InSync(std::span<const std::uint8_t> data, std::size_t first, std::size_t spacing) {
    std::size_t matched = 0;
    for (std::size_t at = first; at < data.size() && matched < kPacketsChecked; at += spacing, ++matched) {
        if (data[at] != kSyncByte) return false;
    }
    return matched > 0;
}

// What the start of the input looks like, when it is not 188-byte packets
// with a sync byte at byte 0, 188, 376 and so on; empty when it is (or
// when the input is empty).
std::string DescribeUnexpectedStart(std::span<const std::uint8_t> data) {
    if (data.empty() || InSync(data, 0, kPacketBytes)) return {};
    const auto spaced = [&](std::size_t first, std::size_t spacing) {
        return data.size() >= first + spacing && InSync(data, first, spacing);
    };
    if (spaced(4, kStrideBytes)) {
        return "it looks like a 192-byte stride stream (0x47 at byte 4 of each 192-byte packet), such as this "
               "tool writes, not a transport stream of 188-byte packets";
    }
    if (spaced(0, 192)) return "it looks like a stream of 192-byte packets, not 188-byte ones";
    if (spaced(0, 204)) {
        return "it looks like a stream of 204-byte packets (188 bytes and 16 of error correction), not 188-byte "
               "ones";
    }
    for (std::size_t first = 1; first < kPacketBytes && first < data.size(); ++first) {
        if (spaced(first, kPacketBytes)) {
            return "it is not in sync at its start: its 188-byte packets begin at byte " + std::to_string(first) +
                   ", not at byte 0";
        }
    }
    std::size_t packet = 0;
    while (packet * kPacketBytes < data.size() && data[packet * kPacketBytes] == kSyncByte) ++packet;
    char byteText[8];
    std::snprintf(byteText, sizeof byteText, "0x%02X", data[packet * kPacketBytes]);
    return "it does not look like a 188-byte transport stream: byte " + std::to_string(packet * kPacketBytes) +
           " (where packet " + std::to_string(packet) + " would begin) is " + byteText +
           ", not the 0x47 sync byte";
}

}  // namespace

void WarnAboutStart(const InputFile& input, const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        PrintWarning(input.Name() + " is empty; the output is empty too");
    } else {
        const std::string oddity = DescribeUnexpectedStart({data, std::min(size, InputFile::kStartBytes)});
        if (!oddity.empty()) PrintWarning(input.Name() + ": " + oddity + "; converting it all the same (--force)");
    }
}

void RefuseUnexpectedStart(InputFile& input) {
    const std::string oddity = DescribeUnexpectedStart(input.Start());
    if (oddity.empty()) return;
    throw ToolError(kExitError, "refusing to convert " + input.Name() + ": " + oddity +
                                    "; nothing was written. To convert it all the same, add --force");
}

ExitCode FinishConvert(const InputFile& input, std::uint64_t packets, std::uint64_t partialBytes) {
    if (partialBytes == 0) return kExitOk;
    PrintWarning(input.Name() + " ends in a partial packet: its last " + std::to_string(partialBytes) +
                 (partialBytes == 1 ? " byte was" : " bytes were") + " left out (" + std::to_string(packets) +
                 (packets == 1 ? " whole packet converted)" : " whole packets converted)"));
    return kExitPartialPacket;
}

std::size_t ReadPackets(InputFile& input, std::span<std::uint8_t> buffer, ProgressLine& progress,
                        const std::function<void(const std::uint8_t* packets, std::size_t count)>& convert) {
    std::uint64_t bytesRead = 0;
    for (bool first = true;; first = false) {
        const std::size_t got = input.ReadFull(buffer);
        bytesRead += got;
        if (first) WarnAboutStart(input, buffer.data(), got);

        const std::size_t wholePackets = got / kPacketBytes;
        convert(buffer.data(), wholePackets);
        progress.Update(bytesRead);
        if (got < buffer.size()) return got - wholePackets * kPacketBytes;  // the end of the input
    }
}

namespace {

// Reads an input of 192-byte packets whose 4-byte headers hold 27 MHz
// arrival times to its end, and hands convert each buffer's packets (188
// bytes each, one after the other) with their arrival times. Returns the
// bytes of a partial last packet.
std::size_t ReadArrivalPackets(
    InputFile& input, ProgressLine& progress,
    const std::function<void(const std::uint8_t* packets, const std::uint32_t* arrivals, std::size_t count)>& convert) {
    constexpr std::size_t kRecordBytes = 192;
    constexpr std::size_t kRecords = kBlocksPerBuffer * kBlockPackets;
    const PageBuffer in(kRecords * kRecordBytes);
    const PageBuffer packets(kRecords * kPacketBytes);
    std::vector<std::uint32_t> arrivals(kRecords);
    std::uint64_t bytesRead = 0;
    for (;;) {
        const std::size_t got = input.ReadFull(in.Span());
        bytesRead += got;
        const std::size_t records = got / kRecordBytes;
        for (std::size_t i = 0; i < records; ++i) {
            const std::uint8_t* record = in.Data() + i * kRecordBytes;
            arrivals[i] = (std::uint32_t{record[0]} << 24) | (std::uint32_t{record[1]} << 16) |
                          (std::uint32_t{record[2]} << 8) | record[3];
            std::copy_n(record + 4, kPacketBytes, packets.Data() + i * kPacketBytes);
        }
        convert(packets.Data(), arrivals.data(), records);
        progress.Update(bytesRead);
        if (got < in.Span().size()) return got - records * kRecordBytes;
    }
}

}  // namespace

ExitCode FinishClock(const ConvertOptions& options, const std::string& warning, ExitCode code) {
    if (warning.empty()) return code;
    PrintWarning(warning);
    return options.strict && code == kExitOk ? kExitClockCannotFollow : code;
}

void RefuseOutputThatIsInput(const InputFile& input, const std::string& output) {
    if (const auto inputId = input.Identity()) {
        if (IdentityOfOutput(output) == inputId) {
            throw ToolError(kExitError, "refusing to write " + DisplayName(output, true) +
                                            ": it is the same file as the input " + input.Name() +
                                            "; name another output");
        }
    }
}

ExitCode RunConvert(const ConvertOptions& options) {
    InputFile input(options.input);
    RefuseOutputThatIsInput(input, options.output);
    // 192-byte packets whose headers hold 27 MHz arrival times: their
    // packets are converted, stamped by those times unless --timing says
    // otherwise.
    const DetectedFormat format = DetectFormat(input.Start());
    const bool arrivalInput = format.format == StreamFormat::kStride27MHz;
    const TimingModeEntry& timing = options.timingGiven ? *FindTimingMode(options.timing)
                                    : arrivalInput      ? ArrivalTimingMode()
                                                        : DefaultTimingMode();
    if (timing.needsArrivalTimes && !arrivalInput) {
        throw ToolError(kExitError, "refusing to convert " + input.Name() + " with --timing " +
                                        std::string(timing.name) + ": it is " + FormatDescription(format.format) +
                                        ", not 192-byte packets whose headers hold 27 MHz arrival times; nothing "
                                        "was written. Leave --timing " + std::string(timing.name) + " out");
    }
    if (arrivalInput && options.directShow) {
        throw ToolError(kExitError, "refusing to convert " + input.Name() +
                                        " through DirectShow: it is " + FormatDescription(format.format) +
                                        ", and the filter takes 188-byte packets; nothing was written. Convert "
                                        "it without --directshow, or make a transport stream of it first with "
                                        "'zembrel unwrap'");
    }
    if (!arrivalInput && !options.force) RefuseUnexpectedStart(input);
    OutputFile output(options.output);
#if defined(_WIN32)
    if (options.directShow) return RunGraphConvert(options, input, output);
#endif

    ProgressLine progress(!options.quiet && StandardErrorIsTerminal(), input.Size());
    const std::unique_ptr<TimingMode> mode = timing.make([&](const std::uint8_t* strides, std::size_t bytes) {
        output.Write({strides, bytes});
    });
    mode->FollowProgram(options.program);
    std::size_t leftOver = 0;
    if (arrivalInput) {
        leftOver = ReadArrivalPackets(input, progress,
                                      [&](const std::uint8_t* packets, const std::uint32_t* arrivals,
                                          std::size_t count) { mode->ConvertTimed(packets, arrivals, count); });
    } else {
        const PageBuffer in(kBlocksPerBuffer * kBlockPackets * kPacketBytes);
        leftOver = ReadPackets(input, in.Span(), progress, [&](const std::uint8_t* packets, std::size_t count) {
            mode->Convert(packets, count);
        });
    }
    mode->Finish();
    output.Commit(options.sync);
    progress.Clear();

    if (!options.quiet) PrintSummary(options.output == "-" ? stderr : stdout, *mode, output.Name());
    const ExitCode code = FinishConvert(input, mode->Summary().packets, leftOver);
    const std::string programWarning = ProgramWarning(mode->Summary());
    if (!programWarning.empty()) PrintWarning(programWarning);
    const ExitCode clock = FinishClock(options, mode->ClockWarning(), code);
    // A program that is not there leaves the headers at the default pace.
    return options.strict && clock == kExitOk && !programWarning.empty() ? kExitClockCannotFollow : clock;
}

}  // namespace zembrel::cli
