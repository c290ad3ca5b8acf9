// zembrel inspect: says what a file holds (a stride stream with cycle-time
// headers, 192-byte packets with 27 MHz arrival times, a 188- or 204-byte
// transport stream) and reports on it: the headers, the PIDs with what PAT
// and PMT say of them, the PCRs, the header clock against the PCRs, and for
// a 188-byte transport stream what convert would make of it. As text, as
// one JSON object (--json), and as a picture (--plot FILE.svg).
#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "files/file_io.h"
#include "io/packet_sync.h"
#include "report/json_writer.h"
#include "report/run_report.h"
#include "report/timing_plot.h"
#include "stream_analysis.h"
#include "stream_format.h"
#include "stride_converter.h"
#include "timing/timing_mode.h"

namespace zembrel::cli {
namespace {

// Bytes read at a time: the first read holds all the format is judged by
// (256 packets of 204 bytes) many times over; two of them (the read and the
// part carried over) are most of inspect's memory.
constexpr std::size_t kBufferBytes = std::size_t{384} * 1024;
constexpr std::size_t kRunsShown = 40;
constexpr std::uint32_t kTicksPerSecond = kTicksPerCycle * kCyclesPerSecond;
constexpr std::uint8_t kSyncByte = 0x47;
constexpr std::size_t kStride = kDefaultStrideFormat.dwStride;

// A header as read: its 32-bit value, reserved bits and all.
struct Header {
    std::uint32_t word = 0;
    CycleTimeHeader Time() const { return CycleTimeHeader::Decode(word); }
    std::uint32_t CycleCount() const { return Time().dwCycleCount; }
    std::uint32_t CycleOffset() const { return Time().dwCycleOffset; }
    std::uint32_t Reserved() const { return CycleTimeHeader::ReservedBits(word); }
    bool Valid() const { return Time().IsInRange(); }
    // Ticks within the second; the header carries no second_count.
    std::uint32_t Ticks() const { return Time().Ticks(); }
};

// Headers with the same spacing from their predecessor, one after another.
struct Run {
    std::uint32_t spacing;
    std::uint64_t first;  // index of the first packet whose header has this spacing
    std::uint64_t count;
};

// Where an oddity was first seen, and how often.
struct Oddity {
    std::uint64_t count = 0;
    std::uint64_t first = 0;
    void Note(std::uint64_t index) {
        if (count++ == 0) first = index;
    }
};

std::string Hex(std::uint16_t pid) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", unsigned{pid});
    return text;
}

std::string HeaderText(Header h) {
    char text[64];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X (cycle_count %u, cycle_offset %u)",
                  h.word >> 24, (h.word >> 16) & 0xFF, (h.word >> 8) & 0xFF, h.word & 0xFF,
                  h.CycleCount(), h.CycleOffset());
    return text;
}

std::string ArrivalText(std::uint32_t word) {
    char text[96];
    std::snprintf(text, sizeof text, "%08X (copy permission %u, arrival time %u, %.6f s of 27 MHz)", word, word >> 30,
                  word & 0x3FFFFFFF, (word & 0x3FFFFFFF) / 27e6);
    return text;
}

std::uint32_t LoadHeader(const std::uint8_t* p) { return LoadBigEndian32(p); }

// What the headers of a stride stream with cycle times show.
struct HeaderPart {
    std::uint64_t packets = 0;
    Header first;
    Header last;
    std::vector<Run> runs;  // the first kRunsShown
    Run lastRun{};
    std::uint64_t runCount = 0;
    Oddity reserved;
    Oddity invalid;
};

// The cycle-time headers of a stride stream: first and last, the runs of
// equal spacing, and the headers that break the form.
class HeaderReport {
public:
    explicit HeaderReport(std::uint64_t listed) : m_listed(listed) {}

    void Add(const std::uint8_t* stride, std::uint32_t word) {
        const Header h{word};
        const std::uint64_t index = m_packets++;
        if (h.Reserved() != 0) m_reserved.Note(index);
        if (!h.Valid()) m_invalid.Note(index);

        std::uint32_t spacing = 0;
        if (index == 0) {
            m_first = h;
        } else {
            spacing = (h.Ticks() + kTicksPerSecond - m_last.Ticks()) % kTicksPerSecond;
            if (m_runCount != 0 && m_lastRun.spacing == spacing) {
                ++m_lastRun.count;
            } else {
                if (m_runCount != 0 && m_runs.size() < kRunsShown) m_runs.push_back(m_lastRun);
                m_lastRun = {spacing, index, 1};
                ++m_runCount;
            }
        }
        m_last = h;

        if (index < m_listed) {
            if (index == 0) std::printf("  packet  header        cycle_count  cycle_offset  spacing\n");
            std::printf("%8" PRIu64 "  %02X %02X %02X %02X   %11u  %12u", index, stride[0], stride[1], stride[2],
                        stride[3], h.CycleCount(), h.CycleOffset());
            if (index != 0) std::printf("  %7u", spacing);
            std::printf("\n");
        }
    }

