// The filter pulling from a reader of the tests' own that misbehaves as
// readers do: what comes out is the file's packets in order, every whole
// packet read and nothing the reader did not fill, and a file that ends
// before the length its reader gave ends the stream with EC_ERRORABORT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_status.h"
#include "pullpin.h"
#include "test_fixture.h"
#include "test_graph.h"
#include "test_reader.h"
#include "transport_stream.h"
#include "zembrel_filter.h"
#include "zembrel_pins.h"
#include "zembrel.h"

namespace zembrel::test {
namespace {

using Bytes = std::vector<BYTE>;
constexpr std::size_t P = 188;
constexpr std::size_t kPackets = 12'000;                                   // three reads
constexpr LONGLONG kSecondRead = CPullPin::kReadBytes;                       // where the second read starts
constexpr std::size_t kFirstReadPackets = CPullPin::kReadBytes / P;          // whole packets of the first read
constexpr std::size_t kFirstReadRest = CPullPin::kReadBytes % P;             // and the start of the next

// A program's tables, then packets numbered in their payload.
Bytes NumberedFile(std::size_t cPackets) {
    Bytes bytes = testkit::Concat({testkit::PatPacket(1, 0x80), testkit::PmtPacket(0x80, 1, 0x100)});
    for (std::size_t i = 2; i < cPackets; ++i) {
        testkit::Append(bytes, testkit::TsPacket({.pid = 0x0100, .continuityCounter = static_cast<std::uint8_t>(i & 15)},
                                                 {}, {static_cast<BYTE>(i >> 16), static_cast<BYTE>(i >> 8),
                                                      static_cast<BYTE>(i)}));
    }
    return bytes;
}

// The core's conversion of the first cPackets packets, from a fresh state.
Bytes Converted(const Bytes& file, std::size_t cPackets) {
    CStrideConverter core;
    Bytes out(cPackets * 192);
    core.ConvertPackets(file.data(), out.data(), static_cast<std::int32_t>(cPackets));
    return out;
}

class PullReadingTest : public LiveObjectsTest {
protected:
    void SetUp() override { ASSERT_NE(m_pZembrel = CreateFilter<CZembrelFilter>(&m_pFilter), nullptr); }
    void TearDown() override { m_Graph.Release(); }

    HRESULT Build(Bytes bytes, ReaderOptions options) {
        m_pReader = CTestReader::Create(std::move(bytes), options);
        return m_Graph.Build(m_pReader.Get(), m_pReader->OutputPin(), m_pFilter.Get(), m_pZembrel->GetPin(0),
                             m_pZembrel->GetPin(1), m_pSink.Get(), m_pSink->InputPin());
    }

    Bytes Output() {
        Bytes all;
        for (const ReceivedSample& sample : m_pSink->Samples()) all.insert(all.end(), sample.data.begin(), sample.data.end());
        return all;
    }

    ZEMBREL_STATUS Status() { return StatusOf(m_pZembrel); }

    ComPtr<IBaseFilter> m_pFilter;
    CZembrelFilter* m_pZembrel = nullptr;
    ComPtr<CTestReader> m_pReader;
    ComPtr<CTestSink> m_pSink = CTestSink::Create();
    CTestGraph m_Graph;
};

struct ReadCase {
    const char* name;
    std::size_t cbExtra;  // bytes after the whole packets of the file
    ReaderOptions options;
    std::size_t cPackets;   // whole packets that come out
    std::size_t cbDropped;  // the unfinished packet's bytes
    LONG lEnd;              // the event that ends the run
    HRESULT hrEnd;          // with an EC_ERRORABORT, its reason
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

ReaderOptions Plain(ReaderOptions options) {
    options.bAlignedReads = false;
    return options;
}

const ReadCase kReadCases[] = {
    {"WholeFile", 0, {}, kPackets, 0, EC_COMPLETE, S_OK},
    {"WholeFilePlainReads", 0, Plain({}), kPackets, 0, EC_COMPLETE, S_OK},
    {"PartialPacketAtTheEnd", 100, {}, kPackets, 100, EC_COMPLETE, S_OK},
    {"OverstatesItsLength", 0, {.llOverstated = 50'000}, kPackets, 0, EC_ERRORABORT, kEndedEarly},
    {"OverstatesItsLengthPlainReads", 0, Plain({.llOverstated = 50'000}), kPackets, 0, EC_ERRORABORT, kEndedEarly},
    {"OverstatesItsLengthAfterAPartialPacket", 77, {.llOverstated = 1}, kPackets, 77, EC_ERRORABORT, kEndedEarly},
    {"ShrinksMidRun", 0, {.llShrinkFrom = kSecondRead, .cbShrunk = 7'000 * P}, 7'000, 0, EC_ERRORABORT, kEndedEarly},
    {"ShrinksMidRunInsideAPacketPlainReads", 0, Plain({.llShrinkFrom = kSecondRead, .cbShrunk = 7'000 * P + 77}),
     7'000, 77, EC_ERRORABORT, kEndedEarly},
    // Cut to less than has been read: what was read goes out, no more.
    {"ShrinksBelowWhatWasRead", 0, {.llShrinkFrom = kSecondRead, .cbShrunk = 2'000 * P}, kFirstReadPackets,
     kFirstReadRest, EC_ERRORABORT, kEndedEarly},
    {"FailsMidRun", 0, {.llFailAt = kSecondRead + 10}, kFirstReadPackets, kFirstReadRest, EC_ERRORABORT, E_FAIL},
};

class PullReadTest : public PullReadingTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(PullReadTest, GivesTheFilesPacketsAndTellsOfAnEarlyEnd) {
    const ReadCase& c = GetParam();
    Bytes file = NumberedFile(kPackets);
    file.resize(file.size() + c.cbExtra, 0x11);
    ASSERT_EQ(Build(file, c.options), S_OK);
    ASSERT_EQ(m_Graph.RunToEnd(20000), c.lEnd);
    if (c.lEnd == EC_ERRORABORT) {
        EXPECT_EQ(static_cast<HRESULT>(m_Graph.EndParam()), c.hrEnd);
    }
    ASSERT_EQ(m_Graph.Control()->Stop(), S_OK);
    const Bytes output = Output();
    ASSERT_EQ(output.size(), c.cPackets * 192);
    EXPECT_TRUE(output == Converted(file, c.cPackets));
    EXPECT_EQ(Status().ullUnfinishedBytesDropped, c.cbDropped);
    EXPECT_EQ(Status().ullUnfinishedPacketsDropped, c.cbDropped != 0 ? 1u : 0u);
    // One form of read or the other, as the reader offers.
    EXPECT_EQ(c.options.bAlignedReads ? m_pReader->PlainReads() : m_pReader->AlignedReads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Readers, PullReadTest, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& row) { return std::string(row.param.name); });

// A read that blocks holds the stream there: what was read before has gone
// out, and once the read goes on the rest follows and the stream ends.
TEST_F(PullReadingTest, AReadThatBlocksHoldsTheStreamUntilItGoesOn) {
    const Bytes file = NumberedFile(kPackets);
    ASSERT_EQ(Build(file, {.llBlockAt = kSecondRead + 10}), S_OK);
    ASSERT_EQ(m_Graph.Control()->Run(), S_OK);
    ASSERT_TRUE(m_pReader->WaitUntilBlocked(20000));
    EXPECT_TRUE(Output() == Converted(file, kFirstReadPackets));
    m_pReader->Unblock();
    ASSERT_EQ(m_Graph.RunToEnd(20000), EC_COMPLETE);
    EXPECT_TRUE(Output() == Converted(file, kPackets));
}

}  // namespace
}  // namespace zembrel::test
