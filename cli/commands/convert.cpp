// zembrel convert: a transport stream of 188-byte packets in, the stride
// stream of the default record (4, 188, 192) out, through one converter.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/commands.h"
#if defined(_WIN32)
#include "graph/directshow_host.h"
#endif
#include "files/file_io.h"
#include "io/packet_sync.h"
#include "io/read_ahead.h"
#include "io/write_behind.h"
#include "report/messages.h"
#include "report/progress.h"
#include "report/run_report.h"
#include "stream_facts.h"
#include "stream_format.h"
#include "stride_converter.h"
#include "timing/timing_mode.h"

namespace zembrel::cli {
namespace {

constexpr std::size_t kPacketBytes = kTransportPacketSize;
constexpr std::size_t kStrideBytes = kDefaultStrideFormat.dwStride;
constexpr std::size_t kBlockPackets = static_cast<std::size_t>(kPacketsPerSample);
// Blocks per read: 8 (385 KB, whole pages), read ahead on a thread of its
// own while the last is converted; 16 measured no faster
// (docs/performance.md).
constexpr std::size_t kBlocksPerBuffer = 8;
// Converted reads per write, on the writer thread: 4 (1.5 MB). Fewer
// hand-overs between the threads; one a read measured slower where the
// writes cost little (a device, a fast pipe).
constexpr std::size_t kWritesPerBuffer = 4;
constexpr std::size_t kReadBytes = kBlocksPerBuffer * kBlockPackets * kPacketBytes;
// A stride input with arrival times: the same number of 192-byte records a read.
constexpr std::size_t kArrivalRecordBytes = 192;
constexpr std::size_t kArrivalReadBytes = kBlocksPerBuffer * kBlockPackets * kArrivalRecordBytes;
constexpr std::size_t kReadStrideBytes = kBlocksPerBuffer * kBlockPackets * kStrideBytes;
constexpr std::size_t kWriteBytes = kWritesPerBuffer * kBlocksPerBuffer * kBlockPackets * kStrideBytes;

// What the start of the input looks like when it is not a 188-byte
// transport stream, by the judgement inspect shares; empty when it is
// one (or when the input is empty).
std::string DescribeUnexpectedStart(std::span<const std::uint8_t> data, bool resync) {
    const DetectedFormat format = DetectFormat(data);
    // --resync drops the bytes before the first packet of a stream cut
    // mid-packet.
    if (resync && format.leadingBytes != 0) return {};
    return ConvertMismatch(format, data);
}

// The warnings about the start of a conversion's input, the first size
// bytes read: an empty input, or one that does not look like 188-byte
// packets (converted only with --force). With resync, a stream cut
// mid-packet is expected.
void WarnAboutStart(const InputFile& input, const std::uint8_t* data, std::size_t size, bool resync) {
    if (size == 0) {
        PrintWarning(input.Name() + " is empty; the output is empty too");
    } else {
        const std::string oddity = DescribeUnexpectedStart({data, std::min(size, input.StartBytes())}, resync);
        if (!oddity.empty()) PrintWarning(input.Name() + ": " + oddity + "; converting it all the same (--force)");
    }
}

}  // namespace

void RefuseUnexpectedStart(InputFile& input, bool resync) {
    const std::string oddity = DescribeUnexpectedStart(input.Start(), resync);
    if (oddity.empty()) return;
    throw ToolError(kExitError, "refusing to convert " + input.Name() + ": " + oddity +
                                    "; nothing was written. To convert it all the same, add --force");
}

namespace {

// Refuses, before anything is written, --program of a program that the
// PATs of the start do not list (records of recordBytes, the packet at
// offset in each).
void RefuseAbsentProgram(InputFile& input, std::uint16_t program, std::size_t recordBytes, std::size_t offset) {
    if (program == 0) return;
    // The PATs of the start, read by the readers the conversion follows
    // them with.
    const std::span<const std::uint8_t> start = input.Start();
    StreamFacts facts;
    CProgramFollower follower(&facts);
    follower.SetProgramChoice(program);
    for (std::size_t at = offset; at + kPacketBytes <= start.size(); at += recordBytes) {
        if (start[at] == 0x47) follower.Follow(start.data() + at);
    }
    if (facts.PatPrograms().empty() || follower.PatFound()) return;
    std::string listed;
    const std::vector<PatEntry>& programs = facts.PatPrograms();
    for (std::size_t i = 0; i < programs.size() && i < kListedPrograms; ++i) {
        listed += std::string(i == 0 ? "" : i + 1 == programs.size() ? " and " : ", ") +
                  std::to_string(programs[i].wProgramNumber);
    }
    if (programs.size() > kListedPrograms) listed += " and " + std::to_string(programs.size() - kListedPrograms) + " more";
    throw ToolError(kExitError, "refusing to convert " + input.Name() + " with --program " + std::to_string(program) +
                                    ": its PAT lists " + (programs.size() == 1 ? "program " : "programs ") + listed +
                                    ", not " + std::to_string(program) + "; nothing was written. Name one of them (--program " +
                                    std::to_string(programs.front().wProgramNumber) + "), or leave --program out to "
                                    "follow the last");
}

// The end of a conversion: the warning for a partial last packet of
// partialBytes, and the exit code.
ExitCode FinishConvert(const InputFile& input, std::uint64_t packets, std::uint64_t partialBytes) {
    if (partialBytes == 0) return kExitOk;
    PartialPacketLeftOut() = true;
    PrintWarning(input.Name() + " ends in a partial packet: its last " + std::to_string(partialBytes) +
                 (partialBytes == 1 ? " byte was" : " bytes were") + " left out (" + std::to_string(packets) +
                 (packets == 1 ? " whole packet converted)" : " whole packets converted)"));
    return kExitPartialPacket;
}

}  // namespace

std::size_t ReadPackets(ReadAhead& input, const InputFile& file, ProgressLine& progress, InputSync& sync,
                        const std::function<void(const std::uint8_t* packets, std::size_t count)>& convert) {
    std::uint64_t bytesRead = 0;
    for (bool first = true;; first = false) {
        const std::span<const std::uint8_t> data = input.Next();
        const std::size_t got = data.size();
        bytesRead += got;
        if (first) WarnAboutStart(file, data.data(), got, sync.resync != nullptr);
        const bool last = input.Ended();

        const std::uint8_t* packets = data.data();
        std::size_t wholePackets = got / kPacketBytes;
        std::size_t partial = got - wholePackets * kPacketBytes;
        if (sync.resync) {
            sync.aligned.clear();
            partial = sync.resync->Feed(data, last, sync.aligned);
            packets = sync.aligned.data();
            wholePackets = sync.aligned.size() / kPacketBytes;
        }
        // The reader looked at every packet's sync byte (without --resync).
        if (!sync.resync && input.Looked()) {
            sync.watch.AddSynced(wholePackets);
        } else {
            sync.watch.Add(packets, wholePackets);
        }
        convert(packets, wholePackets);
        progress.Update(bytesRead);
        if (last) {
            sync.watch.Finish();
            return partial;
        }
    }
}

InputSync::InputSync(bool repair) {
    if (repair) resync = std::make_unique<Resync>();
}

InputSync::InputSync(bool repair, RecordLayout layout) : watch(layout), command("unwrap"), done("unwrapped") {
    if (repair) resync = std::make_unique<Resync>(layout, Resync::ShortRecord::kDropRecord);
}

SummaryLines InputSync::Lines() const {
    SummaryLines lines;
    char text[256];
    if (resync && resync->Repairs() == 0 && resync->DroppedBytes() != 0) {
        // Lost and never found again: everything from the loss on was dropped.
        std::snprintf(text, sizeof text,
                      "not at all: no run of sync bytes after the loss, the %s from byte %" PRIu64 " to the end dropped",
                      CountText(resync->DroppedBytes(), "byte", "bytes").c_str(), resync->FirstDrop());
        lines.push_back({"resynced", text});
    } else if (resync && resync->Repairs() + resync->DroppedBytes() != 0) {
        std::snprintf(text, sizeof text, "%s, %s dropped (the first at byte %" PRIu64 ")",
                      CountText(resync->Repairs(), "time", "times").c_str(),
                      CountText(resync->DroppedBytes(), "byte", "bytes").c_str(), resync->FirstDrop());
        lines.push_back({"resynced", text});
    }
    if (watch.Losses() != 0) {
        std::snprintf(text, sizeof text, "%s of %" PRIu64 " from packet %" PRIu64 " on (sync lost %s)",
                      CountText(watch.OutOfStep(), "packet", "packets").c_str(), watch.Packets(), watch.FirstLoss(),
                      CountText(watch.Losses(), "time", "times").c_str());
        lines.push_back({"out of step", text});
    }
    return lines;
}

ExitCode InputSync::Finish(bool strict, const InputFile& input, ExitCode code) const {
    const std::string spacing = std::to_string(watch.Layout().recordBytes) + "-byte sync";
    if (watch.Damaged() != 0) {
        PrintWarning(input.Name() + " has " + CountText(watch.Damaged(), "damaged packet", "damaged packets") +
                     " (no 0x47 sync byte, among packets in step), the first at packet " +
                     std::to_string(watch.FirstDamaged()) + ": " + done + " as " +
                     (watch.Damaged() == 1 ? "it is" : "they are"));
    }
    if (resync && resync->Repairs() == 0 && resync->DroppedBytes() != 0) {
        PrintWarning(input.Name() + " lost its " + spacing + " at byte " + std::to_string(resync->FirstDrop()) +
                     " and --resync found no run of sync bytes after it: the " +
                     CountText(resync->DroppedBytes(), "byte", "bytes") + " from there to the end were dropped");
    } else if (resync && resync->DroppedBytes() != 0) {
        PrintWarning(input.Name() + " lost its " + spacing + ": --resync realigned it " +
                     CountText(resync->Repairs(), "time", "times") + " and dropped " +
                     CountText(resync->DroppedBytes(), "byte", "bytes") + ", the first at byte " +
                     std::to_string(resync->FirstDrop()));
    }
    if (watch.Losses() == 0) return code;
    const std::uint64_t byte = watch.FirstLoss() * watch.Layout().recordBytes;
    PrintWarning(input.Name() +
                 (watch.FirstLoss() == 0 ? " is out of " + spacing + " from its start"
                                         : " lost its " + spacing + " at byte " + std::to_string(byte) + " (packet " +
                                               std::to_string(watch.FirstLoss()) + ")") +
                 (watch.Losses() == 2   ? ", and once more"
                  : watch.Losses() > 2 ? ", and " + std::to_string(watch.Losses() - 1) + " more times"
                                       : "") +
                 ": " + std::to_string(watch.OutOfStep()) + " of " +
                 CountText(watch.Packets(), "packet is", "packets are") + " out of step, " + done +
                 " as they are with their bytes misaligned; " + command +
                 " with --resync to realign on the next run of sync bytes, dropping the broken bytes");
    // A spacing lost is what --strict judges first: the partial packet at
    // the end, or a clock that could not follow, most often follow from it.
    return strict && (code == kExitOk || code == kExitClockCannotFollow || code == kExitPartialPacket)
               ? kExitLostSync
               : code;
}

namespace {

// Reads an input of 192-byte packets whose 4-byte headers hold 27 MHz
// arrival times to its end, and hands convert each buffer's packets (188
// bytes each, one after the other) with their arrival times. Returns the
// bytes of a partial last packet.
std::size_t ReadArrivalPackets(
    ReadAhead& input, ProgressLine& progress,
    const std::function<void(const std::uint8_t* packets, const std::uint32_t* arrivals, std::size_t count)>& convert) {
    constexpr std::size_t kRecords = kArrivalReadBytes / kArrivalRecordBytes;
    const PageBuffer packets(kRecords * kPacketBytes);
    std::vector<std::uint32_t> arrivals(kRecords);
    std::uint64_t bytesRead = 0;
    for (;;) {
        const std::span<const std::uint8_t> in = input.Next();
        const std::size_t got = in.size();
        bytesRead += got;
        const std::size_t records = got / kArrivalRecordBytes;
        for (std::size_t i = 0; i < records; ++i) {
            const std::uint8_t* record = in.data() + i * kArrivalRecordBytes;
            arrivals[i] = (std::uint32_t{record[0]} << 24) | (std::uint32_t{record[1]} << 16) |
                          (std::uint32_t{record[2]} << 8) | record[3];
            std::copy_n(record + 4, kPacketBytes, packets.Data() + i * kPacketBytes);
        }
        convert(packets.Data(), arrivals.data(), records);
        progress.Update(bytesRead);
        if (input.Ended()) return got - records * kArrivalRecordBytes;
    }
}

// After FinishConvert: a warning that the clock could not follow (none
// when empty), and with --strict its exit code in place of a success.
ExitCode FinishClock(const ConvertOptions& options, const std::string& warning, ExitCode code) {
    if (warning.empty()) return code;
    PrintWarning(warning);
    return options.strict && code == kExitOk ? kExitClockCannotFollow : code;
}

// The tool's own engine: the input read ahead on a thread of its own, the
// timing mode's conversion, the strides written behind.
EngineRun ConvertDirect(const ConvertOptions& options, const TimingModeEntry& timing, bool arrivalInput,
                        InputFile& input, OutputFile& output, ProgressLine& progress, InputSync& sync) {
    // Records of 192 bytes in are strides of 192 out; packets of 188 in, strides of 192.
    if (input.Size()) output.Reserve(arrivalInput ? *input.Size() / kArrivalRecordBytes * kStrideBytes
                                                  : *input.Size() / kPacketBytes * kStrideBytes);
    // A transport stream taken as it is: its sync bytes are looked at on
    // the reading thread, where the bytes are in the cache.
    ReadAhead::Look look;
    if (!arrivalInput && !options.resync) look = EveryPacketSynced;
    // A live input into an output that its reader reads as it goes (a
    // pipe, a device): the strides of what has arrived are written as soon
    // as they are converted. (Into a file, which is put in place at the
    // end, they are written behind as usual.)
    const bool live = input.Live() && output.WrittenAsItGoes();
    // Writes to the null device cost nothing, and a pipe's reader sets the
    // pace (the copy into the pipe is fastest from strides just converted,
    // still in the cache): there the strides are written as they come, a
    // read's worth at a time. A file is written behind, where helper
    // threads pay for themselves.
    const OutputKind kind = OutputKindOf(input, output);
    const bool direct = kind != OutputKind::kFile;
    const bool helpers = HelpersPay(kind, UsableCpus());
    ReadAhead reader(input, arrivalInput ? kArrivalReadBytes : kReadBytes,
                     arrivalInput ? kArrivalRecordBytes : kPacketBytes, helpers, std::move(look));
    output.KeepRecordsWhole(kStrideBytes, "strides");
    // A failed write ends a wait for input: the run ends with its failure.
    WriteBehind writer(output, direct ? kReadStrideBytes : kWriteBytes, !direct && helpers,
                       [&input] { input.InterruptReads(); });
    std::unique_ptr<TimingMode> mode = timing.make(StrideOutput(
        [&](const std::uint8_t* strides, std::size_t bytes) { writer.Append({strides, bytes}); },
        [&](std::size_t bytes) { return writer.Room(bytes); }));
    mode->FollowProgram(options.program);
    const std::size_t leftOver = WriteAllBehind(writer, [&] {
        std::size_t partial = 0;
        if (arrivalInput) {
            // Their packets' spacing is watched as a transport stream's is.
            partial = ReadArrivalPackets(reader, progress,
                                         [&](const std::uint8_t* packets, const std::uint32_t* arrivals,
                                             std::size_t count) {
                                             sync.watch.Add(packets, count);
                                             mode->ConvertTimed(packets, arrivals, count);
                                             if (live) writer.Flush();
                                         });
            sync.watch.Finish();
        } else {
            partial = ReadPackets(reader, input, progress, sync, [&](const std::uint8_t* packets, std::size_t count) {
                mode->Convert(packets, count);
                if (live) writer.Flush();
            });
        }
        mode->Finish();
        return partial;
    });
    return {mode->Report(options.maxOffsetMs), leftOver};
}

#if defined(_WIN32)
// The engine of --directshow: the graph's source reads the input, on a
// thread of its own, straight into its samples; the start is warned about
// and the 188-byte spacing watched as the bytes come, as the tool's own
// reader does.
EngineRun ConvertWithGraph(InputFile& input, OutputFile& output, ProgressLine& progress, InputSync& sync,
                           GraphStart& start) {
    bool first = true;
    EngineRun run = ConvertInGraph(
        [&](std::span<std::uint8_t> buffer) {
            const std::size_t got = input.ReadFull(buffer);
            if (first) WarnAboutStart(input, buffer.data(), got, false);
            first = false;
            sync.watch.AddBytes(buffer.first(got));
            return got;
        },
        output, [&](std::uint64_t bytesRead) { progress.Update(bytesRead); }, start);
    sync.watch.Finish();
    return run;
}
#endif

}  // namespace

void RefuseOutputThatIsInput(const InputFile& input, const std::string& output, bool summaryToStdout) {
    RefuseToWriteInput(input, output, DisplayName(output, true), "name another output");
    if (summaryToStdout) {
        RefuseToWriteInput(input, "-", "the summary to standard output",
                           "send standard output elsewhere, or add --quiet");
    }
}

ExitCode RunConvert(const ConvertOptions& options) {
#if defined(_WIN32)
    // The DirectShow runtime loads on a thread of its own while the files
    // are opened and checked.
    std::optional<GraphStart> graphStart;
    if (options.directShow) graphStart.emplace();
#endif
    InputFile input(options.input);
    input.TakeStartAsItComes();  // a live stream's first strides wait for no more
    RefuseOutputThatIsInput(input, options.output, !options.quiet && options.output != "-");
    // 192-byte packets whose headers hold 27 MHz arrival times: their
    // packets are converted, stamped by those times unless --timing says
    // otherwise.
    DetectedFormat format = DetectFormat(input.Start());
    if (format.format == StreamFormat::kStride1394 && format.packetsJudged < kPacketsJudged) {
        // 27 MHz arrival times that advance slowly can pass for cycle times
        // over a pipe's first packets: such a start is judged again on as
        // many packets as a file is, so that a pipe is taken as the same
        // file would be. A transport stream's start is never held back.
        format = DetectFormat(input.LengthenStart());
    }
    const bool arrivalInput = format.format == StreamFormat::kStride27MHz;
    const TimingModeEntry& timing = options.timingGiven ? *FindTimingMode(options.timing)
                                    : arrivalInput      ? ArrivalTimingMode()
                                                        : DefaultTimingMode();
    if (timing.needsArrivalTimes && !arrivalInput) {
        // What to do instead: a transport stream converts without the
        // option; records convert once unwrap made packets of them; other
        // data is refused without it too, with what to do then.
        const bool records = format.format == StreamFormat::kStride1394 || format.format == StreamFormat::kTransport204;
        const std::string refusing = "refusing to convert " + input.Name() + " with --timing " + std::string(timing.name);
        // Such a recording cut mid-record: its times are there, but not from
        // its first byte.
        if (const DetectedFormat cut = DetectCutRecords(input.Start());
            format.format == StreamFormat::kUnknown && cut.format == StreamFormat::kStride27MHz) {
            throw ToolError(kExitError,
                            refusing + ": it looks like " + FormatInWords(cut.format) +
                                ", cut mid-record: its records begin at byte " + std::to_string(cut.leadingBytes) +
                                " (" + cut.evidence + "), and --timing " + std::string(timing.name) +
                                " takes such a recording only from a whole first record; nothing was written. "
                                "'zembrel unwrap --resync' makes 188-byte packets of it, which convert takes "
                                "without --timing " + std::string(timing.name));
        }
        throw ToolError(kExitError,
                        refusing + ": it is " + FormatInWords(format.format) +
                            ", not 192-byte packets whose headers hold 27 MHz arrival times; nothing was written. " +
                            (records ? "Make 188-byte packets of it first with 'zembrel unwrap', and convert those "
                                       "without --timing " + std::string(timing.name)
                                     : "Leave --timing " + std::string(timing.name) + " out"));
    }
    if (arrivalInput && options.directShow) {
        throw ToolError(kExitError, "refusing to convert " + input.Name() +
                                        " through DirectShow: it is " + FormatDescription(format.format) +
                                        ", and the filter takes 188-byte packets; nothing was written. Convert "
                                        "it without --directshow, or make a transport stream of it first with "
                                        "'zembrel unwrap'");
    }
    if (arrivalInput && options.resync) {
        throw ToolError(kExitError, "refusing to convert " + input.Name() + " with --resync: it is " +
                                        FormatDescription(format.format) +
                                        ", whose 188-byte spacing --resync does not realign; nothing was written. "
                                        "Leave --resync out");
    }
    if (!arrivalInput && !options.force) RefuseUnexpectedStart(input, options.resync);
    RefuseAbsentProgram(input, options.program, arrivalInput ? kArrivalRecordBytes : kPacketBytes,
                        arrivalInput ? 4 : options.resync ? format.leadingBytes : 0);
    OutputFile output(options.output);
    ProgressLine progress(!options.quiet && StandardErrorIsTerminal(), input.Size());
    InputSync sync(options.resync);
#if defined(_WIN32)
    EngineRun run = options.directShow ? ConvertWithGraph(input, output, progress, sync, *graphStart)
                                       : ConvertDirect(options, timing, arrivalInput, input, output, progress, sync);
#else
    EngineRun run = ConvertDirect(options, timing, arrivalInput, input, output, progress, sync);
#endif
    output.Commit(options.sync);
    progress.Clear();

    RunReport& report = run.report;
    report.inputLines = sync.Lines();
    if (!options.quiet) {
        std::FILE* to = options.output == "-" ? stderr : stdout;
        std::fputs(SummaryText(report, output.Name()).c_str(), to);
    }
    const ConversionSummary& summary = report.summary;
    const ExitCode code = FinishConvert(input, summary.packets, run.partialBytes);
    const std::string programWarning = ProgramWarning(summary);
    if (!programWarning.empty()) PrintWarning(programWarning);
    const std::string programChange = ProgramChangeWarning(summary);
    if (!programChange.empty()) PrintWarning(programChange);
    ExitCode clock = FinishClock(options, report.clockWarning, code);
    // A program that is not there leaves the headers at the default pace;
    // one that changed, from there on by other PIDs.
    if (options.strict && clock == kExitOk && !(programWarning.empty() && programChange.empty())) {
        clock = kExitClockCannotFollow;
    }
    // The distance of the headers from the PCRs is --strict's to judge: the
    // pace's allowance alone takes long recordings past any bound.
    if (options.strict && summary.offsets) {
        clock = FinishClock(options, OffsetWarning(*summary.offsets, options.maxOffsetMs), clock);
    }
    const ExitCode done = sync.Finish(options, input, clock);
    // A program asked for that no PAT listed: OUTPUT is not what was asked
    // for, whatever else the run met.
    return programWarning.empty() ? done : kExitNoSuchProgram;
}

}  // namespace zembrel::cli