    void Finish() {
        if (m_runCount != 0 && m_runs.size() < kRunsShown) m_runs.push_back(m_lastRun);
    }

    HeaderPart Part() const { return {m_packets, m_first, m_last, m_runs, m_lastRun, m_runCount, m_reserved, m_invalid}; }

private:
    std::uint64_t m_listed;
    std::uint64_t m_packets = 0;
    Header m_first;
    Header m_last;
    std::vector<Run> m_runs;
    Run m_lastRun{};
    std::uint64_t m_runCount = 0;
    Oddity m_reserved;
    Oddity m_invalid;
};

// PIDs the report lists by name, at most.
constexpr std::size_t kPidsListed = 64;

// The report of one file: filled once from what inspect gathered, then
// printed by the text printer (PrintText) or the JSON printer (Json), each
// of which reads nothing else. What convert would do is the default timing
// mode's to say, in both.
struct Report {
    struct Program {
        std::uint16_t number = kDefaultProgramNumber;
        std::uint16_t pmtPid = kDefaultPmtPid;
        std::uint16_t pcrPid = kDefaultPcrPid;
        bool patFound = false;
        bool pmtFound = false;
    };
    struct Pid {
        std::uint32_t pid;
        std::uint64_t packets;
        std::string label;
    };
    struct Range {
        double min = 0, max = 0, average = 0;
    };
    struct Pcrs {
        std::uint64_t count = 0;
        std::uint64_t intervals = 0;
        Range intervalMs;
        Range rateMbps;
        std::uint64_t restarts = 0;
        std::map<std::uint16_t, std::uint64_t> elsewhere;
        std::string rateText;
    };

    std::string name;  // the input as the text names it
    std::string file;  // FILE as given
    // Of a file of no known format: why convert refuses it, by its start
    // ("it is not in sync at its start: ...", "it looks like ..., cut
    // mid-record: ..."), with what to do instead.
    std::string refusal;
    DetectedFormat format;
    std::uint64_t packets = 0;  // whole packets of the format (0 for an unknown one)
    std::uint64_t bytes = 0;    // all bytes read
    std::uint64_t partialBytes = 0;
    bool listedHeaders = false;  // --headers listed headers before the report
    Program program;
    std::uint16_t programChoice = 0;       // --program
    // Of a stride stream of several programs, without --program: the
    // program judged is the one whose PCRs the headers follow best, and
    // the last program (followed by default) is that far off (ms).
    bool judgedByFit = false;
    std::uint16_t lastProgram = 0;
    std::optional<double> lastProgramWorstMs;  // none: its PCRs measure nothing
    std::vector<MappedProgram> programs;   // every program of the PAT
    std::vector<Pid> pids;       // at most kPidsListed
    std::uint64_t pidsNotListed = 0, packetsNotListed = 0;
    std::uint64_t continuityErrors = 0;
    Oddity noSync;
    Pcrs pcrs;
    std::optional<HeaderPart> headers;                          // stride streams with cycle times
    std::optional<std::pair<std::uint32_t, std::uint32_t>> arrival;  // first and last 27 MHz header
    std::optional<TimingSummary> timing;                        // headers against the PCRs
    std::optional<RunReport> convert;                           // 188-byte streams: the default mode's run
};

