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
    // The stream's bytes, as the reader gave them at connection.
    LONGLONG Length() const { return m_llLength; }

    // Reads cb bytes at llPosition into pBuffer, on the caller's thread;
    // fewer at the end of the stream (*pcbRead says how many).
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
    LONGLONG Position() const { return m_llPosition; }
    // The end of the range to read.
    LONGLONG StopPosition() const { return m_llStop; }

protected:
    // A sample read: S_OK goes on, anything else stops reading.
    virtual HRESULT Receive(IMediaSample* pSample) = 0;
    // The whole range has been read.
    virtual HRESULT EndOfStream() = 0;
    // A read failed: the stream cannot go on.
    virtual void OnError(HRESULT hr) = 0;

private:
    void ReadLoop();

    const void* m_pTraceObject = nullptr;
    ComPtr<IAsyncReader> m_pReader;
    ComPtr<IMemAllocator> m_pAllocator;
    LONGLONG m_llLength = 0;
    // The range; written only while the thread does not run.
    LONGLONG m_llPosition = 0;
    LONGLONG m_llStop = 0;
    bool m_bDiscontinuity = true;
    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
};
