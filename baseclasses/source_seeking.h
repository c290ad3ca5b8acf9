// CSourceSeeking: IMediaSeeking of a filter that reads its stream itself (a
// source, or a filter that pulls a file), in TIME_FORMAT_MEDIA_TIME (the
// preferred format) and TIME_FORMAT_BYTE. The interface's rules are kept
// here: the capabilities, the two formats and conversions between them,
// positions absolute or
// relative, a stop also incremental (from the new current position),
// AM_SEEKING_ReturnTime answered, a stop
// position kept until the next one, rate 1.0 only, no preroll. What the
// stream knows is the deriving class's: its length, its timeline, where a
// position's unit (a packet) starts, where the reading is, and how a new
// range is read.
//
// Its IUnknown is its owner's (the pin that exposes it); every entry point
// holds the seeking lock around the hooks it calls, but for SeekTo, which
// SetPositions calls without it (one seek at a time): the reading that
// SeekTo stops may ask the seeking on its way out.
#pragma once

#include "critsec.h"
#include "dshow_platform.h"
#include "trace.h"

class CSourceSeeking : public IMediaSeeking {
public:
    // pOwner: the object whose IUnknown this is, held without a reference;
    // pTraceName: how trace lines name the seeking.
    CSourceSeeking(IUnknown* pOwner, LPCWSTR pTraceName) : m_pOwner(pOwner), m_pTraceName(pTraceName) {}
    CSourceSeeking(const CSourceSeeking&) = delete;
    CSourceSeeking& operator=(const CSourceSeeking&) = delete;
    virtual ~CSourceSeeking() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return m_pOwner->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_pOwner->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_pOwner->Release(); }

    HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* pCapabilities) override;
    HRESULT STDMETHODCALLTYPE CheckCapabilities(DWORD* pCapabilities) override;
    HRESULT STDMETHODCALLTYPE IsFormatSupported(const GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE QueryPreferredFormat(GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE GetTimeFormat(GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE IsUsingTimeFormat(const GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE SetTimeFormat(const GUID* pFormat) override;
    HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* pDuration) override;
    HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG* pStop) override;
    HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG* pCurrent) override;
    HRESULT STDMETHODCALLTYPE ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                                const GUID* pSourceFormat) override;
    // A new range: the start (taken to its unit's start) and the stop, in
    // bytes, carried out by SeekTo with the start's time as the segment's.
    HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                           DWORD dwStopFlags) override;
    HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    HRESULT STDMETHODCALLTYPE SetRate(double dRate) override;
    HRESULT STDMETHODCALLTYPE GetRate(double* pdRate) override;
    HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG* pllPreroll) override;

protected:
    // The stream's bytes.
    virtual LONGLONG LengthInBytes() = 0;
    // Whether the stream has a timeline (read when first asked); its
    // duration, 100 ns; a time to the byte where its unit starts, and a
    // byte to its time. Asked only once HasTimeline said true.
    virtual bool HasTimeline() = 0;
    virtual LONGLONG TimelineDuration() = 0;
    virtual LONGLONG TimeToBytes(LONGLONG llTime) = 0;
    virtual LONGLONG BytesToTime(LONGLONG llBytes) = 0;
    // Where the unit that byte llAt falls in starts (or the next whole one).
    virtual LONGLONG UnitStartAt(LONGLONG llAt) = 0;
    // The byte the reading is at, and where it goes on from without a new
    // position (the start of the unit it stopped in).
    virtual LONGLONG ReadPosition() = 0;
    virtual LONGLONG ResumePosition() = 0;
    // Reads from llStart to llStop (bytes), a new segment from tSegment.
    virtual HRESULT SeekTo(LONGLONG llStart, LONGLONG llStop, REFERENCE_TIME tSegment) = 0;
    // The object the trace lines name.
    virtual const void* TraceObject() const = 0;

    // The stop position back to the stream's end (a new stream).
    void ResetRange();
    CCritSec* SeekingLock() { return &m_csSeeking; }

private:
    // An entry point's result, traced.
    HRESULT Traced(LPCWSTR pCall, HRESULT hr) const;
    HRESULT Convert(LONGLONG llValue, const GUID& from, const GUID& to, LONGLONG* pOut);
    bool UsingBytes() const { return IsEqualGUID(m_Format, TIME_FORMAT_BYTE) != FALSE; }

    IUnknown* const m_pOwner;
    const LPCWSTR m_pTraceName;
    CCritSec m_csSeek;     // one SetPositions at a time, taken before m_csSeeking
    CCritSec m_csSeeking;
    GUID m_Format = TIME_FORMAT_MEDIA_TIME;
    LONGLONG m_llStop = -1;  // bytes; -1: the stream's end
};
