// What opening a large recording costs the filter reading it in pull mode:
// the PCR timeline's duration and a seek to the middle by time, on a file
// read through pread as the filter reads its reader, with the file's pages
// dropped from the page cache before the run (cold) or left in it (warm).
// A benchmark, not a test: the figures go to docs/performance.md.
//
//   zembrel_seek_bench make FILE MEGABYTES   a variable-rate recording
//   zembrel_seek_bench time FILE cold|warm    the duration and the seek
//
// The recording: PAT and PMT, then sections at 60 Mbit/s of about an
// eighth of the file each, each followed by 1 MB at 0.075 Mbit/s (800 times
// slower), a PCR every 40 ms of the stream (at least every other packet),
// null packets between; its clock starts five minutes before the 33-bit
// wrap, so the file's PCRs wrap on the way.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "packet_boundary.h"
#include "pcr_timeline.h"
#include "program_follower.h"
#include "transport_stream.h"
#include "transport_tables.h"

namespace {

using namespace zembrel;
constexpr std::uint64_t kPacket = 188;
constexpr double kFastBps = 60e6;
constexpr double kSlowBps = kFastBps / 800;
constexpr std::uint64_t kSlowBytes = 1'000'000;
constexpr int kSections = 8;

int Make(const char* path, std::uint64_t megabytes) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "zembrel_seek_bench: cannot create %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    const std::uint64_t packets = megabytes * 1'000'000 / kPacket;
    const std::uint64_t sectionPackets = packets / kSections;
    const std::uint64_t slowPackets = kSlowBytes / kPacket;
    testkit::Bytes chunk = testkit::Concat({testkit::PatPacket(1, 0x0100), testkit::PmtPacket(0x0100, 1, 0x0200)});
    const testkit::Bytes null = testkit::NullPacket();
    double pcr = static_cast<double>(kPcrWrap - 300LL * kPcrHz);
    double sinceLastPcr = 1e18;
    for (std::uint64_t i = 2; i < packets; ++i) {
        const bool slow = i % sectionPackets >= sectionPackets - slowPackets;
        const double periodsPerPacket = static_cast<double>(kPacket * 8) * kPcrHz / (slow ? kSlowBps : kFastBps);
        if (sinceLastPcr >= 0.04 * kPcrHz || (slow && sinceLastPcr >= 2 * periodsPerPacket)) {
            testkit::Append(chunk, testkit::PcrPacket(0x0200, static_cast<std::uint64_t>(pcr) % kPcrWrap));
            sinceLastPcr = 0;
        } else {
            testkit::Append(chunk, null);
        }
        pcr += periodsPerPacket;
        sinceLastPcr += periodsPerPacket;
        if (chunk.size() >= (std::size_t{1} << 22) || i + 1 == packets) {
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                std::fprintf(stderr, "zembrel_seek_bench: cannot write %s: %s\n", path, std::strerror(errno));
                ::close(fd);
                return 1;
            }
            chunk.clear();
        }
    }
    ::fsync(fd);
    ::close(fd);
    return 0;
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Time(const char* path, bool cold) {
    const int fd = ::open(path, O_RDONLY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::fprintf(stderr, "zembrel_seek_bench: cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (cold) {
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    std::uint64_t reads = 0;
    std::uint64_t bytesRead = 0;
    const ReadFileBytes read = [&](std::uint64_t at, std::span<std::uint8_t> into) -> std::optional<std::size_t> {
        const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(at));
        if (n < 0) return std::nullopt;
        ++reads;
        bytesRead += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    };
    const auto start = std::chrono::steady_clock::now();
    CPcrTimeline timeline;
    const TimelineResult result = timeline.Read(read, length);
    const std::int64_t duration = timeline.Duration();
    const auto opened = std::chrono::steady_clock::now();
    const std::uint64_t readsToOpen = reads;
    // The seek as the filter makes it: the time's byte, the packet in step
    // there, and the new segment's time from it.
    const std::int64_t target = duration / 2;
    const std::uint64_t at = timeline.TimeToBytes(target);
    std::vector<std::uint8_t> around(4 * kPacket + 64 * 1024);
    const std::uint64_t from = at >= 4 * kPacket ? at - 4 * kPacket : 0;
    const std::optional<std::size_t> got = read(from, around);
    std::uint64_t packetAt = at;
    if (got) {
        const std::optional<std::size_t> inStep = PacketStartNear(std::span(around).first(*got), static_cast<std::size_t>(at - from),
                                                     static_cast<std::size_t>((kPacket - from % kPacket) % kPacket));
        if (inStep) packetAt = from + *inStep;
    }
    const std::int64_t segment = timeline.BytesToTime(packetAt);
    const auto sought = std::chrono::steady_clock::now();
    std::printf("%s %s: %s, duration %.3f s; open %.1f ms (%llu reads), seek to %.3f s %.1f ms (%llu reads), "
                "%.1f MB read; lands at byte %llu, time %.3f s\n",
                cold ? "cold" : "warm", path,
                result == TimelineResult::kOneClock ? "one clock" : "ends disagree",
                static_cast<double>(duration) / 1e7, Ms(opened - start), static_cast<unsigned long long>(readsToOpen),
                static_cast<double>(target) / 1e7, Ms(sought - opened),
                static_cast<unsigned long long>(reads - readsToOpen), static_cast<double>(bytesRead) / 1e6,
                static_cast<unsigned long long>(packetAt), static_cast<double>(segment) / 1e7);
    std::printf("total %.1f ms\n", Ms(sought - start));
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc >= 2 ? argv[1] : "";
    if (argc == 4 && command == "make") {
        char* end = nullptr;
        const unsigned long long megabytes = std::strtoull(argv[3], &end, 10);
        if (end != argv[3] && *end == '\0' && megabytes >= 16 && megabytes <= 65536) return Make(argv[2], megabytes);
    }
    if (argc == 4 && command == "time" && (std::strcmp(argv[3], "cold") == 0 || std::strcmp(argv[3], "warm") == 0)) {
        return Time(argv[2], std::strcmp(argv[3], "cold") == 0);
    }
    std::fprintf(stderr,
                 "usage: zembrel_seek_bench make FILE MEGABYTES   (16 to 65536)\n"
                 "       zembrel_seek_bench time FILE cold|warm\n");
    return 2;
}
