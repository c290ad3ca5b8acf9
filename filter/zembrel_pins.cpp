#include "zembrel_pins.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <uuids.h>

#include "packet_boundary.h"
#include "pcr_timeline.h"
#include "program_follower.h"
#include "result_text.h"
#include "stream_format.h"
#include "transport_tables.h"
#include "trace.h"
#include "zembrel_filter.h"

// ---------------------------------------------------------------- input pin

CZembrelInputPin::CZembrelInputPin(CZembrelFilter* pFilter, HRESULT* phr)
    : CTransformInputPin(L"TS Zembrel input pin", pFilter, phr, L"XForm In"), m_pZembrel(pFilter) {}

CZembrelInputPin::~CZembrelInputPin() { m_Reader.Disconnect(); }

HRESULT CZembrelInputPin::CheckConnect(IPin* pPin) {
    HRESULT hr = CTransformInputPin::CheckConnect(pPin);
    if (FAILED(hr)) return hr;
    m_Reader.SetTraceObject(TraceObject());
    hr = m_Reader.Connect(pPin);
    if (hr == E_NOINTERFACE) return S_OK;  // a pin that pushes
    if (FAILED(hr)) {
        TRACE_NOTE(TraceObject(), Name(), L"CheckConnect",
                   L"refuses the upstream pin: it answers reads (IAsyncReader), but cannot be read: %ls",
                   HresultText(hr).c_str());
        return hr;
    }
    m_bPulling = true;
    if (TraceOn()) {
        TraceWrite(TraceObject(), Name(), L"CheckConnect", L"pulls: the upstream pin answers reads, %lld bytes",
                   static_cast<long long>(m_Reader.Length()));
    }
    return S_OK;
}