// Everything inspect gathers for one file, by its format.
class Inspection {
public:
    Inspection(const InspectOptions& options, const DetectedFormat& format)
        : m_options(options),
          m_format(format),
          m_headers(options.json ? 0 : options.headers),
          m_analysis(format.format == StreamFormat::kStride1394    ? &kCycleTimeClock
                     : format.format == StreamFormat::kStride27MHz ? &kArrivalTimeClock
                     : format.format == StreamFormat::kTransport188 ? &kCycleTimeClock
                                                                   : nullptr) {
        m_analysis.SetProgramChoice(options.program);
        // A stride stream may have been made for any of its programs.
        if (options.program == 0 && (format.format == StreamFormat::kStride1394 ||
                                     format.format == StreamFormat::kStride27MHz)) {
            m_analysis.JudgeEveryProgram();
        }
        if (format.format == StreamFormat::kTransport188) {
            // What convert would do: the default mode's conversion, whose
            // strides (each header with its packet) the analysis reads.
            // FIXME: the packets are walked twice, by the conversion and by
            // the analysis's own follower; they agree (same readers), but
            // the analysis could take the conversion's findings.
            m_convert = DefaultTimingMode().make([this](const std::uint8_t* strides, std::size_t bytes) {
                for (std::size_t at = 0; at + kStride <= bytes; at += kStride) {
                    m_analysis.Add(strides + at + kDefaultStrideFormat.dwOffset, LoadHeader(strides + at));
                }
            });
            m_convert->FollowProgram(options.program);
        }
    }

    // count whole packets of the format at data.
    void Add(const std::uint8_t* data, std::size_t count) {
        const std::size_t size = m_format.packetBytes;
        if (m_format.format == StreamFormat::kUnknown) {
            m_packets += count;
            return;
        }
        if (m_convert) m_convert->Convert(data, count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* at = data + i * size;
            const std::uint8_t* packet = at + m_format.packetOffset;
            const std::uint64_t index = m_packets++;
            if (packet[0] != kSyncByte) m_noSync.Note(index);
            std::uint32_t word = 0;
            if (m_format.format == StreamFormat::kStride1394 || m_format.format == StreamFormat::kStride27MHz) {
                word = LoadHeader(at);
                if (index == 0) m_firstWord = word;
                m_lastWord = word;
                if (m_format.format == StreamFormat::kStride1394) m_headers.Add(at, word);
            }
            if (!m_convert) m_analysis.Add(packet, word);
        }
    }

    void Finish(std::size_t partialBytes) {
        if (m_convert) m_convert->Finish();
        m_partial = partialBytes;
        m_headers.Finish();
    }

    // The report: name as the text names the input, file as given.
    Report Fill(const std::string& name, const std::string& file) const;
    bool CanPlot() const { return m_analysis.HasTiming(); }
    std::string Plot(const std::string& name) const { return TimingPlotSvg(m_analysis.PlotData(), name); }

private:

    const InspectOptions& m_options;
    DetectedFormat m_format;
    HeaderReport m_headers;
    StreamAnalysis m_analysis;
    std::unique_ptr<TimingMode> m_convert;
    std::uint64_t m_packets = 0;
    std::uint32_t m_firstWord = 0, m_lastWord = 0;
    Oddity m_noSync;
    std::size_t m_partial = 0;
};

Report Inspection::Fill(const std::string& name, const std::string& file) const {
    Report r;
    r.name = name;
    r.file = file;
    r.format = m_format;
    r.packets = m_format.format == StreamFormat::kUnknown ? 0 : m_packets;
    r.bytes = m_packets * m_format.packetBytes + m_partial;
    r.partialBytes = m_partial;
    r.listedHeaders = m_options.headers != 0 && m_packets != 0 && m_format.format == StreamFormat::kStride1394;
    if (m_format.format == StreamFormat::kUnknown) return r;

    const StreamFacts& facts = m_analysis.Facts();
    const CProgramFollower& p = m_analysis.Program();
    r.program = {p.ProgramNumber(), p.PmtPid(), p.PcrPid(), p.PatFound(), p.PmtFound()};
    r.programChoice = m_options.program;
    r.judgedByFit = m_analysis.JudgedByFit();
    r.lastProgram = m_analysis.LastProgramNumber();
    r.lastProgramWorstMs = m_analysis.LastProgramWorstMs();
    r.programs = m_analysis.Programs();
    // Past kPidsListed, the PIDs that PAT and PMT name (and PAT, null
    // packets and the like) first, then the others with the most packets.
    std::vector<Report::Pid> named, others;
    for (std::uint32_t pid = 0; pid < 0x2000; ++pid) {
        const std::uint64_t count = m_analysis.PidPackets(static_cast<std::uint16_t>(pid));
        if (count == 0) continue;
        Report::Pid row{pid, count, m_analysis.PidLabel(static_cast<std::uint16_t>(pid))};
        (row.label.empty() ? others : named).push_back(std::move(row));
    }
    const std::size_t room = kPidsListed > named.size() ? kPidsListed - named.size() : 0;
    if (others.size() > room) {
        std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.packets > b.packets; });
        for (std::size_t i = room; i < others.size(); ++i) {
            ++r.pidsNotListed;
            r.packetsNotListed += others[i].packets;
        }
        others.resize(room);
    }
    r.pids = std::move(named);
    r.pids.insert(r.pids.end(), others.begin(), others.end());
    std::sort(r.pids.begin(), r.pids.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    r.continuityErrors = m_analysis.ContinuityErrors();
    r.noSync = m_noSync;
    r.pcrs = {facts.Pcrs(),
              facts.Intervals(),
              {facts.MinIntervalMs(), facts.MaxIntervalMs(), facts.AverageIntervalMs()},
              {facts.MinMbps(), facts.MaxMbps(), facts.AverageMbps()},
              facts.Restarts(),
              facts.PcrsElsewhere(),
              facts.RateText()};
    if (m_format.format == StreamFormat::kStride1394) r.headers = m_headers.Part();
    if (m_format.format == StreamFormat::kStride27MHz) r.arrival = {m_firstWord, m_lastWord};
    if (m_analysis.HasTiming()) r.timing = m_analysis.Summary();
    if (m_convert) r.convert = m_convert->Report(m_options.maxOffsetMs);
    return r;
}

