// CZembrelFilter on its own: media type decisions, buffer sizing and the sample transform, with fake and real samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <windows.h>
#include <uuids.h>

#include "comptr.h"
#include "factory.h"
#include "fake_sample.h"
#include "register.h"
#include "test_allocator.h"
#include "transport_stream.h"
#include "zembrel_filter.h"

#include <ks.h>
#include <ksmedia.h>
#include <bdamedia.h>

namespace {

// The filter through a reference of the test's own.
class FilterTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks
    // m_pFilter for null. COM is started before the filter is made because later tests create
    // allocators and allocate task memory on this thread.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        HRESULT hr = S_OK;
        m_pFilter = static_cast<CZembrelFilter*>(CZembrelFilter::CreateInstance(nullptr, &hr));
        ASSERT_NE(m_pFilter, nullptr);
        ASSERT_EQ(hr, S_OK);
        // CreateInstance hands back an object whose count is still zero, as the DirectShow base
        // classes do. This first reference keeps it alive; without it, a QueryInterface and
        // Release pair inside a test would destroy the filter.
        m_pFilter->NonDelegatingAddRef();
    }
    void TearDown() override {
        if (m_pFilter != nullptr) m_pFilter->NonDelegatingRelease();
        // A leak check for every test of the fixture: the base classes count their live objects,
        // so an interface that a test forgets to release shows here. A test's ComPtr locals are
        // gone by now, since the body has returned before TearDown runs.
        EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
        CoUninitialize();
    }

    // Holds one counted reference from SetUp to TearDown; null if creation failed.
    CZembrelFilter* m_pFilter = nullptr;
};

CMediaType TypeOf(const GUID& major, const GUID& sub, const std::vector<BYTE>& block = {},
                  const GUID& format = FORMAT_None) {
    // An empty block leaves the type without a format block (null pointer, size 0) instead of
    // setting one of length zero. The "no block" cases depend on that.
    CMediaType type(&major);
    type.SetSubtype(&sub);
    type.SetFormatType(&format);
    if (!block.empty()) type.SetFormat(block.data(), static_cast<ULONG>(block.size()));
    return type;
}

// A format block of size bytes: the record's 12 bytes, cut short or
// followed by filler.
std::vector<BYTE> StrideBlock(std::uint32_t offset, std::uint32_t length, std::uint32_t stride,
                              std::size_t size = zembrel::kStrideFormatBytes) {
    // With size 8 the block keeps the offset and the packet length but loses the stride; with size
    // 20 the 12 record bytes are followed by eight 0xEE bytes. The filler is nonzero so that
    // reading past the record would give values that stand out.
    const zembrel::StrideFormatBlock record = zembrel::StrideFormatBytes({offset, length, stride});
    std::vector<BYTE> block(size, 0xEE);
    std::copy_n(record.begin(), std::min(size, record.size()), block.begin());
    return block;
}

TEST_F(FilterTest, InputTypes) {
    struct Case {
        CMediaType type;
        HRESULT hr;
    };
    // Major type and subtype decide together. The second case carries a three-byte block and an
    // unrelated format type and still passes, so neither counts. Both transport subtypes are
    // accepted under MEDIATYPE_Stream, and the same subtypes under MEDIATYPE_Video are refused.
    // The filter's own output subtype is no input either.
    const Case cases[] = {
        {TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT), S_OK},
        {TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT, {1, 2, 3}, FORMAT_VideoInfo), S_OK},
        {TypeOf(MEDIATYPE_Stream, KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT), S_OK},
        {TypeOf(MEDIATYPE_Video, KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT), VFW_E_TYPE_NOT_ACCEPTED},
        {TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_NULL), VFW_E_TYPE_NOT_ACCEPTED},
        {TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE), VFW_E_TYPE_NOT_ACCEPTED},
        {TypeOf(MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_TRANSPORT), VFW_E_TYPE_NOT_ACCEPTED},
    };
    for (const Case& c : cases) EXPECT_EQ(m_pFilter->CheckInputType(&c.type), c.hr);
}

// CheckTransform only checks: the record in force is the connected type's
// (zembrel_graph_tests), so no type checked here changes it.
TEST_F(FilterTest, OutputTypesAreCheckedWithoutTakingTheirRecord) {
    // The input is a parameter of CheckTransform, so one case can pair a valid stride output with
    // an input that is not transport and still expect a refusal.
    const CMediaType transport = TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT);
    const CMediaType notTransport = TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_NULL);
    struct Case {
        const char* name;
        const CMediaType* input;
        CMediaType output;
        HRESULT hr;
    };
    // The offset plus the packet length may equal the stride but not exceed it: 8 + 188 = 196
    // passes with stride 196 and fails with 192. A packet length of 8 is refused although 4 + 8
    // fits easily into 192. The 2 GB case comes from 256 packets a sample: 256 * 0x00800000 =
    // 2,147,483,648, one more than a long can hold. No block, or one cut to 8 bytes, is accepted.
    const Case cases[] = {
        {"no block", &transport, TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE), S_OK},
        {"8-byte block", &transport,
         TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, StrideBlock(4, 188, 200, 8)), S_OK},
        {"wider stride", &transport,
         TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, StrideBlock(4, 188, 200)), S_OK},
        {"longer block, other format type", &transport,
         TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, StrideBlock(8, 188, 196, 20), FORMAT_VideoInfo),
         S_OK},
        {"input not transport", &notTransport,
         TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, StrideBlock(4, 188, 200)),
         VFW_E_TYPE_NOT_ACCEPTED},
        {"output not stride", &transport,
         TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT, StrideBlock(4, 188, 200)),
         VFW_E_TYPE_NOT_ACCEPTED},
        {"packet past its stride", &transport,
         TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, StrideBlock(8, 188, 192)),
         VFW_E_TYPE_NOT_ACCEPTED},
        {"packet too short", &transport,
         TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, StrideBlock(4, 8, 192)),
         VFW_E_TYPE_NOT_ACCEPTED},
        {"sample beyond 2 GB", &transport,
         TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, StrideBlock(4, 188, 0x00800000)),
         VFW_E_TYPE_NOT_ACCEPTED},
    };
    // A new filter for each case, so that a record wrongly taken in one case cannot hide or cause
    // a failure in the next. The second expectation holds for accepted and refused types alike:
    // the default record must still be in force.
    for (const Case& c : cases) {
        HRESULT hr = S_OK;
        auto* pFilter = static_cast<CZembrelFilter*>(CZembrelFilter::CreateInstance(nullptr, &hr));
        pFilter->NonDelegatingAddRef();
        EXPECT_EQ(pFilter->CheckTransform(c.input, &c.output), c.hr) << c.name;
        EXPECT_TRUE(zembrel::IsSameStrideFormat(pFilter->StrideFormat(), zembrel::kDefaultStrideFormat)) << c.name;
        pFilter->NonDelegatingRelease();
    }
}

TEST_F(FilterTest, OffersOneTypeWithTheDefaultBlock) {
    const CMediaType transport = TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT);
    const CMediaType wide = TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, StrideBlock(4, 188, 200));
    ASSERT_EQ(m_pFilter->CheckTransform(&transport, &wide), S_OK);  // the offer ignores the record

    CMediaType offered;
    // The offer is made without any connected input, since this filter has no pins joined to
    // anything.
    EXPECT_EQ(m_pFilter->GetMediaType(0, &offered), S_OK);
    EXPECT_TRUE(IsEqualGUID(offered.majortype, MEDIATYPE_Stream));
    EXPECT_TRUE(IsEqualGUID(offered.subtype, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE));
    EXPECT_TRUE(IsEqualGUID(offered.formattype, FORMAT_None));
    EXPECT_FALSE(offered.bTemporalCompression);
    EXPECT_TRUE(offered.bFixedSizeSamples);
    // A unit of one byte with fixed-size samples describes plain byte data, so the offer does not
    // promise one particular sample length.
    EXPECT_EQ(offered.lSampleSize, 1u);
    // Fatal on a mismatch, because the next line reads twelve bytes from pbFormat and must not do
    // so from a shorter or missing block.
    ASSERT_EQ(offered.cbFormat, 12u);
    EXPECT_EQ(std::vector<BYTE>(offered.pbFormat, offered.pbFormat + 12), StrideBlock(4, 188, 192));

    // Position 0 is the whole list. VFW_S_NO_MORE_ITEMS is a success code, so a caller that tests
    // with SUCCEEDED alone would take position 1 for a second type; the major type left at
    // GUID_NULL confirms that nothing was filled in.
    for (int position : {-1, 1, 2}) {
        CMediaType untouched;
        EXPECT_EQ(m_pFilter->GetMediaType(position, &untouched), position < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS);
        EXPECT_TRUE(IsEqualGUID(untouched.majortype, GUID_NULL));
    }
}

