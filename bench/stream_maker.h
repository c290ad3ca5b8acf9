// Synthetic transport streams for the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zembrel::bench {

// A single-program broadcast-like stream at bitRate bits per second: PAT and
// PMT every 100 ms, a PCR on the video PID every 40 ms (its value following
// the bit rate), video, audio and a few null packets in between.
std::vector<std::uint8_t> MakeBroadcastStream(std::size_t packets, std::uint32_t bitRate = 5'000'000);

// Null packets only (PID 0x1FFF, payload 0xFF).
std::vector<std::uint8_t> MakeNullStream(std::size_t packets);

// A PCR on every packet on the converter's starting PCR PID (0x0FFF), at a
// spacing that keeps the pace estimate in range: the parser-heavy worst case.
std::vector<std::uint8_t> MakePcrEveryPacketStream(std::size_t packets);

}  // namespace zembrel::bench