// ------------------------------------------------------------------ text

// Every program of the PAT, when it lists more than one or --program
// chose one: its PIDs and streams, and which one the timing follows.
void PrintPrograms(const Report& r) {
    std::string followed;
    const std::string number = std::to_string(r.program.number);
    if (r.judgedByFit && r.program.number == r.lastProgram) {
        followed = "program " + number + " judged, the last one, whose PCRs the headers follow best (--program N "
                   "judges another)";
    } else if (r.judgedByFit && !r.lastProgramWorstMs) {
        followed = "program " + number + " judged, whose PCRs the headers follow best (the last, " +
                   std::to_string(r.lastProgram) + ", has no PCR interval to judge them by; --program N judges "
                   "another)";
    } else if (r.judgedByFit) {
        char off[32];
        std::snprintf(off, sizeof off, "%.3f", *r.lastProgramWorstMs);
        followed = "program " + number + " judged, whose PCRs the headers follow best (against the last, " +
                   std::to_string(r.lastProgram) + ", they stray up to " + off + " ms; --program N judges another)";
    } else if (r.programChoice == 0) {
        followed = "program " + std::to_string(r.program.number) + " followed, the last one (--program N follows another)";
    } else if (r.program.patFound) {
        followed = "program " + std::to_string(r.programChoice) + " followed (--program)";
    } else {
        followed = "program " + std::to_string(r.programChoice) + " (--program) is not among them: the defaults followed";
    }
    std::printf("programs          %zu in the PAT; %s\n", r.programs.size(), followed.c_str());
    std::size_t shown = 0;
    for (const MappedProgram& program : r.programs) {
        if (++shown > kListedPrograms) break;
        std::string line = "PMT PID " + Hex(program.pmtPid);
        if (program.pmtFound) {
            line += ", PCR PID " + Hex(program.pcrPid) + "; streams";
            if (program.streams.empty()) line += " none";
            for (std::size_t i = 0; i < program.streams.size(); ++i) {
                line += std::string(i == 0 ? " " : ", ") + Hex(program.streams[i].pid) + " (" +
                        StreamTypeName(program.streams[i].streamType) + ")";
            }
        } else {
            line += ", no PMT found";
        }
        std::printf("  %-15s %s\n", ("program " + std::to_string(program.number)).c_str(), line.c_str());
    }
    if (r.programs.size() > kListedPrograms) {
        std::printf("  ... and %zu more programs (all in --json)\n", r.programs.size() - kListedPrograms);
    }
}

