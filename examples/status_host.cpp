// A host of the TS Zembrel filter, complete: it builds a DirectShow graph
// of a push source of its own (which reads a transport stream file),
// TS Zembrel and the platform's Null Renderer, runs it to the end and reads
// what the filter saw and did through IZembrelStatus.
//
//   status_host.exe FILE.ts
//
// zembrel.ax must be registered (regsvr32 zembrel.ax). Built in the
// release's examples folder with mingw-w64 for x64 (i686-w64-mingw32-g++-posix
// for x86; README.txt there has the line for the vendor's compiler):
//
//   x86_64-w64-mingw32-g++-posix -std=c++20 -municode -I ../include status_host.cpp
//       -o status_host.exe -lstrmiids -lole32 -luuid -static
//
// The source is the part a host supplies: TS Zembrel converts what an
// upstream pin delivers (MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_TRANSPORT, in
// samples of any size) and does not read files itself. Here the source is
// a small filter written against the COM interfaces alone; a host with base
// classes of its own would derive it from them.
#include <windows.h>

#include <dshow.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <thread>
#include <vector>

#include "zembrel.h"

namespace {

// {C1F400A4-3F08-11D3-9F0B-006008039E37}: the platform's Null Renderer,
// which takes any media type and throws the samples away. mingw-w64's
// headers lack CLSID_NullRenderer (the vendor's SDK has it), so the program
// names it itself, under a name of its own that clashes with neither.
constexpr CLSID kClsidNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

// Bytes per sample the source delivers: deliberately not a whole number of
// 188-byte packets, as a network or tuner source delivers them; the filter
// completes a packet cut across two samples.
constexpr long kSampleBytes = 64 * 1024;

class CFileSource;

// COM interfaces have no virtual destructor: their objects go away through
// Release, which deletes them as what they are.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

// The source's one output pin. Its reference count is the filter's.
class CFileSourcePin : public IPin {
public:
    explicit CFileSourcePin(CFileSource* pFilter) : m_pFilter(pFilter) {}

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IPin: the source connects by handing the downstream pin its one media
    // type, then agrees on the downstream pin's allocator.
    HRESULT STDMETHODCALLTYPE Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override {
        if (pReceivePin == nullptr) return E_POINTER;
        if (m_pPeer != nullptr) return VFW_E_ALREADY_CONNECTED;
        AM_MEDIA_TYPE mt = StreamType();
        if (pmt != nullptr && QueryAccept(pmt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
        HRESULT hr = pReceivePin->ReceiveConnection(this, &mt);
        if (FAILED(hr)) return hr;
        hr = pReceivePin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInput));
        if (SUCCEEDED(hr)) hr = m_pInput->GetAllocator(&m_pAllocator);
        if (SUCCEEDED(hr)) {
            ALLOCATOR_PROPERTIES wanted{4, kSampleBytes, 1, 0};
            ALLOCATOR_PROPERTIES actual{};
            hr = m_pAllocator->SetProperties(&wanted, &actual);
        }
        if (SUCCEEDED(hr)) hr = m_pInput->NotifyAllocator(m_pAllocator, FALSE);
        if (FAILED(hr)) {
            pReceivePin->Disconnect();
            ReleaseConnection();
            return hr;
        }
        m_pPeer = pReceivePin;
        m_pPeer->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE Disconnect() override {
        if (m_pPeer == nullptr) return S_FALSE;
        ReleaseConnection();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** ppPin) override {
        if (ppPin == nullptr) return E_POINTER;
        *ppPin = m_pPeer;
        if (m_pPeer == nullptr) return VFW_E_NOT_CONNECTED;
        m_pPeer->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* pmt) override {
        if (pmt == nullptr) return E_POINTER;
        *pmt = StreamType();  // no format block: nothing for the caller to free
        return m_pPeer != nullptr ? S_OK : VFW_E_NOT_CONNECTED;
    }
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* pInfo) override;
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* pDirection) override {
        if (pDirection == nullptr) return E_POINTER;
        *pDirection = PINDIR_OUTPUT;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* pId) override {
        if (pId == nullptr) return E_POINTER;
        *pId = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(L"Out")));
        if (*pId == nullptr) return E_OUTOFMEMORY;
        std::memcpy(*pId, L"Out", sizeof(L"Out"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* pmt) override {
        if (pmt == nullptr) return E_POINTER;
        return IsEqualGUID(pmt->majortype, MEDIATYPE_Stream) &&
                       IsEqualGUID(pmt->subtype, MEDIASUBTYPE_MPEG2_TRANSPORT)
                   ? S_OK
                   : S_FALSE;
    }
    // The graph is connected pin to pin with ConnectDirect, which needs no
    // list of types; a source that intelligent connection should find
    // would list its type here.
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    // Calls that only an input pin takes.
    HRESULT STDMETHODCALLTYPE EndOfStream() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE EndFlush() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    // Starts delivering data, in samples of kSampleBytes, on a thread of
    // its own; the end of the data is the end of the stream.
    HRESULT Start(const std::vector<BYTE>& data) {
        if (m_pAllocator == nullptr) return VFW_E_NOT_CONNECTED;
        const HRESULT hr = m_pAllocator->Commit();
        if (FAILED(hr)) return hr;
        m_bStop = false;
        m_thread = std::thread([this, &data] { Deliver(data); });
        return S_OK;
    }
    // Stops delivering: a decommitted allocator gives no more buffers.
    void Stop() {
        m_bStop = true;
        if (m_pAllocator != nullptr) m_pAllocator->Decommit();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    static AM_MEDIA_TYPE StreamType() {
        AM_MEDIA_TYPE mt{};
        mt.majortype = MEDIATYPE_Stream;
        mt.subtype = MEDIASUBTYPE_MPEG2_TRANSPORT;
        mt.bFixedSizeSamples = FALSE;
        mt.lSampleSize = 1;
        mt.formattype = FORMAT_None;
        return mt;
    }

    void Deliver(const std::vector<BYTE>& data) {
        for (std::size_t at = 0; at < data.size() && !m_bStop;) {
            IMediaSample* pSample = nullptr;
            if (FAILED(m_pAllocator->GetBuffer(&pSample, nullptr, nullptr, 0))) return;  // stopped
            BYTE* pBuffer = nullptr;
            pSample->GetPointer(&pBuffer);
            const long cb = static_cast<long>(std::min<std::size_t>(
                {data.size() - at, static_cast<std::size_t>(pSample->GetSize()), kSampleBytes}));
            std::memcpy(pBuffer, data.data() + at, static_cast<std::size_t>(cb));
            pSample->SetActualDataLength(cb);
            const HRESULT hr = m_pInput->Receive(pSample);
            pSample->Release();
            if (hr != S_OK) return;  // downstream stopped, flushing or failed
            at += static_cast<std::size_t>(cb);
        }
        if (!m_bStop) m_pPeer->EndOfStream();
    }

    void ReleaseConnection() {
        if (m_pAllocator != nullptr) m_pAllocator->Release();
        if (m_pInput != nullptr) m_pInput->Release();
        if (m_pPeer != nullptr) m_pPeer->Release();
        m_pAllocator = nullptr;
        m_pInput = nullptr;
        m_pPeer = nullptr;
    }

    CFileSource* m_pFilter;
    IPin* m_pPeer = nullptr;
    IMemInputPin* m_pInput = nullptr;
    IMemAllocator* m_pAllocator = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
};

// The source filter: one output pin, the file's bytes in memory.
class CFileSource : public IBaseFilter {
public:
    explicit CFileSource(std::vector<BYTE> data) : m_data(std::move(data)), m_pin(this) {}

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPersist) ||
            IsEqualIID(riid, IID_IMediaFilter) || IsEqualIID(riid, IID_IBaseFilter)) {
            *ppv = static_cast<IBaseFilter*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG cRef = --m_cRef;
        if (cRef == 0) delete this;
        return cRef;
    }

    // IPersist
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassId) override {
        if (pClassId == nullptr) return E_POINTER;
        *pClassId = CLSID_NULL;  // not a registered class
        return S_OK;
    }

    // IMediaFilter: delivery starts when the graph pauses (the renderer
    // holds the first sample until it runs) and ends when it stops.
    HRESULT STDMETHODCALLTYPE Stop() override {
        m_pin.Stop();
        m_state = State_Stopped;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Pause() override {
        if (m_state == State_Stopped) {
            const HRESULT hr = m_pin.Start(m_data);
            if (FAILED(hr)) return hr;
        }
        m_state = State_Paused;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME) override {
        if (m_state == State_Stopped) {
            const HRESULT hr = Pause();
            if (FAILED(hr)) return hr;
        }
        m_state = State_Running;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD, FILTER_STATE* pState) override {
        if (pState == nullptr) return E_POINTER;
        *pState = m_state;
        return S_OK;
    }
    // A push source of a file keeps no time: it delivers as fast as
    // downstream takes the samples.
    HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** ppClock) override {
        if (ppClock == nullptr) return E_POINTER;
        *ppClock = nullptr;
        return S_OK;
    }

    // IBaseFilter
    HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** ppEnum) override;
    HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** ppPin) override {
        if (id == nullptr || ppPin == nullptr) return E_POINTER;
        *ppPin = nullptr;
        if (std::wcscmp(id, L"Out") != 0) return VFW_E_NOT_FOUND;
        *ppPin = &m_pin;
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* pInfo) override {
        if (pInfo == nullptr) return E_POINTER;
        std::wcsncpy(pInfo->achName, m_name, MAX_FILTER_NAME - 1);
        pInfo->achName[MAX_FILTER_NAME - 1] = L'\0';
        pInfo->pGraph = m_pGraph;
        if (m_pGraph != nullptr) m_pGraph->AddRef();
        return S_OK;
    }
    // The graph holds the filter; the filter does not hold the graph.
    HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR name) override {
        m_pGraph = pGraph;
        std::wcsncpy(m_name, name != nullptr ? name : L"", MAX_FILTER_NAME - 1);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

    IPin* Pin() { return &m_pin; }

private:
    virtual ~CFileSource() { m_pin.Stop(); }

    std::atomic<ULONG> m_cRef{1};
    std::vector<BYTE> m_data;
    CFileSourcePin m_pin;
    FILTER_STATE m_state = State_Stopped;
    IFilterGraph* m_pGraph = nullptr;
    WCHAR m_name[MAX_FILTER_NAME] = {};
};

