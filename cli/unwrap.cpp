// zembrel unwrap: the 188-byte transport stream back out of a stream whose
// packets sit in longer records: 192-byte packets behind a 4-byte header
// (a cycle time, as convert writes, or a 27 MHz arrival time) or 204-byte
// packets (188 bytes and 16 of error correction). Every transport packet is
// copied byte for byte; the headers and parity bytes are dropped.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "commands.h"
#include "file_io.h"
#include "messages.h"
#include "progress.h"
#include "stream_format.h"
#include "stride_converter.h"

namespace zembrel::cli {
namespace {

constexpr std::size_t kPacketBytes = kTransportPacketSize;
constexpr std::uint8_t kSyncByte = 0x47;
// Records moved per read: about 1.5 MB in, whole packets out.
constexpr std::size_t kRecordsPerBuffer = 8192;

struct Layout {
    std::uint32_t recordBytes;  // from one packet to the next
    std::uint32_t offset;       // where the transport packet starts in each record
    std::string what;           // for the summary
};

// The layout of INPUT: the one given, or the one its start shows. Refuses,
// before anything is written, an input with nothing to unwrap.
Layout LayoutOf(const UnwrapOptions& options, InputFile& input) {
    if (options.layoutGiven) {
        return {options.stride, options.offset,
                std::to_string(options.stride) + "-byte packets, transport packet at byte " +
                    std::to_string(options.offset) + " (as given)"};
    }
    const std::span<const std::uint8_t> start = input.Start();
    if (start.empty()) return {192, 4, "an empty input"};
    const DetectedFormat found = DetectFormat(start);
    switch (found.format) {
        case StreamFormat::kStride1394:
        case StreamFormat::kStride27MHz:
        case StreamFormat::kTransport204:
            return {found.packetBytes, found.packetOffset, FormatDescription(found.format)};
        case StreamFormat::kTransport188:
            throw ToolError(kExitError, "refusing to unwrap " + input.Name() +
                                            ": it is already a transport stream of 188-byte packets (" +
                                            found.evidence + "), nothing to unwrap; nothing was written");
        case StreamFormat::kUnknown:
            break;
    }
    throw ToolError(kExitError, "refusing to unwrap " + input.Name() + ": it is " +
                                    FormatDescription(found.format) + " (" + found.evidence +
                                    "); nothing was written. If its packets sit in records of another layout, "
                                    "give it with --stride N and --offset N");
}

}  // namespace

ExitCode RunUnwrap(const UnwrapOptions& options) {
    InputFile input(options.input);
    RefuseOutputThatIsInput(input, options.output);
    const Layout layout = LayoutOf(options, input);
    OutputFile output(options.output);

    ProgressLine progress(!options.quiet && StandardErrorIsTerminal(), input.Size());
    const PageBuffer in(kRecordsPerBuffer * layout.recordBytes);
    const PageBuffer out(kRecordsPerBuffer * kPacketBytes);
    std::uint64_t packets = 0;
    std::uint64_t withoutSync = 0;
    std::uint64_t bytesRead = 0;
    std::size_t leftOver = 0;
    for (;;) {
        const std::size_t got = input.ReadFull(in.Span());
        bytesRead += got;
        const std::size_t records = got / layout.recordBytes;
        const std::uint8_t* from = in.Data() + layout.offset;
        std::uint8_t* to = out.Data();
        for (std::size_t i = 0; i < records; ++i, from += layout.recordBytes, to += kPacketBytes) {
            std::copy_n(from, kPacketBytes, to);
            withoutSync += *from != kSyncByte;
        }
        output.Write({out.Data(), records * kPacketBytes});
        packets += records;
        progress.Update(bytesRead);
        if (got < in.Span().size()) {
            // A last record cut short still holds a whole packet when only
            // its trailing bytes (parity, say) are missing.
            leftOver = got - records * layout.recordBytes;
            if (leftOver >= layout.offset + kPacketBytes) {
                const std::uint8_t* packet = in.Data() + records * layout.recordBytes + layout.offset;
                output.Write({packet, kPacketBytes});
                withoutSync += *packet != kSyncByte;
                ++packets;
                leftOver -= layout.offset + kPacketBytes;
            }
            break;
        }
    }
    output.Commit(options.sync);
    progress.Clear();

    if (!options.quiet) {
        std::FILE* to = options.output == "-" ? stderr : stdout;
        std::fprintf(to, "zembrel: unwrapped %" PRIu64 " %s (%" PRIu64 " bytes) into %s\n", packets,
                     packets == 1 ? "packet" : "packets", packets * kPacketBytes, output.Name().c_str());
        std::fprintf(to, "  input            %s\n", layout.what.c_str());
        if (withoutSync != 0) {
            std::fprintf(to, "  without sync     %" PRIu64 " of the packets lack the 0x47 sync byte (copied as they are)\n",
                         withoutSync);
        }
    }
    if (leftOver == 0) return kExitOk;
    PrintWarning(input.Name() + " ends in a partial packet: its last " + std::to_string(leftOver) +
                 (leftOver == 1 ? " byte was" : " bytes were") + " left out (" + std::to_string(packets) +
                 (packets == 1 ? " whole packet unwrapped)" : " whole packets unwrapped)"));
    return kExitPartialPacket;
}

}  // namespace zembrel::cli