void PrintProgram(const Report& r) {
    std::printf("PIDs              packets\n");
    for (const Report::Pid& row : r.pids) {
        std::printf("  0x%04X  %10" PRIu64 "%s\n", row.pid, row.packets,
                    row.label.empty() ? "" : ("  (" + row.label + ")").c_str());
    }
    if (r.pidsNotListed != 0) {
        std::printf("  ... and %" PRIu64 " more PID%s with %s\n", r.pidsNotListed, r.pidsNotListed == 1 ? "" : "s",
                    CountText(r.packetsNotListed, "packet", "packets").c_str());
    }
    const Report::Program& p = r.program;
    std::printf("program           %u, PMT PID 0x%04X (%s); PCR PID 0x%04X (%s)\n", unsigned{p.number},
                unsigned{p.pmtPid},
                p.patFound             ? "found in the PAT"
                : r.programs.empty()   ? "defaults: no PAT found"
                                       : "defaults: the PAT lists no such program",
                unsigned{p.pcrPid},
                p.pmtFound ? "found in the PMT" : "default: no PMT found");
    if (r.programs.size() > 1 || r.programChoice != 0) PrintPrograms(r);
    const Report::Pcrs& pcrs = r.pcrs;
    if (pcrs.count == 0) {
        std::printf("PCRs              none on the PCR PID\n");
    } else if (pcrs.intervals == 0) {
        std::printf("PCRs              %" PRIu64 " on the PCR PID, no interval between two of them\n", pcrs.count);
    } else {
        std::printf("PCRs              %" PRIu64 " on 0x%04X, every %.1f ms (%.1f to %.1f ms); rate %s\n", pcrs.count,
                    unsigned{p.pcrPid}, pcrs.intervalMs.average, pcrs.intervalMs.min, pcrs.intervalMs.max,
                    pcrs.rateText.c_str());
    }
    if (pcrs.restarts != 0) std::printf("PCR restarts      %" PRIu64 " (the PCR clock jumped or went back)\n", pcrs.restarts);
    std::size_t shown = 0;
    for (const auto& [pid, count] : pcrs.elsewhere) {
        if (shown++ == kElsewhereListed) break;
        std::printf("PCRs elsewhere    %" PRIu64 " on 0x%04X, not the PCR PID\n", count, unsigned{pid});
    }
    if (pcrs.elsewhere.size() > kElsewhereListed) {
        const std::size_t more = pcrs.elsewhere.size() - kElsewhereListed;
        std::printf("                  ... and on %zu more PID%s\n", more, more == 1 ? "" : "s");
    }
}

// False when every PCR after the first restarts the PCR clock: the offsets
// then measure nothing.
bool Measurable(const TimingSummary& s) { return !(s.pcrs >= 2 && s.restarts == s.pcrs - 1); }

void PrintTiming(const char* heading, const std::optional<TimingSummary>& timing) {
    const int width = heading[0] == ' ' ? 18 : 17;  // nested lines align with the summary's
    if (!timing) {
        std::printf("%-*s no PCRs on the PCR PID to compare with\n", width, heading);
        return;
    }
    TimingSummary s = *timing;
    for (double* v : {&s.minMs, &s.maxMs, &s.finalMs}) {
        if (std::fabs(*v) < 0.0005) *v = 0.0;  // no "-0.000"
    }
    if (std::fabs(s.rateErrorPpm) < 0.05) s.rateErrorPpm = 0.0;  // no "-0.0 ppm"
    if (!Measurable(s)) {
        // Every PCR restarts the PCR clock: there is no PCR time to hold the
        // headers against, whatever they did.
        std::printf("%-*s not measurable: each of the %" PRIu64 " PCRs after the first restarts the PCR clock (a "
                    "jump, a step back, another PID), so no interval between two gives the stream's time\n",
                    width, heading, s.restarts);
        return;
    }
    std::printf("%-*s header clock minus PCRs, at %" PRIu64 " PCRs from the first: min %.3f ms, max %.3f ms, "
                "final %.3f ms; rate error %+.1f ppm\n",
                width, heading, s.pcrs, s.minMs, s.maxMs, s.finalMs, s.rateErrorPpm);
    if (s.restarts != 0) {
        std::printf("%*s %s of the PCR clock not measured: across each the PCR time is taken up where the "
                    "headers stand\n",
                    width, "", CountText(s.restarts, "restart", "restarts").c_str());
    }
    if (s.outOfWindow != 0) {
        std::printf("%*s %" PRIu64 " PCR intervals at a rate outside %.2f to %.2f Mbit/s, where a pace conversion "
                    "rejects its estimates\n",
                    width, "", s.outOfWindow, PaceWindowLowMbps(), PaceWindowHighMbps());
    }
}

void PrintHeaders(const HeaderPart& h) {
    if (h.packets == 0) return;
    std::printf("first header      %s\n", HeaderText(h.first).c_str());
    std::printf("last header       %s, packet %" PRIu64 "\n", HeaderText(h.last).c_str(), h.packets - 1);
    if (h.runCount == 0) return;
    std::printf("header spacing    in ticks, run by run (%" PRIu64 " run%s):\n", h.runCount, h.runCount == 1 ? "" : "s");
    for (const Run& run : h.runs) {
        std::printf("  %6u ticks x %-10" PRIu64 " packets %" PRIu64 " to %" PRIu64 "\n", run.spacing, run.count,
                    run.first, run.first + run.count - 1);
    }
    if (h.runCount > h.runs.size()) {
        std::printf("  ... %" PRIu64 " more runs; the last: %u ticks x %" PRIu64 " from packet %" PRIu64 "\n",
                    h.runCount - h.runs.size(), h.lastRun.spacing, h.lastRun.count, h.lastRun.first);
    }
}

