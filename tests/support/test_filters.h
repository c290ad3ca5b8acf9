// Small filters on our base classes for tests that push samples through a
// real filter graph: a source that delivers a list of samples from its own
// streaming thread, a pass-through transform, and a sink (a renderer) that
// records what arrives and signals EC_COMPLETE at end of stream.
//
// Each Create returns an object with one reference, held by the caller's
// ComPtr. Counters and records may be read from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comptr.h"

#include "completion.h"
#include "dshow_platform.h"
#include "pushpin.h"
#include "transform.h"

namespace zembrel::test {


// COM on this thread for the scope, as every test thread needs it.
class ComScope {
public:
    ComScope() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    HRESULT Result() const { return m_hr; }

private:
    HRESULT m_hr;
};

// The object's reference count, by an AddRef and Release pair.
ULONG RefCount(IUnknown* pUnknown);

// The pin's identifier, from QueryId; empty on failure.
std::wstring PinId(IPin* pPin);

// {C1F400A4-3F08-11D3-9F0B-006008039E37}: the platform's Null Renderer,
// which takes any media type, throws the samples away and, on a clock,
// sends quality messages upstream for late ones.
inline constexpr CLSID kClsidNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3,
                                             {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

// MEDIATYPE_Stream with the given subtype, fixed 1-byte samples, no format.
CMediaType StreamType(const GUID& subtype);

// The stride stream type with record as its 12-byte format block.
CMediaType StrideType(const MPEG2_TRANSPORT_STRIDE& record);

// A sample that the source delivers.
struct SourceSample {
    std::vector<BYTE> data;
    std::optional<std::pair<REFERENCE_TIME, REFERENCE_TIME>> times;
    std::optional<std::pair<LONGLONG, LONGLONG>> mediaTimes;
    bool bSyncPoint = false;
    bool bPreroll = false;
    bool bDiscontinuity = false;
    std::optional<CMediaType> mediaType;  // a type change carried by the sample
    bool bStartOnly = false;              // of times, only the start is set
};

// What the sink saw of a sample.
struct ReceivedSample {
    std::vector<BYTE> data;
    HRESULT hrTime = E_FAIL;
    REFERENCE_TIME tStart = 0;
    REFERENCE_TIME tStop = 0;
    HRESULT hrMediaTime = E_FAIL;
    LONGLONG llMediaStart = 0;
    LONGLONG llMediaStop = 0;
    bool bSyncPoint = false;
    bool bPreroll = false;
    bool bDiscontinuity = false;
    std::optional<CMediaType> mediaType;
};

// ------------------------------------------------------------------ source

// Cuts a byte stream into samples of the given sizes, taken in turn and
// over again from the first when the list runs out, the last sample
// holding what is left. Each sample has no times and no flags.
std::vector<SourceSample> SplitIntoSamples(const std::vector<BYTE>& bytes, const std::vector<std::size_t>& sizes);

// A source that seeks: its output pin answers IMediaSeeking in media time
// with these, and records what it is asked to do.
struct SourceSeeking {
    LONGLONG llDuration = 0;
    DWORD dwCapabilities = 0;
};

// A SetPositions call that reached the source.
struct SeekRequest {
    LONGLONG llCurrent = 0;
    DWORD dwCurrentFlags = 0;
    LONGLONG llStop = 0;
    DWORD dwStopFlags = 0;
};

struct SourceOptions {
    // The sample of this index (from 0), or none to end the stream.
    std::function<std::optional<SourceSample>(std::uint64_t index)> next;
    // End of stream after the last sample.
    bool bEndOfStream = true;
    // Whether each run (leaving the stopped state) goes on from the first
    // sample not yet taken with S_OK; otherwise each run starts at sample 0.
    bool bResume = false;
    // The buffer size asked of the negotiated allocator; 0: the largest of
    // the listed samples. A sample larger than the buffers comes from a
    // second allocator of the source's own, as an upstream may deliver.
    LONG cbBuffer = 0;
    // The output pin answers IMediaSeeking; without, it has none.
    std::optional<SourceSeeking> seeking;
};

class CTestSource;

// Delivers from the time the filter leaves the stopped state. Takes
// quality messages (IQualityControl) and, when the options say so, seeks
// (IMediaSeeking), recording both.
class CTestSourcePin final : public CPushPin, public IQualityControl, public IMediaSeeking {
public:
    CTestSourcePin(CTestSource* pFilter, CCritSec* pLock, HRESULT* phr);
    ~CTestSourcePin() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* pSelf, Quality q) override;
    HRESULT STDMETHODCALLTYPE SetSink(IQualityControl* piqc) override;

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
    HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                           DWORD dwStopFlags) override;
    HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    HRESULT STDMETHODCALLTYPE SetRate(double dRate) override;
    HRESULT STDMETHODCALLTYPE GetRate(double* pdRate) override;
    HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG* pllPreroll) override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;

