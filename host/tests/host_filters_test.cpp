// The tool's own source and sink in the platform's filter graph manager,
// each against a test filter: what the source delivers (sample sizes,
// times, flags, end of stream) and what the sink writes and signals.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "stride_sink.h"
#include "test_fixture.h"
#include "test_graph.h"
#include "transport_source.h"

namespace zembrel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Plain transport packets of 188 bytes feed the source tests. The sink tests use strides of 192
// bytes, in which a packet starts 4 bytes in: the 4, 188, 192 layout that the sink accepts.
constexpr std::size_t kPacket = 188;
constexpr std::size_t kStride = 192;
// 100-ns units a packet at 1413.851 ticks of 24.576 MHz.
constexpr double kTimePerPacket = 1413.851e7 / 24.576e6;

// Packets with a sync byte and their index in the rest, so that order and
// sample boundaries show in the bytes.
Bytes Numbered(std::size_t count, std::size_t unit) {
    // Byte j of unit i is i * 7 + j cut to 8 bits, so byte 1 of unit 2 is 15 and byte 1 of unit 3
    // is 22. The pattern comes round again after 256 units. With 192-byte units the 0x47 stands at
    // the start of the stride, not of the packet in it, which does no harm because the sink never
    // looks into the bytes.
    Bytes bytes(count * unit);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i * unit] = 0x47;
        for (std::size_t j = 1; j < unit; ++j) bytes[i * unit + j] = static_cast<std::uint8_t>(i * 7 + j);
    }
    return bytes;
}

// A reader over bytes in memory; the n-th read (from 0) throws when failAt is n.
TransportReader MemoryReader(Bytes data, int failAt = -1) {
    // Position and read count live behind shared pointers, so copies of the returned callable go
    // on from the same place instead of each starting over.
    auto state = std::make_shared<std::pair<Bytes, std::size_t>>(std::move(data), 0);
    auto reads = std::make_shared<int>(0);
    return [state, reads, failAt](std::span<std::uint8_t> buffer) -> std::size_t {
        // The count goes up before the throw, so exactly one read fails and no bytes are consumed
        // by it. The default of -1 never matches, as counting starts at 0.
        if ((*reads)++ == failAt) throw std::runtime_error("the disk went away");
        auto& [bytes, at] = *state;
        // At the end of the data this gives 0, which is how the reader reports that nothing is
        // left.
        const std::size_t n = std::min(buffer.size(), bytes.size() - at);
        std::memcpy(buffer.data(), bytes.data() + at, n);
        at += n;
        return n;
    };
}

// ------------------------------------------------------------------ source

struct SourceCase {
    const char* name;
    // Also the exact length the source must deliver: a trailing partial packet is neither dropped
    // nor padded.
    std::size_t bytes;  // of the input, not necessarily whole packets
};
// gtest shows a row by its name.
void PrintTo(const SourceCase& row, std::ostream* os) { *os << row.name; }

class TransportSourceTest : public LiveObjectsTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(TransportSourceTest, DeliversOneReadASampleWithTimesAndFlagsThenEndOfStream) {
    const SourceCase& c = GetParam();
    // One packet more than fits is generated, then the surplus is cut off. For 100 bytes that is 0
    // + 1 packets, 188 bytes, cut to 100; for 0 bytes one packet is cut to nothing.
    Bytes input = Numbered(c.bytes / kPacket + 1, kPacket);
    input.resize(c.bytes);

    const ComPtr<CTransportSource> source = CTransportSource::Create(MemoryReader(input));
    ASSERT_TRUE(source);
    const ComPtr<CTestSink> sink = CTestSink::Create();
    {
        // The graph lives in its own block, so it is released and destroyed before the results are
        // read, while the test still holds the source and the sink.
        CTestGraph graph;
        ASSERT_EQ(graph.Build(source.Get(), source->GetPin(0), sink.Get(), sink->InputPin()), S_OK);
        EXPECT_EQ(graph.RunToEnd(20000), EC_COMPLETE);
        graph.Release();
    }

