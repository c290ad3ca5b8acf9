// zembrel inspect: what a stride stream holds, header by header.
#include <array>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "file_io.h"
#include "stride_converter.h"

namespace zembrel::cli {
namespace {

// Reads a stride stream block by block and prints a report on standard output. RunInspect cuts
// each block into strides and hands them in file order to one StreamReport, whose Add keeps
// running totals and prints the first headers as they pass. Print then writes the summary from
// those totals, so memory stays bounded however long the input is. Since each spacing is measured
// from the header before, the packets must arrive in order, with Print called once after the last.
constexpr std::size_t kBufferBytes = std::size_t{1536} * 1024;
constexpr std::size_t kRunsShown = 40;
constexpr std::uint32_t kTicksPerSecond = kTicksPerCycle * kCyclesPerSecond;
constexpr std::uint32_t kPidCount = 0x2000;

// The 32-bit word splits into 7 reserved bits, 13 of cycle count and 12 of cycle offset. For
// example, 0x0012C064 gives count 0x12C = 300 and offset 0x064 = 100. The fields can hold up to
// 8191 and 4095, more than Valid accepts.
struct Header {
    std::uint32_t word = 0;
    std::uint32_t CycleCount() const { return (word >> 12) & 0x1FFF; }
    std::uint32_t CycleOffset() const { return word & 0xFFF; }
    std::uint32_t Reserved() const { return word >> 25; }
    bool Valid() const { return CycleCount() < kCyclesPerSecond && CycleOffset() < kTicksPerCycle; }
    // Ticks within the second; the header carries no second_count.
    std::uint32_t Ticks() const { return CycleCount() * kTicksPerCycle + CycleOffset(); }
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
        // The old count is tested, so only the first call stores its index.
        if (count++ == 0) first = index;
    }
};

std::string HeaderText(Header h) {
    // The longest text is 49 characters, with both numbers at four digits, so 64 bytes hold it.
    char text[64];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X (cycle_count %u, cycle_offset %u)",
                  h.word >> 24, (h.word >> 16) & 0xFF, (h.word >> 8) & 0xFF, h.word & 0xFF,
                  h.CycleCount(), h.CycleOffset());
    return text;
}

class StreamReport {
public:
    StreamReport(const InspectOptions& options) : m_options(options) {}

    // Takes one whole stride; the offset must leave at least three packet bytes inside it, as
    // packet[2] is read. An odd packet is counted and still goes into the PID and spacing figures.
    void Add(const std::uint8_t* stride) {
        const Header h{(std::uint32_t{stride[0]} << 24) | (std::uint32_t{stride[1]} << 16) |
                       (std::uint32_t{stride[2]} << 8) | std::uint32_t{stride[3]}};
        const std::uint8_t* packet = stride + m_options.offset;
        const std::uint64_t index = m_packets++;

        if (h.Reserved() != 0) m_reserved.Note(index);
        if (!h.Valid()) m_invalid.Note(index);
        if (packet[0] != 0x47) m_noSync.Note(index);
        // The PID is 13 bits: the low five of the second byte and all of the third. The mask keeps
        // the index at 0x1FFF or below, inside the table.
        ++m_pids[((packet[1] & 0x1Fu) << 8) | packet[2]];

        std::uint32_t spacing = 0;
        if (index == 0) {
            m_first = h;
        } else {
            // Adding a second before subtracting keeps the unsigned difference of two valid
            // headers from going below zero when the count wraps. From count 7999, offset 3000 to
            // count 0, offset 0 this gives 24576000 - 24575928 = 72 ticks.
            spacing = (h.Ticks() + kTicksPerSecond - m_last.Ticks()) % kTicksPerSecond;
            if (m_runCount != 0 && m_lastRun.spacing == spacing) {
                ++m_lastRun.count;
            } else {
                // The run being counted stays in m_lastRun and is stored only when another spacing
                // ends it. Headers at ticks 0, 100, 200, 350 store {100, 1, 2} and leave {150, 3,
                // 1} open. Past kRunsShown, runs are counted but not kept.
                if (m_runCount != 0 && m_runs.size() < kRunsShown) m_runs.push_back(m_lastRun);
                m_lastRun = {spacing, index, 1};
                ++m_runCount;
            }
        }
        m_last = h;

        if (index < m_options.headers) {
            if (index == 0) std::printf("  packet  header        cycle_count  cycle_offset  spacing\n");
            std::printf("%8" PRIu64 "  %02X %02X %02X %02X   %11u  %12u", index, stride[0], stride[1],
                        stride[2], stride[3], h.CycleCount(), h.CycleOffset());
            if (index != 0) std::printf("  %7u", spacing);
            std::printf("\n");
        }
    }

