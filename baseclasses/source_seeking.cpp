/*
 * Works in bytes throughout: the kept stop and the reading's position are byte offsets, turned
 * into the caller's format on the way out, through the timeline hooks when that format is media
 * time. The format and the stop are shared state under the seeking lock. SetPositions is the path
 * that moves the reading: it works out a byte range and a segment time under that lock, stores the
 * stop, lets the lock go and then hands the range to SeekTo. Without a timeline, durations,
 * positions and seeks still work in bytes and fail in media time.
 */
#include "source_seeking.h"

#include <algorithm>

HRESULT CSourceSeeking::Traced(LPCWSTR pCall, HRESULT hr) const {
    return TraceResult(TraceObject(), m_pTraceName, pCall, hr);
}

// Stores the -1 mark instead of a length, so that the end is looked up with LengthInBytes whenever
// it is needed and a new stream's own length counts. The time format stays as the caller chose it.
void CSourceSeeking::ResetRange() {
    CAutoLock lock(&m_csSeeking);
    m_llStop = -1;
}

// Takes no lock, but from and to may refer to m_Format itself, so callers that pass it hold the
// seeking lock until this returns. *pOut is written on success only.
HRESULT CSourceSeeking::Convert(LONGLONG llValue, const GUID& from, const GUID& to, LONGLONG* pOut) {
    const bool bFromBytes = IsEqualGUID(from, TIME_FORMAT_BYTE) != FALSE;
    const bool bToBytes = IsEqualGUID(to, TIME_FORMAT_BYTE) != FALSE;
    if ((!bFromBytes && !IsEqualGUID(from, TIME_FORMAT_MEDIA_TIME)) ||
        (!bToBytes && !IsEqualGUID(to, TIME_FORMAT_MEDIA_TIME))) {
        return E_INVALIDARG;
    }
    // The check above leaves two formats, so equal flags mean equal formats (false and false is
    // media time on both sides). Such a value passes through before the timeline is asked for,
    // which lets bytes to bytes work without one.
    if (bFromBytes == bToBytes) {
        *pOut = llValue;
        return S_OK;
    }
    if (!HasTimeline()) return E_FAIL;
    *pOut = bToBytes ? TimeToBytes(llValue) : BytesToTime(llValue);
    return S_OK;
}

// The set is fixed and does not depend on the timeline: a stream without one reports the same
// capabilities and serves them in bytes.
HRESULT STDMETHODCALLTYPE CSourceSeeking::GetCapabilities(DWORD* pCapabilities) {
    if (pCapabilities == nullptr) return Traced(L"IMediaSeeking::GetCapabilities", E_POINTER);
    *pCapabilities = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
                     AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
    return Traced(L"IMediaSeeking::GetCapabilities", S_OK);
}

// The mask is both question and answer: asked for AM_SEEKING_CanSeekAbsolute and
// AM_SEEKING_CanPlayBackwards, it keeps the first bit and returns S_FALSE. If no asked bit is left
// the result is E_FAIL, but an empty question compares equal and gives S_OK.
HRESULT STDMETHODCALLTYPE CSourceSeeking::CheckCapabilities(DWORD* pCapabilities) {
    if (pCapabilities == nullptr) return Traced(L"IMediaSeeking::CheckCapabilities", E_POINTER);
    DWORD dwHave = 0;
    GetCapabilities(&dwHave);
    const DWORD dwAsked = *pCapabilities;
    *pCapabilities &= dwHave;
    if (*pCapabilities == dwAsked) return Traced(L"IMediaSeeking::CheckCapabilities", S_OK);
    return Traced(L"IMediaSeeking::CheckCapabilities", *pCapabilities != 0 ? S_FALSE : E_FAIL);
}

HRESULT STDMETHODCALLTYPE CSourceSeeking::IsFormatSupported(const GUID* pFormat) {
    if (pFormat == nullptr) return Traced(L"IMediaSeeking::IsFormatSupported", E_POINTER);
    return Traced(L"IMediaSeeking::IsFormatSupported", IsEqualGUID(*pFormat, TIME_FORMAT_MEDIA_TIME) || IsEqualGUID(*pFormat, TIME_FORMAT_BYTE) ? S_OK : S_FALSE);
}

