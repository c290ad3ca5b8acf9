// CZembrelFilter: the DirectShow transform filter around the stride
// converter. Transport stream in, stride stream out.
//
// Input samples may hold any number of bytes. Every whole packet goes out,
// in order: a packet cut across two samples is kept and completed with the
// first bytes of the next one, and a sample with more packets than an
// output buffer holds goes out over several output samples. An unfinished
// packet is dropped, and counted, when the stream breaks: a flush, a stop,
// a discontinuity, a new input connection, a change of the stride record,
// a seek, or end of stream. The core's CSampleAssembler does this work; the
// filter hands it each sample with the record read for it. IZembrelStatus
// (zembrel.h) reports the counts, and what the conversion's walk met (a
// StreamReport told by the converter): the facts a report of the run needs.
//
// The input pin takes pushed samples, or reads a file itself from an
// upstream pin that answers reads (zembrel_pins.h). The output's stamps are
// chosen as each run starts (ChooseStamps): byte positions to a file sink,
// the stream's PCR timeline in pull mode, the input's times otherwise,
// unless IZembrelSettings chose one kind.
//
// Its hosts also get the stride record's 12-byte form (stride_record.h).
//
// A graph editor finds the filter's property page through
// ISpecifyPropertyPages, and a saved graph keeps the filter's settings
// through IPersistStream: a record of 8 bytes, its version (1) and the
// stamps setting, each a little-endian 32-bit number.
#pragma once

#include <cstdint>
#include <vector>

#include <ocidl.h>

#include "sample_assembler.h"
#include "stride_converter.h"
#include "stream_report.h"
#include "stride_record.h"
#include "transform.h"
#include "zembrel.h"

class CZembrelInputPin;
class CZembrelOutputPin;

class CZembrelFilter : public CTransformFilter,
                       public IZembrelStatus,
                       public IZembrelSettings,
                       public ISpecifyPropertyPages,
                       public IPersistStream {
    friend class CZembrelInputPin;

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

    // The record in force; safe to call from any thread. Set when the output
    // connects, breaks or changes its type.
    MPEG2_TRANSPORT_STRIDE StrideFormat() const { return m_Converter.StrideFormat(); }
    void SetStrideFormat(const MPEG2_TRANSPORT_STRIDE& format) { m_Converter.SetStrideFormat(format); }
    // The converter's state, read only (streaming state: as BeginSample).
    const zembrel::CStrideConverter& Converter() const noexcept { return m_Converter; }

    // IZembrelSettings
    HRESULT STDMETHODCALLTYPE GetStamps(DWORD* pStamps) override;
    HRESULT STDMETHODCALLTYPE SetStamps(DWORD dwStamps) override;

    // ISpecifyPropertyPages: the filter's one page, CLSID_ZembrelPropertyPage.
    HRESULT STDMETHODCALLTYPE GetPages(CAUUID* pPages) override;

    // IPersist, for IBaseFilter and IPersistStream alike: CLSID_ZembrelFilter.
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClsID) override;
    // IPersistStream. IsDirty: S_OK when a setting changed since the last
    // Save that cleared the mark (or the last Load), else S_FALSE. Load
    // reads the record through as many reads as the stream needs and takes
    // it whole or nothing of it: a record of another version, a short one,
    // one with a value out of range or a stream that fails gives E_FAIL and
    // leaves the settings and the dirty mark as they were. A change takes
    // effect at the next run.
    HRESULT STDMETHODCALLTYPE IsDirty() override;
    HRESULT STDMETHODCALLTYPE Load(IStream* pStream) override;
    HRESULT STDMETHODCALLTYPE Save(IStream* pStream, BOOL fClearDirty) override;
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* pcbSize) override;

    // The sample path, which Receive runs for each input sample: BeginSample
    // takes pIn in (the assembler completes the unfinished packet kept from
    // before with its first bytes and keeps what follows its last whole
    // packet), then each Transform fills one output sample with the next
    // piece of it, until nothing of it is left. Streaming state: under the
    // receive lock, or while nothing streams.
    //
    // BeginSample counts the sample and reads its buffer, its discontinuity
    // flag and the record in force, once for the whole sample.
    HRESULT BeginSample(IMediaSample* pIn);
    // Fills pOut with as many packets of the begun sample as it holds, the
    // completed one first, and stamps it. The first piece carries the
    // input's properties; later pieces carry no times, media times or media
    // type, and are neither sync points nor discontinuities. A failure
    // means the stream cannot go on.
    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pProperties) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;

    // Begins the sample and delivers every output sample that it fills; a
    // sample that completes no packet delivers nothing.
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT EndOfStream() override;
    HRESULT EndFlush() override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    // The output's: the record in force is the connected type's (its
    // block, or the default record without one), taken when the connection
    // completes and back to the default when it breaks.
    HRESULT CompleteConnect(PIN_DIRECTION dir, IPin* pReceivePin) override;
    HRESULT BreakConnect(PIN_DIRECTION dir) override;
    // Stops as every transform does, then waits for the input pin's
    // reading thread, if it pulls.
    HRESULT STDMETHODCALLTYPE Stop() override;
    // Pauses as every transform does; from Stopped, then starts the input
    // pin's reading thread, if it pulls.
    HRESULT STDMETHODCALLTYPE Pause() override;

    // The filter's own seeking of the stream, which the output pin answers
    // IMediaSeeking with before anything upstream: while the input pin
    // pulls, the seeking of the file it reads (S_OK, one reference);
    // otherwise none (S_FALSE, null).
    HRESULT GetSeeking(IMediaSeeking** ppSeeking) override;

    // A change of the connected output type, asked for through QueryAccept:
    // kept until the next input sample, which goes out in its record, its
    // first output sample carrying the type (IMediaSample::SetMediaType).
    // The last change agreed before that sample wins.
    HRESULT AcceptOutputChange(const CMediaType* pmt) override;

protected:
    CTransformInputPin* CreateInputPin(HRESULT* phr) override;
    CTransformOutputPin* CreateOutputPin(HRESULT* phr) override;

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

    // Drops the unfinished packet, if any, and counts it. Streaming state:
    // the caller holds the receive lock, or nothing streams.
    void DropUnfinished();
    // Copies what the status reports from the converter and the assembler.
    void PublishStatus();
    // The input pin reads from llPosition on: the output stream's offset is
    // that of its packet; after a seek (bSeek) the unfinished packet is
    // dropped and the stream time starts afresh. Under the receive lock,
    // with the reading thread stopped.
    void ReadFrom(LONGLONG llPosition, bool bSeek);
    // How the input pin takes the stream while connected: push or pull.
    DWORD InputMode() const;
    // The stamps a run gives its output samples, from the setting and the
    // graph around the filter; never AUTOMATIC.
    DWORD ChooseStamps();

    // The pins as made by CreateInputPin and CreateOutputPin; owned by the
    // base class.
    CZembrelInputPin* m_pZembrelInput = nullptr;
    CZembrelOutputPin* m_pZembrelOutput = nullptr;

    // Streaming state, under the receive lock: the converter, the
    // assembler that feeds it, and the report its walk tells of what every
    // conversion met, which the status hands on.
    zembrel::CStrideConverter m_Converter;
    zembrel::StreamReport m_Report;
    zembrel::CSampleAssembler m_Assembler{m_Converter};
    DWORD m_dwStamps = ZEMBREL_STAMPS_INPUT_TIMES;  // the stamps of this run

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
    // Whether the settings changed since they were last saved or loaded,
    // under m_csStatus.
    bool m_bSettingsDirty = false;
};
