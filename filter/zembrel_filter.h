// CZembrelFilter: the DirectShow transform filter around the stride
// converter. Transport stream in, stride stream out.
//
// Input samples may hold any number of bytes. Every whole packet goes out,
// in order: a packet cut across two samples is kept and completed with the
// first bytes of the next one, and a sample with more packets than an
// output buffer holds goes out over several output samples. An unfinished
// packet is dropped, and counted, when the stream breaks: a flush, a stop,
// a discontinuity, a new input connection, a change of the stride record,
// or end of stream. IZembrelStatus (zembrel_status.h) reports the counts.
//
// Its hosts also get the stride record's 12-byte form (stride_record.h).
#pragma once

#include <cstdint>
#include <vector>

#include "stride_converter.h"
#include "stride_record.h"
#include "transform.h"
#include "zembrel_status.h"

class CZembrelFilter : public CTransformFilter,
                       public zembrel::CStrideConverter,
                       public IZembrelStatus,
                       public IZembrelSettings {
public:
    // The creation function of the factory template: a new filter, or null
    // with E_OUTOFMEMORY stored through phr.
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    CZembrelFilter(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CZembrelFilter() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IZembrelStatus
    HRESULT STDMETHODCALLTYPE GetStatus(ZEMBREL_STATUS* pStatus) override;

    // IZembrelSettings
    HRESULT STDMETHODCALLTYPE GetStamps(DWORD* pStamps) override;
    HRESULT STDMETHODCALLTYPE SetStamps(DWORD dwStamps) override;

    // Fills pOut with the next output sample's worth of the input sample:
    // on the first call for pIn the unfinished packet kept from before,
    // completed, and the whole packets of pIn, as many as pOut holds; on
    // further calls for the same pIn what is left of it. The first piece
    // carries the input's properties; later pieces carry no times, media
    // times or media type, and are neither sync points nor discontinuities.
    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pProperties) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;

    // Delivers every output sample that the input sample fills; a sample
    // that completes no packet delivers nothing.
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT EndOfStream() override;
    HRESULT EndFlush() override;
    HRESULT StopStreaming() override;
    // The output's: the record in force is the connected type's (its
    // block, or the default record without one), taken when the connection
    // completes and back to the default when it breaks.
    HRESULT CompleteConnect(PIN_DIRECTION dir, IPin* pReceivePin) override;
    HRESULT BreakConnect(PIN_DIRECTION dir) override;
    // A change of the connected output type, asked for through QueryAccept:
    // kept until the next input sample, which goes out in its record, its
    // first output sample carrying the type (IMediaSample::SetMediaType).
    // The last change agreed before that sample wins.
    HRESULT AcceptOutputChange(const CMediaType* pmt) override;

private:
    // Whether 256 strides of format fit the buffers that the output pin
    // streams into. A change of record while the pin is connected (through
    // QueryAccept) governs the next sample, in the buffers sized for the
    // record before it: one that needs more than they hold is refused, and
    // so is any while their size cannot be read.
    bool FitsOutputBuffers(const MPEG2_TRANSPORT_STRIDE& format) const;

    // Makes format the record in force, and says so in the trace.
    void TakeRecord(const MPEG2_TRANSPORT_STRIDE& format, LPCWSTR pWhy);
    // On the streaming thread, before a sample: the agreed change, if any,
    // becomes the record and the output's connection type.
    HRESULT CarryOutOutputChange();
    // Drops an agreed change not yet carried out, and the type owed.
    void ForgetOutputChange();

    // Takes the input sample in: completes the unfinished packet with its
    // first bytes (or drops it first, at a discontinuity or a new record),
    // and keeps the bytes after its last whole packet. Sets the plan that
    // the Transform calls for this sample work through.
    HRESULT BeginSample(IMediaSample* pIn);
    // Drops the unfinished packet, if any, and counts it. Streaming state:
    // the caller holds the receive lock, or nothing streams.
    void DropUnfinished();
    // Copies what the status reports from the converter after a conversion.
    void PublishStatus(bool bDelivered);

    // Streaming state, under the receive lock.
    std::vector<std::uint8_t> m_Unfinished;  // bytes of a packet still short of its length
    std::vector<std::uint8_t> m_Joined;      // a packet completed from them, to go out first
    std::uint32_t m_dwUnfinishedLength = 0;  // the packet length those bytes count towards
    struct CPlan {
        IMediaSample* pSample = nullptr;  // identity only
        MPEG2_TRANSPORT_STRIDE format{};  // one reading of the record for the whole sample
        const std::uint8_t* pNext = nullptr;
        std::uint32_t cPackets = 0;  // whole packets left at pNext
        bool bJoined = false;        // m_Joined still to go out
        std::uint32_t cPieces = 0;   // output samples filled so far
        bool Done() const { return !bJoined && cPackets == 0; }
    } m_Plan;

    // Converts cPackets packets by format and counts the clock's run.
    void ConvertCounted(const MPEG2_TRANSPORT_STRIDE& format, const std::uint8_t* pSource,
                    std::uint8_t* pDestination, std::uint32_t cPackets);
    // The clock as ticks within its 128-second wrap.
    std::uint64_t ClockTicks() const;
    std::uint64_t m_ullClockRun = 0;  // the clock's whole run, streaming state

    // A change of the output type agreed and not yet carried out, under
    // m_csChange (QueryAccept comes on any thread).
    CCritSec m_csChange;
    CMediaType m_PendingType;
    bool m_bChangePending = false;
    // The changed type that the next delivered output sample carries,
    // streaming state.
    CMediaType m_OwedType;
    bool m_bTypeOwed = false;

    // What GetStatus hands out, as one reading.
    mutable CCritSec m_csStatus;
    ZEMBREL_STATUS m_Status{};
    // The stamps chosen through IZembrelSettings, under m_csStatus; a run
    // reads it once as it starts.
    DWORD m_dwStampsSetting = ZEMBREL_STAMPS_AUTOMATIC;
};
