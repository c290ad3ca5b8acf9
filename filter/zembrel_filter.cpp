#include "zembrel_filter.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include <uuids.h>

#include "dshow_platform.h"

namespace {

bool IsTransportStream(const CMediaType* pType) {
    return IsEqualGUID(*pType->Type(), MEDIATYPE_Stream) &&
           IsEqualGUID(*pType->Subtype(), MEDIASUBTYPE_MPEG2_TRANSPORT);
}

bool IsStrideStream(const CMediaType* pType) {
    return IsEqualGUID(*pType->Type(), MEDIATYPE_Stream) &&
           IsEqualGUID(*pType->Subtype(), MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE);
}

// Carries one of the three sample flags over: S_OK sets it, S_FALSE clears
// it, and any other answer is a sample that cannot be trusted.
template <class TQuery, class TSet>
bool CopyFlag(TQuery query, TSet set) {
    const HRESULT hr = query();
    if (hr != S_OK && hr != S_FALSE) return false;
    set(hr == S_OK ? TRUE : FALSE);
    return true;
}

}  // namespace

CUnknown* WINAPI CZembrelFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    auto* pFilter = new (std::nothrow) CZembrelFilter(nullptr, pUnk, phr);
    if (pFilter == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return pFilter;
}

CZembrelFilter::CZembrelFilter(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT*)
    : CTransformFilter(pName, pUnk, CLSID_ZembrelFilter) {}

CZembrelFilter::~CZembrelFilter() = default;

HRESULT CZembrelFilter::CheckInputType(const CMediaType* mtIn) {
    return IsTransportStream(mtIn) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CZembrelFilter::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
    if (!IsTransportStream(mtIn) || !IsStrideStream(mtOut)) return VFW_E_TYPE_NOT_ACCEPTED;

    // The stride layout is taken from any block of 12 bytes or more,
    // whatever format type the output type names.
    const BYTE* pBlock = mtOut->Format();
    if (pBlock != nullptr && mtOut->FormatLength() >= zembrel::kStrideFormatBytes) {
        const MPEG2_TRANSPORT_STRIDE format = zembrel::LoadStrideFormat(pBlock);
        // A layout the converter cannot serve would write past the output
        // buffers or read outside a packet: refuse the type instead.
        if (!zembrel::IsSafeStrideFormat(format)) return VFW_E_TYPE_NOT_ACCEPTED;
        if (!FitsOutputBuffers(format)) return VFW_E_TYPE_NOT_ACCEPTED;
        SetStrideFormat(format);
    }
    return S_OK;
}

bool CZembrelFilter::FitsOutputBuffers(const MPEG2_TRANSPORT_STRIDE& format) const {
    // The output pin holds an allocator from its connection on; until its
    // buffers are sized there is nothing to fit, and a new connection sizes
    // them for the record that it takes over.
    IMemAllocator* const pAllocator = m_pOutput != nullptr ? m_pOutput->Allocator() : nullptr;
    ALLOCATOR_PROPERTIES properties{};
    if (pAllocator == nullptr || FAILED(pAllocator->GetProperties(&properties)) ||
        properties.cbBuffer <= 0) {
        return true;
    }
    return std::uint64_t{zembrel::kPacketsPerSample} * format.dwStride <=
           static_cast<std::uint64_t>(properties.cbBuffer);
}

HRESULT CZembrelFilter::GetMediaType(int iPosition, CMediaType* pMediaType) {
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;

    pMediaType->SetType(&MEDIATYPE_Stream);
    pMediaType->SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE);
    pMediaType->SetFormatType(&FORMAT_None);
    pMediaType->SetTemporalCompression(FALSE);
    pMediaType->SetSampleSize(1);

    // Always the default layout, whatever record was taken over since.
    const zembrel::StrideFormatBlock block = zembrel::StrideFormatBytes(zembrel::kDefaultStrideFormat);
    pMediaType->SetFormat(block.data(), block.size());  // out of memory: offered without a block
    return S_OK;
}

HRESULT CZembrelFilter::DecideBufferSize(IMemAllocator* pAllocator,
                                         ALLOCATOR_PROPERTIES* pProperties) {
    if (pAllocator == nullptr || pProperties == nullptr) return E_POINTER;

    // A record taken over is always safe, so 256 strides fit a LONG.
    const MPEG2_TRANSPORT_STRIDE format = StrideFormat();
    pProperties->cBuffers = 2;
    pProperties->cbBuffer = static_cast<LONG>(zembrel::kPacketsPerSample * format.dwStride);

    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = pAllocator->SetProperties(pProperties, &actual);
    if (FAILED(hr)) return hr;
    if (pProperties->cBuffers > actual.cBuffers || pProperties->cbBuffer > actual.cbBuffer) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CZembrelFilter::Transform(IMediaSample* pIn, IMediaSample* pOut) {
    // Times: the stop is never before the start; none at all becomes 0 to 0.
    REFERENCE_TIME tStart = 0;
    REFERENCE_TIME tStop = 0;
    if (pIn->GetTime(&tStart, &tStop) != S_OK) {
        tStart = 0;
        tStop = 0;
    } else if (tStart > tStop) {
        tStop = tStart;
    }
    pOut->SetTime(&tStart, &tStop);

    LONGLONG mStart = 0;
    LONGLONG mStop = 0;
    if (pIn->GetMediaTime(&mStart, &mStop) == S_OK) pOut->SetMediaTime(&mStart, &mStop);

    AM_MEDIA_TYPE* pType = nullptr;
    pIn->GetMediaType(&pType);
    pOut->SetMediaType(pType);
    DeleteMediaType(pType);

    if (!CopyFlag([&] { return pIn->IsPreroll(); }, [&](BOOL b) { pOut->SetPreroll(b); }) ||
        !CopyFlag([&] { return pIn->IsSyncPoint(); }, [&](BOOL b) { pOut->SetSyncPoint(b); }) ||
        !CopyFlag([&] { return pIn->IsDiscontinuity(); }, [&](BOOL b) { pOut->SetDiscontinuity(b); })) {
        return E_UNEXPECTED;
    }

    // Without both buffers nothing can be converted; an unconverted sample
    // must not travel on, so the stream fails with the reason.
    BYTE* pSource = nullptr;
    BYTE* pDestination = nullptr;
    HRESULT hr = pIn->GetPointer(&pSource);
    if (hr == S_OK && pSource != nullptr) hr = pOut->GetPointer(&pDestination);
    if (hr != S_OK || pSource == nullptr || pDestination == nullptr) {
        return FAILED(hr) ? hr : E_POINTER;
    }

    // Convert the whole packets the input holds (256 in a regular sample),
    // as many as the output buffer has room for: never read past the
    // input's data or write past the output's buffer. One reading of the
    // record serves the conversion and the data length.
    const MPEG2_TRANSPORT_STRIDE format = StrideFormat();
    const auto cbInput = static_cast<unsigned long>(std::max(pIn->GetActualDataLength(), 0L));
    const auto cbOutput = static_cast<unsigned long>(std::max(pOut->GetSize(), 0L));
    const auto count = static_cast<std::int32_t>(
        std::min(cbInput / format.dwPacketLength, cbOutput / format.dwStride));
    ConvertPackets(format, pSource, pDestination, count);
    pOut->SetActualDataLength(static_cast<long>(count) * static_cast<long>(format.dwStride));
    return S_OK;
}