HRESULT CZembrelInputPin::CheckMediaType(const CMediaType* pmt) {
    if (!IsPulling()) return CTransformInputPin::CheckMediaType(pmt);
    if (!IsEqualGUID(*pmt->Type(), MEDIATYPE_Stream) ||
        (!IsEqualGUID(*pmt->Subtype(), MEDIASUBTYPE_MPEG2_TRANSPORT) &&
         !IsEqualGUID(*pmt->Subtype(), kUnknownStreamSubtype))) {
        TRACE_NOTE(TraceObject(), Name(), L"CheckMediaType",
                   L"refuses %ls %ls from a reader: only a stream of MPEG-2 transport or of unknown type is read",
                   CGuidText(*pmt->Type()).Text(), CGuidText(*pmt->Subtype()).Text());
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // What the file holds decides, whatever it is labelled: the start read
    // as the command-line tool judges a file.
    std::vector<std::uint8_t> start(256 * 192);
    LONG cbRead = 0;
    const HRESULT hr = m_Reader.ReadAt(0, static_cast<LONG>(start.size()), start.data(), &cbRead);
    if (FAILED(hr)) {
        TRACE_NOTE(TraceObject(), Name(), L"CheckMediaType", L"refuses the reader: its start cannot be read: %ls",
                   HresultText(hr).c_str());
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    const zembrel::DetectedFormat format =
        zembrel::DetectFormat(std::span<const std::uint8_t>(start.data(), static_cast<std::size_t>(cbRead)));
    if (format.format != zembrel::StreamFormat::kTransport188) {
        if (TraceOn()) {
            const std::wstring evidence(format.evidence.begin(), format.evidence.end());
            TraceWrite(TraceObject(), Name(), L"CheckMediaType",
                       L"refuses the file: not a transport stream of 188-byte packets (%hs: %ls)",
                       zembrel::FormatKey(format.format), evidence.c_str());
        }
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    CMediaType transport(*pmt);
    transport.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
    return CTransformInputPin::CheckMediaType(&transport);
}

HRESULT CZembrelInputPin::SetMediaType(const CMediaType* pmt) {
    if (!IsPulling()) return CTransformInputPin::SetMediaType(pmt);
    // The file has been judged a transport stream: that is its type here.
    CMediaType transport(*pmt);
    transport.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
    return CTransformInputPin::SetMediaType(&transport);
}

HRESULT CZembrelInputPin::CompleteConnect(IPin* pReceivePin) {
    const HRESULT hr = CTransformInputPin::CompleteConnect(pReceivePin);
    if (FAILED(hr) || !IsPulling()) return hr;
    // The reads come in the reader's buffers: the allocator the output's
    // buffers are sized by.
    CAutoLock lock(m_pLock);
    IMemAllocator* const pAllocator = m_Reader.Allocator();
    pAllocator->AddRef();
    if (m_pAllocator != nullptr) m_pAllocator->Release();
    m_pAllocator = pAllocator;
    m_bReadOnly = true;
    return S_OK;
}

HRESULT CZembrelInputPin::BreakConnect() {
    m_Reader.Disconnect();
    m_bPulling = false;
    return CTransformInputPin::BreakConnect();
}

HRESULT CZembrelInputPin::StartPulling() {
    if (!IsPulling() || m_pZembrel->m_pOutput == nullptr || !m_pZembrel->m_pOutput->IsConnected()) return S_OK;
    {
        CAutoLock lock(&m_pZembrel->m_csReceive);
        // A run goes on where the last one stopped. A read ends anywhere in
        // a packet, and the stop dropped the packet's first bytes: the
        // reading goes on from the start of that packet, so that the
        // packets after it stay whole.
        const LONGLONG llAt = ResumePosition();
        if (llAt != m_Reader.Position()) m_Reader.Resume(llAt);
        m_pZembrel->ReadFrom(llAt, false);
    }
    return StartReading();
}

LONGLONG CZembrelInputPin::ResumePosition() const {
    const LONGLONG llPacket = m_pZembrel->StrideFormat().dwPacketLength;
    const LONGLONG llFrom = m_Reader.RangeStart();
    return llFrom + (m_Reader.Position() - llFrom) / llPacket * llPacket;
}

LONGLONG CZembrelInputPin::PacketStartAt(LONGLONG llAt) {
    constexpr LONGLONG kPacketBytes = zembrel::kTransportPacketSize;
    const LONGLONG llLength = FileLength();
    llAt = std::clamp<LONGLONG>(llAt, 0, llLength);
    const LONGLONG llGrid = llAt / kPacketBytes * kPacketBytes;
    if (llAt >= llLength) return llGrid;
    // Four packets before the position (the run that a packet ends) and
    // enough after it for the runs of any damage near it.
    constexpr LONG kAfter = 64 * 1024;
    const LONGLONG llFrom = std::max<LONGLONG>(0, llAt - 4 * kPacketBytes);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(llAt - llFrom + kAfter));
    LONG cbRead = 0;
    if (FAILED(ReadAt(llFrom, static_cast<LONG>(bytes.size()), bytes.data(), &cbRead))) return llGrid;
    const std::optional<std::size_t> start = zembrel::PacketStartNear(
        std::span<const std::uint8_t>(bytes.data(), static_cast<std::size_t>(cbRead)),
        static_cast<std::size_t>(llAt - llFrom),
        static_cast<std::size_t>((kPacketBytes - llFrom % kPacketBytes) % kPacketBytes));
    if (!start) {
        TRACE_NOTE(TraceObject(), Name(), L"PacketStartAt",
                   L"no packets in step near byte %lld: the reading starts on the file's grid, at byte %lld",
                   static_cast<long long>(llAt), static_cast<long long>(llGrid));
        return llGrid;
    }
    const LONGLONG llStart = llFrom + static_cast<LONGLONG>(*start);
    if (TraceOn() && llStart % kPacketBytes != 0) {
        TraceWrite(TraceObject(), Name(), L"PacketStartAt",
                   L"the packet in step at byte %lld starts at byte %lld, off the file's 188-byte grid",
                   static_cast<long long>(llAt), static_cast<long long>(llStart));
    }
    return llStart;
}

HRESULT CZembrelInputPin::StartReading() {
    const HRESULT hr = m_Reader.StartReading();
    if (FAILED(hr)) {
        TRACE_NOTE(TraceObject(), Name(), L"Active", L"the reading thread cannot start: %ls", HresultText(hr).c_str());
    }
    return hr;
}

HRESULT CZembrelInputPin::SeekTo(LONGLONG llStart, LONGLONG llStop, REFERENCE_TIME tSegment) {
    if (!IsPulling()) return VFW_E_NOT_CONNECTED;
    // No state change meanwhile: a stop or a run waits for the seek.
    CAutoLock lock(m_pLock);
    const bool bActive = !IsStopped() && m_pZembrel->m_pOutput->IsConnected();
    if (bActive) {
        // Downstream lets go of its buffers, so that the reading thread
        // leaves Receive and stops.
        BeginFlush();
    }
    m_Reader.StopReading();
    m_Reader.Seek(llStart, llStop);
    {
        CAutoLock lockReceive(&m_pZembrel->m_csReceive);
        m_pZembrel->ReadFrom(m_Reader.Position(), true);
    }
    if (!bActive) return S_OK;
    EndFlush();
    NewSegment(tSegment, MAXLONGLONG, 1.0);
    return StartReading();
}

HRESULT CZembrelInputPin::CReader::Receive(IMediaSample* pSample) { return m_pPin->Receive(pSample); }

HRESULT CZembrelInputPin::CReader::EndOfStream() { return m_pPin->EndOfStream(); }

void CZembrelInputPin::CReader::OnError(HRESULT hr) {
    m_pPin->m_pZembrel->NotifyEvent(EC_ERRORABORT, hr, 0);
}

void CZembrelInputPin::CReader::EndedEarly(LONGLONG llEnd, LONGLONG llExpected) {
    // Not an ordinary end: the output is shorter than the file was said to
    // be, and the application is told so before the end of stream that
    // follows reaches the renderers.
    TRACE_NOTE(m_pPin->TraceObject(), m_pPin->Name(), L"EndedEarly",
               L"the stream ends early: the file ends at byte %lld, %lld bytes before the end its reader gave",
               static_cast<long long>(llEnd), static_cast<long long>(llExpected - llEnd));
    m_pPin->m_pZembrel->NotifyEvent(EC_ERRORABORT, kEndedEarly, 0);
}

// ------------------------------------------------------------- pull seeking

HRESULT CPullSeeking::Traced(LPCWSTR pCall, HRESULT hr) const {
    return TraceResult(m_pInput->TraceObject(), L"pull seeking", pCall, hr);
}

void CPullSeeking::Reset() {
    CAutoLock lock(&m_csSeeking);
    m_Timeline = {};
    m_llStart = 0;
    m_llStop = -1;
}

bool CPullSeeking::ReadTimeline() {
    if (m_Timeline.Known()) return true;
    const auto read = [this](std::uint64_t ullAt, std::span<std::uint8_t> into) -> std::optional<std::size_t> {
        LONG cbRead = 0;
        if (FAILED(m_pInput->ReadAt(static_cast<LONGLONG>(ullAt), static_cast<LONG>(into.size()), into.data(), &cbRead))) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(cbRead);
    };
    const zembrel::TimelineResult result =
        m_Timeline.Read(read, static_cast<std::uint64_t>(std::max<LONGLONG>(m_pInput->FileLength(), 0)));
    if (result == zembrel::TimelineResult::kNoPcr) {
        TRACE_NOTE(m_pInput->TraceObject(), L"pull seeking", L"ReadTimeline",
                   L"no PCR on the program's PCR PID in the file's first MiB");
    } else if (result == zembrel::TimelineResult::kEveryPcr && TraceOn()) {
        TraceWrite(m_pInput->TraceObject(), L"pull seeking", L"ReadTimeline",
                   L"the PCR clock restarts between the file's start and end: every PCR was read");
    }
    return m_Timeline.Known();
}

LONGLONG CPullSeeking::TimeToBytes(LONGLONG llTime) {
    const std::uint64_t ullAt = m_Timeline.TimeToBytes(llTime);
    return ullAt == 0 ? 0 : m_pInput->PacketStartAt(static_cast<LONGLONG>(ullAt));
}

LONGLONG CPullSeeking::BytesToTime(LONGLONG llBytes) {
    return m_Timeline.BytesToTime(static_cast<std::uint64_t>(std::max<LONGLONG>(llBytes, 0)));
}

HRESULT CPullSeeking::Convert(LONGLONG llValue, const GUID& from, const GUID& to, LONGLONG* pOut) {
    const bool bFromBytes = IsEqualGUID(from, TIME_FORMAT_BYTE) != FALSE;
    const bool bToBytes = IsEqualGUID(to, TIME_FORMAT_BYTE) != FALSE;
    if ((!bFromBytes && !IsEqualGUID(from, TIME_FORMAT_MEDIA_TIME)) ||
        (!bToBytes && !IsEqualGUID(to, TIME_FORMAT_MEDIA_TIME))) {
        return E_INVALIDARG;
    }
    if (bFromBytes == bToBytes) {
        *pOut = llValue;
        return S_OK;
    }
    if (!ReadTimeline()) return E_FAIL;
    *pOut = bToBytes ? TimeToBytes(llValue) : BytesToTime(llValue);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CPullSeeking::GetCapabilities(DWORD* pCapabilities) {
    if (pCapabilities == nullptr) return Traced(L"IMediaSeeking::GetCapabilities", E_POINTER);
    *pCapabilities = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
                     AM_SEEKING_CanGetCurrentPos | AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
    return Traced(L"IMediaSeeking::GetCapabilities", S_OK);
}

HRESULT STDMETHODCALLTYPE CPullSeeking::CheckCapabilities(DWORD* pCapabilities) {
    if (pCapabilities == nullptr) return Traced(L"IMediaSeeking::CheckCapabilities", E_POINTER);
    DWORD dwHave = 0;
    GetCapabilities(&dwHave);
    const DWORD dwAsked = *pCapabilities;
    *pCapabilities &= dwHave;
    if (*pCapabilities == dwAsked) return Traced(L"IMediaSeeking::CheckCapabilities", S_OK);
    return Traced(L"IMediaSeeking::CheckCapabilities", *pCapabilities != 0 ? S_FALSE : E_FAIL);
}

HRESULT STDMETHODCALLTYPE CPullSeeking::IsFormatSupported(const GUID* pFormat) {
    if (pFormat == nullptr) return Traced(L"IMediaSeeking::IsFormatSupported", E_POINTER);
    return Traced(L"IMediaSeeking::IsFormatSupported", IsEqualGUID(*pFormat, TIME_FORMAT_MEDIA_TIME) || IsEqualGUID(*pFormat, TIME_FORMAT_BYTE) ? S_OK : S_FALSE);
}

HRESULT STDMETHODCALLTYPE CPullSeeking::QueryPreferredFormat(GUID* pFormat) {
    if (pFormat == nullptr) return Traced(L"IMediaSeeking::QueryPreferredFormat", E_POINTER);
    *pFormat = TIME_FORMAT_MEDIA_TIME;
    return Traced(L"IMediaSeeking::QueryPreferredFormat", S_OK);
}

HRESULT STDMETHODCALLTYPE CPullSeeking::GetTimeFormat(GUID* pFormat) {
    if (pFormat == nullptr) return Traced(L"IMediaSeeking::GetTimeFormat", E_POINTER);
    CAutoLock lock(&m_csSeeking);
    *pFormat = m_Format;
    return Traced(L"IMediaSeeking::GetTimeFormat", S_OK);
}

HRESULT STDMETHODCALLTYPE CPullSeeking::IsUsingTimeFormat(const GUID* pFormat) {
    if (pFormat == nullptr) return Traced(L"IMediaSeeking::IsUsingTimeFormat", E_POINTER);
    CAutoLock lock(&m_csSeeking);
    return Traced(L"IMediaSeeking::IsUsingTimeFormat", IsEqualGUID(*pFormat, m_Format) ? S_OK : S_FALSE);
}

HRESULT STDMETHODCALLTYPE CPullSeeking::SetTimeFormat(const GUID* pFormat) {
    if (pFormat == nullptr) return Traced(L"IMediaSeeking::SetTimeFormat", E_POINTER);
    if (IsFormatSupported(pFormat) != S_OK) return Traced(L"IMediaSeeking::SetTimeFormat", E_INVALIDARG);
    CAutoLock lock(&m_csSeeking);
    m_Format = *pFormat;
    return Traced(L"IMediaSeeking::SetTimeFormat", S_OK);
}

HRESULT STDMETHODCALLTYPE CPullSeeking::GetDuration(LONGLONG* pDuration) {
    if (pDuration == nullptr) return Traced(L"IMediaSeeking::GetDuration", E_POINTER);
    CAutoLock lock(&m_csSeeking);
    if (UsingBytes()) {
        *pDuration = m_pInput->FileLength();
        return Traced(L"IMediaSeeking::GetDuration", S_OK);
    }
    if (!ReadTimeline()) return Traced(L"IMediaSeeking::GetDuration", E_FAIL);
    *pDuration = m_Timeline.Duration();
    return Traced(L"IMediaSeeking::GetDuration", S_OK);
}

HRESULT STDMETHODCALLTYPE CPullSeeking::GetStopPosition(LONGLONG* pStop) {
    if (pStop == nullptr) return Traced(L"IMediaSeeking::GetStopPosition", E_POINTER);
    CAutoLock lock(&m_csSeeking);
    const LONGLONG llStop = m_llStop < 0 ? m_pInput->FileLength() : m_llStop;
    if (UsingBytes()) {
        *pStop = llStop;
        return Traced(L"IMediaSeeking::GetStopPosition", S_OK);
    }
    if (!ReadTimeline()) return Traced(L"IMediaSeeking::GetStopPosition", E_FAIL);
    *pStop = m_llStop < 0 ? m_Timeline.Duration() : BytesToTime(llStop);
    return Traced(L"IMediaSeeking::GetStopPosition", S_OK);
}

HRESULT STDMETHODCALLTYPE CPullSeeking::GetCurrentPosition(LONGLONG* pCurrent) {
    if (pCurrent == nullptr) return Traced(L"IMediaSeeking::GetCurrentPosition", E_POINTER);
    CAutoLock lock(&m_csSeeking);
    return Traced(L"IMediaSeeking::GetCurrentPosition", Convert(m_pInput->ReadPosition(), TIME_FORMAT_BYTE, m_Format, pCurrent));
}

HRESULT STDMETHODCALLTYPE CPullSeeking::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                                          const GUID* pSourceFormat) {
    if (pTarget == nullptr) return Traced(L"IMediaSeeking::ConvertTimeFormat", E_POINTER);
    CAutoLock lock(&m_csSeeking);
    return Convert(Source, pSourceFormat != nullptr ? *pSourceFormat : m_Format,
                   pTargetFormat != nullptr ? *pTargetFormat : m_Format, pTarget);
}

HRESULT STDMETHODCALLTYPE CPullSeeking::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                                     DWORD dwStopFlags) {
    CAutoLock lock(&m_csSeeking);
    const DWORD dwCurrentHow = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
    const DWORD dwStopHow = dwStopFlags & AM_SEEKING_PositioningBitsMask;
    if ((dwCurrentHow != AM_SEEKING_NoPositioning && pCurrent == nullptr) ||
        (dwStopHow != AM_SEEKING_NoPositioning && pStop == nullptr)) {
        return Traced(L"IMediaSeeking::SetPositions", E_POINTER);
    }
    if (dwCurrentHow == AM_SEEKING_NoPositioning && dwStopHow == AM_SEEKING_NoPositioning) return Traced(L"IMediaSeeking::SetPositions", S_OK);
    if (!UsingBytes() && !ReadTimeline()) return Traced(L"IMediaSeeking::SetPositions", E_FAIL);
    const auto toBytes = [&](LONGLONG ll) { return UsingBytes() ? m_pInput->PacketStartAt(ll) : TimeToBytes(ll); };
    const auto fromBytes = [&](LONGLONG ll) { return UsingBytes() ? ll : BytesToTime(ll); };

    // Without a new current position the reading goes on from the start
    // of the packet it stopped in: a read ends anywhere in a packet, and the
    // seek drops the packet's first bytes.
    LONGLONG llStart = m_pInput->ResumePosition();
    if (dwCurrentHow == AM_SEEKING_AbsolutePositioning) {
        llStart = toBytes(*pCurrent);
    } else if (dwCurrentHow == AM_SEEKING_RelativePositioning) {
        llStart = toBytes(fromBytes(llStart) + *pCurrent);
    }
    LONGLONG llStop = m_llStop;
    if (dwStopHow == AM_SEEKING_AbsolutePositioning) {
        llStop = UsingBytes() ? *pStop : (*pStop >= m_Timeline.Duration() ? -1 : TimeToBytes(*pStop));
    } else if (dwStopHow == AM_SEEKING_RelativePositioning) {
        llStop = toBytes(fromBytes(llStop < 0 ? m_pInput->FileLength() : llStop) + *pStop);
    }
    llStart = std::clamp<LONGLONG>(llStart, 0, m_pInput->FileLength());
    m_llStart = llStart;
    m_llStop = llStop;
    if ((dwCurrentFlags & AM_SEEKING_ReturnTime) != 0 && pCurrent != nullptr) *pCurrent = fromBytes(llStart);
    if ((dwStopFlags & AM_SEEKING_ReturnTime) != 0 && pStop != nullptr) {
        *pStop = llStop < 0 ? fromBytes(m_pInput->FileLength()) : fromBytes(llStop);
    }
    if (TraceOn()) {
        TraceWrite(m_pInput->TraceObject(), L"pull seeking", L"IMediaSeeking::SetPositions", L"reads from byte %lld to %lld",
                   static_cast<long long>(llStart), static_cast<long long>(llStop));
    }
    // The new segment starts at the position's own time.
    const REFERENCE_TIME tSegment = ReadTimeline() ? BytesToTime(llStart) : 0;
    return Traced(L"IMediaSeeking::SetPositions", m_pInput->SeekTo(llStart, llStop < 0 ? m_pInput->FileLength() : llStop, tSegment));
}

HRESULT STDMETHODCALLTYPE CPullSeeking::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
    if (pCurrent != nullptr) {
        const HRESULT hr = GetCurrentPosition(pCurrent);
        if (FAILED(hr)) return Traced(L"IMediaSeeking::GetPositions", hr);
    }
    if (pStop != nullptr) return Traced(L"IMediaSeeking::GetPositions", GetStopPosition(pStop));
    return Traced(L"IMediaSeeking::GetPositions", S_OK);
}

