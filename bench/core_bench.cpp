// Benchmarks of CStrideConverter::ConvertPackets on 256-packet blocks with the
// default record, and of CPcrLockedConverter (convert --timing pcr) on the
// same blocks, side by side with the simplest strided copy (the ceiling),
// in the cache and out of it. After the run it prints each case's speed as a
// fraction of the ceiling's, measured in the same run.
//
// Without benchmark flags it runs 9 repetitions in random interleaved order
// and compares medians, since the machine's speed drifts between minutes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "pcr_locked_converter.h"
#include "simple_stride.h"
#include "stream_maker.h"
#include "stride_converter.h"

namespace zembrel::bench {
namespace {

// Blocks that stay in L2 (2 x (48,128 + 49,152) bytes), and a ring far
// larger than the last-level cache (2048 blocks: 96 MB in, 100 MB out).
constexpr std::size_t kInCacheBlocks = 2;
constexpr std::size_t kRingBlocks = 2048;

struct PageAlignedFree {
    void operator()(std::uint8_t* p) const noexcept { ::operator delete[](p, std::align_val_t{4096}); }
};
using PageAlignedBytes = std::unique_ptr<std::uint8_t[], PageAlignedFree>;

// Page-aligned, and touched so that no page fault falls inside a timing.
PageAlignedBytes AllocateTouched(std::size_t bytes) {
    PageAlignedBytes buffer(static_cast<std::uint8_t*>(::operator new[](bytes, std::align_val_t{4096})));
    std::memset(buffer.get(), 0, bytes);
    return buffer;
}

// The input ring of one case: the stream repeated to fill kRingBlocks blocks.
PageAlignedBytes MakeRing(const std::vector<std::uint8_t>& stream) {
    const std::size_t bytes = kRingBlocks * kBlockInputBytes;
    PageAlignedBytes ring = AllocateTouched(bytes);
    for (std::size_t at = 0; at < bytes;) {
        const std::size_t n = std::min(stream.size(), bytes - at);
        std::memcpy(ring.get() + at, stream.data(), n);
        at += n;
    }
    return ring;
}

// The realistic stream: the bundled sample when it is there (or the file
// named by ZEMBREL_BENCH_STREAM), otherwise a generated broadcast stream.
std::string g_realisticSource = "generated, 5 Mbit/s";

std::vector<std::uint8_t> RealisticStream() {
    std::string path;
    if (const char* env = std::getenv("ZEMBREL_BENCH_STREAM")) path = env;
#ifdef ZEMBREL_SAMPLE_STREAM
    if (path.empty() && std::filesystem::exists(ZEMBREL_SAMPLE_STREAM)) path = ZEMBREL_SAMPLE_STREAM;
#endif
    if (!path.empty()) {
        std::ifstream file(path, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        bytes.resize(bytes.size() / kPacketSize * kPacketSize);
        if (!bytes.empty()) {
            g_realisticSource = std::filesystem::path(path).filename().string();
            return bytes;
        }
        std::fprintf(stderr, "warning: %s holds no whole packet; using a generated stream\n", path.c_str());
    }
    return MakeBroadcastStream(kRingBlocks * kBlockPackets);
}

enum class Content { Realistic, Null, PcrEveryPacket };

const std::uint8_t* InputRing(Content content) {
    static const PageAlignedBytes realistic = MakeRing(RealisticStream());
    static const PageAlignedBytes null = MakeRing(MakeNullStream(kBlockPackets));
    static const PageAlignedBytes pcr = MakeRing(MakePcrEveryPacketStream(kRingBlocks * kBlockPackets));
    switch (content) {
        case Content::Realistic: return realistic.get();
        case Content::Null: return null.get();
        case Content::PcrEveryPacket: return pcr.get();
    }
    return nullptr;
}

std::uint8_t* OutputRing() {
    static const PageAlignedBytes output = AllocateTouched(kRingBlocks * kBlockOutputBytes);
    return output.get();
}

// Converts block after block of the first `blocks` blocks of the rings.
template <class TConvertBlock>
void RunBlocks(benchmark::State& state, Content content, std::size_t blocks, TConvertBlock convertBlock) {
    const std::uint8_t* input = InputRing(content);
    std::uint8_t* output = OutputRing();
    std::size_t block = 0;
    for (auto _ : state) {
        convertBlock(input + block * kBlockInputBytes, output + block * kBlockOutputBytes);
        benchmark::ClobberMemory();
        if (++block == blocks) block = 0;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlockPackets));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBlockInputBytes));
}