private:
    void Stream() override;
    // The result of a buffer request or, when bDelivered, of a delivery.
    void Record(HRESULT hr, bool bDelivered);
    // A buffer for a sample of cbData bytes: from the negotiated allocator,
    // or from the source's own when it is too small.
    HRESULT GetBufferFor(std::size_t cbData, IMediaSample** ppSample);

    CTestSource* const m_pSource;
    ComPtr<IMemAllocator> m_pLargeAllocator;  // streaming thread only
    LONG m_cbLarge = 0;
};

// One output pin "Out" offering one type. Leaving the stopped state starts
// a thread that delivers the samples in order, stops at the first that is
// not taken with S_OK, and then (when asked) delivers end of stream.
class CTestSource final : public CBaseFilter {
public:
    static ComPtr<CTestSource> Create(const CMediaType& mt, std::vector<SourceSample> samples,
                                      bool bEndOfStream = true);
    // A list with other options, or (with no list) samples made as they
    // are asked for.
    static ComPtr<CTestSource> Create(const CMediaType& mt, std::vector<SourceSample> samples,
                                      SourceOptions options);

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;
    CTestSourcePin* OutputPin() { return &m_Pin; }

    // The downstream answers, one per sample delivered, and of the end of
    // stream; complete once the filter has stopped.
    std::vector<HRESULT> DeliveryResults();
    // The downstream answer to the end of stream. The graph reports the
    // stream complete while the streaming thread may not yet have seen that
    // answer: it is waited for, up to 10 s (S_FALSE when none came).
    HRESULT EndOfStreamResult();
    // Waits until this many samples have been delivered; false on timeout.
    bool WaitForResults(size_t cResults, DWORD dwMilliseconds);
    // Samples delivered and taken with S_OK, and delivered and refused, in
    // all runs.
    std::uint64_t Taken() const { return m_cTaken; }
    std::uint64_t Refused() const { return m_cRefused; }
    // The quality messages that reached the output pin, with their senders
    // (identity only), and the seeks it was asked for.
    std::vector<Quality> QualityMessages();
    std::vector<IBaseFilter*> QualitySenders();
    std::vector<SeekRequest> SeekRequests();

private:
    friend class CTestSourcePin;
    CTestSource(const CMediaType& mt, std::vector<SourceSample> samples, SourceOptions options);

    CCritSec m_csFilter;
    const CMediaType m_mt;
    const std::vector<SourceSample> m_Samples;
    const SourceOptions m_Options;
    std::atomic<std::uint64_t> m_cTaken{0};
    std::atomic<std::uint64_t> m_cRefused{0};
    std::uint64_t m_nNext = 0;  // the first sample of the next run, with bResume
    std::mutex m_Mutex;
    std::condition_variable m_Delivered;
    std::vector<HRESULT> m_Results;
    HRESULT m_hrEndOfStream = S_FALSE;
    bool m_bEndOfStreamAnswered = false;
    std::vector<Quality> m_QualityMessages;
    std::vector<IBaseFilter*> m_QualitySenders;
    std::vector<SeekRequest> m_SeekRequests;
    LONGLONG m_llCurrent = 0;
    LONGLONG m_llStop = 0;
    double m_dRate = 1.0;
    CTestSourcePin m_Pin;  // last: made after, and gone before, what it uses
};

// ------------------------------------------------------------- transform

// A transform that passes samples through unchanged. Input: any
// MEDIATYPE_Stream type; output: the input's type.
class CTestPassThrough final : public CTransformFilter {
public:
    static ComPtr<CTestPassThrough> Create();

    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    // Counts the messages and answers with m_hrAlterQuality.
    HRESULT AlterQuality(Quality q) override;

    CTransformInputPin* InputPin() { return static_cast<CTransformInputPin*>(GetPin(0)); }
    CTransformOutputPin* OutputPin() { return static_cast<CTransformOutputPin*>(GetPin(1)); }

    // The result Transform gives for the sample at an index from 0 (after
    // copying it); S_OK when unset.
    std::function<HRESULT(int)> m_TransformResult;
    // Fails this many DecideBufferSize calls with E_FAIL first.
    int m_cDecideFailures = 0;

    struct DecideCall {
        IMemAllocator* pAllocator;          // identity only, no reference
        ALLOCATOR_PROPERTIES props;         // as the call received them
        const ALLOCATOR_PROPERTIES* pProps; // identity of the record passed
    };
    std::vector<DecideCall> m_DecideCalls;
    std::atomic<int> m_cTransform{0};
    std::atomic<int> m_cStartStreaming{0};
    std::atomic<int> m_cStopStreaming{0};
    std::atomic<int> m_cAlterQuality{0};
    std::atomic<HRESULT> m_hrAlterQuality{S_FALSE};

private:
    CTestPassThrough();
};

// -------------------------------------------------------------------- sink

