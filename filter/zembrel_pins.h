// The pins of CZembrelFilter.
//
// CZembrelInputPin takes pushed samples as every transform input pin does,
// and also pulls: connected to an upstream pin that answers reads
// (IAsyncReader, as a file source's pin does), it reads the stream on a
// thread of its own from Pause on, in reads of about 1 MiB, and hands every
// read to its own Receive, the path pushed samples take; at the end of the
// file it sends end of stream. It judges at connection what the reader
// holds: 188-byte transport packets in sync, or the connection is refused.
// A file that ends before the length its reader gave (it shrank while
// read, or the reader overstates it) is no ordinary end: every whole packet
// read goes on, the unfinished one is dropped, the application gets
// EC_ERRORABORT with kEndedEarly, and end of stream follows.
//
// CZembrelOutputPin answers IMediaSeeking itself while the input pulls
// (CPullSeeking): the filter reads the file, so it is the one that seeks.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "pcr_timeline.h"
#include "pullpin.h"
#include "source_seeking.h"
#include "transform.h"

class CZembrelFilter;
class CZembrelInputPin;

// The subtype a file source gives a file whose type it does not know.
// {FFFFFFFF-128F-4DD1-AD22-BECFA66CE7AA}
inline constexpr GUID kUnknownStreamSubtype = {
    0xFFFFFFFF, 0x128F, 0x4DD1, {0xAD, 0x22, 0xBE, 0xCF, 0xA6, 0x6C, 0xE7, 0xAA}};

// The reason EC_ERRORABORT gives for a file that ends before the length its
// reader gave: "Reached the end of the file." (ERROR_HANDLE_EOF).
inline constexpr HRESULT kEndedEarly = static_cast<HRESULT>(0x80070026);

class CZembrelInputPin final : public CTransformInputPin {
public:
    CZembrelInputPin(CZembrelFilter* pFilter, HRESULT* phr);
    ~CZembrelInputPin() override;

    // Connected to a reader: the pin pulls. Any thread may ask.
    bool IsPulling() const { return m_bPulling; }

    // Takes the upstream pin's reader when it has one; refuses one that
    // cannot be read.
    HRESULT CheckConnect(IPin* pPin) override;
    // While pulling: Stream as MPEG-2 transport, or with the subtype of an
    // unknown file, and in either case 188-byte packets in sync at the start
    // of the file. The type kept is the transport type.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    // From Pause on, while both pins are connected, the reading thread
    // runs: the filter starts it once it is paused, both pins active (the
    // output's allocator committed) and samples taken.
    HRESULT StartPulling();

    // Stops the reading thread and waits for it; called once the filter
    // has stopped (nothing downstream holds it up then).
    void StopReading() { m_Reader.StopReading(); }

    // The start of the whole packet in step that byte llAt of the file
    // falls in, or of the first one after it, by the sync bytes around it
    // (the file's own 188-byte grid where none are near); a recording with
    // bytes lost or added has its packets off that grid after the damage.
    LONGLONG PacketStartAt(LONGLONG llAt);
    // Where a reading stopped mid-file goes on: the start of the packet it
    // stopped in, counted from where the reading began (its packets are cut
    // from there).
    LONGLONG ResumePosition() const;

    // Moves the reading to llStart (a packet boundary) up to llStop: with
    // the filter running or paused, a flush downstream, the thread stopped,
    // the unfinished packet dropped, a new segment from tSegment, and the
    // reading again from there.
    HRESULT SeekTo(LONGLONG llStart, LONGLONG llStop, REFERENCE_TIME tSegment);

    // Reads cb bytes at llPosition from the file (fewer at its end).
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead) {
        return m_Reader.ReadAt(llPosition, cb, pBuffer, pcbRead);
    }
    LONGLONG FileLength() const { return m_Reader.Length(); }
    LONGLONG ReadPosition() const { return m_Reader.Position(); }

private:
    class CReader final : public CPullPin {
    public:
        explicit CReader(CZembrelInputPin* pPin) : m_pPin(pPin) {}

    protected:
        HRESULT Receive(IMediaSample* pSample) override;
        HRESULT EndOfStream() override;
        void OnError(HRESULT hr) override;
        void EndedEarly(LONGLONG llEnd, LONGLONG llExpected) override;

    private:
        CZembrelInputPin* const m_pPin;
    };

    // Starts the thread at the reader's position; the output stream's
    // offset follows that position.
    HRESULT StartReading();

    CZembrelFilter* const m_pZembrel;
    CReader m_Reader{this};
    std::atomic<bool> m_bPulling{false};  // m_Reader connected, for other threads
};

// IMediaSeeking of the file that the input pin reads: in time
// (TIME_FORMAT_MEDIA_TIME, the PCR timeline from the file's first PCR to its
// last, zembrel::CPcrTimeline) and in bytes (TIME_FORMAT_BYTE), each
// position taken to the start of the whole packet in step it falls in. Its
// IUnknown is the output pin's.
class CPullSeeking final : public CSourceSeeking {
public:
    CPullSeeking(IUnknown* pOwner, CZembrelInputPin* pInput)
        : CSourceSeeking(pOwner, L"pull seeking"), m_pInput(pInput) {}

    // A new file: its PCRs are read again when next asked for.
    void Reset();

protected:
    LONGLONG LengthInBytes() override;
    // The timeline read once, when first needed; false when the file has
    // none.
    bool HasTimeline() override;
    LONGLONG TimelineDuration() override;
    LONGLONG TimeToBytes(LONGLONG llTime) override;
    LONGLONG BytesToTime(LONGLONG llBytes) override;
    LONGLONG UnitStartAt(LONGLONG llAt) override;
    LONGLONG ReadPosition() override;
    LONGLONG ResumePosition() override;
    HRESULT SeekTo(LONGLONG llStart, LONGLONG llStop, REFERENCE_TIME tSegment) override;
    const void* TraceObject() const override;

private:
    CZembrelInputPin* const m_pInput;
    zembrel::CPcrTimeline m_Timeline;  // under the seeking lock
};

class CZembrelOutputPin final : public CTransformOutputPin {
public:
    CZembrelOutputPin(CZembrelFilter* pFilter, CZembrelInputPin* pInput, HRESULT* phr);

    // Its seeking (the base output pin's) asks the filter's GetSeeking
    // first: the pull seeking while the input pulls, else upstream.
    CPullSeeking& PullSeeking() { return m_Seeking; }

private:
    CPullSeeking m_Seeking;
};