bool IsStride(StreamFormat f) { return f == StreamFormat::kStride1394 || f == StreamFormat::kStride27MHz; }

void PrintText(const Report& r) {
    if (r.listedHeaders) std::printf("\n");
    const StreamFormat f = r.format.format;
    if (IsStride(f)) {
        std::printf("%s: %s of %u bytes, transport packet at byte %u\n", r.name.c_str(),
                    CountText(r.packets, "packet", "packets").c_str(), r.format.packetBytes, r.format.packetOffset);
    } else if (f != StreamFormat::kUnknown) {
        std::printf("%s: %s of %u bytes\n", r.name.c_str(), CountText(r.packets, "packet", "packets").c_str(),
                    r.format.packetBytes);
    } else {
        std::printf("%s: %s\n", r.name.c_str(), CountText(r.bytes, "byte", "bytes").c_str());
    }
    std::printf("format            %s\n", FormatDescription(f));
    std::printf("                  (%s)\n", r.format.evidence.c_str());
    if (f == StreamFormat::kUnknown) {
        if (!r.refusal.empty()) std::printf("convert           refuses it without --force: %s\n", r.refusal.c_str());
        return;
    }

    if (r.headers) PrintHeaders(*r.headers);
    if (r.arrival && r.packets != 0) {
        std::printf("first header      %s\n", ArrivalText(r.arrival->first).c_str());
        std::printf("last header       %s, packet %" PRIu64 "\n", ArrivalText(r.arrival->second).c_str(), r.packets - 1);
    }
    if (r.packets != 0) PrintProgram(r);
    if (IsStride(f)) PrintTiming("timing", r.timing);
    if (r.convert && r.programChoice != 0 && !r.program.patFound && !r.programs.empty()) {
        // As convert judges it: refused when a PAT of INPUT's start shows it
        // is not there; what follows is the run when only later PATs do.
        std::string listed;
        for (std::size_t i = 0; i < r.programs.size() && i < kListedPrograms; ++i) {
            listed += std::string(i == 0 ? "" : i + 1 == r.programs.size() ? " and " : ", ") +
                      std::to_string(r.programs[i].number);
        }
        std::printf("convert           refuses --program %u: the PAT lists %s %s, not %u (where only PATs after "
                    "INPUT's start list them, it converts as follows and ends with exit code 8)\n",
                    unsigned{r.programChoice}, r.programs.size() == 1 ? "program" : "programs", listed.c_str(),
                    unsigned{r.programChoice});
    }
    if (r.convert) {
        std::fputs(WouldText(*r.convert).c_str(), stdout);
        PrintTiming("  timing", r.timing);
    } else {
        // What convert makes of the file, by the same judgement.
        const std::string mismatch = ConvertMismatch(r.format, {});
        if (!mismatch.empty()) {
            std::printf("convert           refuses it without --force: %s\n", mismatch.c_str());
        } else if (f == StreamFormat::kStride27MHz) {
            std::printf("convert           takes its packets, each header from its 27 MHz arrival time (--timing "
                        "arrival)\n");
        }
    }
    std::printf("continuity        %" PRIu64 " continuity-counter error%s\n", r.continuityErrors,
                r.continuityErrors == 1 ? "" : "s");

    std::vector<std::string> odd;
    const auto note = [&](const Oddity& o, const char* one, const char* many, const char* what) {
        if (o.count != 0) {
            odd.push_back(CountText(o.count, one, many) + " " + what + ", first at packet " + std::to_string(o.first));
        }
    };
    if (r.headers) {
        note(r.headers->reserved, "header", "headers", "with reserved bits set");
        note(r.headers->invalid, "header", "headers", "with cycle_count above 7999 or cycle_offset above 3071");
    }
    note(r.noSync, "packet", "packets", "without the 0x47 sync byte");
    if (r.partialBytes != 0) odd.push_back("a partial last packet of " + CountText(r.partialBytes, "byte", "bytes"));
    if (odd.empty()) {
        std::printf("oddities          none\n");
    } else {
        std::printf("oddities\n");
        for (const std::string& text : odd) std::printf("  %s\n", text.c_str());
    }
}