// Makes task-memory allocations fail while armed, as when memory runs out.
class CFailingMallocSpy final : public IMallocSpy {
public:
    // Off outside the one call under test, so that allocations by COM or the test itself go
    // through as usual.
    bool armed = false;

    // Hands out the pointer without counting a reference: the spy lives on the test's stack and
    // its lifetime is the scope, not a count.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMallocSpy)) {
            *ppv = static_cast<IMallocSpy*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Constant answers, as nothing is ever destroyed by a count. The numbers carry no information
    // about who holds the spy.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // The size goes through unchanged; the failure is made afterwards, in PostAlloc, once the real
    // allocator has answered.
    STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T cbRequest) override { return cbRequest; }
    // The real allocation has already succeeded at this point, so the block is given back before
    // null is reported. Otherwise each simulated failure would leak it. Whatever this returns is
    // what the caller of CoTaskMemAlloc receives.
    STDMETHODIMP_(void*) PostAlloc(void* pActual) override {
        if (!armed) return pActual;
        CoTaskMemFree(pActual);
        return nullptr;
    }
    STDMETHODIMP_(void*) PreFree(void* pRequest, BOOL) override { return pRequest; }
    STDMETHODIMP_(void) PostFree(BOOL) override {}
    // Reallocation is passed through even while armed: the same block and the same size. The spy
    // makes new allocations fail, not the growth of existing ones.
    STDMETHODIMP_(SIZE_T) PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest, BOOL) override {
        *ppNewRequest = pRequest;
        return cbRequest;
    }
    STDMETHODIMP_(void*) PostRealloc(void* pActual, BOOL) override { return pActual; }
    STDMETHODIMP_(void*) PreGetSize(void* pRequest, BOOL) override { return pRequest; }
    STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T cbActual, BOOL) override { return cbActual; }
    STDMETHODIMP_(void*) PreDidAlloc(void* pRequest, BOOL) override { return pRequest; }
    STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int fActual) override { return fActual; }
    STDMETHODIMP_(void) PreHeapMinimize() override {}
    STDMETHODIMP_(void) PostHeapMinimize() override {}
};

TEST_F(FilterTest, OfferedWithoutABlockWhenMemoryRunsOut) {
    CFailingMallocSpy spy;
    // From here COM calls into an object on this stack, so the spy must be revoked before the test
    // returns.
    ASSERT_EQ(CoRegisterMallocSpy(&spy), S_OK);
    CMediaType offered;
    // Armed around GetMediaType alone. The result is kept in a variable and checked after
    // disarming, so the expectations run with memory available.
    spy.armed = true;
    const HRESULT hr = m_pFilter->GetMediaType(0, &offered);
    spy.armed = false;
    // Running out of memory for the block does not fail the offer: the type comes back without
    // one. CheckTransform accepts a stride type that has no block, so such an offer can still lead
    // to a connection.
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(IsEqualGUID(offered.subtype, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE));
    EXPECT_EQ(offered.pbFormat, nullptr);
    EXPECT_EQ(offered.cbFormat, 0u);
    // Besides detaching the spy, S_OK here says that no block allocated under it is still
    // outstanding; COM refuses an immediate revocation while there are any.
    EXPECT_EQ(CoRevokeMallocSpy(), S_OK);
}

