// CZembrelFilter: the DirectShow transform filter around the stride
// converter. Transport stream in, stride stream out, 256 packets a sample.
// Its hosts also get the stride record's 12-byte form (stride_record.h).
#pragma once

#include "stride_converter.h"
#include "stride_record.h"
#include "transform.h"
#include "zembrel_clsid.h"

class CZembrelFilter : public CTransformFilter, public zembrel::CStrideConverter {
public:
    // The creation function of the factory template: a new filter, or null
    // with E_OUTOFMEMORY stored through phr.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    CZembrelFilter(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CZembrelFilter() override;

    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pProperties) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;

private:
    // Whether 256 strides of format fit the buffers that the output pin
    // streams into. A record taken over while the pin is connected (through
    // QueryAccept, say) governs the next sample at once, in the buffers
    // sized for the record before it: one that needs more than they hold
    // would leave packets of every sample unconverted, so it is refused.
    bool FitsOutputBuffers(const MPEG2_TRANSPORT_STRIDE& format) const;
};