HRESULT STDMETHODCALLTYPE CSourceSeeking::QueryPreferredFormat(GUID* pFormat) {
    if (pFormat == nullptr) return Traced(L"IMediaSeeking::QueryPreferredFormat", E_POINTER);
    *pFormat = TIME_FORMAT_MEDIA_TIME;
    return Traced(L"IMediaSeeking::QueryPreferredFormat", S_OK);
}

HRESULT STDMETHODCALLTYPE CSourceSeeking::GetTimeFormat(GUID* pFormat) {
    if (pFormat == nullptr) return Traced(L"IMediaSeeking::GetTimeFormat", E_POINTER);
    CAutoLock lock(&m_csSeeking);
    *pFormat = m_Format;
    return Traced(L"IMediaSeeking::GetTimeFormat", S_OK);
}

HRESULT STDMETHODCALLTYPE CSourceSeeking::IsUsingTimeFormat(const GUID* pFormat) {
    if (pFormat == nullptr) return Traced(L"IMediaSeeking::IsUsingTimeFormat", E_POINTER);
    CAutoLock lock(&m_csSeeking);
    return Traced(L"IMediaSeeking::IsUsingTimeFormat", IsEqualGUID(*pFormat, m_Format) ? S_OK : S_FALSE);
}

HRESULT STDMETHODCALLTYPE CSourceSeeking::SetTimeFormat(const GUID* pFormat) {
    if (pFormat == nullptr) return Traced(L"IMediaSeeking::SetTimeFormat", E_POINTER);
    // Compared with S_OK because an unsupported format comes back as S_FALSE, a success code that
    // a FAILED test would let through. The kept stop needs no conversion after the change, as it
    // is in bytes under either format.
    if (IsFormatSupported(pFormat) != S_OK) return Traced(L"IMediaSeeking::SetTimeFormat", E_INVALIDARG);
    CAutoLock lock(&m_csSeeking);
    m_Format = *pFormat;
    return Traced(L"IMediaSeeking::SetTimeFormat", S_OK);
}

HRESULT STDMETHODCALLTYPE CSourceSeeking::GetDuration(LONGLONG* pDuration) {
    if (pDuration == nullptr) return Traced(L"IMediaSeeking::GetDuration", E_POINTER);
    CAutoLock lock(&m_csSeeking);
    if (UsingBytes()) {
        *pDuration = LengthInBytes();
        return Traced(L"IMediaSeeking::GetDuration", S_OK);
    }
    if (!HasTimeline()) return Traced(L"IMediaSeeking::GetDuration", E_FAIL);
    *pDuration = TimelineDuration();
    return Traced(L"IMediaSeeking::GetDuration", S_OK);
}

HRESULT STDMETHODCALLTYPE CSourceSeeking::GetStopPosition(LONGLONG* pStop) {
    if (pStop == nullptr) return Traced(L"IMediaSeeking::GetStopPosition", E_POINTER);
    CAutoLock lock(&m_csSeeking);
    // A stop that was never set is answered with the end: the length in bytes, or below in media
    // time the timeline's own duration, taken directly and not by converting the length.
    const LONGLONG llStop = m_llStop < 0 ? LengthInBytes() : m_llStop;
    if (UsingBytes()) {
        *pStop = llStop;
        return Traced(L"IMediaSeeking::GetStopPosition", S_OK);
    }
    if (!HasTimeline()) return Traced(L"IMediaSeeking::GetStopPosition", E_FAIL);
    *pStop = m_llStop < 0 ? TimelineDuration() : BytesToTime(llStop);
    return Traced(L"IMediaSeeking::GetStopPosition", S_OK);
}

HRESULT STDMETHODCALLTYPE CSourceSeeking::GetCurrentPosition(LONGLONG* pCurrent) {
    if (pCurrent == nullptr) return Traced(L"IMediaSeeking::GetCurrentPosition", E_POINTER);
    CAutoLock lock(&m_csSeeking);
    return Traced(L"IMediaSeeking::GetCurrentPosition", Convert(ReadPosition(), TIME_FORMAT_BYTE, m_Format, pCurrent));
}