HRESULT CFileSourcePin::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPin)) {
        *ppv = static_cast<IPin*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}
ULONG CFileSourcePin::AddRef() { return m_pFilter->AddRef(); }
ULONG CFileSourcePin::Release() { return m_pFilter->Release(); }
HRESULT CFileSourcePin::QueryPinInfo(PIN_INFO* pInfo) {
    if (pInfo == nullptr) return E_POINTER;
    pInfo->pFilter = m_pFilter;
    m_pFilter->AddRef();
    pInfo->dir = PINDIR_OUTPUT;
    std::wcscpy(pInfo->achName, L"Out");
    return S_OK;
}

// Lists the source's one pin.
class CPinList : public IEnumPins {
public:
    CPinList(IPin* pPin, ULONG next) : m_pPin(pPin), m_next(next) { m_pPin->AddRef(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumPins)) {
            *ppv = static_cast<IEnumPins*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG cRef = --m_cRef;
        if (cRef == 0) delete this;
        return cRef;
    }
    HRESULT STDMETHODCALLTYPE Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override {
        if (ppPins == nullptr) return E_POINTER;
        ULONG cFetched = 0;
        if (cPins > 0 && m_next == 0) {
            ppPins[0] = m_pPin;
            m_pPin->AddRef();
            cFetched = 1;
            m_next = 1;
        }
        if (pcFetched != nullptr) *pcFetched = cFetched;
        return cFetched == cPins ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG cPins) override {
        if (cPins == 0) return S_OK;
        const bool bWasFirst = m_next == 0;
        m_next = 1;
        return bWasFirst && cPins == 1 ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        m_next = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumPins** ppEnum) override {
        if (ppEnum == nullptr) return E_POINTER;
        *ppEnum = new CPinList(m_pPin, m_next);
        return S_OK;
    }

private:
    virtual ~CPinList() { m_pPin->Release(); }

