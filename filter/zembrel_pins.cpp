/*
 * Lets a transform filter's input pin read a transport stream from an upstream pin that answers
 * reads, and lets the output pin seek in it. Connecting settles the mode: CheckConnect tries the
 * reader, and the type checks, the allocator, starting and seeking depend on whether that worked.
 * What is read arrives through CReader at the pin's own Receive, as pushed samples do. A seek
 * comes in through CPullSeeking, which turns times into bytes and bytes into packet starts, and
 * ends in the pin's SeekTo. The reader's position and the filter's are brought into line before
 * the reading thread starts.
 */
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

// CReader's overrides call back into this pin, so the reader is disconnected while the pin's
// members still exist.
CZembrelInputPin::~CZembrelInputPin() { m_Reader.Disconnect(); }

HRESULT CZembrelInputPin::CheckConnect(IPin* pPin) {
    HRESULT hr = CTransformInputPin::CheckConnect(pPin);
    if (FAILED(hr)) return hr;
    m_Reader.SetTraceObject(TraceObject());
    hr = m_Reader.Connect(pPin);
    // E_NOINTERFACE is the one failure that does not refuse the connection: m_bPulling stays unset
    // and the pin goes on as an ordinary push input.
    if (hr == E_NOINTERFACE) return S_OK;  // a pin that pushes
    if (FAILED(hr)) {
        TRACE_NOTE(TraceObject(), Name(), L"CheckConnect",
                   L"refuses the upstream pin: it answers reads (IAsyncReader), but cannot be read: %ls",
                   HresultText(hr).c_str());
        return hr;
    }
    // CheckMediaType, SetMediaType and CompleteConnect branch on this flag, so it is set only once
    // the reader is connected.
    m_bPulling = true;
    if (TraceOn()) {
        TraceWrite(TraceObject(), Name(), L"CheckConnect", L"pulls: the upstream pin answers reads, %lld bytes",
                   static_cast<long long>(m_Reader.Length()));
    }
    return S_OK;
}

HRESULT CZembrelInputPin::CheckMediaType(const CMediaType* pmt) {
    // Relies on CheckConnect having run for this upstream pin: the flag picks the path, and the
    // pulling path reads the file through the connected reader.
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
    // A file shorter than the 49152 bytes asked for is judged on the bytes that came: the span
    // ends at cbRead, so the zeros left in the buffer are not taken for content.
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
    // The base class judges a copy labelled as transport, so a file of unknown subtype passes on
    // its content while the caller's type stays unchanged.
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
    // The new reference is taken before the old one is released, so the allocator survives even
    // when both pointers are the same.
    pAllocator->AddRef();
    if (m_pAllocator != nullptr) m_pAllocator->Release();
    m_pAllocator = pAllocator;
    // The samples are the reader's own buffers, so they are marked as not to be written in place.
    m_bReadOnly = true;
    return S_OK;
}

HRESULT CZembrelInputPin::BreakConnect() {
    m_Reader.Disconnect();
    // Cleared after the reader is disconnected and before the base class breaks the connection, so
    // the next connection starts as a push input until CheckConnect finds a reader.
    m_bPulling = false;
    return CTransformInputPin::BreakConnect();
}

