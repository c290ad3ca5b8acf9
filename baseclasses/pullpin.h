// CPullPin: reads a stream from an upstream pin that only answers reads
// (IAsyncReader), on a thread of its own, and hands each read on as a
// sample. An input pin that pulls holds one as a member: it connects it in
// CheckConnect, starts it when the filter leaves Stopped, stops it when the
// filter stops, and disconnects it in BreakConnect.
//
// The reads come from the reader's own allocator (RequestAllocator), in
// buffers of about 1 MiB; each is stamped with its byte range in
// REFERENCE_TIME units of bytes (start x 10^7), as readers stamp requests.
// At the end of the range read, EndOfStream is called: no one upstream
// sends it.
//
// A read passes on only the bytes the reader filled. IAsyncReader::SyncRead
// answers S_FALSE for a read that reaches the end of the file and says
// nothing of how many bytes it read; so a read asks the reader to fill a
// sample (SyncReadAligned), whose data length then tells, and where that
// form cannot be had (a reader without it, a position off the reader's
// alignment) reads with SyncRead and finds the end of a short read by
// reading single bytes across it. A file that ends before the length its
// reader gave (it shrank, or the reader overstates it) ends the reading
// there: what was read goes on, then EndedEarly and EndOfStream are called.
#pragma once

#include <atomic>
#include <thread>

#include "comptr.h"
#include "dshow_platform.h"

class CPullPin {
public:
    // About 1 MiB a read.
    static constexpr LONG kReadBytes = 1 << 20;

    CPullPin() = default;
    CPullPin(const CPullPin&) = delete;
    CPullPin& operator=(const CPullPin&) = delete;
    virtual ~CPullPin();

    // Takes pUnk's IAsyncReader and an allocator from it, and the stream's
    // length; the range to read becomes the whole stream. E_NOINTERFACE
    // when pUnk reads nothing; any other failure is the reader's.
    HRESULT Connect(IUnknown* pUnk);
    // The object the trace lines name (the filter of the pin that holds this).
    void SetTraceObject(const void* pObject) { m_pTraceObject = pObject; }
    // Stops reading and lets the reader go.
    void Disconnect();
    bool IsConnected() const { return m_pReader != nullptr; }

    IAsyncReader* Reader() const { return m_pReader.Get(); }
    IMemAllocator* Allocator() const { return m_pAllocator.Get(); }
    // The stream's bytes, as the reader gave them at connection, or where
    // the reading found the file to end when that was sooner.
    LONGLONG Length() const { return m_llLength; }

    // Reads cb bytes at llPosition into pBuffer, on the caller's thread;
    // fewer at the end of the stream (*pcbRead says how many, S_FALSE).
    HRESULT ReadAt(LONGLONG llPosition, LONG cb, BYTE* pBuffer, LONG* pcbRead);

    // Starts the thread at the current position (commits the allocator),
    // after the one before has ended.
    HRESULT StartReading();
    // Asks the thread to stop and waits for it. The caller makes sure that
    // it is not waiting downstream for long: a stop or a flush downstream
    // first, so that its Receive returns.
    void StopReading();
    bool IsReading() const { return m_Thread.joinable(); }

    // The next read starts at llStart, a new range up to llStop (clipped to
    // the length); the first sample read there is a discontinuity. Only
    // while not reading.
    void Seek(LONGLONG llStart, LONGLONG llStop);
    // The next read starts at llAt in the same range (a reading that
    // stopped goes on); the first sample read there is a discontinuity.
    // Only while not reading.
    void Resume(LONGLONG llAt);
    LONGLONG Position() const { return m_llPosition; }
    // The end of the range to read.
    LONGLONG StopPosition() const { return m_llStop; }
    // Where the reading of the range began (the last Seek, or 0): the
    // reads since then are cut into packets from here.
    LONGLONG RangeStart() const { return m_llRangeStart; }

protected:
    // A sample read: S_OK goes on, anything else stops reading.
    virtual HRESULT Receive(IMediaSample* pSample) = 0;
    // The whole range has been read.
    virtual HRESULT EndOfStream() = 0;
    // A read failed: the stream cannot go on.
    virtual void OnError(HRESULT hr) = 0;
    // The file ends at llEnd, before llExpected, the end of the range the
    // reader's length promised; EndOfStream follows.
    virtual void EndedEarly(LONGLONG llEnd, LONGLONG llExpected) = 0;

private:
    void ReadLoop();
    // Reads cb bytes at llPosition into pSample's buffer; *pcbRead: the
    // bytes the reader filled (fewer than cb where the file ends sooner).
    HRESULT ReadInto(IMediaSample* pSample, LONGLONG llPosition, LONG cb, LONG* pcbRead);
    // After a SyncRead of cb bytes at llPosition that read fewer: how many,
    // found by single bytes read across the end.
    LONG CountShortRead(LONGLONG llPosition, LONG cb);

    const void* m_pTraceObject = nullptr;
    ComPtr<IAsyncReader> m_pReader;
    ComPtr<IMemAllocator> m_pAllocator;
    LONG m_cbAlign = 1;  // the alignment of the reader's allocator
    // Read on any thread; lowered by the reading thread where the file ends.
    std::atomic<LONGLONG> m_llLength{0};
    // The range; written only while the thread does not run, and by the
    // thread as it ends where the file ends early.
    LONGLONG m_llRangeStart = 0;
    LONGLONG m_llPosition = 0;
    LONGLONG m_llStop = 0;
    bool m_bDiscontinuity = true;
    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
};