    std::atomic<ULONG> m_cRef{1};
    IPin* m_pPin;
    ULONG m_next;
};

HRESULT CFileSource::EnumPins(IEnumPins** ppEnum) {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = new CPinList(&m_pin, 0);
    return S_OK;
}

// The first pin of pFilter that goes in direction, or null.
IPin* FindPinOf(IBaseFilter* pFilter, PIN_DIRECTION direction) {
    IEnumPins* pEnum = nullptr;
    if (FAILED(pFilter->EnumPins(&pEnum))) return nullptr;
    IPin* pFound = nullptr;
    for (IPin* pPin = nullptr; pFound == nullptr && pEnum->Next(1, &pPin, nullptr) == S_OK;) {
        PIN_DIRECTION pinDirection;
        if (SUCCEEDED(pPin->QueryDirection(&pinDirection)) && pinDirection == direction) {
            pFound = pPin;
        } else {
            pPin->Release();
        }
    }
    pEnum->Release();
    return pFound;
}

bool ReadWholeFile(const wchar_t* pPath, std::vector<BYTE>& data) {
    FILE* pFile = _wfopen(pPath, L"rb");
    if (pFile == nullptr) return false;
    BYTE buffer[65536];
    for (std::size_t cb; (cb = std::fread(buffer, 1, sizeof(buffer), pFile)) > 0;) {
        data.insert(data.end(), buffer, buffer + cb);
    }
    const bool bRead = std::ferror(pFile) == 0;
    std::fclose(pFile);
    return bRead;
}