void BM_Ceiling(benchmark::State& state, std::size_t blocks) {
    SimpleClock clock;
    RunBlocks(state, Content::Realistic, blocks, [&](const std::uint8_t* in, std::uint8_t* out) {
        SimpleStrideCopy(in, out, kBlockPackets, clock);
    });
}

void BM_Convert(benchmark::State& state, Content content, std::size_t blocks) {
    CStrideConverter converter;
    RunBlocks(state, content, blocks, [&](const std::uint8_t* in, std::uint8_t* out) {
        converter.ConvertPackets(in, out, kPacketsPerSample);
    });
    if (content == Content::Realistic) state.SetLabel(g_realisticSource);
}

// The PCR-locked conversion of the realistic stream. In the cache it
// writes into its own run of 256 strides; out of it into the output ring,
// lent a run at a time as the tool's writer lends its buffer.
void BM_PcrLocked(benchmark::State& state, Content content, std::size_t blocks) {
    std::uint8_t* const ring = OutputRing();
    const std::size_t ringBytes = kRingBlocks * kBlockOutputBytes;
    std::size_t at = 0;
    CPcrLockedConverter converter([](const std::uint8_t*, std::size_t) {});
    if (blocks != kInCacheBlocks) {
        converter.SetOutputRoom([&](std::size_t bytes) {
            if (at + bytes > ringBytes) at = 0;
            std::uint8_t* const room = ring + at;
            at += bytes;
            return room;
        });
    }
    RunBlocks(state, content, blocks,
              [&](const std::uint8_t* in, std::uint8_t*) { converter.ConvertPackets(in, kPacketsPerSample); });
    state.SetLabel(g_realisticSource);
}

struct Case {
    const char* name;
    double inCacheTarget;
    double outOfCacheTarget;
    Content content;
    void (*run)(benchmark::State&, Content, std::size_t);
};
constexpr Case kCases[] = {
    {"Realistic", 0.9, 0.95, Content::Realistic, BM_Convert},
    {"Null", 0.95, 0.95, Content::Null, BM_Convert},
    {"PcrEveryPacket", 0.5, 0.5, Content::PcrEveryPacket, BM_Convert},
    {"PcrLocked", 0.0, 0.0, Content::Realistic, BM_PcrLocked},
};
constexpr const char* kPlaces[] = {"InCache", "OutOfCache"};

