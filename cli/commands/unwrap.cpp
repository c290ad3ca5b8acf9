// zembrel unwrap: the 188-byte transport stream back out of a stream whose
// packets sit in longer records: 192-byte packets behind a 4-byte header
// (a cycle time, as convert writes, or a 27 MHz arrival time) or 204-byte
// packets (188 bytes and 16 of error correction). Every transport packet is
// copied byte for byte; the headers and parity bytes are dropped.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "commands/commands.h"
#include "files/file_io.h"
#include "io/packet_sync.h"
#include "io/read_ahead.h"
#include "io/write_behind.h"
#include "report/messages.h"
#include "report/progress.h"
#include "stream_format.h"
#include "stride_converter.h"

namespace zembrel::cli {
namespace {

constexpr std::size_t kPacketBytes = kTransportPacketSize;
constexpr std::uint8_t kSyncByte = 0x47;
// Records per read: 2048 (393 KB of 192-byte records), read ahead on
// threads of their own while the last is unwrapped, as convert reads.
constexpr std::size_t kRecordsPerBuffer = 2048;
// Reads per write, on the writer thread: 4 (1.5 MB of packets).
constexpr std::size_t kReadsPerWrite = 4;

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
                                            found.evidence + "), nothing to unwrap; nothing was written. "
                                            "'zembrel convert' takes it as it is");
        case StreamFormat::kUnknown:
            break;
    }
    if (found.leadingBytes != 0) {
        // 188-byte packets cut mid-packet: convert takes them with --resync.
        throw ToolError(kExitError, "refusing to unwrap " + input.Name() +
                                        ": it is already a transport stream of 188-byte packets, cut mid-packet (" +
                                        found.evidence + "), nothing to unwrap; nothing was written. 'zembrel "
                                        "convert --resync' takes it as it is");
    }
    // Records cut mid-record at the start: taken as they stand, out of
    // step from byte 0 (the warning says so), or realigned by --resync.
    if (const DetectedFormat cut = DetectCutRecords(start); cut.format != StreamFormat::kUnknown) {
        return {cut.packetBytes, cut.packetOffset,
                std::string(FormatDescription(cut.format)) + ", cut mid-record: in step from byte " +
                    std::to_string(cut.leadingBytes) + " on"};
    }
    throw ToolError(kExitError, "refusing to unwrap " + input.Name() + ": it is " +
                                    FormatDescription(found.format) + " (" + found.evidence +
                                    "); nothing was written. If its packets sit in records of another layout, "
                                    "give it with --stride N and --offset N");
}

}  // namespace

ExitCode RunUnwrap(const UnwrapOptions& options) {
    InputFile input(options.input);
    input.TakeStartAsItComes();  // a live stream's first strides wait for no more
    RefuseOutputThatIsInput(input, options.output, !options.quiet && options.output != "-");
    const Layout layout = LayoutOf(options, input);
    OutputFile output(options.output);

    // Whole records in, their packets out: the space for them reserved at
    // once, as convert reserves its strides'.
    if (input.Size()) output.Reserve(*input.Size() / layout.recordBytes * kPacketBytes);
    ProgressLine progress(!options.quiet && StandardErrorIsTerminal(), input.Size());
    // As convert writes: the null device and a pipe as the packets come, a
    // file behind; what a live input brings as soon as it is unwrapped.
    const bool live = input.Live() && output.WrittenAsItGoes();
    const OutputKind kind = OutputKindOf(input, output);
    const bool direct = kind != OutputKind::kFile;
    const bool helpers = HelpersPay(kind, UsableCpus());
    ReadAhead reader(input, kRecordsPerBuffer * layout.recordBytes, layout.recordBytes, helpers);
    output.KeepRecordsWhole(kPacketBytes, "packets");
    WriteBehind writer(output, (direct ? 1 : kReadsPerWrite) * kRecordsPerBuffer * kPacketBytes, !direct && helpers,
                       [&input] { input.InterruptReads(); });  // a failed write ends a wait for input
    std::uint64_t packets = 0;
    std::uint64_t withoutSync = 0;
    std::uint64_t bytesRead = 0;
    // The records' spacing, watched as convert watches the packets' and
    // repaired with --resync.
    InputSync sync(options.resync, {layout.recordBytes, layout.offset});
    const std::size_t leftOver = WriteAllBehind(writer, [&] {
        for (;;) {
            std::span<const std::uint8_t> in = reader.Next();
            const std::size_t got = in.size();
            bytesRead += got;
            const bool last = reader.Ended();
            if (sync.resync) {
                sync.aligned.clear();
                sync.resync->Feed(in, last, sync.aligned);
                in = sync.aligned;
            }
            const std::size_t records = in.size() / layout.recordBytes;
            sync.watch.Add(in.data(), records);
            std::uint8_t* to = writer.Room(records * kPacketBytes);
            for (std::size_t i = 0; i < records; ++i, to += kPacketBytes) {
                // Indexed, not a pointer moved past the records: an input
                // with none (--resync of an empty one) may have no data.
                const std::uint8_t* from = in.data() + i * layout.recordBytes + layout.offset;
                std::copy_n(from, kPacketBytes, to);
                withoutSync += *from != kSyncByte;
            }
            writer.Filled(records * kPacketBytes);
            packets += records;
            progress.Update(bytesRead);
            if (live) writer.Flush();
            if (last) {
                sync.watch.Finish();
                // A last record cut short still holds a whole packet when only
                // its trailing bytes (parity, say) are missing.
                std::size_t partial = in.size() - records * layout.recordBytes;
                if (partial >= layout.offset + kPacketBytes) {
                    const std::uint8_t* packet = in.data() + records * layout.recordBytes + layout.offset;
                    writer.Append({packet, kPacketBytes});
                    withoutSync += *packet != kSyncByte;
                    ++packets;
                    partial -= layout.offset + kPacketBytes;
                }
                return partial;
            }
        }
    });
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
        std::fputs(LinesText(sync.Lines()).c_str(), to);
    }
    ExitCode code = kExitOk;
    if (leftOver != 0) {
        PartialPacketLeftOut() = true;
        PrintWarning(input.Name() + " ends in a partial packet: its last " + std::to_string(leftOver) +
                     (leftOver == 1 ? " byte was" : " bytes were") + " left out (" + std::to_string(packets) +
                     (packets == 1 ? " whole packet unwrapped)" : " whole packets unwrapped)"));
        code = kExitPartialPacket;
    }
    return sync.Finish(options.strict, input, code);
}

}  // namespace zembrel::cli