HRESULT CZembrelInputPin::StartPulling() {
    // Having nothing to read, or nowhere to deliver it, is no error: the filter may pause with its
    // output unconnected.
    if (!IsPulling() || m_pZembrel->m_pOutput == nullptr || !m_pZembrel->m_pOutput->IsConnected()) return S_OK;
    {
        // ReadFrom requires the receive lock. The block ends before StartReading, so the lock is
        // free again when the reading thread begins to deliver.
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
    // Integer division cuts the distance from the range start down to whole packets. With packets
    // of 188 bytes, a range start of 1000 and a position of 1500, 500 / 188 gives 2, and the
    // reading resumes at 1376. Counting from the range start rather than from byte 0 matters after
    // a seek to a packet that lies off the file's grid.
    return llFrom + (m_Reader.Position() - llFrom) / llPacket * llPacket;
}

// Reads a window around llAt and lets PacketStartNear find the packet by its sync bytes. The plain
// 188-byte grid is the answer at the end of the file, when the window cannot be read, and when no
// packets in step are found, so a caller gets a position in every case.
LONGLONG CZembrelInputPin::PacketStartAt(LONGLONG llAt) {
    constexpr LONGLONG kPacketBytes = zembrel::kTransportPacketSize;
    const LONGLONG llLength = FileLength();
    llAt = std::clamp<LONGLONG>(llAt, 0, llLength);
    const LONGLONG llGrid = llAt / kPacketBytes * kPacketBytes;
    // There is nothing to read at the end, so the position is rounded down: in a file of 1000
    // bytes, a request for byte 5000 is clamped to 1000 and gives 940.
    if (llAt >= llLength) return llGrid;
    // Four packets before the position (the run that a packet ends) and
    // enough after it for the runs of any damage near it.
    constexpr LONG kAfter = 64 * 1024;
    const LONGLONG llFrom = std::max<LONGLONG>(0, llAt - 4 * kPacketBytes);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(llAt - llFrom + kAfter));
    LONG cbRead = 0;
    if (FAILED(ReadAt(llFrom, static_cast<LONG>(bytes.size()), bytes.data(), &cbRead))) return llGrid;
    // Both offsets are relative to the window: the wanted byte, then the first point of the file's
    // grid. For llAt 1000 the window starts at 248, the wanted byte is at 752, and 248 % 188 = 60
    // gives 128, which is file byte 376, or 2 * 188. The outer remainder turns 188 into 0 when the
    // window itself starts on the grid.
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

// The order of steps matters: flush, stop the thread, move the reader, tell the filter, end the
// flush, announce the segment, read again. The reader and the filter's streaming state are changed
// only while no reading thread runs.
HRESULT CZembrelInputPin::SeekTo(LONGLONG llStart, LONGLONG llStop, REFERENCE_TIME tSegment) {
    if (!IsPulling()) return VFW_E_NOT_CONNECTED;
    // No state change meanwhile: a stop or a run waits for the seek.
    CAutoLock lock(m_pLock);
    // Paused counts as active, since the reading thread runs from Pause on and may be held up in a
    // downstream buffer.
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
    // When inactive, the new position simply stays in the reader, and the next StartPulling goes
    // on from there.
    if (!bActive) return S_OK;
    // Samples are let through again only now that the old thread is gone, and the new segment is
    // announced before the first sample that belongs to it.
    EndFlush();
    NewSegment(tSegment, MAXLONGLONG, 1.0);
    return StartReading();
}

HRESULT CZembrelInputPin::CReader::Receive(IMediaSample* pSample) { return m_pPin->Receive(pSample); }

HRESULT CZembrelInputPin::CReader::EndOfStream() { return m_pPin->EndOfStream(); }

// A reading error has no upstream caller to return to, so it reaches the application as an event
// that carries hr.
void CZembrelInputPin::CReader::OnError(HRESULT hr) {
    m_pPin->m_pZembrel->NotifyEvent(EC_ERRORABORT, hr, 0);
}

// For a stated length of 1000000 and a file that stops at byte 999000, the trace gives 999000 and
// 1000.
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

void CPullSeeking::Reset() {
    // The timeline and the range belong to the same file, so both are reset under one hold of the
    // seeking lock.
    CAutoLock lock(SeekingLock());
    m_Timeline = {};
    ResetRange();
}

// The input pin owns the reader, so lengths, positions and moves are passed on to it; the timeline
// is what this class holds itself.
LONGLONG CPullSeeking::LengthInBytes() { return m_pInput->FileLength(); }
LONGLONG CPullSeeking::UnitStartAt(LONGLONG llAt) { return m_pInput->PacketStartAt(llAt); }
LONGLONG CPullSeeking::ReadPosition() { return m_pInput->ReadPosition(); }
LONGLONG CPullSeeking::ResumePosition() { return m_pInput->ResumePosition(); }
HRESULT CPullSeeking::SeekTo(LONGLONG llStart, LONGLONG llStop, REFERENCE_TIME tSegment) {
    return m_pInput->SeekTo(llStart, llStop, tSegment);
}
const void* CPullSeeking::TraceObject() const { return m_pInput->TraceObject(); }

LONGLONG CPullSeeking::TimelineDuration() { return m_Timeline.Duration(); }

bool CPullSeeking::HasTimeline() {
    // A known timeline answers at once, without touching the file.
    if (m_Timeline.Known()) return true;
    // An empty optional means that the read failed; a short read at the end of the file is a
    // success with a smaller count.
    const auto read = [this](std::uint64_t ullAt, std::span<std::uint8_t> into) -> std::optional<std::size_t> {
        LONG cbRead = 0;
        if (FAILED(m_pInput->ReadAt(static_cast<LONGLONG>(ullAt), static_cast<LONG>(into.size()), into.data(), &cbRead))) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(cbRead);
    };
    // The length is held at 0 or above before the cast, because a negative value would become a
    // huge unsigned one.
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
    // Byte 0 skips the packet search, so the start of the timeline maps to the very start of the
    // file. Any other byte is moved to a packet start, so that cutting begins on a whole packet.
    return ullAt == 0 ? 0 : m_pInput->PacketStartAt(static_cast<LONGLONG>(ullAt));
}

LONGLONG CPullSeeking::BytesToTime(LONGLONG llBytes) {
    // Positions below 0 count as the file's start, since the timeline takes unsigned bytes.
    return m_Timeline.BytesToTime(static_cast<std::uint64_t>(std::max<LONGLONG>(llBytes, 0)));
}

// --------------------------------------------------------------- output pin

CZembrelOutputPin::CZembrelOutputPin(CZembrelFilter* pFilter, CZembrelInputPin* pInput, HRESULT* phr)
    : CTransformOutputPin(L"TS Zembrel output pin", pFilter, phr, L"XForm Out"),
      m_Seeking(static_cast<IPin*>(this), pInput) {}
