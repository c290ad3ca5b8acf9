// CSourceSeeking over a stream of its test's own: 1,000,000 bytes in units
// of 100, 10 s long at a constant rate. The interface's rules (formats,
// capabilities, absolute and relative positions, a kept stop, the rate)
// hold whatever the stream, and a new range reaches SeekTo in bytes.
#include <gtest/gtest.h>

#include <vector>

#include "source_seeking.h"

namespace {

constexpr LONGLONG kLength = 1'000'000;
constexpr LONGLONG kDuration = 100'000'000;  // 10 s; 100 units of 100 ns a byte
constexpr LONGLONG kUnit = 100;

struct SeekCall {
    LONGLONG llStart, llStop;
    REFERENCE_TIME tSegment;
};

class CLinearSeeking final : public CSourceSeeking {
public:
    explicit CLinearSeeking(bool bTimeline) : CSourceSeeking(&m_Owner, L"test seeking"), m_bTimeline(bTimeline) {}

    std::vector<SeekCall> m_Calls;
    LONGLONG m_llRead = 0;  // where the reading is

protected:
    LONGLONG LengthInBytes() override { return kLength; }
    bool HasTimeline() override { return m_bTimeline; }
    LONGLONG TimelineDuration() override { return kDuration; }
    LONGLONG TimeToBytes(LONGLONG llTime) override { return UnitStartAt(llTime / 100); }
    LONGLONG BytesToTime(LONGLONG llBytes) override { return llBytes * 100; }
    LONGLONG UnitStartAt(LONGLONG llAt) override { return llAt / kUnit * kUnit; }
    LONGLONG ReadPosition() override { return m_llRead; }
    LONGLONG ResumePosition() override { return UnitStartAt(m_llRead); }
    HRESULT SeekTo(LONGLONG llStart, LONGLONG llStop, REFERENCE_TIME tSegment) override {
        m_Calls.push_back({llStart, llStop, tSegment});
        m_llRead = llStart;
        return S_OK;
    }
    const void* TraceObject() const override { return this; }

private:
    // The owner whose IUnknown the seeking answers with: counts only.
    class COwner final : public IUnknown {
    public:
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
    } m_Owner;
    const bool m_bTimeline;
};

TEST(SourceSeeking, AnswersInTimeAndInBytes) {
    CLinearSeeking seeking(true);
    EXPECT_EQ(seeking.IsFormatSupported(&TIME_FORMAT_MEDIA_TIME), S_OK);
    EXPECT_EQ(seeking.IsFormatSupported(&TIME_FORMAT_BYTE), S_OK);
    EXPECT_EQ(seeking.IsFormatSupported(&TIME_FORMAT_FRAME), S_FALSE);
    EXPECT_EQ(seeking.SetTimeFormat(&TIME_FORMAT_FRAME), E_INVALIDARG);
    GUID format{};
    ASSERT_EQ(seeking.QueryPreferredFormat(&format), S_OK);
    EXPECT_TRUE(IsEqualGUID(format, TIME_FORMAT_MEDIA_TIME));
    LONGLONG ll = 0;
    ASSERT_EQ(seeking.GetDuration(&ll), S_OK);
    EXPECT_EQ(ll, kDuration);
    ASSERT_EQ(seeking.ConvertTimeFormat(&ll, &TIME_FORMAT_BYTE, 25'000'050, &TIME_FORMAT_MEDIA_TIME), S_OK);
    EXPECT_EQ(ll, 250'000);  // the start of its unit
    ASSERT_EQ(seeking.SetTimeFormat(&TIME_FORMAT_BYTE), S_OK);
    EXPECT_EQ(seeking.IsUsingTimeFormat(&TIME_FORMAT_BYTE), S_OK);
    ASSERT_EQ(seeking.GetDuration(&ll), S_OK);
    EXPECT_EQ(ll, kLength);
    ASSERT_EQ(seeking.ConvertTimeFormat(&ll, nullptr, 300, &TIME_FORMAT_BYTE), S_OK);
    EXPECT_EQ(ll, 300);

    DWORD dwAsked = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanPlayBackwards;
    EXPECT_EQ(seeking.CheckCapabilities(&dwAsked), S_FALSE);
    EXPECT_EQ(dwAsked, DWORD{AM_SEEKING_CanSeekAbsolute});
    EXPECT_EQ(seeking.SetRate(1.0), S_OK);
    EXPECT_EQ(seeking.SetRate(2.0), E_INVALIDARG);
    ASSERT_EQ(seeking.GetPreroll(&ll), S_OK);
    EXPECT_EQ(ll, 0);
}

// Positions reach SeekTo in bytes at a unit's start, with the start's time
// as the segment's; a stop holds until another is set; a relative position
// counts from where the reading goes on, an incremental stop from the new
// current position.
TEST(SourceSeeking, SetPositionsReadsTheRangeAndKeepsTheStop) {
    CLinearSeeking seeking(true);
    LONGLONG llCurrent = 50'000'050;  // 5 s and a bit
    LONGLONG llStop = 80'000'000;
    ASSERT_EQ(seeking.SetPositions(&llCurrent, AM_SEEKING_AbsolutePositioning | AM_SEEKING_ReturnTime, &llStop,
                                   AM_SEEKING_AbsolutePositioning),
              S_OK);
    ASSERT_EQ(seeking.m_Calls.size(), 1u);
    EXPECT_EQ(seeking.m_Calls[0].llStart, 500'000);
    EXPECT_EQ(seeking.m_Calls[0].llStop, 800'000);
    EXPECT_EQ(seeking.m_Calls[0].tSegment, 50'000'000);
    EXPECT_EQ(llCurrent, 50'000'000);  // returned: the time read from
    LONGLONG ll = 0;
    ASSERT_EQ(seeking.GetStopPosition(&ll), S_OK);
    EXPECT_EQ(ll, 80'000'000);

    // Relative, without a stop: from the reading's unit, the stop kept.
    seeking.m_llRead = 600'050;
    llCurrent = 10'000'000;
    ASSERT_EQ(seeking.SetPositions(&llCurrent, AM_SEEKING_RelativePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    ASSERT_EQ(seeking.m_Calls.size(), 2u);
    EXPECT_EQ(seeking.m_Calls[1].llStart, 700'000);
    EXPECT_EQ(seeking.m_Calls[1].llStop, 800'000);

    // A stop at or past the duration is the stream's end.
    llStop = kDuration;
    ASSERT_EQ(seeking.SetPositions(nullptr, AM_SEEKING_NoPositioning, &llStop, AM_SEEKING_AbsolutePositioning), S_OK);
    ASSERT_EQ(seeking.m_Calls.size(), 3u);
    EXPECT_EQ(seeking.m_Calls[2].llStart, 700'000);
    EXPECT_EQ(seeking.m_Calls[2].llStop, kLength);

    // An incremental stop counts from the new current position; a current
    // position cannot be incremental, and is refused with nothing read.
    llCurrent = 20'000'000;
    llStop = 10'000'000;
    ASSERT_EQ(seeking.SetPositions(&llCurrent, AM_SEEKING_AbsolutePositioning, &llStop,
                                   AM_SEEKING_IncrementalPositioning | AM_SEEKING_ReturnTime),
              S_OK);
    ASSERT_EQ(seeking.m_Calls.size(), 4u);
    EXPECT_EQ(seeking.m_Calls[3].llStart, 200'000);
    EXPECT_EQ(seeking.m_Calls[3].llStop, 300'000);
    EXPECT_EQ(llStop, 30'000'000);
    ASSERT_EQ(seeking.GetStopPosition(&ll), S_OK);
    EXPECT_EQ(ll, 30'000'000);
    llCurrent = 10'000'000;
    EXPECT_EQ(seeking.SetPositions(&llCurrent, AM_SEEKING_IncrementalPositioning, nullptr, AM_SEEKING_NoPositioning),
              E_INVALIDARG);
    ASSERT_EQ(seeking.m_Calls.size(), 4u);
    ASSERT_EQ(seeking.GetStopPosition(&ll), S_OK);
    EXPECT_EQ(ll, 30'000'000);

    EXPECT_EQ(seeking.SetPositions(nullptr, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
              E_POINTER);
    EXPECT_EQ(seeking.SetPositions(nullptr, AM_SEEKING_NoPositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    EXPECT_EQ(seeking.m_Calls.size(), 4u);
}

// Without a timeline, time cannot be had; bytes can.
TEST(SourceSeeking, WithoutATimelineOnlyBytesAnswer) {
    CLinearSeeking seeking(false);
    LONGLONG ll = 0;
    EXPECT_EQ(seeking.GetDuration(&ll), E_FAIL);
    LONGLONG llCurrent = 0;
    EXPECT_EQ(seeking.SetPositions(&llCurrent, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
              E_FAIL);
    ASSERT_EQ(seeking.SetTimeFormat(&TIME_FORMAT_BYTE), S_OK);
    ASSERT_EQ(seeking.GetDuration(&ll), S_OK);
    EXPECT_EQ(ll, kLength);
    llCurrent = 12'345;
    ASSERT_EQ(seeking.SetPositions(&llCurrent, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
              S_OK);
    ASSERT_EQ(seeking.m_Calls.size(), 1u);
    EXPECT_EQ(seeking.m_Calls[0].llStart, 12'300);
    EXPECT_EQ(seeking.m_Calls[0].tSegment, 0);
}

}  // namespace