// Prints what the filter saw and did; false when it has no status.
bool PrintStatus(IBaseFilter* pFilter) {
    IZembrelStatus* pStatus = nullptr;
    if (FAILED(pFilter->QueryInterface(IID_IZembrelStatus, reinterpret_cast<void**>(&pStatus)))) return false;
    ZEMBREL_STATUS status{};
    status.cbSize = sizeof(status);  // the whole record of this header
    const HRESULT hr = pStatus->GetStatus(&status);
    pStatus->Release();
    if (FAILED(hr)) return false;
    std::printf("%llu packets converted, program %u%s, PCR PID 0x%04X%s\n", status.ullPacketsConverted,
                status.wProgramNumber, status.bProgramNumberFound ? "" : " (default)", status.wPcrPid,
                status.bPcrPidFound ? "" : " (default)");
    std::printf("pace %.3f ticks per packet; %llu PCRs read, %llu estimates accepted, %llu rejected\n",
                status.dTicksPerPacket, status.ullPcrsRead, status.ullEstimatesAccepted, status.ullEstimatesRejected);
    std::printf("%llu samples in, %llu out; %llu unfinished packets dropped (%llu bytes)\n",
                status.ullSamplesReceived, status.ullSamplesDelivered, status.ullUnfinishedPacketsDropped,
                status.ullUnfinishedBytesDropped);
    // A filter older than this header fills only the record's first
    // forms, and says so in cbSize.
    if (status.cbSize >= ZEMBREL_STATUS_SECOND_SIZE) {
        std::printf("stride record: offset %lu, packet length %lu, stride %lu\n",
                    static_cast<unsigned long>(status.dwStrideOffset),
                    static_cast<unsigned long>(status.dwStridePacketLength),
                    static_cast<unsigned long>(status.dwStride));
    }
    return true;
}