TEST_F(FilterTest, BufferSizeAgainstGrants) {
    struct Case {
        HRESULT hrSetProperties;
        long cBuffers, cbBuffer;
        HRESULT expected;
    };
    // The default record needs 256 packets * 192 bytes = 49,152 bytes, in two buffers. A grant
    // passes if it reaches both numbers: more is fine, one buffer fewer or one byte less (49,151)
    // is E_FAIL although the allocator reported success. A failure code from the allocator is
    // returned as it is, even with a sufficient grant filled in.
    const Case cases[] = {
        {S_OK, 2, 49'152, S_OK},
        {S_OK, 4, 65'536, S_OK},
        {S_FALSE, 2, 49'152, S_OK},  // any success code will do
        {S_OK, 1, 49'152, E_FAIL},
        {S_OK, 2, 49'151, E_FAIL},
        {VFW_E_ALREADY_COMMITTED, 2, 49'152, VFW_E_ALREADY_COMMITTED},
    };
    for (const Case& c : cases) {
        // An allocator that grants what the case says.
        ALLOCATOR_PROPERTIES request{};
        zembrel::test::AllocatorHooks hooks;
        // Keeps a copy of what the filter asked for, then answers with the case's grant. The hooks
        // and the request are declared before the allocator and so outlive it, which the captures
        // by reference need.
        hooks.setProperties = [&](ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
            request = *pRequest;
            *pActual = {c.cBuffers, c.cbBuffer, 1, 0};
            return c.hrSetProperties;
        };
        const ComPtr<IMemAllocator> pAllocator = zembrel::test::CTestAllocator::Create(&hooks);
        ASSERT_TRUE(pAllocator);
        // Count and size start at zero, so the 2 and 49,152 seen in the request must come from the
        // filter. Alignment and prefix start at unusual values, so a filter that overwrote them
        // would be noticed.
        ALLOCATOR_PROPERTIES properties{0, 0, 16, 8};
        EXPECT_EQ(m_pFilter->DecideBufferSize(pAllocator.Get(), &properties), c.expected);
        // Checked in the failing cases as well: what is asked for does not depend on what will be
        // granted.
        EXPECT_EQ(request.cBuffers, 2);
        EXPECT_EQ(request.cbBuffer, 49'152);
        EXPECT_EQ(request.cbAlign, 16);  // alignment and prefix pass through
        EXPECT_EQ(request.cbPrefix, 8);
    }
}

// The record in force, as a connection with (4, 188, 200) takes it before
// the allocator is agreed, sizes the buffers.
TEST_F(FilterTest, BufferSizeFollowsTheRecordInForceWithTheRealAllocator) {
    // Stands in for the connection: the record is put in force directly, before DecideBufferSize
    // reads it. The reverse order would size the buffers by the default stride.
    m_pFilter->SetStrideFormat({4, 188, 200});

    IMemAllocator* pAllocator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                               reinterpret_cast<void**>(&pAllocator)),
              S_OK);
    ALLOCATOR_PROPERTIES properties{0, 0, 1, 0};
    EXPECT_EQ(m_pFilter->DecideBufferSize(pAllocator, &properties), S_OK);
    ALLOCATOR_PROPERTIES actual{};
    ASSERT_EQ(pAllocator->GetProperties(&actual), S_OK);
    EXPECT_EQ(actual.cBuffers, 2);
    // 256 packets * 200 bytes = 51,200. Read back from the allocator itself, so this is what was
    // really agreed and not just what was requested.
    EXPECT_EQ(actual.cbBuffer, 51'200);
    pAllocator->Release();
}

// Transport packets on PID 0x0100 numbered in their payload (the number in
// payload bytes 0 and 1), so that a lost, doubled or moved packet shows.
std::vector<BYTE> TransportPackets(std::size_t count, std::size_t first = 0) {
    using namespace zembrel::testkit;
    Bytes bytes;
    for (std::size_t n = first; n < first + count; ++n) {
        // The number is split high byte first: packet 300 (0x012C) carries 0x01, 0x2C. Two bytes
        // are plenty for the at most 512 packets used here.
        Append(bytes, TsPacket({.pid = 0x0100, .payloadUnitStart = false}, {},
                               {static_cast<BYTE>(n >> 8), static_cast<BYTE>(n)}));
    }
    return bytes;
}

// The converter's own output for the same packets, as the reference.
std::vector<BYTE> Reference(const std::vector<BYTE>& packets, std::size_t skip = 0) {
    // A new converter starts at its first packet and uses the default record, so the result equals
    // what a new filter should produce from the start of a stream. Comparing against it tests how
    // the filter feeds the converter, not whether the converter's stamps are right.
    zembrel::CStrideConverter reference;
    // 188 bytes in become 192 out: three packets, 564 bytes, give 576. The division drops a
    // partial packet at the end.
    std::vector<BYTE> all(packets.size() / 188 * 192);
    reference.ConvertPackets(packets.data(), all.data(), static_cast<std::int32_t>(packets.size() / 188));
    return std::vector<BYTE>(all.begin() + static_cast<long>(skip * 192), all.end());
}

// One input sample into its first output sample, as Receive starts each
// sample: taken in, then its first piece filled.
HRESULT TransformFirstPiece(CZembrelFilter* pFilter, IMediaSample* pIn, IMediaSample* pOut) {
    // Transform works on a sample that BeginSample has taken in, so the order is fixed. If
    // BeginSample fails, its result is returned and the output sample stays untouched.
    const HRESULT hr = pFilter->BeginSample(pIn);
    return FAILED(hr) ? hr : pFilter->Transform(pIn, pOut);
}

TEST_F(FilterTest, TransformCarriesPropertiesAndConverts) {
    CFakeSample in;
    in.buffer = TransportPackets(256);
    // 256 packets * 188 bytes, which fills the default output buffer exactly: 256 * 192 = 49,152.
    in.cbActual = 48'128;
    in.tStart = 1'000'000;
    in.tStop = 400'000;  // stop before start: raised to the start
    in.hrGetMediaTime = S_OK;
    in.mStart = 77;
    in.mStop = 88;
    in.mediaType = TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT);
    // The flag queries answer with result codes: S_OK is yes, S_FALSE is no. Both are success
    // codes, so the filter has to compare the values. One flag is no and two are yes, to catch a
    // filter that sets them all alike.
    in.hrPreroll = S_FALSE;
    in.hrSyncPoint = S_OK;
    in.hrDiscontinuity = S_OK;

    CFakeSample out;
    out.buffer.assign(49'152, 0);
    EXPECT_EQ(TransformFirstPiece(m_pFilter, &in, &out), S_OK);
    EXPECT_EQ(out.tStart, 1'000'000);
    EXPECT_EQ(out.tStop, 1'000'000);
    EXPECT_TRUE(out.mediaTimeSet);
    EXPECT_EQ(out.mStart, 77);
    EXPECT_EQ(out.mStop, 88);
    // The input's type change is the input's: no output type.
    EXPECT_TRUE(out.mediaTypeSet);
    // SetMediaType was called on the output, but with no type. Samples from an allocator are used
    // again, so a type left from an earlier use has to be cleared and not merely left alone.
    EXPECT_FALSE(out.mediaTypeReceived.has_value());
    EXPECT_EQ(out.preroll, FALSE);
    EXPECT_EQ(out.syncPoint, TRUE);
    EXPECT_EQ(out.discontinuity, TRUE);
    EXPECT_EQ(out.cbActualSet, 49'152);
    EXPECT_EQ(out.buffer, Reference(in.buffer));
    EXPECT_EQ(m_pFilter->Converter().PacketCount(), 256u);
}

TEST_F(FilterTest, TransformTimes) {
    struct Case {
        HRESULT hrGetTime;
        REFERENCE_TIME start, stop, expectedStart, expectedStop;
    };
    // Time queries have three kinds of answer. With both times set, a stop before the start is
    // raised to the start. With no time set, the sample's 5 and 6 are meaningless and must not
    // reach the output. VFW_S_NO_STOP_TIME is a success code, yet its stop value is not valid: 6
    // is ignored and the start, 5, serves as both.
    const Case cases[] = {
        {S_OK, 400'000, 1'000'000, 400'000, 1'000'000},
        {S_OK, 1'000'000, 400'000, 1'000'000, 1'000'000},
        {VFW_E_SAMPLE_TIME_NOT_SET, 5, 6, 0, 0},
        {VFW_S_NO_STOP_TIME, 5, 6, 5, 5},  // a start alone is its own stop
    };
    for (const Case& c : cases) {
        CFakeSample in;
        in.buffer = TransportPackets(256);
        in.cbActual = 48'128;
        in.hrGetTime = c.hrGetTime;
        in.tStart = c.start;
        in.tStop = c.stop;
        CFakeSample out;
        out.buffer.assign(49'152, 0);
        EXPECT_EQ(TransformFirstPiece(m_pFilter, &in, &out), S_OK);
        EXPECT_TRUE(out.timeSet);
        EXPECT_EQ(out.tStart, c.expectedStart);
        EXPECT_EQ(out.tStop, c.expectedStop);
        // A time stamp does not bring a media time with it: the two are queried and carried
        // separately.
        EXPECT_FALSE(out.mediaTimeSet);  // no media times on the input
        EXPECT_TRUE(out.mediaTypeSet);
        EXPECT_FALSE(out.mediaTypeReceived.has_value());
    }
}

TEST_F(FilterTest, OddFlagAnswerEndsTransformBeforeConverting) {
    struct Case {
        HRESULT preroll, syncPoint, discontinuity;
        bool prerollSet, syncPointSet;
    };
    // The flags are copied one by one in the order preroll, sync point, discontinuity, and an odd
    // answer ends the copying there. So a bad sync point leaves preroll set and the rest unset.
    // The 2 in the last case is a success code but neither S_OK nor S_FALSE; it is treated like
    // E_FAIL and not read as yes or no.
    const Case cases[] = {
        {E_FAIL, S_OK, S_OK, false, false},
        {S_OK, E_FAIL, S_OK, true, false},
        {S_OK, S_OK, 2, true, true},
    };
    for (const Case& c : cases) {
        CFakeSample in;
        in.buffer = TransportPackets(256);
        in.cbActual = 48'128;
        in.tStart = 10;
        in.tStop = 20;
        // Taken in while its answers were sound; odd when its piece is filled.
        in.hrDiscontinuity = S_OK;
        // BeginSample reads the discontinuity flag itself, so the odd answers may be put in only
        // after it has succeeded. Otherwise the third case would end here and Transform would not
        // be tested at all.
        ASSERT_EQ(m_pFilter->BeginSample(&in), S_OK);
        in.hrPreroll = c.preroll;
        in.hrSyncPoint = c.syncPoint;
        in.hrDiscontinuity = c.discontinuity;
        CFakeSample out;
        // Filled with a pattern instead of zeros, so that the comparison below catches a
        // conversion that wrote anything before the flags were found odd.
        out.buffer.assign(49'152, 0xAB);
        EXPECT_EQ(m_pFilter->Transform(&in, &out), E_UNEXPECTED);
        EXPECT_EQ(out.tStart, 10);  // the properties before the odd answer are set
        EXPECT_EQ(out.preroll.has_value(), c.prerollSet);
        EXPECT_EQ(out.syncPoint.has_value(), c.syncPointSet);
        EXPECT_FALSE(out.discontinuity.has_value());
        // -1 means that no data length was set on the output.
        EXPECT_EQ(out.cbActualSet, -1);
        EXPECT_EQ(out.buffer, std::vector<BYTE>(49'152, 0xAB));
    }
    // An odd discontinuity answer as the sample is taken in: nothing of it
    // is taken.
    CFakeSample in;
    in.buffer = TransportPackets(256);
    in.cbActual = 48'128;
    in.hrDiscontinuity = 2;
    EXPECT_EQ(m_pFilter->BeginSample(&in), E_UNEXPECTED);
    // The same filter went through the cases above, so zero also confirms that none of those ended
    // transforms moved the converter on.
    EXPECT_EQ(m_pFilter->Converter().PacketCount(), 0u);
    EXPECT_EQ(m_pFilter->Converter().CycleOffset(), 0u);
}

TEST_F(FilterTest, BufferThatCannotBeHadFailsTheSample) {
    // Whichever sample refuses its pointer, its own error code comes back unchanged, no length is
    // set and the converter counts nothing. A converter that had moved on without output would put
    // later packets out of step.
    for (bool inputFails : {true, false}) {
        CFakeSample in;
        in.buffer = TransportPackets(256);
        in.cbActual = 48'128;
        CFakeSample out;
        out.buffer.assign(49'152, 0xAB);
        (inputFails ? in : out).hrGetPointer = E_POINTER;
        EXPECT_EQ(TransformFirstPiece(m_pFilter, &in, &out), E_POINTER);
        EXPECT_EQ(out.cbActualSet, -1);
        EXPECT_EQ(m_pFilter->Converter().PacketCount(), 0u);
    }
}

TEST_F(FilterTest, SamplesContinueTheClock) {
    // The reference converts all 512 packets in one go, while the filter gets them in two samples.
    // The second output must equal the second half of the reference, including the bytes in front
    // of each packet, so the converter has to keep its state from one sample to the next.
    const std::vector<BYTE> packets = TransportPackets(512);
    const std::vector<BYTE> expected = Reference(packets);
    for (std::size_t s = 0; s < 2; ++s) {
        CFakeSample in;
        // Sample s covers input bytes from s * 48,128 and is compared with reference bytes from s
        // * 49,152.
        in.buffer.assign(packets.begin() + static_cast<long>(s * 48'128),
                         packets.begin() + static_cast<long>((s + 1) * 48'128));
        in.cbActual = 48'128;
        CFakeSample out;
        out.buffer.assign(49'152, 0);
        ASSERT_EQ(TransformFirstPiece(m_pFilter, &in, &out), S_OK);
        EXPECT_TRUE(std::equal(out.buffer.begin(), out.buffer.end(),
                               expected.begin() + static_cast<long>(s * 49'152)));
    }
    EXPECT_EQ(m_pFilter->Converter().PacketCount(), 512u);
}

TEST_F(FilterTest, SamplesOfOtherSizesStayInsideTheirBuffers) {
    struct Case {
        const char* name;
        long cbInput;          // data in the input sample
        std::size_t cbOutput;  // the output buffer's size
        long expectedLength;
    };
    // The output holds the smaller of the whole packets available and the whole strides that fit.
    // 10 * 188 + 100 bytes give 10 packets; 187 bytes give none, and the transform still succeeds
    // with length 0. 300 packets fit into 341 strides, but a regular buffer takes 256 of them in
    // this first piece.
    const Case cases[] = {
        {"short sample", 10 * 188, 49'152, 10 * 192},
        {"partial packet left out", 10 * 188 + 100, 49'152, 10 * 192},
        {"less than a packet", 187, 49'152, 0},
        {"long sample, larger buffer", 300 * 188, 341 * 192, 300 * 192},
        {"long sample, regular buffer", 300 * 188, 49'152, 256 * 192},
    };
    for (const Case& c : cases) {
        HRESULT hr = S_OK;
        // Each case needs a filter without history: the 100 bytes left from the partial packet
        // would otherwise be carried into the next case's sample, and the packet count would run
        // on.
        auto* pFilter = static_cast<CZembrelFilter*>(CZembrelFilter::CreateInstance(nullptr, &hr));
        pFilter->NonDelegatingAddRef();
        CFakeSample in;
        // One packet more than the whole ones, so the buffer also covers a partial packet: 1,980 /
        // 188 + 1 = 11 packets, or 2,068 bytes, for 1,980 bytes of data.
        in.buffer = TransportPackets(static_cast<std::size_t>(c.cbInput) / 188 + 1);
        in.cbActual = c.cbInput;
        CFakeSample out;
        out.buffer.assign(c.cbOutput + 64, 0xAB);  // 64 bytes past the buffer proper
        // The sample reports the buffer without its last 64 bytes. They exist in memory, so a
        // write past the reported size changes the pattern and fails the check below instead of
        // corrupting the heap.
        out.cbSize = static_cast<long>(c.cbOutput);
        EXPECT_EQ(TransformFirstPiece(pFilter, &in, &out), S_OK) << c.name;
        EXPECT_EQ(out.cbActualSet, c.expectedLength) << c.name;
        const auto packets = static_cast<std::size_t>(c.expectedLength / 192);
        // Counts the packets written to this output and not those in the input: 256 in the last
        // case, although the sample holds 300.
        EXPECT_EQ(pFilter->Converter().PacketCount(), packets) << c.name;
        const std::vector<BYTE> expected = Reference(TransportPackets(packets));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.buffer.begin())) << c.name;
        // Covers both the unused part of the buffer and the 64 bytes beyond it: neither may be
        // touched.
        EXPECT_TRUE(std::all_of(out.buffer.begin() + c.expectedLength, out.buffer.end(),
                                [](BYTE b) { return b == 0xAB; }))
            << c.name;
        pFilter->NonDelegatingRelease();
    }
}

TEST_F(FilterTest, TransformWithRealSamplesFromTheMemoryAllocator) {
    IMemAllocator* pAllocator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                               reinterpret_cast<void**>(&pAllocator)),
              S_OK);
    // Two buffers, because the test holds an input and an output sample at the same time. With
    // one, the second GetBuffer would wait forever for the first to come back.
    ALLOCATOR_PROPERTIES request{2, 49'152, 1, 0};
    ALLOCATOR_PROPERTIES actual{};
    ASSERT_EQ(pAllocator->SetProperties(&request, &actual), S_OK);
    // Properties can be set only while the allocator is decommitted, and buffers can be had only
    // once it is committed, hence this order.
    ASSERT_EQ(pAllocator->Commit(), S_OK);

    IMediaSample* pIn = nullptr;
    IMediaSample* pOut = nullptr;
    ASSERT_EQ(pAllocator->GetBuffer(&pIn, nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(pAllocator->GetBuffer(&pOut, nullptr, nullptr, 0), S_OK);
    const std::vector<BYTE> packets = TransportPackets(256);
    BYTE* pData = nullptr;
    ASSERT_EQ(pIn->GetPointer(&pData), S_OK);
    std::memcpy(pData, packets.data(), packets.size());
    // The length is set explicitly, since it is less than the 49,152-byte buffer; the filter
    // converts the data length, not the buffer size.
    pIn->SetActualDataLength(48'128);
    REFERENCE_TIME start = 400'000, stop = 1'000'000;
    pIn->SetTime(&start, &stop);
    LONGLONG mediaStart = 0, mediaStop = 256;
    pIn->SetMediaTime(&mediaStart, &mediaStop);
    pIn->SetSyncPoint(TRUE);
    pIn->SetDiscontinuity(TRUE);
    pIn->SetPreroll(FALSE);
    CMediaType type = TypeOf(MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT);
    pIn->SetMediaType(&type);

    ASSERT_EQ(TransformFirstPiece(m_pFilter, pIn, pOut), S_OK);
    REFERENCE_TIME outStart = 0, outStop = 0;
    EXPECT_EQ(pOut->GetTime(&outStart, &outStop), S_OK);
    EXPECT_EQ(outStart, 400'000);
    EXPECT_EQ(outStop, 1'000'000);
    LONGLONG outMediaStart = -1, outMediaStop = -1;
    EXPECT_EQ(pOut->GetMediaTime(&outMediaStart, &outMediaStop), S_OK);
    EXPECT_EQ(outMediaStop, 256);
    EXPECT_EQ(pOut->IsSyncPoint(), S_OK);
    EXPECT_EQ(pOut->IsDiscontinuity(), S_OK);
    EXPECT_EQ(pOut->IsPreroll(), S_FALSE);
    // The input's type change stays on the input: no output type.
    AM_MEDIA_TYPE* pType = nullptr;
    // S_FALSE with a null pointer is how a real sample says that it carries no type change.
    // DeleteMediaType accepts null, so the call below does no harm when all is well and frees the
    // type if one did come back.
    EXPECT_EQ(pOut->GetMediaType(&pType), S_FALSE);
    EXPECT_EQ(pType, nullptr);
    DeleteMediaType(pType);
    EXPECT_EQ(pOut->GetActualDataLength(), 49'152);
    BYTE* pConverted = nullptr;
    ASSERT_EQ(pOut->GetPointer(&pConverted), S_OK);
    const std::vector<BYTE> expected = Reference(packets);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pConverted));

    // The samples go back before Decommit, because an allocator cannot complete its decommit while
    // buffers are still out. The test's own reference goes last.
    pIn->Release();
    pOut->Release();
    pAllocator->Decommit();
    pAllocator->Release();
}

TEST_F(FilterTest, SampleIsReadNoFurtherThanItsBuffer) {
    // A data length past the buffer's size: only the buffer is read.
    CFakeSample in;
    in.buffer = TransportPackets(300);
    // The sample claims 56,400 bytes in a buffer it says is 1,880 long. The memory behind it
    // really holds all 300 packets, so a filter that trusted the data length would show up as a
    // wrong packet count and not as a crash.
    in.cbActual = 300 * 188;
    in.cbSize = 10 * 188;
    CFakeSample out;
    out.buffer.assign(49'152, 0xAB);
    EXPECT_EQ(TransformFirstPiece(m_pFilter, &in, &out), S_OK);
    EXPECT_EQ(out.cbActualSet, 10 * 192);
    EXPECT_EQ(m_pFilter->Converter().PacketCount(), 10u);
}

TEST_F(FilterTest, APacketCutAcrossSamplesIsCompletedByTheNext) {
    const std::vector<BYTE> packets = TransportPackets(3);
    const std::vector<BYTE> expected = Reference(packets);
    // Traced through: the first 100 bytes hold no whole packet and are kept; 100 + 138 = 238 gives
    // one packet and keeps 50; 50 + 326 = 376 gives the last two with nothing left over.
    const std::size_t cuts[] = {0, 100, 188 + 50, 3 * 188};  // samples of 100, 138 and 326 bytes
    std::vector<BYTE> all;
    for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
        CFakeSample in;
        in.buffer.assign(packets.begin() + static_cast<long>(cuts[i]), packets.begin() + static_cast<long>(cuts[i + 1]));
        in.cbActual = static_cast<long>(in.buffer.size());
        CFakeSample out;
        out.buffer.assign(49'152, 0);
        ASSERT_EQ(TransformFirstPiece(m_pFilter, &in, &out), S_OK);
        // Appends just the length the filter set, which is 0 for the first sample. Joined, the
        // three outputs must be the same as those of an uncut stream.
        all.insert(all.end(), out.buffer.begin(), out.buffer.begin() + out.cbActualSet);
    }
    EXPECT_EQ(all, expected);  // nothing from the first sample; one packet, then two
}

TEST_F(FilterTest, EveryBreakInTheStreamDropsAndCountsTheUnfinishedPacket) {
    struct Case {
        const char* name;
        // Runs between the two samples on the case's filter. Empty for the case in which the break
        // is carried by the next sample's discontinuity flag.
        std::function<void(CZembrelFilter*)> breakStream;
    };
    const Case cases[] = {
        {"flush", [](CZembrelFilter* p) { p->EndFlush(); }},
        {"stop", [](CZembrelFilter* p) { p->StopStreaming(); }},
        {"new input connection", [](CZembrelFilter* p) { p->BreakConnect(PINDIR_INPUT); }},
        {"end of stream", [](CZembrelFilter* p) { p->EndOfStream(); }},
        // As a change of the output type carries it out.
        {"another packet length", [](CZembrelFilter* p) { p->SetStrideFormat({4, 184, 188}); }},
        {"discontinuity", nullptr},  // the next sample is marked
    };
    const std::vector<BYTE> packets = TransportPackets(4);
    for (const Case& c : cases) {
        HRESULT hr = S_OK;
        auto* pFilter = static_cast<CZembrelFilter*>(CZembrelFilter::CreateInstance(nullptr, &hr));
        pFilter->NonDelegatingAddRef();
        CFakeSample first;  // a packet and 100 bytes
        // One whole packet is converted and 100 bytes of the second are left waiting. Those 100
        // bytes are what each break has to drop.
        first.buffer.assign(packets.begin(), packets.begin() + 188 + 100);
        first.cbActual = 188 + 100;
        CFakeSample out;
        out.buffer.assign(49'152, 0);
        ASSERT_EQ(TransformFirstPiece(pFilter, &first, &out), S_OK) << c.name;
        if (c.breakStream) c.breakStream(pFilter);

        // The next sample's bytes start a packet of their own.
        CFakeSample next;
        // The rest of the second packet never arrives; the data goes on with the third. If the 100
        // waiting bytes had been kept, 88 bytes of the third packet would be used to complete
        // them, and everything after would be shifted.
        next.buffer.assign(packets.begin() + 2 * 188, packets.end());
        next.cbActual = 2 * 188;
        if (!c.breakStream) next.hrDiscontinuity = S_OK;
        CFakeSample out2;
        out2.buffer.assign(49'152, 0);
        ASSERT_EQ(TransformFirstPiece(pFilter, &next, &out2), S_OK) << c.name;
        // Read after the break, because the case with another packet length has changed the record
        // by then.
        const long cbStride = static_cast<long>(pFilter->StrideFormat().dwStride);
        const long cbPacket = static_cast<long>(pFilter->StrideFormat().dwPacketLength);
        // With the default record, 376 / 188 = 2 packets, 384 bytes. With (4, 184, 188), 376 / 184
        // = 2 packets of stride 188, 376 bytes, and 8 bytes are left waiting. The integer division
        // must come before the multiplication.
        EXPECT_EQ(out2.cbActualSet, 2 * 188 / cbPacket * cbStride) << c.name;
        // Compares the first packet alone: it shows that the sample began at a packet start. In
        // both records used here the packet ends its stride, so it lies at stride minus packet
        // length, which is 4.
        EXPECT_TRUE(std::equal(packets.begin() + 2 * 188, packets.begin() + 2 * 188 + cbPacket,
                               out2.buffer.begin() + (cbStride - cbPacket)))
            << c.name;

        ZEMBREL_STATUS status{};
        ASSERT_EQ(pFilter->GetStatus(&status), S_OK);
        // One drop of 100 bytes. The 8 bytes still waiting in the case with another packet length
        // are not counted, as nothing has broken the stream after them.
        EXPECT_EQ(status.ullUnfinishedPacketsDropped, 1u) << c.name;
        EXPECT_EQ(status.ullUnfinishedBytesDropped, 100u) << c.name;
        EXPECT_EQ(status.ullSamplesReceived, 2u) << c.name;
        pFilter->NonDelegatingRelease();
    }
}

// A host built before the record grew passes a record of an earlier form
// (cbSize 0, the first form's size or the second's): nothing past that
// form is written. A host that says the whole size gets the record in
// force, the settings and the stream's facts too. The forms published keep
// their sizes on both architectures, as the hosts built with them do.
TEST_F(FilterTest, StatusRecordFillsAsMuchAsTheCallerKnows) {
    // Written as numbers, so a change to the record that moves the end of a published form fails
    // here, on whichever architecture it happens.
    EXPECT_EQ(ZEMBREL_STATUS_FIRST_SIZE, 104u);
    EXPECT_EQ(ZEMBREL_STATUS_SECOND_SIZE, 128u);
    struct Case {
        const char* name;
        DWORD cbAsked;
        std::size_t cbFilled;
    };
    // The filter rounds the size asked for down to the largest form that fits: 127 gets the
    // 104-byte form and one short of the whole gets the 128-byte form. Zero is taken as the first
    // form. A size larger than the record known here is cut to that record, so a newer host learns
    // from cbSize how much is valid.
    const Case cases[] = {
        {"zeroed", 0, ZEMBREL_STATUS_FIRST_SIZE},
        {"first form", static_cast<DWORD>(ZEMBREL_STATUS_FIRST_SIZE), ZEMBREL_STATUS_FIRST_SIZE},
        {"one short of the second form", static_cast<DWORD>(ZEMBREL_STATUS_SECOND_SIZE - 1),
         ZEMBREL_STATUS_FIRST_SIZE},
        {"second form", static_cast<DWORD>(ZEMBREL_STATUS_SECOND_SIZE), ZEMBREL_STATUS_SECOND_SIZE},
        {"one short of the whole", static_cast<DWORD>(sizeof(ZEMBREL_STATUS) - 1), ZEMBREL_STATUS_SECOND_SIZE},
        {"whole", static_cast<DWORD>(sizeof(ZEMBREL_STATUS)), sizeof(ZEMBREL_STATUS)},
        {"larger than this header's", static_cast<DWORD>(sizeof(ZEMBREL_STATUS) + 8), sizeof(ZEMBREL_STATUS)},
    };
    // Set to a value other than the default, so that dwStampsSetting below cannot match by
    // accident.
    ASSERT_EQ(m_pFilter->SetStamps(ZEMBREL_STAMPS_BYTE_POSITIONS), S_OK);
    for (const Case& c : cases) {
        std::array<BYTE, sizeof(ZEMBREL_STATUS) + 16> bytes{};
        // The buffer is 16 bytes longer than the whole record and holds a pattern, so an overrun
        // shows after the largest form too, and a field left unwritten does not look like a zero.
        bytes.fill(0xA5);
        // cbSize is the first field of the record, so the size asked for goes into the first
        // bytes.
        std::memcpy(bytes.data(), &c.cbAsked, sizeof(c.cbAsked));
        ASSERT_EQ(m_pFilter->GetStatus(reinterpret_cast<ZEMBREL_STATUS*>(bytes.data())), S_OK) << c.name;
        ZEMBREL_STATUS got{};
        // Copies the whole record whatever was filled. Past cbFilled the copy holds the 0xA5
        // pattern, which is why the later fields are checked only for the forms that include them.
        std::memcpy(&got, bytes.data(), sizeof(got));
        EXPECT_EQ(got.cbSize, c.cbFilled) << c.name;
        EXPECT_EQ(got.wPcrPid, 0x0FFF) << c.name;
        EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(c.cbFilled), bytes.end(),
                                [](BYTE b) { return b == 0xA5; }))
            << c.name << ": written past what the caller knows";
        if (c.cbFilled >= ZEMBREL_STATUS_SECOND_SIZE) {
            EXPECT_EQ(got.dwStrideOffset, 4u);
            EXPECT_EQ(got.dwStridePacketLength, 188u);
            EXPECT_EQ(got.dwStride, 192u);
            EXPECT_EQ(got.dwInputMode, DWORD{ZEMBREL_INPUT_UNCONNECTED});
            EXPECT_EQ(got.dwStampsSetting, DWORD{ZEMBREL_STAMPS_BYTE_POSITIONS});
        }
        if (c.cbFilled == sizeof(ZEMBREL_STATUS)) {
            // Nothing converted yet: no facts, and no byte of them left unwritten.
            EXPECT_EQ(got.ullPacketsWithoutSync, 0u);
            EXPECT_EQ(got.cPrograms, 0u);
            EXPECT_EQ(got.bEstimateAccepted, FALSE);
            EXPECT_EQ(got.ullOffsetPcrs, 0u);
            EXPECT_EQ(got.dFinalOffsetMs, 0.0);
        }
    }
}

TEST_F(FilterTest, StampsSettingTakesOnlyItsValues) {
    // Starts at a value that is no setting, so the expectation fails if GetStamps reports success
    // without writing.
    DWORD dwStamps = 99;
    ASSERT_EQ(m_pFilter->GetStamps(&dwStamps), S_OK);
    EXPECT_EQ(dwStamps, DWORD{ZEMBREL_STAMPS_AUTOMATIC});
    EXPECT_EQ(m_pFilter->GetStamps(nullptr), E_POINTER);
    // Relies on the settings being consecutive from automatic to none; a new value added after
    // none would need this loop and the refusal below to change.
    for (DWORD dw = ZEMBREL_STAMPS_AUTOMATIC; dw <= ZEMBREL_STAMPS_NONE; ++dw) {
        ASSERT_EQ(m_pFilter->SetStamps(dw), S_OK);
        ASSERT_EQ(m_pFilter->GetStamps(&dwStamps), S_OK);
        EXPECT_EQ(dwStamps, dw);
    }
    EXPECT_EQ(m_pFilter->SetStamps(ZEMBREL_STAMPS_NONE + 1), E_INVALIDARG);
    EXPECT_EQ(m_pFilter->SetStamps(0xFFFFFFFF), E_INVALIDARG);
    ASSERT_EQ(m_pFilter->GetStamps(&dwStamps), S_OK);
    EXPECT_EQ(dwStamps, DWORD{ZEMBREL_STAMPS_NONE});  // a refused value changes nothing

    void* pSettings = nullptr;
    ASSERT_EQ(m_pFilter->NonDelegatingQueryInterface(IID_IZembrelSettings, &pSettings), S_OK);
    EXPECT_EQ(pSettings, static_cast<IZembrelSettings*>(m_pFilter));
    // Returns the reference that the query added; without it TearDown would find the filter still
    // alive.
    static_cast<IZembrelSettings*>(pSettings)->Release();
}

// The bytes a stream holds, from its start.
std::vector<BYTE> StreamBytes(IStream* pStream) {
    // STATFLAG_NONAME spares the test a name string that it would have to free. A failed Stat
    // gives an empty result, which the callers' size checks then report.
    STATSTG stat{};
    if (FAILED(pStream->Stat(&stat, STATFLAG_NONAME))) return {};
    std::vector<BYTE> bytes(static_cast<std::size_t>(stat.cbSize.QuadPart));
    LARGE_INTEGER start{};
    ULONG cbRead = 0;
    // Reads from the beginning wherever the stream stood, and leaves it at its end: a caller that
    // wants to go on reading has to seek again.
    pStream->Seek(start, STREAM_SEEK_SET, nullptr);
    if (!bytes.empty()) pStream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &cbRead);
    // Cut to what was really read, so a short read does not pass as trailing zeros.
    bytes.resize(cbRead);
    return bytes;
}

ComPtr<IStream> StreamOf(const std::vector<BYTE>& bytes) {
    ComPtr<IStream> stream;
    // TRUE makes the stream free its memory with its last release. Null is returned on failure.
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.ReleaseAndGetAddressOf()))) return nullptr;
    if (!bytes.empty()) stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
    LARGE_INTEGER start{};
    // Writing has moved the position to the end; back at the start, the stream is ready to be
    // read. Someone who wants to append has to seek to the end first.
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    return stream;
}

ULONGLONG StreamPosition(IStream* pStream) {
    // Moving by zero from the current position changes nothing and reports where the stream
    // stands.
    LARGE_INTEGER none{};
    ULARGE_INTEGER position{};
    pStream->Seek(none, STREAM_SEEK_CUR, &position);
    return position.QuadPart;
}

// A saved graph keeps the stamps setting: each value goes through a stream
// into a new filter. The record takes exactly GetSizeMax bytes wherever it
// lies in the stream (a graph file holds other filters' records around
// it), and Load reads no further than its end.
TEST_F(FilterTest, StampsSettingRoundTripsThroughAStream) {
    ComPtr<IPersistStream> saver;
    ASSERT_EQ(m_pFilter->NonDelegatingQueryInterface(IID_IPersistStream, saver.ReleaseAndGetVoidAddressOf()), S_OK);
    CLSID clsid = CLSID_NULL;
    ASSERT_EQ(saver->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_ZembrelFilter));
    ULARGE_INTEGER cbMax{};
    ASSERT_EQ(saver->GetSizeMax(&cbMax), S_OK);
    EXPECT_EQ(saver->IsDirty(), S_FALSE) << "a new filter has nothing to save";

    const std::vector<BYTE> before = {0xDE, 0xAD, 0xBE};
    const std::vector<BYTE> after = {0x77};
    for (DWORD dw = ZEMBREL_STAMPS_AUTOMATIC; dw <= ZEMBREL_STAMPS_NONE; ++dw) {
        SCOPED_TRACE(::testing::Message() << "stamps " << dw);
        // Chooses a different value first and saves it with the mark cleared. The change to dw is
        // then a real one, and the dirty mark checked after it can have come from nowhere else.
        ASSERT_EQ(m_pFilter->SetStamps(dw == ZEMBREL_STAMPS_AUTOMATIC ? ZEMBREL_STAMPS_NONE : ZEMBREL_STAMPS_AUTOMATIC),
                  S_OK);
        ASSERT_EQ(saver->Save(StreamOf({}).Get(), TRUE), S_OK);
        ASSERT_EQ(m_pFilter->SetStamps(dw), S_OK);
        EXPECT_EQ(saver->IsDirty(), S_OK);

        ComPtr<IStream> stream = StreamOf(before);
        LARGE_INTEGER end{};
        // The stream stands at its start, so without this seek the record would overwrite the
        // three bytes in front.
        stream->Seek(end, STREAM_SEEK_END, nullptr);
        // FALSE asks for a copy that leaves the dirty mark alone, as when saving under another
        // name; TRUE, two lines on, clears it.
        ASSERT_EQ(saver->Save(stream.Get(), FALSE), S_OK);
        EXPECT_EQ(saver->IsDirty(), S_OK) << "saved without clearing the mark";
        ASSERT_EQ(saver->Save(StreamOf({}).Get(), TRUE), S_OK);
        EXPECT_EQ(saver->IsDirty(), S_FALSE);
        stream->Write(after.data(), static_cast<ULONG>(after.size()), nullptr);

        const std::vector<BYTE> bytes = StreamBytes(stream.Get());
        // 3 bytes before + 8 of the record + 1 after = 12. Save must write as much as GetSizeMax
        // announces, neither more nor less.
        ASSERT_EQ(bytes.size(), before.size() + cbMax.QuadPart + after.size());
        const std::vector<BYTE> record(bytes.begin() + 3, bytes.end() - 1);
        // Two little-endian 32-bit values: the version, 1, then the setting. Spelled out as bytes,
        // since saved graphs depend on this layout.
        EXPECT_EQ(record, (std::vector<BYTE>{1, 0, 0, 0, static_cast<BYTE>(dw), 0, 0, 0}));

        HRESULT hr = S_OK;
        auto* pLoader = static_cast<CZembrelFilter*>(CZembrelFilter::CreateInstance(nullptr, &hr));
        ASSERT_NE(pLoader, nullptr);
        pLoader->NonDelegatingAddRef();
        // The loader starts with a setting other than dw and with a change not yet saved, so both
        // the loaded value and the cleared mark must be the work of Load.
        ASSERT_EQ(pLoader->SetStamps(dw == ZEMBREL_STAMPS_NONE ? ZEMBREL_STAMPS_BYTE_POSITIONS : ZEMBREL_STAMPS_NONE),
                  S_OK);
        LARGE_INTEGER recordStart{};
        recordStart.QuadPart = static_cast<LONGLONG>(before.size());
        stream->Seek(recordStart, STREAM_SEEK_SET, nullptr);
        EXPECT_EQ(pLoader->Load(stream.Get()), S_OK);
        // 3 + 8 = 11: the position stands right behind the record, and the following byte is left
        // for whoever reads next.
        EXPECT_EQ(StreamPosition(stream.Get()), before.size() + cbMax.QuadPart);
        DWORD dwLoaded = 99;
        EXPECT_EQ(pLoader->GetStamps(&dwLoaded), S_OK);
        EXPECT_EQ(dwLoaded, dw);
        EXPECT_EQ(pLoader->IsDirty(), S_FALSE) << "a loaded filter matches its stream";
        pLoader->NonDelegatingRelease();
    }
    EXPECT_EQ(saver->Load(nullptr), E_POINTER);
    EXPECT_EQ(saver->Save(nullptr, TRUE), E_POINTER);
    EXPECT_EQ(saver->GetSizeMax(nullptr), E_POINTER);
}

// A stream over bytes that hands them over at most cbPiece at a read (S_OK
// all the same, as a stream may), or whose every read fails with hrRead.
class CPieceStream final : public IStream {
public:
    // With the default hrRead the stream delivers its bytes; with a failure code each read fails
    // and the bytes are never handed out.
    CPieceStream(std::vector<BYTE> bytes, ULONG cbPiece, HRESULT hrRead = S_OK)
        : m_Bytes(std::move(bytes)), m_cbPiece(cbPiece), m_hrRead(hrRead) {}
    virtual ~CPieceStream() = default;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISequentialStream) || IsEqualIID(riid, IID_IStream)) {
            *ppv = static_cast<IStream*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }  // on the test's stack
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead != nullptr) *pcbRead = 0;
        // A failing read reports zero bytes and leaves the position where it was.
        if (FAILED(m_hrRead)) return m_hrRead;
        // The smallest of what is asked for, the piece size and what remains. A reader that asks
        // for 4 bytes from a stream with pieces of 3 gets 3, and 1 at the next read.
        const ULONG cbGiven = std::min({cb, m_cbPiece, static_cast<ULONG>(m_Bytes.size() - m_at)});
        std::memcpy(pv, m_Bytes.data() + m_at, cbGiven);
        m_at += cbGiven;
        if (pcbRead != nullptr) *pcbRead = cbGiven;
        // S_FALSE comes when the bytes have run out and nothing could be given. A short read is
        // still S_OK, so a reader has to go by the count and not by the result.
        return cbGiven == 0 && cb != 0 ? S_FALSE : S_OK;
    }
    // Reading is all that Load may rely on here: a Load that tried to seek or ask for the size
    // would get E_NOTIMPL.
    STDMETHODIMP Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

    // Tells how many bytes the reader has taken, which shows whether it read past the record.
    std::size_t Position() const { return m_at; }

private:
    std::vector<BYTE> m_Bytes;
    std::size_t m_at = 0;
    const ULONG m_cbPiece;
    const HRESULT m_hrRead;
};

// A record that cannot be taken (cut short, of another version, a setting
// out of range, a stream that fails) is refused with E_FAIL and changes
// nothing: the setting chosen before and its dirty mark stay as they were,
// whether the mark was set or clear.
TEST_F(FilterTest, ARecordThatCannotBeTakenChangesNothing) {
    struct Case {
        std::string name;
        std::vector<BYTE> bytes;
        HRESULT hrRead = S_OK;
    };
    const std::vector<BYTE> valid = {1, 0, 0, 0, ZEMBREL_STAMPS_NONE, 0, 0, 0};
    std::vector<Case> cases;
    // All lengths from 0 to 7: an empty stream, cuts within the version, exactly the version
    // alone, and cuts within the setting.
    for (std::size_t cb = 0; cb < valid.size(); ++cb) {
        cases.push_back({"the first " + std::to_string(cb) + " bytes", std::vector<BYTE>(valid.begin(), valid.begin() + static_cast<long>(cb))});
    }
    cases.push_back({"version 0", {0, 0, 0, 0, 2, 0, 0, 0}});
    cases.push_back({"version 2", {2, 0, 0, 0, 2, 0, 0, 0}});
    // Read as little-endian, this version is 0x01000000 and not 1.
    cases.push_back({"version 1 big-endian", {0, 0, 0, 1, 0, 0, 0, 2}});
    cases.push_back({"stamps one past the last", {1, 0, 0, 0, ZEMBREL_STAMPS_NONE + 1, 0, 0, 0}});
    // The setting is read as 0x01000002. Its low byte alone would be a valid setting, so a check
    // of that byte only would let it through.
    cases.push_back({"stamps in the high byte", {1, 0, 0, 0, 2, 0, 0, 1}});
    cases.push_back({"a stream whose read fails", valid, STG_E_READFAULT});
    ComPtr<IPersistStream> persist;
    ASSERT_EQ(m_pFilter->NonDelegatingQueryInterface(IID_IPersistStream, persist.ReleaseAndGetVoidAddressOf()), S_OK);
    for (const bool bDirty : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (bDirty ? ", dirty" : ", saved"));
            // Two different values in a row, so that the second is a real change and sets the
            // dirty mark. The save below clears it again for the second round.
            ASSERT_EQ(m_pFilter->SetStamps(ZEMBREL_STAMPS_AUTOMATIC), S_OK);
            ASSERT_EQ(m_pFilter->SetStamps(ZEMBREL_STAMPS_STREAM_TIME), S_OK);
            if (!bDirty) {
                ASSERT_EQ(persist->Save(StreamOf({}).Get(), TRUE), S_OK);
            }
            // Pieces of 8 let the whole record through in one read, so a refusal comes from the
            // content, the length or the read error and not from how the bytes are divided.
            CPieceStream stream(c.bytes, 8, c.hrRead);
            // The read error is not passed on either: STG_E_READFAULT from the stream also becomes
            // E_FAIL.
            EXPECT_EQ(persist->Load(&stream), E_FAIL);
            DWORD dwStamps = 99;
            ASSERT_EQ(m_pFilter->GetStamps(&dwStamps), S_OK);
            EXPECT_EQ(dwStamps, DWORD{ZEMBREL_STAMPS_STREAM_TIME});
            EXPECT_EQ(persist->IsDirty(), bDirty ? S_OK : S_FALSE);
        }
    }
}

// A stream may give the record in pieces; it is read whole, and no further.
TEST_F(FilterTest, ARecordHandedOverInPiecesLoads) {
    ComPtr<IPersistStream> persist;
    ASSERT_EQ(m_pFilter->NonDelegatingQueryInterface(IID_IPersistStream, persist.ReleaseAndGetVoidAddressOf()), S_OK);
    // Single bytes, pieces of 3 that cut across both 4-byte values, and pieces of 4 that match
    // them.
    for (const ULONG cbPiece : {1u, 3u, 4u}) {
        SCOPED_TRACE(cbPiece);
        ASSERT_EQ(m_pFilter->SetStamps(ZEMBREL_STAMPS_STREAM_TIME), S_OK);
        // The ninth byte does not belong to the record; a position of 8 afterwards shows that it
        // was left alone.
        CPieceStream stream({1, 0, 0, 0, ZEMBREL_STAMPS_BYTE_POSITIONS, 0, 0, 0, 0x77}, cbPiece);
        EXPECT_EQ(persist->Load(&stream), S_OK);
        EXPECT_EQ(stream.Position(), 8u);
        DWORD dwStamps = 99;
        ASSERT_EQ(m_pFilter->GetStamps(&dwStamps), S_OK);
        EXPECT_EQ(dwStamps, DWORD{ZEMBREL_STAMPS_BYTE_POSITIONS});
        EXPECT_EQ(persist->IsDirty(), S_FALSE);
    }
}

// A graph editor finds the page through the filter.
TEST_F(FilterTest, NamesItsPropertyPage) {
    ComPtr<ISpecifyPropertyPages> pages;
    ASSERT_EQ(m_pFilter->NonDelegatingQueryInterface(IID_ISpecifyPropertyPages, pages.ReleaseAndGetVoidAddressOf()),
              S_OK);
    CAUUID uuids{};
    ASSERT_EQ(pages->GetPages(&uuids), S_OK);
    ASSERT_EQ(uuids.cElems, 1u);
    EXPECT_TRUE(IsEqualCLSID(uuids.pElems[0], CLSID_ZembrelPropertyPage));
    // The array of page identifiers belongs to the caller and comes from task memory.
    CoTaskMemFree(uuids.pElems);
    EXPECT_EQ(pages->GetPages(nullptr), E_POINTER);
}

// Lets the test make the next nothrow allocation fail.
bool g_bFailNextAllocation = false;
// Lets the test make a later throwing allocation fail: the one after this
// many more; negative for none.
int g_cAllocationsBeforeThrow = -1;

}  // namespace

// Replaces the nothrow form for the whole test program. The flag clears itself, so exactly one
// allocation fails. Size 0 asks for one byte, since malloc(0) may return null and would then look
// like a lack of memory.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (g_bFailNextAllocation) {
        g_bFailNextAllocation = false;
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void* operator new(std::size_t size) {
    // The count says how many allocations still succeed. With 2, two go through (2 to 1 to 0) and
    // the third throws. It goes to -1 before throwing, so the failure happens once, and the tests
    // can tell from -1 that it did.
    if (g_cAllocationsBeforeThrow == 0) {
        g_cAllocationsBeforeThrow = -1;
        throw std::bad_alloc();
    }
    if (g_cAllocationsBeforeThrow > 0) --g_cAllocationsBeforeThrow;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// The module's class table, for registering a class of the test's own.
// {0E3C7B95-51A2-4C8D-B6F4-2A9D80E1C377}
constexpr CLSID kTestClassId = {0x0E3C7B95, 0x51A2, 0x4C8D, {0xB6, 0xF4, 0x2A, 0x9D, 0x80, 0xE1, 0xC3, 0x77}};
// The base classes' registration code links to this table and its count by name, so both stand
// outside the unnamed namespace. The entry has no creation function and no filter data:
// registering needs just the name and the class id.
CFactoryTemplate g_Templates[] = {{L"Zembrel filter test class", &kTestClassId, nullptr, nullptr, nullptr}};
// Must equal the number of entries above, as the registration walks the table by this count.
int g_cTemplates = 1;

namespace {

TEST(FilterCreation, OutOfMemoryAtEveryComBoundaryIsAResultNotAnException) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    HRESULT hr = S_OK;
    auto* pFilter = static_cast<CZembrelFilter*>(CZembrelFilter::CreateInstance(nullptr, &hr));
    ASSERT_NE(pFilter, nullptr);
    pFilter->NonDelegatingAddRef();

    // The pins, made on the first request, allocate their names.
    g_cAllocationsBeforeThrow = 0;
    // Starts as a pointer that is not null, so that null after the call is known to be GetPin's
    // own answer.
    CBasePin* pPin = reinterpret_cast<CBasePin*>(1);
    EXPECT_NO_THROW(pPin = pFilter->GetPin(0));
    EXPECT_EQ(pPin, nullptr);
    // Disarms the hook in case the call allocated nothing; a count still at 0 would make the next
    // allocation of the test itself throw.
    g_cAllocationsBeforeThrow = -1;
    EXPECT_NE(pFilter->GetPin(0), nullptr);  // and once memory is back, there they are

    g_cAllocationsBeforeThrow = 0;
    hr = S_OK;
    // The long name matters: a short one might be kept without allocating, and the failure would
    // not be reached.
    EXPECT_NO_THROW(hr = pFilter->JoinFilterGraph(nullptr, L"a name longer than a short string holds"));
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    g_cAllocationsBeforeThrow = -1;

    // Keeping the bytes of an unfinished packet takes memory too.
    CFakeSample in;
    in.buffer = TransportPackets(2);
    // One whole packet and 100 bytes, so the filter has something to keep. The samples are filled
    // before the hook is armed, as their vectors allocate with the same operator.
    in.cbActual = 188 + 100;
    CFakeSample out;
    out.buffer.assign(49'152, 0);
    g_cAllocationsBeforeThrow = 0;
    EXPECT_NO_THROW(hr = TransformFirstPiece(pFilter, &in, &out));
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    g_cAllocationsBeforeThrow = -1;
    pFilter->NonDelegatingRelease();

    // Registering builds key names and values: out of memory at any of
    // its allocations is E_OUTOFMEMORY.
    for (int cBefore = 0; cBefore < 6; ++cBefore) {
        g_cAllocationsBeforeThrow = cBefore;
        hr = S_OK;
        EXPECT_NO_THROW(hr = AMovieDllRegisterServer2(TRUE)) << cBefore;
        // Read before disarming: -1 means that the failure took place. If registration needs fewer
        // allocations than the round allows, the count is still 0 or more, and the result is not
        // judged.
        const bool bThrown = g_cAllocationsBeforeThrow == -1;
        g_cAllocationsBeforeThrow = -1;
        if (bThrown) {
            EXPECT_EQ(hr, E_OUTOFMEMORY) << cBefore;
        }
        // Takes out whatever this round entered in the registry, complete or not, so that the next
        // round starts from the same state and the test class does not stay registered.
        AMovieDllRegisterServer2(FALSE);
    }
    EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
    CoUninitialize();
}

TEST(FilterCreation, OutOfMemoryStoresTheResult) {
    HRESULT hr = S_OK;
    // The filter is created with the nothrow form, so this fails the object's own allocation: no
    // constructor runs, null comes back and the reason arrives through hr.
    g_bFailNextAllocation = true;
    EXPECT_EQ(CZembrelFilter::CreateInstance(nullptr, &hr), nullptr);
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
}

}  // namespace