// ------------------------------------------------------------------ JSON

void TimingJson(JsonWriter& json, const char* key, const std::optional<TimingSummary>& timing) {
    json.Key(key);
    if (!timing) {
        json.Null();
        return;
    }
    const TimingSummary& s = *timing;
    json.BeginObject();
    json.Key("pcrs").Number(s.pcrs);
    json.Key("offset_ms").BeginObject();
    json.Key("min").Number(s.minMs).Key("max").Number(s.maxMs).Key("final").Number(s.finalMs);
    json.EndObject();
    json.Key("rate_error_ppm").Number(s.rateErrorPpm, 3);
    json.Key("pcr_restarts").Number(s.restarts);
    json.Key("measurable").Bool(Measurable(s));
    json.Key("out_of_window_intervals").Number(s.outOfWindow);
    json.EndObject();
}

void HeadersJson(JsonWriter& json, const HeaderPart& h) {
    json.Key("headers").BeginObject();
    json.Key("first").Number(std::uint64_t{h.first.word});
    json.Key("last").Number(std::uint64_t{h.last.word});
    json.Key("spacing_runs").Number(h.runCount);
    json.Key("runs").BeginArray();
    for (const Run& run : h.runs) {
        json.BeginObject().Key("ticks").Number(std::uint64_t{run.spacing});
        json.Key("first_packet").Number(run.first).Key("packets").Number(run.count).EndObject();
    }
    json.EndArray();
    json.Key("reserved_bits_set").Number(h.reserved.count);
    json.Key("out_of_range").Number(h.invalid.count);
    json.EndObject();
}

std::string Json(const Report& r) {
    JsonWriter json;
    json.BeginObject();
    json.Key("file").String(r.file);
    json.Key("format").String(FormatKey(r.format.format));
    json.Key("format_description").String(FormatDescription(r.format.format));
    json.Key("format_evidence").String(r.format.evidence);
    json.Key("packet_size").Number(std::uint64_t{r.format.packetBytes});
    json.Key("packets").Number(r.packets);
    json.Key("partial_bytes").Number(std::uint64_t{r.partialBytes});
    if (r.format.format != StreamFormat::kUnknown) {
        json.Key("program").Number(std::uint64_t{r.program.number});
        json.Key("pmt_pid").Number(std::uint64_t{r.program.pmtPid});
        json.Key("pcr_pid").Number(std::uint64_t{r.program.pcrPid});
        json.Key("pat_found").Bool(r.program.patFound);
        json.Key("pmt_found").Bool(r.program.pmtFound);
        json.Key("programs").BeginArray();
        for (const MappedProgram& program : r.programs) {
            json.BeginObject().Key("number").Number(std::uint64_t{program.number});
            json.Key("pmt_pid").Number(std::uint64_t{program.pmtPid});
            json.Key("pmt_found").Bool(program.pmtFound);
            json.Key("pcr_pid");
            if (program.pmtFound) {
                json.Number(std::uint64_t{program.pcrPid});
            } else {
                json.Null();
            }
            json.Key("followed").Bool(r.program.patFound && program.number == r.program.number);
            json.Key("streams").BeginArray();
            for (const MappedStream& stream : program.streams) {
                json.BeginObject().Key("pid").Number(std::uint64_t{stream.pid});
                json.Key("stream_type").Number(std::uint64_t{stream.streamType}).EndObject();
            }
            json.EndArray().EndObject();
        }
        json.EndArray();
        json.Key("pids").BeginArray();
        for (const Report::Pid& row : r.pids) {
            json.BeginObject().Key("pid").Number(std::uint64_t{row.pid}).Key("packets").Number(row.packets);
            json.Key("label").String(row.label).EndObject();
        }
        json.EndArray();
        json.Key("pids_not_listed").Number(r.pidsNotListed);
        json.Key("continuity_errors").Number(r.continuityErrors);
        json.Key("packets_without_sync").Number(r.noSync.count);
        const Report::Pcrs& pcrs = r.pcrs;
        json.Key("pcrs").BeginObject();
        json.Key("count").Number(pcrs.count);
        json.Key("intervals").Number(pcrs.intervals);
        json.Key("interval_ms").BeginObject();
        json.Key("min").Number(pcrs.intervalMs.min, 3).Key("max").Number(pcrs.intervalMs.max, 3);
        json.Key("average").Number(pcrs.intervalMs.average, 3).EndObject();
        json.Key("rate_mbps").BeginObject();
        json.Key("min").Number(pcrs.rateMbps.min, 4).Key("max").Number(pcrs.rateMbps.max, 4);
        json.Key("average").Number(pcrs.rateMbps.average, 4).EndObject();
        json.Key("restarts").Number(pcrs.restarts);
        json.Key("elsewhere").BeginArray();
        std::size_t shown = 0;
        for (const auto& [pid, count] : pcrs.elsewhere) {
            if (shown++ == kElsewhereListed) break;
            json.BeginObject().Key("pid").Number(std::uint64_t{pid}).Key("count").Number(count).EndObject();
        }
        json.EndArray();
        json.Key("elsewhere_not_listed")
            .Number(std::uint64_t{pcrs.elsewhere.size() - std::min(pcrs.elsewhere.size(), kElsewhereListed)});
        json.EndObject();
        if (r.headers) HeadersJson(json, *r.headers);
        if (IsStride(r.format.format)) {
            TimingJson(json, "timing", r.timing);
        } else {
            json.Key("timing").Null();
        }
        if (r.convert) {
            json.Key("convert").BeginObject();
            WouldJson(json, *r.convert);
            TimingJson(json, "timing", r.timing);
            json.EndObject();
        }
    }
    json.EndObject();
    return json.Text() + "\n";
}

