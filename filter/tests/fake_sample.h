// A media sample whose every answer the test sets, and which records what
// the filter set on it.
#pragma once

#include <atomic>
#include <optional>
#include <vector>

#include "dshow_platform.h"
#include "mediatype.h"

// Answers the sample queries from public fields the test fills in, and keeps what the setters were
// given for the test to check afterwards. The flag, length and media type setters write to fields
// of their own, so the matching queries go on giving the test's answers. The two time setters
// instead overwrite the values their queries read, though not the result codes. Setters return
// S_OK whatever they are given.
class CFakeSample final : public IMediaSample {
public:
    // Answers of the queries.
    HRESULT hrGetTime = S_OK;
    REFERENCE_TIME tStart = 0, tStop = 0;
    HRESULT hrGetMediaTime = VFW_E_MEDIA_TIME_NOT_SET;
    LONGLONG mStart = 0, mStop = 0;
    HRESULT hrPreroll = S_FALSE, hrSyncPoint = S_FALSE, hrDiscontinuity = S_FALSE;
    HRESULT hrGetPointer = S_OK;
    std::optional<CMediaType> mediaType;  // reported by GetMediaType when set
    std::vector<BYTE> buffer;
    // Zero counts as a set size: with a buffer of 188 bytes, -1 reports 188 and 0 reports 0.
    long cbSize = -1;  // what GetSize reports; the buffer's own size when negative
    long cbActual = 0;

    // What the filter set.
    bool timeSet = false, mediaTimeSet = false, mediaTypeSet = false;
    // Still empty while mediaTypeSet is true means that only null was passed.
    std::optional<CMediaType> mediaTypeReceived;
    std::optional<BOOL> preroll, syncPoint, discontinuity;
    long cbActualSet = -1;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMediaSample)) {
            *ppv = static_cast<IMediaSample*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    // The count starts at 1 for the test itself and nothing is deleted at 0, so balanced calls
    // bring it back to 1.
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }  // lives on the test's stack

    // A success code other than S_OK also gives a null pointer.
    STDMETHODIMP GetPointer(BYTE** ppBuffer) override {
        *ppBuffer = hrGetPointer == S_OK ? buffer.data() : nullptr;
        return hrGetPointer;
    }
    STDMETHODIMP_(long) GetSize() override {
        return cbSize >= 0 ? cbSize : static_cast<long>(buffer.size());
    }
    STDMETHODIMP GetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override {
        // Any success code fills both times, so VFW_S_NO_STOP_TIME still writes tStop.
        if (SUCCEEDED(hrGetTime)) {
            *pStart = tStart;
            *pEnd = tStop;
        }
        return hrGetTime;
    }
    STDMETHODIMP SetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override {
        timeSet = true;
        // A null pointer is recorded as -1, which tells it apart from a time of 0.
        tStart = pStart ? *pStart : -1;
        tStop = pEnd ? *pEnd : -1;
        return S_OK;
    }
    STDMETHODIMP IsSyncPoint() override { return hrSyncPoint; }
    STDMETHODIMP SetSyncPoint(BOOL b) override {
        syncPoint = b;
        return S_OK;
    }
    STDMETHODIMP IsPreroll() override { return hrPreroll; }
    STDMETHODIMP SetPreroll(BOOL b) override {
        preroll = b;
        return S_OK;
    }
    STDMETHODIMP_(long) GetActualDataLength() override { return cbActual; }
    STDMETHODIMP SetActualDataLength(long cb) override {
        cbActualSet = cb;
        return S_OK;
    }
    // The caller owns the returned type and must free it; S_FALSE with null means no type is
    // attached.
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppType) override {
        if (!mediaType) {
            *ppType = nullptr;
            return S_FALSE;
        }
        *ppType = CreateMediaType(&*mediaType);
        return *ppType != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pType) override {
        mediaTypeSet = true;
        if (pType != nullptr) mediaTypeReceived.emplace(*pType);
        return S_OK;
    }
    STDMETHODIMP IsDiscontinuity() override { return hrDiscontinuity; }
    STDMETHODIMP SetDiscontinuity(BOOL b) override {
        discontinuity = b;
        return S_OK;
    }
    STDMETHODIMP GetMediaTime(LONGLONG* pStart, LONGLONG* pEnd) override {
        if (hrGetMediaTime == S_OK) {
            *pStart = mStart;
            *pEnd = mStop;
        }
        return hrGetMediaTime;
    }
    // GetMediaTime still reports VFW_E_MEDIA_TIME_NOT_SET after this unless the test changes
    // hrGetMediaTime.
    STDMETHODIMP SetMediaTime(LONGLONG* pStart, LONGLONG* pEnd) override {
        mediaTimeSet = true;
        mStart = *pStart;
        mStop = *pEnd;
        return S_OK;
    }

private:
    std::atomic<ULONG> m_cRef{1};
};