HRESULT STDMETHODCALLTYPE CSourceSeeking::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                                          const GUID* pSourceFormat) {
    if (pTarget == nullptr) return Traced(L"IMediaSeeking::ConvertTimeFormat", E_POINTER);
    CAutoLock lock(&m_csSeeking);
    // A null format stands for the current one, which is why the lock is held across the
    // conversion.
    return Convert(Source, pSourceFormat != nullptr ? *pSourceFormat : m_Format,
                   pTargetFormat != nullptr ? *pTargetFormat : m_Format, pTarget);
}

HRESULT STDMETHODCALLTYPE CSourceSeeking::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                                     DWORD dwStopFlags) {
    // One seek at a time. The new range is worked out under the seeking
    // lock, but read without it: SeekTo waits for the reading thread to
    // stop, and that thread may be asking this seeking meanwhile (a
    // renderer that ends its stream asks the stop position upstream).
    CAutoLock seek(&m_csSeek);
    LONGLONG llStart = 0;
    LONGLONG llStopAt = 0;
    REFERENCE_TIME tSegment = 0;
    {
        CAutoLock lock(&m_csSeeking);
        // The ways of positioning are values, not separate bits: incremental is absolute and
        // relative together, so they must be masked out and compared whole. Modifiers such as
        // AM_SEEKING_ReturnTime lie outside the mask.
        const DWORD dwCurrentHow = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
        const DWORD dwStopHow = dwStopFlags & AM_SEEKING_PositioningBitsMask;
        if ((dwCurrentHow != AM_SEEKING_NoPositioning && pCurrent == nullptr) ||
            (dwStopHow != AM_SEEKING_NoPositioning && pStop == nullptr)) {
            return Traced(L"IMediaSeeking::SetPositions", E_POINTER);
        }
        // An incremental position counts from the new current position: it
        // is a stop's only.
        if (dwCurrentHow == AM_SEEKING_IncrementalPositioning) {
            TRACE_NOTE(TraceObject(), m_pTraceName, L"IMediaSeeking::SetPositions",
                       L"an incremental current position: only a stop position can be incremental");
            return Traced(L"IMediaSeeking::SetPositions", E_INVALIDARG);
        }
        // With nothing to move, the call ends before the timeline is asked for and without SeekTo,
        // so the reading is not disturbed.
        if (dwCurrentHow == AM_SEEKING_NoPositioning && dwStopHow == AM_SEEKING_NoPositioning) return Traced(L"IMediaSeeking::SetPositions", S_OK);
        if (!UsingBytes() && !HasTimeline()) return Traced(L"IMediaSeeking::SetPositions", E_FAIL);
        // Both branches of toBytes lead to a unit's start, so a start computed with it never lies
        // inside a packet.
        const auto toBytes = [&](LONGLONG ll) { return UsingBytes() ? UnitStartAt(ll) : TimeToBytes(ll); };
        const auto fromBytes = [&](LONGLONG ll) { return UsingBytes() ? ll : BytesToTime(ll); };

        // Without a new current position the reading goes on from the start
        // of the packet it stopped in: a read ends anywhere in a packet, and the
        // seek drops the packet's first bytes.
        llStart = ResumePosition();
        if (dwCurrentHow == AM_SEEKING_AbsolutePositioning) {
            llStart = toBytes(*pCurrent);
        } else if (dwCurrentHow == AM_SEEKING_RelativePositioning) {
            // The offset is added in the caller's format: in media time, resuming at 10 s with an
            // offset of -3 s looks up the byte for 7 s.
            llStart = toBytes(fromBytes(llStart) + *pCurrent);
        }
        // A target outside the stream is no error: -500 becomes 0, and anything past the end
        // becomes the length.
        llStart = std::clamp<LONGLONG>(llStart, 0, LengthInBytes());
        LONGLONG llStop = m_llStop;
        if (dwStopHow == AM_SEEKING_AbsolutePositioning || dwStopHow == AM_SEEKING_IncrementalPositioning) {
            // An incremental stop counts from the start as settled above, after alignment and
            // clamping: a start at 20 s and 5 s more stop at 25 s. In media time a stop at or past
            // the duration is kept as -1, so 65 s in a stream of 60 s means the end.
            const LONGLONG llAt = dwStopHow == AM_SEEKING_IncrementalPositioning ? fromBytes(llStart) + *pStop : *pStop;
            llStop = UsingBytes() ? llAt : (llAt >= TimelineDuration() ? -1 : TimeToBytes(llAt));
        } else if (dwStopHow == AM_SEEKING_RelativePositioning) {
            // Counts from the stop in force, with the length in place of -1: in bytes, a stream of
            // 10000 with no stop set and an offset of -2000 gives the start of the unit at 8000.
            llStop = toBytes(fromBytes(llStop < 0 ? LengthInBytes() : llStop) + *pStop);
        }
        // Stored before SeekTo runs, so a thread that asks for the stop during the seek gets the
        // new one. It also stays when SeekTo fails.
        m_llStop = llStop;
        // The caller gets the position after alignment and clamping, which can differ from the one
        // it asked for. The pointer may be null here when that position was not being set.
        if ((dwCurrentFlags & AM_SEEKING_ReturnTime) != 0 && pCurrent != nullptr) *pCurrent = fromBytes(llStart);
        if ((dwStopFlags & AM_SEEKING_ReturnTime) != 0 && pStop != nullptr) {
            *pStop = llStop < 0 ? fromBytes(LengthInBytes()) : fromBytes(llStop);
        }
        if (TraceOn()) {
            TraceWrite(TraceObject(), m_pTraceName, L"IMediaSeeking::SetPositions", L"reads from byte %lld to %lld",
                       static_cast<long long>(llStart), static_cast<long long>(llStop));
        }
        // SeekTo gets a real byte, while m_llStop keeps the -1 mark.
        llStopAt = llStop < 0 ? LengthInBytes() : llStop;
        // The new segment starts at the position's own time.
        tSegment = HasTimeline() ? BytesToTime(llStart) : 0;
    }
    return Traced(L"IMediaSeeking::SetPositions", SeekTo(llStart, llStopAt, tSegment));
}