void RegisterAll() {
    for (const char* place : kPlaces) {
        const std::size_t blocks = std::strcmp(place, "InCache") == 0 ? kInCacheBlocks : kRingBlocks;
        const std::string prefix = std::string(place) + "/";
        benchmark::RegisterBenchmark((prefix + "Ceiling").c_str(), BM_Ceiling, blocks)
            ->Unit(benchmark::kMicrosecond);
        for (const Case& c : kCases) {
            benchmark::RegisterBenchmark((prefix + c.name).c_str(), c.run, c.content, blocks)
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

// The console report, plus the median time per block of every benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if ((median || single) && !run.error_occurred) m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints each case's speed over the ceiling's; false when a target is missed.
    bool PrintRatios() const {
        bool allMet = true;
        std::printf("\nSpeed as a fraction of the ceiling (ceiling time / case time, medians):\n");
        std::printf("  %-26s %7s %7s  %s\n", "case", "ratio", "target", "");
        for (const char* place : kPlaces) {
            const auto ceiling = m_times.find(std::string(place) + "/Ceiling");
            if (ceiling == m_times.end()) continue;
            for (const Case& c : kCases) {
                const std::string name = std::string(place) + "/" + c.name;
                const auto it = m_times.find(name);
                if (it == m_times.end()) continue;
                const double ratio = ceiling->second / it->second;
                const double target = std::strcmp(place, "InCache") == 0 ? c.inCacheTarget : c.outOfCacheTarget;
                const bool met = ratio >= target;
                allMet = allMet && met;
                std::printf("  %-26s %7.3f %7.2f  %s\n", name.c_str(), ratio, target, met ? "met" : "MISSED");
            }
            // What --timing pcr costs against the default timing on the same stream.
            const auto pace = m_times.find(std::string(place) + "/Realistic");
            const auto locked = m_times.find(std::string(place) + "/PcrLocked");
            if (pace != m_times.end() && locked != m_times.end()) {
                std::printf("  %-26s %7.3f  (time over the pace conversion's)\n",
                            (std::string(place) + "/PcrLocked / Realistic").c_str(), locked->second / pace->second);
            }
        }
        return allMet;
    }

private:
    std::map<std::string, double> m_times;
};

// The share of the first `blocks` blocks of a case's ring that is on the
// PAT, PMT or PCR PID (as the converter finds them there): the packets
// that take the parsing path.
double TableShare(Content content, std::size_t blocks) {
    const std::uint8_t* input = InputRing(content);
    const std::size_t packets = blocks * kBlockPackets;
    std::vector<std::uint8_t> out(kBlockOutputBytes);
    CStrideConverter converter;
    std::size_t tables = 0;
    for (std::size_t i = 0; i < packets; ++i) {
        const std::uint8_t* packet = input + i * kPacketSize;
        const auto pid = static_cast<std::uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
        // The PIDs in force for this packet, before it is converted.
        tables += pid == 0 || pid == converter.PmtPid() || pid == converter.PcrPid();
        converter.ConvertPackets(packet, out.data(), 1);
    }
    return static_cast<double>(tables) / static_cast<double>(packets);
}

void PrintTableShares() {
    std::printf("\nPackets on the PAT, PMT or PCR PID in each case's blocks:\n");
    for (const Case& c : kCases) {
        if (c.run != BM_Convert) continue;  // the same streams again
        std::printf("  %-16s in cache (%zu packets) %5.1f %%, out of cache (%zu packets) %5.1f %%\n", c.name,
                    kInCacheBlocks * kBlockPackets, 100 * TableShare(c.content, kInCacheBlocks),
                    kRingBlocks * kBlockPackets, 100 * TableShare(c.content, kRingBlocks));
    }
    std::printf("  (realistic: %s)\n", g_realisticSource.c_str());
}

// The ceiling must do the converter's work on a stream that leaves the pace
// alone: same headers, same copies. Checked before timing anything.
bool CeilingMatchesConverter() {
    const std::vector<std::uint8_t> stream = MakeNullStream(4 * kBlockPackets);
    std::vector<std::uint8_t> expected(4 * kBlockOutputBytes);
    std::vector<std::uint8_t> actual(4 * kBlockOutputBytes);
    CStrideConverter converter;
    SimpleClock clock;
    for (std::size_t block = 0; block < 4; ++block) {
        converter.ConvertPackets(stream.data() + block * kBlockInputBytes, expected.data() + block * kBlockOutputBytes,
                                 kPacketsPerSample);
        SimpleStrideCopy(stream.data() + block * kBlockInputBytes, actual.data() + block * kBlockOutputBytes,
                         kBlockPackets, clock);
    }
    return expected == actual;
}

}  // namespace
}  // namespace zembrel::bench

int main(int argc, char** argv) {
    using namespace zembrel::bench;
    if (!CeilingMatchesConverter()) {
        std::fprintf(stderr, "zembrel_core_bench: the ceiling's output differs from the converter's; "
                             "the comparison would be meaningless\n");
        return 1;
    }

    // Defaults first, so that flags given on the command line override them.
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
                              "--benchmark_display_aggregates_only=true", "--benchmark_min_time=0.2"};
    for (std::string& flag : defaults) args.push_back(flag.data());
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    RegisterAll();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const bool allMet = reporter.PrintRatios();
    PrintTableShares();
    std::printf("%s\n", allMet ? "All core targets met." : "Some core targets MISSED.");
    return 0;
}
