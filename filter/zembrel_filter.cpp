#include "zembrel_filter.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include <uuids.h>

#include "dshow_platform.h"
#include "trace.h"

namespace {

bool IsTransportStream(const CMediaType* pType) {
    return IsEqualGUID(*pType->Type(), MEDIATYPE_Stream) &&
           IsEqualGUID(*pType->Subtype(), MEDIASUBTYPE_MPEG2_TRANSPORT);
}

// For the trace, while it is on: the test of the stream type named that the
// type fails, if any.
void TraceTypeCheck(const void* pFilter, LPCWSTR pCall, LPCWSTR pWhich, const CMediaType* pType,
                    REFGUID subtype) {
    if (!IsEqualGUID(*pType->Type(), MEDIATYPE_Stream)) {
        TraceWrite(pFilter, L"filter", pCall,
                   L"refuses the %ls type: majortype %ls is not MEDIATYPE_Stream", pWhich,
                   CGuidText(*pType->Type()).Text());
    } else if (!IsEqualGUID(*pType->Subtype(), subtype)) {
        TraceWrite(pFilter, L"filter", pCall, L"refuses the %ls type: subtype %ls is not %ls", pWhich,
                   CGuidText(*pType->Subtype()).Text(), CGuidText(subtype).Text());
    }
}

// For the trace, while it is on: the test that an output type's stride
// record fails, or that the record is taken over.
void TraceRecordCheck(const void* pFilter, const MPEG2_TRANSPORT_STRIDE& format, bool bFitsBuffers) {
    if (!zembrel::IsSafeStrideFormat(format)) {
        TraceWrite(pFilter, L"filter", L"CheckTransform",
                   L"refuses the output type: stride record out of bounds (offset %lu, packet "
                   L"length %lu, stride %lu): a packet of 12 bytes or more must fit its stride "
                   L"behind the offset, and 256 strides must fit in 2 GB",
                   format.dwOffset, format.dwPacketLength, format.dwStride);
    } else if (!bFitsBuffers) {
        TraceWrite(pFilter, L"filter", L"CheckTransform",
                   L"refuses the output type: 256 strides of %lu bytes are more than the output "
                   L"buffers of the connection hold",
                   format.dwStride);
    } else {
        TraceWrite(pFilter, L"filter", L"CheckTransform",
                   L"takes over the stride record: offset %lu, packet length %lu, stride %lu",
                   format.dwOffset, format.dwPacketLength, format.dwStride);
    }
}

bool IsStrideStream(const CMediaType* pType) {
    return IsEqualGUID(*pType->Type(), MEDIATYPE_Stream) &&
           IsEqualGUID(*pType->Subtype(), MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE);
}

std::uint32_t LoadLittleEndian32(const BYTE* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

void StoreLittleEndian32(BYTE* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(value >> (8 * i));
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
    if (pFilter == nullptr) TRACE_NOTE(nullptr, L"filter", L"CreateInstance", L"out of memory");
    if (pFilter == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return pFilter;
}

CZembrelFilter::CZembrelFilter(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT*)
    : CTransformFilter(pName, pUnk, CLSID_ZembrelFilter) {}

CZembrelFilter::~CZembrelFilter() = default;

HRESULT CZembrelFilter::CheckInputType(const CMediaType* mtIn) {
    if (TraceOn()) {
        TraceTypeCheck(TraceObject(), L"CheckInputType", L"input", mtIn, MEDIASUBTYPE_MPEG2_TRANSPORT);
    }
    return IsTransportStream(mtIn) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CZembrelFilter::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
    if (TraceOn()) {
        TraceTypeCheck(TraceObject(), L"CheckTransform", L"input", mtIn, MEDIASUBTYPE_MPEG2_TRANSPORT);
        if (IsTransportStream(mtIn)) {
            TraceTypeCheck(TraceObject(), L"CheckTransform", L"output", mtOut,
                           MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE);
        }
    }
    if (!IsTransportStream(mtIn) || !IsStrideStream(mtOut)) return VFW_E_TYPE_NOT_ACCEPTED;

    // The stride layout is taken from any block of 12 bytes or more,
    // whatever format type the output type names.
    const BYTE* pBlock = mtOut->Format();
    if (pBlock != nullptr && mtOut->FormatLength() >= sizeof(MPEG2_TRANSPORT_STRIDE)) {
        MPEG2_TRANSPORT_STRIDE format;
        format.dwOffset = LoadLittleEndian32(pBlock);
        format.dwPacketLength = LoadLittleEndian32(pBlock + 4);
        format.dwStride = LoadLittleEndian32(pBlock + 8);
        // A layout the converter cannot serve would write past the output
        // buffers or read outside a packet: refuse the type instead.
        if (TraceOn()) TraceRecordCheck(TraceObject(), format, FitsOutputBuffers(format));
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
    BYTE block[sizeof(MPEG2_TRANSPORT_STRIDE)];
    StoreLittleEndian32(block, zembrel::kDefaultStrideFormat.dwOffset);
    StoreLittleEndian32(block + 4, zembrel::kDefaultStrideFormat.dwPacketLength);
    StoreLittleEndian32(block + 8, zembrel::kDefaultStrideFormat.dwStride);
    pMediaType->SetFormat(block, sizeof(block));  // out of memory: offered without a block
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