    const std::vector<ReceivedSample> samples = sink->Samples();
    // Division rounded up: no bytes give no sample, one byte short of a read gives one, and
    // exactly two reads give two, with no empty sample after them.
    const std::size_t expectedSamples = (c.bytes + kSourceReadBytes - 1) / kSourceReadBytes;
    ASSERT_EQ(samples.size(), expectedSamples);
    EXPECT_EQ(sink->m_cEndOfStream.load(), 1);
    Bytes delivered;
    REFERENCE_TIME tLastStop = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        const ReceivedSample& s = samples[i];
        const std::size_t first = i * kSourceReadBytes;
        const std::size_t count = std::min(kSourceReadBytes, c.bytes - first);
        EXPECT_EQ(s.data.size(), count);  // one read, cut wherever it ends; the last shorter
        delivered.insert(delivered.end(), s.data.begin(), s.data.end());
        EXPECT_TRUE(s.bSyncPoint);
        // Only the first sample of the stream is marked as a break; a later mark would tell the
        // filter downstream that data was lost.
        EXPECT_EQ(s.bDiscontinuity, i == 0);
        EXPECT_FALSE(s.bPreroll);
        // Times run on without a gap from 0, at the converter's starting
        // pace of 1413.851 ticks of 24.576 MHz a packet (575.3 x 100 ns).
        EXPECT_EQ(s.hrTime, S_OK);
        // The start must equal the previous stop to the unit. The stop is checked against all
        // bytes so far, not this sample's alone, so rounding errors cannot add up from sample to
        // sample. A lone packet stops near 575.3 and a partial one of 100 bytes near 306.0, its
        // share by bytes.
        EXPECT_EQ(s.tStart, tLastStop);
        EXPECT_NEAR(static_cast<double>(s.tStop), static_cast<double>(first + count) * kTimePerPacket / kPacket, 1.0);
        tLastStop = s.tStop;
        EXPECT_EQ(s.hrMediaTime, S_OK);  // byte offsets
        EXPECT_EQ(s.llMediaStart, static_cast<LONGLONG>(first));
        EXPECT_EQ(s.llMediaStop, static_cast<LONGLONG>(first + count));
    }
    EXPECT_EQ(delivered, input);
    EXPECT_EQ(source->BytesDelivered(), c.bytes);
    EXPECT_EQ(source->SamplesDelivered(), expectedSamples);
    EXPECT_EQ(source->BytesRead(), input.size());
    EXPECT_EQ(source->ErrorText(), "");
}

// The lengths sit around the places where the cutting into samples can go wrong: nothing at all,
// less than a packet, one byte below a full read, and exact multiples of a read.
const SourceCase kSourceCases[] = {
    {"Empty", 0},
    {"OnlyAPartialPacket", 100},
    {"OnePacket", kPacket},
    {"OneShortOfARead", kSourceReadBytes - 1},
    {"OneRead", kSourceReadBytes},
    {"TwoReadsExactly", 2 * kSourceReadBytes},
    {"ThreeReadsTheLastShorter", 2 * kSourceReadBytes + 600 * kPacket + 187},
};

// The row's name becomes part of the test's name, where gtest takes only letters, digits and
// underscores, so names in the table must be written without spaces.
INSTANTIATE_TEST_SUITE_P(Inputs, TransportSourceTest, ::testing::ValuesIn(kSourceCases),
                         [](const ::testing::TestParamInfo<SourceCase>& param) { return std::string(param.param.name); });

class HostFiltersTest : public LiveObjectsTest {};