    void Print(const std::string& name, std::size_t partialBytes) {
        // The open run has not been stored yet; a second call would store it twice.
        if (m_runCount != 0 && m_runs.size() < kRunsShown) m_runs.push_back(m_lastRun);
        if (m_options.headers != 0 && m_packets != 0) std::printf("\n");
        std::printf("%s: %" PRIu64 " packets of %u bytes, transport packet at byte %u\n", name.c_str(),
                    m_packets, m_options.stride, m_options.offset);
        if (m_packets != 0) {
            std::printf("first header      %s\n", HeaderText(m_first).c_str());
            std::printf("last header       %s, packet %" PRIu64 "\n", HeaderText(m_last).c_str(),
                        m_packets - 1);
        }
        if (m_runCount != 0) {
            std::printf("header spacing    in ticks, run by run (%" PRIu64 " run%s):\n", m_runCount,
                        m_runCount == 1 ? "" : "s");
            for (const Run& run : m_runs) {
                std::printf("  %6u ticks x %-10" PRIu64 " packets %" PRIu64 " to %" PRIu64 "\n", run.spacing,
                            run.count, run.first, run.first + run.count - 1);
            }
            // With 41 runs, 40 are listed and this line tells of one more, taken from m_lastRun,
            // which holds the final run even when the list is full.
            if (m_runCount > m_runs.size()) {
                std::printf("  ... %" PRIu64 " more runs; the last: %u ticks x %" PRIu64 " from packet %" PRIu64 "\n",
                            m_runCount - m_runs.size(), m_lastRun.spacing, m_lastRun.count, m_lastRun.first);
            }
        }
        if (m_packets != 0) {
            std::printf("PIDs              packets\n");
            for (std::uint32_t pid = 0; pid < kPidCount; ++pid) {
                if (m_pids[pid] == 0) continue;
                const char* label = pid == 0 ? "  (PAT)" : pid == 0x1FFF ? "  (null packets)" : "";
                std::printf("  0x%04X  %10" PRIu64 "%s\n", pid, m_pids[pid], label);
            }
        }
        std::vector<std::string> odd;
        const auto note = [&](const Oddity& o, const char* what) {
            if (o.count == 0) return;
            odd.push_back(std::to_string(o.count) + " " + what + ", first at packet " + std::to_string(o.first));
        };
        note(m_reserved, "headers with reserved bits set");
        note(m_invalid, "headers with cycle_count above 7999 or cycle_offset above 3071");
        note(m_noSync, "packets without the 0x47 sync byte");
        if (partialBytes != 0) {
            odd.push_back("a partial last packet of " + std::to_string(partialBytes) + " bytes");
        }
        if (odd.empty()) {
            std::printf("oddities          none\n");
        } else {
            std::printf("oddities\n");
            for (const std::string& text : odd) std::printf("  %s\n", text.c_str());
        }
    }

private:
    // A reference, so the options must outlive the report.
    const InspectOptions& m_options;
    std::uint64_t m_packets = 0;
    Header m_first;
    Header m_last;
    std::vector<Run> m_runs;
    // Holds a real run only once m_runCount is nonzero, hence the tests of that count before it is
    // used.
    Run m_lastRun{};
    std::uint64_t m_runCount = 0;
    Oddity m_reserved;
    Oddity m_invalid;
    Oddity m_noSync;
    // The parentheses make kPidCount zeroed counters; braces would make a single element of that
    // value.
    std::vector<std::uint64_t> m_pids = std::vector<std::uint64_t>(kPidCount);
};

// Every failed write of the report ends the run (exit 1).
void FailOnReportError() {
    if (const auto failure = StreamFailure(stdout)) {
        throw ToolError(kExitError, "cannot write the report to standard output: " + *failure);
    }
}

}  // namespace

ExitCode RunInspect(const InspectOptions& options) {
    InputFile input(options.file);
    const std::size_t stride = options.stride;
    // A whole number of strides, so no packet straddles two reads; a stride of 196 gives 8024
    // strides, 1572704 bytes. A stride larger than kBufferBytes still gets room for one. The
    // stride must not be zero.
    const PageBuffer buffer(std::max<std::size_t>(1, kBufferBytes / stride) * stride);
    StreamReport report(options);

    std::size_t partial = 0;
    for (;;) {
        const std::size_t got = input.ReadFull(buffer.Span());
        const std::size_t whole = got / stride;
        for (std::size_t i = 0; i < whole; ++i) report.Add(buffer.Data() + i * stride);
        // Add prints only when headers were asked for; checking after each block ends the run
        // early instead of reading on through a long input.
        if (options.headers != 0) FailOnReportError();
        // A block not filled marks the end of the input. When the input ends exactly with a block,
        // the next read gets 0 bytes and partial stays 0.
        if (got < buffer.Span().size()) {
            partial = got - whole * stride;
            break;
        }
    }
    report.Print(input.Name(), partial);
    FailOnReportError();
    // Reached only when the report was written, so a failed write takes precedence over the
    // partial packet's exit code.
    return partial != 0 ? kExitPartialPacket : kExitOk;
}

}  // namespace zembrel::cli
