// The latency of a live stream through a command: a feeder writes a
// transport stream into the command's standard input at a steady rate, 7
// packets at a time (one datagram's worth, as a network source sends
// them), and a reader takes the command's standard output; each packet's
// latency is the time from the write that sent it to the read that brought
// its whole record out (188 bytes for cat, 192 for a stride).
//
// Usage: zembrel_live_latency MBITS SECONDS RECORD_BYTES COMMAND [ARG...]
// Prints: "median_ms MEDIAN max_ms MAX p99_ms P99 packets N".
//
// The stream: PAT and PMT every 100 ms, a PCR every 20 ms whose value
// follows the feeding rate, null packets between; it ends on a PCR, so that
// a PCR-locked conversion holds no packet until the input's end.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "transport_stream.h"

namespace {

using namespace zembrel::testkit;

constexpr std::size_t kTsBytes = 188;
constexpr std::size_t kPacketsPerWrite = 7;
constexpr double kPcrIntervalSeconds = 0.020;
constexpr double kTableIntervalSeconds = 0.100;

std::int64_t Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::vector<std::uint8_t> MakeStream(double bitsPerSecond, double seconds) {
    const double packetSeconds = kTsBytes * 8 / bitsPerSecond;
    const auto every = [&](double interval) { return std::max<std::size_t>(1, static_cast<std::size_t>(interval / packetSeconds)); };
    const std::size_t pcrEvery = std::max<std::size_t>(3, every(kPcrIntervalSeconds));
    const std::size_t tableEvery = std::max(pcrEvery, every(kTableIntervalSeconds));
    std::size_t packets = static_cast<std::size_t>(seconds / packetSeconds);
    packets = packets / pcrEvery * pcrEvery + 1;  // ends on a PCR
    std::vector<std::uint8_t> ts;
    ts.reserve(packets * kTsBytes);
    for (std::size_t i = 0; i < packets; ++i) {
        Bytes packet;
        if (i % tableEvery == 1) {
            packet = PatPacket(1, 0x0100);
        } else if (i % tableEvery == 2) {
            packet = PmtPacket(0x0100, 1, 0x0200);
        } else if (i % pcrEvery == 0) {
            packet = PcrPacket(0x0200, static_cast<std::uint64_t>(static_cast<double>(i) * packetSeconds * 27e6) + 27'000'000);
        } else {
            packet = NullPacket(static_cast<std::uint8_t>(i));
        }
        ts.insert(ts.end(), packet.begin(), packet.end());
    }
    return ts;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s MBITS SECONDS RECORD_BYTES COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    const double bitsPerSecond = std::atof(argv[1]) * 1e6;
    const double seconds = std::atof(argv[2]);
    const std::size_t recordBytes = static_cast<std::size_t>(std::atol(argv[3]));
    if (bitsPerSecond <= 0 || seconds <= 0 || recordBytes == 0) {
        std::fprintf(stderr, "%s: the rate, the time and the record size must be above 0\n", argv[0]);
        return 2;
    }
    const std::vector<std::uint8_t> ts = MakeStream(bitsPerSecond, seconds);
    const std::size_t packets = ts.size() / kTsBytes;

    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return 1;
    signal(SIGPIPE, SIG_IGN);
    const pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        for (const int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        execvp(argv[4], argv + 4);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);

    std::vector<std::int64_t> sent(packets, 0), arrived(packets, 0);
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(1 << 20);
        std::uint64_t total = 0;
        std::size_t done = 0;
        for (;;) {
            const ssize_t n = read(out[0], buffer.data(), buffer.size());
            if (n <= 0) break;
            const std::int64_t at = Now();
            total += static_cast<std::uint64_t>(n);
            const std::size_t whole = std::min<std::size_t>(packets, static_cast<std::size_t>(total / recordBytes));
            for (; done < whole; ++done) arrived[done] = at;
        }
    });

    // Writes at their times from a start a little ahead; one that is late
    // goes at once (the schedule is kept, not shifted).
    const double writeNs = static_cast<double>(kPacketsPerWrite * kTsBytes * 8) / bitsPerSecond * 1e9;
    const std::int64_t start = Now() + 50'000'000;
    for (std::size_t first = 0, write = 0; first < packets; first += kPacketsPerWrite, ++write) {
        const std::int64_t due = start + static_cast<std::int64_t>(static_cast<double>(write) * writeNs);
        const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
        }
        const std::size_t count = std::min(kPacketsPerWrite, packets - first);
        const std::int64_t now = Now();
        for (std::size_t i = first; i < first + count; ++i) sent[i] = now;
        const std::uint8_t* data = ts.data() + first * kTsBytes;
        for (std::size_t left = count * kTsBytes; left > 0;) {
            const ssize_t n = ::write(in[1], data, left);
            if (n <= 0) break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    close(in[1]);
    reader.join();
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s: the command failed\n", argv[0]);
        return 1;
    }

    std::vector<double> latency;
    latency.reserve(packets);
    for (std::size_t i = 0; i < packets; ++i) {
        if (arrived[i] == 0) {
            std::fprintf(stderr, "%s: packet %zu never came out\n", argv[0], i);
            return 1;
        }
        latency.push_back(static_cast<double>(arrived[i] - sent[i]) / 1e6);
    }
    std::sort(latency.begin(), latency.end());
    const double median = latency[latency.size() / 2];
    const double p99 = latency[latency.size() * 99 / 100];
    std::printf("median_ms %.3f max_ms %.3f p99_ms %.3f packets %zu\n", median, latency.back(), p99, packets);
    return 0;
}
