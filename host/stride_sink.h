// CStrideSink: the end of the graph. Its one input pin takes the stride
// stream (MEDIATYPE_Stream / MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE in the
// 4, 188, 192 layout), hands every sample to a callback in arrival order
// (its bytes, or the sample itself for a callback that keeps it while
// another thread writes it), and after end of stream tells the graph
// EC_COMPLETE (once the graph runs). It counts as a renderer (IAMFilterMiscFlags), so the
// graph waits for its EC_COMPLETE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "comptr.h"

#include "basefilter.h"
#include "completion.h"
#include "inputpin.h"

// Takes the bytes of one sample. An exception fails the stream; its text
// is kept as the reason (ErrorText).
using StrideWriter = std::function<void(std::span<const std::uint8_t>)>;

// A sample the sink received, held: its bytes stay valid for as long as a
// copy of this lives, after the callback has returned and after the graph
// has stopped, but not after COM has ended on the thread that made the
// graph (the allocator's module may go then). Its allocator is held as
// well, and given up last, so that giving the sample back finds it: when
// this is destroyed and when it is assigned over (the platform's sample
// does not keep its allocator alive, and its allocator may be the graph's
// last after the graph has gone).
struct HeldStrideSample {
    ComPtr<IMemAllocator> pAllocator;
    ComPtr<IMediaSample> pSample;
    const std::uint8_t* pData = nullptr;
    std::size_t cbData = 0;

    HeldStrideSample() = default;
    HeldStrideSample(const HeldStrideSample&) = default;
    HeldStrideSample(HeldStrideSample&&) noexcept = default;
    // What this held goes with other, which gives it up as it is destroyed.
    HeldStrideSample& operator=(HeldStrideSample other) noexcept {
        std::swap(pAllocator, other.pAllocator);
        std::swap(pSample, other.pSample);
        std::swap(pData, other.pData);
        std::swap(cbData, other.cbData);
        return *this;
    }
    ~HeldStrideSample() = default;
};

// Takes one sample; may keep it (a copy) to use its bytes later. Until
// it is given back, the filter upstream has one buffer less to fill. An
// exception fails the stream, as for a StrideWriter.
using StrideSampleTaker = std::function<void(HeldStrideSample)>;

class CStrideSink;

class CStrideSinkPin final : public CBaseInputPin {
public:
    CStrideSinkPin(CStrideSink* pSink, CCritSec* pLock, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT STDMETHODCALLTYPE Receive(IMediaSample* pSample) override;
    HRESULT STDMETHODCALLTYPE EndOfStream() override;
    HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;

private:
    CStrideSink* const m_pSink;
};

class CStrideSink final : public CBaseFilter, public IAMFilterMiscFlags {
public:
    // A new sink, held by the one reference returned; null when out of
    // memory.
    static ComPtr<CStrideSink> Create(StrideWriter writer);
    // A new sink that hands over the samples themselves; its allocator is
    // given more buffers for the samples that the taker keeps.
    static ComPtr<CStrideSink> CreateHolding(StrideSampleTaker taker);

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IAMFilterMiscFlags
    ULONG STDMETHODCALLTYPE GetMiscFlags() override;

    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME tStart) override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    std::uint64_t BytesWritten() const { return m_cbWritten.load(); }
    bool EndOfStreamReached() const { return m_bEndOfStream.load(); }
    // Why the stream failed here, or empty; read it after the stop.
    std::string ErrorText() const;

private:
    friend class CStrideSinkPin;
    explicit CStrideSink(StrideSampleTaker taker);
    static ComPtr<CStrideSink> Make(StrideSampleTaker taker);
    // The stream has ended: EC_COMPLETE now if running, else on Run.
    void Complete();

    CCritSec m_csFilter;
    CCritSec m_csReceive;  // serialises Receive and EndOfStream with Stop
    StrideSampleTaker m_Taker;
    std::unique_ptr<CStrideSinkPin> m_pPin;
    std::atomic<std::uint64_t> m_cbWritten{0};
    std::atomic<bool> m_bEndOfStream{false};
    bool m_bHolding = false;  // made by CreateHolding: its allocator gets more buffers

    CCompletionNotice m_Completion;

    mutable std::mutex m_csError;
    std::string m_ErrorText;
};