struct SinkOptions {
    bool bOfferAllocator = true;                       // GetAllocator succeeds
    std::optional<ALLOCATOR_PROPERTIES> requirements;  // else E_NOTIMPL
    GUID majortype = GUID_NULL;                        // GUID_NULL accepts any
    // What GetAllocator hands out (one new reference a call), in place of
    // the pin's own allocator.
    std::function<ComPtr<IMemAllocator>()> makeAllocator;
    // Sees every sample that reaches the pin, with whether the pin took it,
    // on the streaming thread.
    std::function<void(IMediaSample* pSample, bool bTaken)> onReceive;
    // Refuses (S_FALSE) the samples it says true of, as a sink that takes
    // no more; on the streaming thread, before onReceive.
    std::function<bool(IMediaSample* pSample)> refuse;
    // Runs on the thread that delivers each end of stream the pin takes,
    // before it is counted: what a renderer does at the end (the platform's
    // ask the stop position upstream).
    std::function<void()> onEndOfStream;
    // Keeps a copy of every sample taken, for Samples(); off for long runs.
    bool bKeepSamples = true;
    // Decides on each type offered for a connection or a change, after
    // the major type; S_OK when unset.
    std::function<HRESULT(const CMediaType& mt)> checkType;
    // The types the pin lists (EnumMediaTypes), in order; none when empty.
    std::vector<CMediaType> offered;
    // What NotifyAllocator answers when it is a failure: every connection
    // then fails after the type was agreed and the upstream pin completed
    // its side.
    HRESULT hrNotifyAllocator = S_OK;
};

class CTestSink;

class CTestSinkPin final : public CBaseInputPin {
public:
    CTestSinkPin(CTestSink* pFilter, CCritSec* pLock, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** ppAllocator) override;
    HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) override;
    HRESULT STDMETHODCALLTYPE Receive(IMediaSample* pSample) override;
    HRESULT STDMETHODCALLTYPE EndOfStream() override;
    HRESULT STDMETHODCALLTYPE BeginFlush() override;
    HRESULT STDMETHODCALLTYPE EndFlush() override;
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                         double dRate) override;

private:
    CTestSink* const m_pSink;
};

// One input pin "In" that records samples. A renderer to the graph
// (IAMFilterMiscFlags): end of stream while running, or on the next Run,
// sends EC_COMPLETE.
class CTestSink final : public CBaseFilter, public IAMFilterMiscFlags {
public:
    static ComPtr<CTestSink> Create(SinkOptions options = {});

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Pause() override;
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME tStart) override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;
    CTestSinkPin* InputPin() { return &m_Pin; }

    std::vector<ReceivedSample> Samples();
    // Sends a quality message to the pin upstream, as a renderer does.
    HRESULT SendQuality(const Quality& q);
    // Waits until end of stream has come this many times in all; false on
    // timeout.
    bool WaitForEndOfStream(int cEndOfStream, DWORD dwMilliseconds);

    const SinkOptions m_Options;
    std::atomic<int> m_cEndOfStream{0};
    std::atomic<int> m_cBeginFlush{0};
    std::atomic<int> m_cEndFlush{0};
    std::atomic<int> m_cNewSegment{0};
    std::atomic<IMemAllocator*> m_pNotifiedAllocator{nullptr};  // identity only
    ALLOCATOR_PROPERTIES m_NotifiedProps{};
    std::atomic<std::uint64_t> m_cTaken{0};    // samples taken
    std::atomic<std::uint64_t> m_cRefused{0};  // samples refused (stopped, flushing)

private:
    friend class CTestSinkPin;
    explicit CTestSink(SinkOptions options);
    void Record(IMediaSample* pSample);
    void SignalEndOfStream();

    CCritSec m_csFilter;
    std::mutex m_Mutex;
    std::condition_variable m_EndOfStream;
    std::vector<ReceivedSample> m_Samples;
    CCompletionNotice m_Completion;
    CTestSinkPin m_Pin;
};

// The question a renderer asks as its stream ends, as the platform's do:
// the stop position of the seeking upstream, on the thread that delivers
// the end. Hook() is a sink's onEndOfStream: at the first end of stream it
// signals WaitForEnd, gives the test half a second to begin what may hold
// the filter meanwhile (a seek, a stop), then asks pSeeking, and lets the
// end go on without the answer after ten seconds, so that a filter that
// would hang fails the test instead.
class CEndOfStreamQuestion {
public:
    CEndOfStreamQuestion();
    CEndOfStreamQuestion(const CEndOfStreamQuestion&) = delete;
    CEndOfStreamQuestion& operator=(const CEndOfStreamQuestion&) = delete;
    ~CEndOfStreamQuestion();

    std::function<void()> Hook();
    // The seeking asked; set before the stream ends.
    void AskOf(IMediaSeeking* pSeeking) { m_pSeeking = pSeeking; }
    bool WaitForEnd(DWORD dwMilliseconds);
    // Whether the question was answered in time; waits for the answer.
    bool Answered();

private:
    ComPtr<IMediaSeeking> m_pSeeking;
    HANDLE m_hEnded;
    std::thread m_Asker;
    std::atomic<bool> m_bAsked{false};
    std::atomic<bool> m_bDone{false};
    std::atomic<bool> m_bInTime{false};
};

}  // namespace zembrel::test
