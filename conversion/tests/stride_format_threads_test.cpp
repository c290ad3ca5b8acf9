// One thread keeps replacing the stride record while another converts
// blocks: every block must come out laid out wholly by one record, never a
// mix of two. Run under the thread sanitizer, this also shows that the
// record is handed over without a data race.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "conversion_test.h"

namespace zembrel::test {
namespace {

constexpr std::int32_t kPacketsPerBlock = 32;
constexpr std::uint8_t kCanary = 0xCD;

// Safe records that differ in every field, so each lays a block out its own way.
constexpr std::array<MPEG2_TRANSPORT_STRIDE, 3> kRecords{{
    {4, 188, 192},
    {8, 204, 224},
    {0, 100, 120},
}};

// True when destination holds exactly the block that record lays out: each
// packet at dwOffset of its stride, a well-formed header where the packet
// leaves it, zero in the rest of each stride, and the canary after the last
// stride, up to the buffer's end.
bool HasLayout(const std::vector<std::uint8_t>& destination, const std::vector<std::uint8_t>& source,
               const MPEG2_TRANSPORT_STRIDE& r) {
    std::vector<std::uint8_t> expected(destination.size(), kCanary);
    for (std::size_t i = 0; i < kPacketsPerBlock; ++i) {
        std::uint8_t* pStride = expected.data() + i * r.dwStride;
        std::fill_n(pStride, r.dwStride, std::uint8_t{0});
        std::copy_n(destination.data() + i * r.dwStride, 4, pStride);  // the header, checked below
        std::copy_n(source.data() + i * r.dwPacketLength, r.dwPacketLength, pStride + r.dwOffset);
        if (r.dwOffset >= 4 && (pStride[0] & 0xFE) != 0) return false;  // reserved bits
    }
    return destination == expected;
}

TEST(StrideFormatThreads, EveryBlockIsConvertedWithOneRecord) {
    std::uint32_t maxStride = 0;
    std::uint32_t maxPacket = 0;
    for (const auto& r : kRecords) {
        ASSERT_TRUE(IsSafeStrideFormat(r));
        maxStride = std::max<std::uint32_t>(maxStride, r.dwStride);
        maxPacket = std::max<std::uint32_t>(maxPacket, r.dwPacketLength);
    }
    // Null packets would do, but arbitrary bytes make each layout distinct.
    std::vector<std::uint8_t> source(kPacketsPerBlock * maxPacket);
    std::uint32_t seed = 12345;
    for (auto& b : source) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    std::vector<std::uint8_t> destination(kPacketsPerBlock * maxStride);

    CStrideConverter converter;
    converter.SetStrideFormat(kRecords[0]);
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::thread replacer([&] {
        for (std::size_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
            converter.SetStrideFormat(kRecords[n % kRecords.size()]);
            started.store(true, std::memory_order_relaxed);
        }
    });
    // On a loaded machine the thread may start late: the blocks converted
    // before it replaces anything would test nothing.
    while (!started.load(std::memory_order_relaxed)) std::this_thread::yield();

    std::array<int, kRecords.size()> blocksPerRecord{};
    int mixedBlocks = 0;
    int blocks = 0;
    auto seenAll = [&] {
        return std::all_of(blocksPerRecord.begin(), blocksPerRecord.end(), [](int n) { return n > 0; });
    };
    // Until every record has laid out some block, bounded in time rather
    // than in blocks: on a loaded machine the replacing thread may sleep
    // through thousands of them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (; blocks < 300 || (!seenAll() && std::chrono::steady_clock::now() < deadline); ++blocks) {
        std::fill(destination.begin(), destination.end(), kCanary);
        ASSERT_EQ(converter.ConvertPackets(source.data(), destination.data(), kPacketsPerBlock), S_OK);
        int matches = 0;
        for (std::size_t r = 0; r < kRecords.size(); ++r) {
            if (HasLayout(destination, source, kRecords[r])) {
                ++blocksPerRecord[r];
                ++matches;
            }
        }
        if (matches != 1) ++mixedBlocks;
    }
    stop = true;
    replacer.join();

    EXPECT_EQ(mixedBlocks, 0) << "of " << blocks << " blocks";
    EXPECT_TRUE(seenAll()) << "the record changed too rarely to test anything: blocks per record "
                           << blocksPerRecord[0] << ", " << blocksPerRecord[1] << ", " << blocksPerRecord[2];
    EXPECT_EQ(converter.PacketCount(), static_cast<std::uint32_t>(blocks * kPacketsPerBlock));
}

}  // namespace
}  // namespace zembrel::test