HRESULT STDMETHODCALLTYPE CSourceSeeking::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
    if (pCurrent != nullptr) {
        // Either pointer may be null and is then not asked for. A failure here returns before the
        // stop is read, leaving *pStop as it was.
        const HRESULT hr = GetCurrentPosition(pCurrent);
        if (FAILED(hr)) return Traced(L"IMediaSeeking::GetPositions", hr);
    }
    if (pStop != nullptr) return Traced(L"IMediaSeeking::GetPositions", GetStopPosition(pStop));
    return Traced(L"IMediaSeeking::GetPositions", S_OK);
}

HRESULT STDMETHODCALLTYPE CSourceSeeking::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
    // The whole stream counts as available, and its beginning is 0 in both formats. The latest
    // position is the duration in the current format, with GetDuration's failures.
    if (pEarliest != nullptr) *pEarliest = 0;
    if (pLatest != nullptr) return Traced(L"IMediaSeeking::GetAvailable", GetDuration(pLatest));
    return Traced(L"IMediaSeeking::GetAvailable", S_OK);
}

HRESULT STDMETHODCALLTYPE CSourceSeeking::SetRate(double dRate) { return dRate == 1.0 ? S_OK : E_INVALIDARG; }

HRESULT STDMETHODCALLTYPE CSourceSeeking::GetRate(double* pdRate) {
    if (pdRate == nullptr) return Traced(L"IMediaSeeking::GetRate", E_POINTER);
    *pdRate = 1.0;
    return Traced(L"IMediaSeeking::GetRate", S_OK);
}

HRESULT STDMETHODCALLTYPE CSourceSeeking::GetPreroll(LONGLONG* pllPreroll) {
    if (pllPreroll == nullptr) return Traced(L"IMediaSeeking::GetPreroll", E_POINTER);
    *pllPreroll = 0;
    return Traced(L"IMediaSeeking::GetPreroll", S_OK);
}