// Builds source -> TS Zembrel -> Null Renderer, runs it to its end and
// prints the filter's status. Returns the process's exit code.
int ConvertAndReport(std::vector<BYTE> data) {
    IGraphBuilder* pGraph = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(&pGraph));
    if (FAILED(hr)) {
        std::fprintf(stderr, "cannot create the filter graph: 0x%08lX\n", static_cast<unsigned long>(hr));
        return 1;
    }
    CFileSource* pSource = new CFileSource(std::move(data));
    IBaseFilter* pZembrel = nullptr;
    IBaseFilter* pRenderer = nullptr;
    IPin* pSourceOut = nullptr;
    IPin* pZembrelIn = nullptr;
    IPin* pZembrelOut = nullptr;
    IPin* pRendererIn = nullptr;
    int exitCode = 1;
    pSourceOut = pSource->Pin();
    pSourceOut->AddRef();

    hr = CoCreateInstance(CLSID_ZembrelFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&pZembrel));
    if (FAILED(hr)) {
        std::fprintf(stderr, "TS Zembrel is not registered (0x%08lX): run 'regsvr32 zembrel.ax' first\n",
                     static_cast<unsigned long>(hr));
    } else if (FAILED(hr = CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                            reinterpret_cast<void**>(&pRenderer)))) {
        std::fprintf(stderr, "cannot create the Null Renderer: 0x%08lX\n", static_cast<unsigned long>(hr));
    } else if (FAILED(hr = pGraph->AddFilter(pSource, L"Source")) ||
               FAILED(hr = pGraph->AddFilter(pZembrel, L"TS Zembrel")) ||
               FAILED(hr = pGraph->AddFilter(pRenderer, L"Null Renderer"))) {
        std::fprintf(stderr, "cannot add the filters: 0x%08lX\n", static_cast<unsigned long>(hr));
    } else if (FAILED(hr = pZembrel->FindPin(L"In", &pZembrelIn)) ||  // its pins' ids: "In", "Out"
               FAILED(hr = pZembrel->FindPin(L"Out", &pZembrelOut)) ||
               (pRendererIn = FindPinOf(pRenderer, PINDIR_INPUT)) == nullptr) {
        std::fprintf(stderr, "a filter lacks its pins: 0x%08lX\n", static_cast<unsigned long>(hr));
    } else if (FAILED(hr = pGraph->ConnectDirect(pSourceOut, pZembrelIn, nullptr)) ||
               FAILED(hr = pGraph->ConnectDirect(pZembrelOut, pRendererIn, nullptr))) {
        std::fprintf(stderr, "cannot connect the graph: 0x%08lX\n", static_cast<unsigned long>(hr));
    } else {
        IMediaControl* pControl = nullptr;
        IMediaEvent* pEvents = nullptr;
        pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&pControl));
        pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&pEvents));
        long code = 0;
        if (pControl == nullptr || pEvents == nullptr || FAILED(hr = pControl->Run()) ||
            FAILED(hr = pEvents->WaitForCompletion(60'000, &code)) || code != EC_COMPLETE) {
            std::fprintf(stderr, "the graph did not run to its end: 0x%08lX, event %ld\n",
                         static_cast<unsigned long>(hr), code);
        } else {
            // The counts stay as they are until the filter streams again.
            if (PrintStatus(pZembrel)) exitCode = 0;
        }
        if (pControl != nullptr) {
            pControl->Stop();
            pControl->Release();
        }
        if (pEvents != nullptr) pEvents->Release();
    }
    for (IPin* pPin : {pSourceOut, pZembrelIn, pZembrelOut, pRendererIn}) {
        if (pPin != nullptr) pPin->Release();
    }
    if (pRenderer != nullptr) pRenderer->Release();
    if (pZembrel != nullptr) pZembrel->Release();
    pSource->Release();
    pGraph->Release();  // the graph releases the filters it holds
    return exitCode;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: status_host FILE.ts\n");
        return 2;
    }
    std::vector<BYTE> data;
    if (!ReadWholeFile(argv[1], data)) {
        std::fprintf(stderr, "cannot read %ls\n", argv[1]);
        return 1;
    }
    // The graph and the filters are COM objects: COM first, for this thread.
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        std::fprintf(stderr, "cannot start COM\n");
        return 1;
    }
    const int exitCode = ConvertAndReport(std::move(data));
    CoUninitialize();
    return exitCode;
}