// Every failed write of the report ends the run (exit 1); a reader that
// closed its end of the pipe (inspect ... | head) ends it quietly, with
// the status a closed pipe gives.
void FailOnReportError() {
    if (const auto failure = StreamFailure(stdout)) {
        if (*failure == std::strerror(EPIPE)) throw ToolError(kExitPipeClosed, "");
        throw ToolError(kExitError, "cannot write the report to standard output: " + *failure);
    }
}

}  // namespace

ExitCode RunInspect(const InspectOptions& options) {
    InputFile input(options.file);
    RefuseToWriteInput(input, "-", "the report to standard output", "send standard output elsewhere");
    // The plot's file is opened before anything is read or reported, so that
    // a name that cannot be written fails at once; it replaces an existing
    // file only when the plot is complete.
    std::optional<OutputFile> plot;
    if (!options.plot.empty()) {
        RefuseToWriteInput(input, options.plot, "the plot to " + DisplayName(options.plot, true),
                           "name another file for --plot");
        plot.emplace(options.plot);
    }
    std::vector<std::uint8_t> first(kBufferBytes);
    const std::size_t got = input.ReadFull(first);
    first.resize(got);

    DetectedFormat format = DetectFormat(first);
    if (options.layoutGiven) {
        format = {StreamFormat::kStride1394, options.stride, options.offset,
                  "as given by --stride " + std::to_string(options.stride) + " and --offset " + std::to_string(options.offset)};
    }
    Inspection inspection(options, format);
    const std::string refusal = format.format == StreamFormat::kUnknown ? ConvertMismatch(format, first) : "";

    // The packets of the first read, then the rest, each read cut at whole
    // packets with the part of a packet carried to the next.
    const std::size_t size = format.packetBytes;
    std::vector<std::uint8_t> pending = std::move(first);
    bool atEnd = got < kBufferBytes;
    const PageBuffer buffer(std::max<std::size_t>(1, kBufferBytes / size) * size);
    for (;;) {
        const std::size_t whole = pending.size() / size;
        inspection.Add(pending.data(), whole);
        if (options.headers != 0) FailOnReportError();
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole * size));
        if (atEnd) break;
        const std::size_t more = input.ReadFull(buffer.Span());
        pending.insert(pending.end(), buffer.Data(), buffer.Data() + more);
        atEnd = more < buffer.Span().size();
    }
    inspection.Finish(pending.size());

    Report report = inspection.Fill(input.Name(), options.file);
    report.refusal = refusal;
    if (options.json) {
        std::fputs(Json(report).c_str(), stdout);
    } else {
        PrintText(report);
    }
    if (!options.plot.empty()) {
        if (!inspection.CanPlot()) {
            throw ToolError(kExitError, "no plot written to " + DisplayName(options.plot, true) +
                                            ": the input has no headers and PCRs to compare (" +
                                            FormatKey(format.format) + ")");
        }
        const std::string svg = inspection.Plot(options.file == "-" ? "standard input" : options.file);
        plot->Write({reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()});
        plot->Commit(false);
    }
    FailOnReportError();
    // A file of no known format has no packets to be partial of.
    return pending.empty() || format.format == StreamFormat::kUnknown ? kExitOk : kExitPartialPacket;
}

}  // namespace zembrel::cli