TEST_F(HostFiltersTest, SourceAbortsWithTheReadersReasonWhenAReadFails) {
    // Three reads' worth: the third read fails.
    const ComPtr<CTransportSource> source = CTransportSource::Create(MemoryReader(Numbered(17'000, kPacket), 2));
    const ComPtr<CTestSink> sink = CTestSink::Create();
    {
        CTestGraph graph;
        ASSERT_EQ(graph.Build(source.Get(), source->GetPin(0), sink.Get(), sink->InputPin()), S_OK);
        EXPECT_EQ(graph.RunToEnd(20000), EC_ERRORABORT);
        // EC_ERRORABORT carries the HRESULT of the failure as its first parameter, which must
        // itself be a failure code.
        EXPECT_TRUE(FAILED(static_cast<HRESULT>(graph.EndParam())));
        graph.Release();
    }
    EXPECT_EQ(source->ErrorText(), "the disk went away");
    // Reads 0 and 1 were delivered before read 2 threw; what was sent earlier still counts.
    EXPECT_EQ(source->SamplesDelivered(), 2u);
    EXPECT_EQ(sink->Samples().size(), 2u);
    EXPECT_EQ(sink->m_cEndOfStream.load(), 0);  // a failed stream does not end as complete
}

TEST_F(HostFiltersTest, SourceAbortsWhenDownstreamFailsASample) {
    const ComPtr<CTransportSource> source = CTransportSource::Create(MemoryReader(Numbered(12'000, kPacket)));
    const ComPtr<CTestPassThrough> middle = CTestPassThrough::Create();
    // The index counts from 0, so the first sample passes and the second is refused. That is why
    // one sample counts as delivered below and the error text names sample 1.
    middle->m_TransformResult = [](int index) { return index == 1 ? E_FAIL : S_OK; };
    SinkOptions options;
    // In order: two buffers, each the size of a full source read, alignment 1 and no prefix.
    options.requirements = ALLOCATOR_PROPERTIES{2, static_cast<LONG>(kSourceReadBytes), 1, 0};
    const ComPtr<CTestSink> sink = CTestSink::Create(options);  // buffers for whole samples
    CTestGraph graph;
    ASSERT_EQ(graph.Build(source.Get(), source->GetPin(0), middle.Get(), middle->InputPin(), middle->OutputPin(),
                          sink.Get(), sink->InputPin()),
              S_OK);
    EXPECT_EQ(graph.RunToEnd(), EC_ERRORABORT);
    graph.Release();
    EXPECT_EQ(source->SamplesDelivered(), 1u);
    EXPECT_EQ(source->ErrorText(), "the filter downstream did not take sample 1");
    EXPECT_EQ(sink->m_cEndOfStream.load(), 0);
}

// -------------------------------------------------------------------- sink

std::vector<SourceSample> StrideSamples(const Bytes& data, const std::vector<std::size_t>& strides) {
    // The samples are consecutive slices of data, so the counts must not add up to more strides
    // than data holds. With counts 256 and 3 the second slice starts at byte 49152 and is 576
    // bytes long. A count of 0 gives an empty sample and does not move the position.
    std::vector<SourceSample> samples;
    std::size_t at = 0;
    for (const std::size_t count : strides) {
        SourceSample toSend;
        toSend.data.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(at + count * kStride));
        at += count * kStride;
        samples.push_back(std::move(toSend));
    }
    return samples;
}

TEST_F(HostFiltersTest, SinkWritesEverySampleInArrivalOrderThenCompletes) {
    // The 0 sends an empty sample through: the sink refuses only a negative length or one larger
    // than the buffer, so the writer is still called, with no bytes, and the call shows up in
    // writes.
    const std::vector<std::size_t> strides{256, 3, 256, 0, 41};
    const Bytes data = Numbered(256 + 3 + 256 + 41, kStride);
    const ComPtr<CTestSource> source =
        CTestSource::Create(StrideType({4, 188, 192}), StrideSamples(data, strides));
    Bytes written;
    std::vector<std::size_t> writes;
    // The vectors need no lock of their own: the sink calls the writer under its receive lock, and
    // the test reads them only after the graph has been released.
    const ComPtr<CStrideSink> sink = CStrideSink::Create([&](std::span<const std::uint8_t> bytes) {
        written.insert(written.end(), bytes.begin(), bytes.end());
        writes.push_back(bytes.size());
    });
    ASSERT_TRUE(sink);
    {
        CTestGraph graph;
        ASSERT_EQ(graph.Build(source.Get(), source->OutputPin(), sink.Get(), sink->GetPin(0)), S_OK);
        EXPECT_EQ(graph.RunToEnd(20000), EC_COMPLETE);
        graph.Release();
    }
    EXPECT_EQ(written, data);
    EXPECT_EQ(writes, (std::vector<std::size_t>{256 * kStride, 3 * kStride, 256 * kStride, 0, 41 * kStride}));
    EXPECT_EQ(sink->BytesWritten(), data.size());
    EXPECT_TRUE(sink->EndOfStreamReached());
    EXPECT_EQ(sink->ErrorText(), "");
}

TEST_F(HostFiltersTest, HoldingSinkKeepsEverySampleWholeUntilItIsGivenBack) {
    // Four samples, all kept to the end: the upstream filter, which asks
    // for two buffers, gets the four it needs only from the holding sink.
    const Bytes data = Numbered(4 * 256, kStride);
    // Four samples match the sink's kHoldingBuffers. As none is given back during the run, a
    // further sample could wait for a free buffer without end, so a longer list here needs a
    // larger count there.
    const ComPtr<CTestSource> source = CTestSource::Create(StrideType({4, 188, 192}),
                                                           StrideSamples(data, {256, 256, 256, 256}));
    std::vector<HeldStrideSample> kept;
    const ComPtr<CStrideSink> sink = CStrideSink::CreateHolding([&](HeldStrideSample held) { kept.push_back(held); });
    ASSERT_TRUE(sink);
    {
        CTestGraph graph;
        ASSERT_EQ(graph.Build(source.Get(), source->OutputPin(), sink.Get(), sink->GetPin(0)), S_OK);
        EXPECT_EQ(graph.RunToEnd(20000), EC_COMPLETE);
        graph.Release();
    }
    // The graph has gone; the samples and their bytes have not.
    ASSERT_EQ(kept.size(), 4u);
    Bytes written;
    for (const HeldStrideSample& held : kept) {
        // Asking the sample again shows that its buffer was not moved, refilled or cut since the
        // sink recorded the pointer and the length.
        BYTE* pData = nullptr;
        ASSERT_EQ(held.pSample->GetPointer(&pData), S_OK);
        EXPECT_EQ(pData, held.pData);
        EXPECT_EQ(static_cast<std::size_t>(held.pSample->GetActualDataLength()), held.cbData);
        written.insert(written.end(), held.pData, held.pData + held.cbData);
    }
    EXPECT_EQ(written, data);
    EXPECT_EQ(sink->BytesWritten(), data.size());
    kept.clear();  // before the fixture counts what is left alive
}

// An allocator that records when its last reference goes, and a sample
// that, as the platform's does, gives itself back to that allocator
// without keeping it alive: giving it back after the allocator has gone
// is a use of freed memory, recorded here. Both live on the test's stack;
// each tells what its last reference going means.
template <typename Interface>
class CCountedFake : public Interface {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(Interface)) ? this : nullptr;
        if (*ppv == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }

protected:
    ULONG m_cRef = 1;
};

class CGoneAllocator final : public CCountedFake<IMemAllocator> {
public:
    std::vector<std::string>* pEvents = nullptr;
    bool bGone = false;

    STDMETHODIMP_(ULONG) Release() override {
        if (--m_cRef == 0) {
            bGone = true;
            pEvents->push_back("allocator gone");
        }
        return m_cRef;
    }
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES*, ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit() override { return E_NOTIMPL; }
    STDMETHODIMP Decommit() override { return E_NOTIMPL; }
    STDMETHODIMP GetBuffer(IMediaSample**, REFERENCE_TIME*, REFERENCE_TIME*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP ReleaseBuffer(IMediaSample*) override {
        pEvents->push_back(bGone ? "sample given back to a gone allocator" : "sample given back");
        return S_OK;
    }
};

class CGivenBackSample final : public CCountedFake<IMediaSample> {
public:
    CGoneAllocator* pAllocator = nullptr;

    STDMETHODIMP_(ULONG) Release() override {
        if (--m_cRef == 0) pAllocator->ReleaseBuffer(this);
        return m_cRef;
    }
    STDMETHODIMP GetPointer(BYTE**) override { return E_NOTIMPL; }
    STDMETHODIMP_(long) GetSize() override { return 0; }
    STDMETHODIMP GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    STDMETHODIMP SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    STDMETHODIMP IsSyncPoint() override { return E_NOTIMPL; }
    STDMETHODIMP SetSyncPoint(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP IsPreroll() override { return E_NOTIMPL; }
    STDMETHODIMP SetPreroll(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP_(long) GetActualDataLength() override { return 0; }
    STDMETHODIMP SetActualDataLength(long) override { return E_NOTIMPL; }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE**) override { return E_NOTIMPL; }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP IsDiscontinuity() override { return E_NOTIMPL; }
    STDMETHODIMP SetDiscontinuity(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
};

// A held sample whose allocator it alone keeps (the graph has gone) gives
// the sample back first, however it is given up: destroyed, or assigned
// over (moved or copied).
TEST(HeldStrideSampleTest, GivesTheSampleBackBeforeItsAllocatorGoes) {
    const std::vector<std::string> expected{"sample given back", "allocator gone"};
    for (const std::string way : {"destroyed", "moved over", "copied over"}) {
        SCOPED_TRACE(way);
        std::vector<std::string> events;
        CGoneAllocator allocator;
        allocator.pEvents = &events;
        CGivenBackSample sample;
        sample.pAllocator = &allocator;
        std::optional<HeldStrideSample> held(std::in_place);
        held->pAllocator.Attach(&allocator);  // the references the sink took,
        held->pSample.Attach(&sample);        // the only ones left
        const HeldStrideSample empty;
        if (way == "destroyed") held.reset();
        if (way == "moved over") *held = {};
        if (way == "copied over") *held = empty;
        EXPECT_EQ(events, expected);
    }
}

TEST_F(HostFiltersTest, SinkSignalsCompletionOnlyAfterEndOfStream) {
    const Bytes data = Numbered(10, kStride);
    const ComPtr<CTestSource> source =
        CTestSource::Create(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE), StrideSamples(data, {10}), /*bEndOfStream=*/false);
    const ComPtr<CStrideSink> sink = CStrideSink::Create([](std::span<const std::uint8_t>) {});
    CTestGraph graph;
    ASSERT_EQ(graph.Build(source.Get(), source->OutputPin(), sink.Get(), sink->GetPin(0)), S_OK);
    EXPECT_EQ(graph.RunUntilEnd(500), 0);  // no end of stream, no EC_COMPLETE
    // The delivery result exists only once Receive has returned, and the sink adds to its byte
    // count before that, so the count read next is final.
    EXPECT_TRUE(source->WaitForResults(1, 5000));
    EXPECT_EQ(sink->BytesWritten(), data.size());
    EXPECT_FALSE(sink->EndOfStreamReached());
    graph.Release();
}

TEST_F(HostFiltersTest, SinkTakesOnlyTheStrideLayoutItWrites) {
    struct Case {
        CMediaType mt;
        HRESULT hrExpected;
    };
    const Case cases[] = {
        {StrideType({4, 188, 192}), S_OK},
        {StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE), S_OK},  // no block: the layout of the offered type
        {StrideType({4, 188, 200}), VFW_E_TYPE_NOT_ACCEPTED},
        {StrideType({8, 188, 196}), VFW_E_TYPE_NOT_ACCEPTED},
        {StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT), VFW_E_TYPE_NOT_ACCEPTED},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        // No samples are needed, since the graph is only built and never run. Each case gets a
        // fresh source and sink, so an earlier connection cannot affect it.
        const ComPtr<CTestSource> source = CTestSource::Create(cases[i].mt, {});
        const ComPtr<CStrideSink> sink = CStrideSink::Create([](std::span<const std::uint8_t>) {});
        // QueryAccept answers S_FALSE for any type that the pin's CheckMediaType refuses, so the
        // specific error code does not appear here.
        EXPECT_EQ(sink->GetPin(0)->QueryAccept(&cases[i].mt), cases[i].hrExpected == S_OK ? S_OK : S_FALSE);
        CTestGraph graph;
        const HRESULT hrConnect = graph.Build(source.Get(), source->OutputPin(), sink.Get(), sink->GetPin(0));
        // Only success or failure is compared, because the code that comes back from building the
        // graph need not be the one the pin returned.
        EXPECT_EQ(SUCCEEDED(hrConnect), cases[i].hrExpected == S_OK) << std::hex << hrConnect;
    }
}

TEST_F(HostFiltersTest, SinkFailsTheStreamWithTheWritersReason) {
    const Bytes data = Numbered(5 * 256, kStride);
    const ComPtr<CTestSource> source = CTestSource::Create(StreamType(MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE),
                                                           StrideSamples(data, {256, 256, 256, 256, 256}));
    int calls = 0;
    const ComPtr<CStrideSink> sink = CStrideSink::Create([&](std::span<const std::uint8_t>) {
        // The second call throws. The sink's Receive catches it, keeps the text, signals
        // EC_ERRORABORT and returns a failure to the source, so samples three to five are never
        // sent.
        if (++calls == 2) throw std::runtime_error("no space left on the disk");
    });
    {
        CTestGraph graph;
        ASSERT_EQ(graph.Build(source.Get(), source->OutputPin(), sink.Get(), sink->GetPin(0)), S_OK);
        EXPECT_EQ(graph.RunToEnd(20000), EC_ERRORABORT);
        graph.Release();
    }
    const std::vector<HRESULT> results = source->DeliveryResults();
    ASSERT_EQ(results.size(), 2u);  // the source stops at the refused sample
    EXPECT_EQ(results[0], S_OK);
    EXPECT_TRUE(FAILED(results[1]));
    // Bytes are counted only after the writer has returned, so the refused sample adds nothing:
    // 256 * 192 = 49152.
    EXPECT_EQ(sink->BytesWritten(), 256 * kStride);  // what was written before the failure
    EXPECT_EQ(sink->ErrorText(), "no space left on the disk");
    EXPECT_FALSE(sink->EndOfStreamReached());
}

}  // namespace
}  // namespace zembrel::test