HRESULT STDMETHODCALLTYPE CPullSeeking::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
    if (pEarliest != nullptr) *pEarliest = 0;
    if (pLatest != nullptr) return Traced(L"IMediaSeeking::GetAvailable", GetDuration(pLatest));
    return Traced(L"IMediaSeeking::GetAvailable", S_OK);
}

HRESULT STDMETHODCALLTYPE CPullSeeking::SetRate(double dRate) { return dRate == 1.0 ? S_OK : E_INVALIDARG; }

HRESULT STDMETHODCALLTYPE CPullSeeking::GetRate(double* pdRate) {
    if (pdRate == nullptr) return Traced(L"IMediaSeeking::GetRate", E_POINTER);
    *pdRate = 1.0;
    return Traced(L"IMediaSeeking::GetRate", S_OK);
}

HRESULT STDMETHODCALLTYPE CPullSeeking::GetPreroll(LONGLONG* pllPreroll) {
    if (pllPreroll == nullptr) return Traced(L"IMediaSeeking::GetPreroll", E_POINTER);
    *pllPreroll = 0;
    return Traced(L"IMediaSeeking::GetPreroll", S_OK);
}

// --------------------------------------------------------------- output pin

CZembrelOutputPin::CZembrelOutputPin(CZembrelFilter* pFilter, CZembrelInputPin* pInput, HRESULT* phr)
    : CTransformOutputPin(L"TS Zembrel output pin", pFilter, phr, L"XForm Out"),
      m_Seeking(static_cast<IPin*>(this), pInput) {}
