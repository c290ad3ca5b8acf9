#include "zembrel_filter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <system_error>

#include <uuids.h>
// The tuner and capture pipelines' name for the same transport stream.
#include <ks.h>
#include <ksmedia.h>
#include <bdamedia.h>

#include "comptr.h"
#include "dshow_platform.h"
#include "trace.h"
#include "zembrel_pins.h"

namespace {

// The input: 188-byte transport packets, under the subtype of either
// DirectShow's own filters or of tuner and capture (BDA) pipelines.
bool IsTransportStream(const CMediaType* pType) {
    return IsEqualGUID(*pType->Type(), MEDIATYPE_Stream) &&
           (IsEqualGUID(*pType->Subtype(), MEDIASUBTYPE_MPEG2_TRANSPORT) ||
            IsEqualGUID(*pType->Subtype(), KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT));
}

// For the trace, while it is on: the test of the stream type named that the
// type fails, if any. bTaken: the side takes the type's subtype, which
// pExpected names.
void TraceTypeCheck(const void* pFilter, LPCWSTR pCall, LPCWSTR pWhich, const CMediaType* pType, bool bTaken,
                    LPCWSTR pExpected) {
    if (!IsEqualGUID(*pType->Type(), MEDIATYPE_Stream)) {
        TraceWrite(pFilter, L"filter", pCall,
                   L"refuses the %ls type: majortype %ls is not MEDIATYPE_Stream", pWhich,
                   CGuidText(*pType->Type()).Text());
    } else if (!bTaken) {
        TraceWrite(pFilter, L"filter", pCall, L"refuses the %ls type: subtype %ls is not %ls", pWhich,
                   CGuidText(*pType->Subtype()).Text(), pExpected);
    }
}

constexpr LPCWSTR kInputSubtypes = L"MEDIASUBTYPE_MPEG2_TRANSPORT or KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT";

// For the trace, while it is on: the test that an output type's stride
// record fails, if any.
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
    }
}

// The stride record that an output type names: its block's, read from any
// block of 12 bytes or more whatever format type the type names, and the
// default record for a type without one.
MPEG2_TRANSPORT_STRIDE RecordOf(const CMediaType& type) {
    const BYTE* pBlock = type.Format();
    if (pBlock == nullptr || type.FormatLength() < zembrel::kStrideFormatBytes) return zembrel::kDefaultStrideFormat;
    return zembrel::LoadStrideFormat(pBlock);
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

// Runs the body of an operation that the platform or a host calls: no C++
// exception leaves it, out of memory becomes E_OUTOFMEMORY and anything
// else (a lock that cannot be taken, say) E_UNEXPECTED.
template <class TBody>
HRESULT NoThrow(TBody body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        TRACE_NOTE(nullptr, L"filter", L"operation", L"out of memory");
        return E_OUTOFMEMORY;
    } catch (...) {
        TRACE_NOTE(nullptr, L"filter", L"operation", L"an exception, answered with E_UNEXPECTED");
        return E_UNEXPECTED;
    }
}

// The output buffers hold at least this many strides, and more when the
// input allocator's buffers hold more packets, up to kMaxOutputBufferBytes;
// a sample with more packets still goes out over several output samples.
constexpr std::uint64_t kMaxOutputBufferBytes = 64ull << 20;

}  // namespace

CUnknown* WINAPI CZembrelFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    auto* pFilter = new (std::nothrow) CZembrelFilter(nullptr, pUnk, phr);
    if (pFilter == nullptr) TRACE_NOTE(nullptr, L"filter", L"CreateInstance", L"out of memory");
    if (pFilter == nullptr && phr != nullptr) *phr = E_OUTOFMEMORY;
    return pFilter;
}

CZembrelFilter::CZembrelFilter(LPCWSTR pName, LPUNKNOWN pUnk, HRESULT*)
    : CTransformFilter(pName, pUnk, CLSID_ZembrelFilter) {
    m_Assembler.SetObserver(&m_Report);
    PublishStatus();
}

CZembrelFilter::~CZembrelFilter() = default;

HRESULT STDMETHODCALLTYPE CZembrelFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IZembrelStatus)) return GetInterface(static_cast<IZembrelStatus*>(this), ppv);
    if (IsEqualIID(riid, IID_IZembrelSettings)) return GetInterface(static_cast<IZembrelSettings*>(this), ppv);
    if (IsEqualIID(riid, IID_ISpecifyPropertyPages)) {
        return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    }
    if (IsEqualIID(riid, IID_IPersistStream)) return GetInterface(static_cast<IPersistStream*>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT STDMETHODCALLTYPE CZembrelFilter::GetStatus(ZEMBREL_STATUS* pStatus) {
    if (pStatus == nullptr) return Traced(L"IZembrelStatus::GetStatus", E_POINTER);
    // A caller gets the largest form of the record that its cbSize holds:
    // one built against an older header knows only that form, and its
    // record may end there.
    const std::size_t cb = pStatus->cbSize >= sizeof(ZEMBREL_STATUS)       ? sizeof(ZEMBREL_STATUS)
                           : pStatus->cbSize >= ZEMBREL_STATUS_SECOND_SIZE ? ZEMBREL_STATUS_SECOND_SIZE
                                                                            : ZEMBREL_STATUS_FIRST_SIZE;
    const bool bInputConnected = m_pInput != nullptr && m_pInput->IsConnected();
    const DWORD dwInputMode = bInputConnected ? InputMode() : ZEMBREL_INPUT_UNCONNECTED;
    CAutoLock lock(&m_csStatus);
    ZEMBREL_STATUS status = m_Status;
    status.cbSize = static_cast<DWORD>(cb);
    status.dwInputMode = dwInputMode;
    status.dwStampsSetting = m_dwStampsSetting;
    std::memcpy(pStatus, &status, cb);
    return Traced(L"IZembrelStatus::GetStatus", S_OK);
}

HRESULT STDMETHODCALLTYPE CZembrelFilter::GetStamps(DWORD* pStamps) {
    if (pStamps == nullptr) return Traced(L"IZembrelSettings::GetStamps", E_POINTER);
    CAutoLock lock(&m_csStatus);
    *pStamps = m_dwStampsSetting;
    return Traced(L"IZembrelSettings::GetStamps", S_OK);
}

HRESULT STDMETHODCALLTYPE CZembrelFilter::SetStamps(DWORD dwStamps) {
    if (dwStamps > ZEMBREL_STAMPS_NONE) {
        TRACE_NOTE(TraceObject(), L"filter", L"IZembrelSettings::SetStamps", L"%lu is no ZEMBREL_STAMPS value",
                   static_cast<unsigned long>(dwStamps));
        return Traced(L"IZembrelSettings::SetStamps", E_INVALIDARG);
    }
    CAutoLock lock(&m_csStatus);
    if (m_dwStampsSetting != dwStamps) m_bSettingsDirty = true;
    m_dwStampsSetting = dwStamps;
    return Traced(L"IZembrelSettings::SetStamps", S_OK);
}

HRESULT STDMETHODCALLTYPE CZembrelFilter::GetPages(CAUUID* pPages) {
    if (pPages == nullptr) return Traced(L"ISpecifyPropertyPages::GetPages", E_POINTER);
    pPages->cElems = 0;
    pPages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (pPages->pElems == nullptr) {
        TRACE_NOTE(TraceObject(), L"filter", L"ISpecifyPropertyPages::GetPages", L"out of memory");
        return Traced(L"ISpecifyPropertyPages::GetPages", E_OUTOFMEMORY);
    }
    pPages->pElems[0] = CLSID_ZembrelPropertyPage;
    pPages->cElems = 1;
    return Traced(L"ISpecifyPropertyPages::GetPages", S_OK);
}

HRESULT STDMETHODCALLTYPE CZembrelFilter::GetClassID(CLSID* pClsID) { return CTransformFilter::GetClassID(pClsID); }

namespace {

// The settings record of IPersistStream: its version, then the stamps
// setting, each a little-endian 32-bit number.
constexpr DWORD kSettingsVersion = 1;
constexpr ULONG kSettingsRecordBytes = 8;

void StoreLittleEndian(DWORD dwValue, BYTE* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(dwValue >> (8 * i));
}

DWORD LoadLittleEndian(const BYTE* p) {
    DWORD dwValue = 0;
    for (int i = 0; i < 4; ++i) dwValue |= static_cast<DWORD>(p[i]) << (8 * i);
    return dwValue;
}

}  // namespace

HRESULT STDMETHODCALLTYPE CZembrelFilter::IsDirty() {
    CAutoLock lock(&m_csStatus);
    return Traced(L"IPersistStream::IsDirty", m_bSettingsDirty ? S_OK : S_FALSE);
}

HRESULT STDMETHODCALLTYPE CZembrelFilter::Load(IStream* pStream) {
    if (pStream == nullptr) return Traced(L"IPersistStream::Load", E_POINTER);
    // A stream may hand the record over in pieces: read until it is whole,
    // the stream ends or a read fails.
    BYTE record[kSettingsRecordBytes] = {};
    ULONG cbRecord = 0;
    HRESULT hrRead = S_OK;
    while (cbRecord < kSettingsRecordBytes) {
        ULONG cbRead = 0;
        hrRead = pStream->Read(record + cbRecord, kSettingsRecordBytes - cbRecord, &cbRead);
        if (FAILED(hrRead)) break;
        cbRecord += std::min<ULONG>(cbRead, kSettingsRecordBytes - cbRecord);
        if (cbRead == 0) break;
    }
    const DWORD dwVersion = LoadLittleEndian(record);
    const DWORD dwStamps = LoadLittleEndian(record + 4);

    // A record that cannot be trusted is checked whole before anything of
    // it is taken: a failed Load leaves the setting and its dirty mark as
    // they were.
    if (FAILED(hrRead)) {
        TRACE_NOTE(TraceObject(), L"filter", L"IPersistStream::Load", L"the stream cannot be read: %ls",
                   HresultText(hrRead).c_str());
        return Traced(L"IPersistStream::Load", E_FAIL);
    }
    if (cbRecord != kSettingsRecordBytes) {
        TRACE_NOTE(TraceObject(), L"filter", L"IPersistStream::Load", L"the record ends after %lu of its %lu bytes",
                   static_cast<unsigned long>(cbRecord), static_cast<unsigned long>(kSettingsRecordBytes));
        return Traced(L"IPersistStream::Load", E_FAIL);
    }
    if (dwVersion != kSettingsVersion) {
        TRACE_NOTE(TraceObject(), L"filter", L"IPersistStream::Load",
                   L"a record of version %lu, this filter reads version %lu", static_cast<unsigned long>(dwVersion),
                   static_cast<unsigned long>(kSettingsVersion));
        return Traced(L"IPersistStream::Load", E_FAIL);
    }
    if (dwStamps > ZEMBREL_STAMPS_NONE) {
        TRACE_NOTE(TraceObject(), L"filter", L"IPersistStream::Load", L"stamps %lu is no ZEMBREL_STAMPS value",
                   static_cast<unsigned long>(dwStamps));
        return Traced(L"IPersistStream::Load", E_FAIL);
    }
    CAutoLock lock(&m_csStatus);
    m_dwStampsSetting = dwStamps;
    m_bSettingsDirty = false;
    return Traced(L"IPersistStream::Load", S_OK);
}

HRESULT STDMETHODCALLTYPE CZembrelFilter::Save(IStream* pStream, BOOL fClearDirty) {
    if (pStream == nullptr) return Traced(L"IPersistStream::Save", E_POINTER);
    BYTE record[kSettingsRecordBytes] = {};
    StoreLittleEndian(kSettingsVersion, record);
    {
        CAutoLock lock(&m_csStatus);
        StoreLittleEndian(m_dwStampsSetting, record + 4);
    }
    ULONG cbWritten = 0;
    HRESULT hr = pStream->Write(record, kSettingsRecordBytes, &cbWritten);
    if (SUCCEEDED(hr) && cbWritten != kSettingsRecordBytes) hr = STG_E_MEDIUMFULL;
    if (FAILED(hr)) {
        TRACE_NOTE(TraceObject(), L"filter", L"IPersistStream::Save", L"the stream takes %lu of %lu bytes: %ls",
                   static_cast<unsigned long>(cbWritten), static_cast<unsigned long>(kSettingsRecordBytes),
                   HresultText(hr).c_str());
        return Traced(L"IPersistStream::Save", hr);
    }
    if (fClearDirty) {
        CAutoLock lock(&m_csStatus);
        m_bSettingsDirty = false;
    }
    return Traced(L"IPersistStream::Save", S_OK);
}

HRESULT STDMETHODCALLTYPE CZembrelFilter::GetSizeMax(ULARGE_INTEGER* pcbSize) {
    if (pcbSize == nullptr) return Traced(L"IPersistStream::GetSizeMax", E_POINTER);
    pcbSize->QuadPart = kSettingsRecordBytes;
    return Traced(L"IPersistStream::GetSizeMax", S_OK);
}

void CZembrelFilter::PublishStatus() {
    const zembrel::StreamFindings& facts = m_Converter.StreamFacts();
    const zembrel::PcrCounts& pcrs = m_Converter.PcrCounts();
    const zembrel::AssemblerCounts& counts = m_Assembler.Counts();
    CAutoLock lock(&m_csStatus);
    m_Status.wProgramNumber = m_Converter.ProgramNumber();
    m_Status.wPmtPid = m_Converter.PmtPid();
    m_Status.wPcrPid = m_Converter.PcrPid();
    m_Status.bProgramNumberFound = facts.bProgramNumberFound ? TRUE : FALSE;
    m_Status.bPmtPidFound = facts.bPmtPidFound ? TRUE : FALSE;
    m_Status.bPcrPidFound = facts.bPcrPidFound ? TRUE : FALSE;
    m_Status.dTicksPerPacket = m_Converter.TicksPerPacket();
    m_Status.ullPacketsConverted = facts.ullPacketsConverted;
    m_Status.ullClockTicks = counts.ullClockTicks;
    m_Status.ullPcrsRead = pcrs.ullPcrs;
    m_Status.ullEstimatesAccepted = pcrs.ullAccepted;
    m_Status.ullEstimatesRejected = pcrs.ullRejected;
    m_Status.ullSamplesReceived = counts.ullSamplesReceived;
    m_Status.ullSamplesDelivered = counts.ullSamplesDelivered;
    m_Status.ullUnfinishedPacketsDropped = counts.ullUnfinishedPacketsDropped;
    m_Status.ullUnfinishedBytesDropped = counts.ullUnfinishedBytesDropped;
    const MPEG2_TRANSPORT_STRIDE format = StrideFormat();
    m_Status.dwStrideOffset = format.dwOffset;
    m_Status.dwStridePacketLength = format.dwPacketLength;
    m_Status.dwStride = format.dwStride;
    m_Status.dwStamps = m_dwStamps;

    const zembrel::StreamFactsValues& seen = m_Report.Facts().Values();
    m_Status.ullPacketsWithoutSync = seen.missingSync;
    m_Status.ullPcrIntervals = seen.intervals;
    m_Status.ullPcrRestarts = seen.restarts;
    m_Status.ullIntervalsOutOfWindow = seen.outOfWindow;
    m_Status.ullIntervalPackets = seen.intervalPackets;
    m_Status.llIntervalPeriods = seen.periods;
    m_Status.dMinMbps = seen.minMbps;
    m_Status.dMaxMbps = seen.maxMbps;
    m_Status.dMinIntervalMs = seen.minIntervalMs;
    m_Status.dMaxIntervalMs = seen.maxIntervalMs;
    m_Status.dMinPaceEstimate = seen.minPace;
    m_Status.dMaxPaceEstimate = seen.maxPace;
    m_Status.bEstimateAccepted = seen.firstAccepted ? TRUE : FALSE;
    m_Status.ullFirstAcceptedPacket = seen.firstAccepted.value_or(0);
    // The lists as far as they reach: a program or a PID is seldom new.
    static_assert(zembrel::kKeptPrograms <= ZEMBREL_MAX_PROGRAMS);
    m_Status.cPrograms = static_cast<DWORD>(seen.patPrograms.size());
    for (std::size_t i = 0; i < seen.patPrograms.size(); ++i) {
        m_Status.Programs[i] = {seen.patPrograms[i].wProgramNumber, seen.patPrograms[i].wPmtPid};
    }
    m_Status.cPcrPidsElsewhere = static_cast<DWORD>(seen.pidsElsewhere);
    std::size_t cListed = 0;
    for (const auto& [wPid, ullPcrs] : seen.pcrsElsewhere) {
        if (cListed == ZEMBREL_PCR_PIDS_LISTED) break;
        m_Status.PcrPidsElsewhere[cListed++] = {wPid, {}, ullPcrs};
    }
    m_Status.ullProgramChanges = seen.programChanges;
    using Change = zembrel::ProgramChange::Kind;
    static_assert(DWORD(Change::kNone) == ZEMBREL_PROGRAM_UNCHANGED && DWORD(Change::kDropped) == ZEMBREL_PROGRAM_DROPPED &&
                  DWORD(Change::kLastProgram) == ZEMBREL_PROGRAM_LAST_CHANGED &&
                  DWORD(Change::kPmtPid) == ZEMBREL_PROGRAM_PMT_PID && DWORD(Change::kPcrPid) == ZEMBREL_PROGRAM_PCR_PID);
    m_Status.dwFirstProgramChange = static_cast<DWORD>(seen.firstChange.kind);
    m_Status.wChangedProgram = seen.firstChange.wProgramNumber;
    m_Status.wChangedFrom = seen.firstChange.wFrom;
    m_Status.wChangedTo = seen.firstChange.wTo;
    const zembrel::TimingSummary offsets = m_Report.Track().Summary();
    m_Status.ullOffsetPcrs = offsets.pcrs;
    m_Status.dMinOffsetMs = offsets.minMs;
    m_Status.dMaxOffsetMs = offsets.maxMs;
    m_Status.dFinalOffsetMs = offsets.finalMs;
}

HRESULT CZembrelFilter::CheckInputType(const CMediaType* mtIn) {
    if (TraceOn()) {
        TraceTypeCheck(TraceObject(), L"CheckInputType", L"input", mtIn, IsTransportStream(mtIn), kInputSubtypes);
    }
    return IsTransportStream(mtIn) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CZembrelFilter::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
    if (TraceOn()) {
        TraceTypeCheck(TraceObject(), L"CheckTransform", L"input", mtIn, IsTransportStream(mtIn), kInputSubtypes);
        if (IsTransportStream(mtIn)) {
            TraceTypeCheck(TraceObject(), L"CheckTransform", L"output", mtOut, IsStrideStream(mtOut),
                           L"MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE");
        }
    }
    if (!IsTransportStream(mtIn) || !IsStrideStream(mtOut)) return VFW_E_TYPE_NOT_ACCEPTED;

    // Only a check: the record in force is the connected type's, taken when
    // the output connection completes or a change of it is carried out.
    // A layout the converter cannot serve would write past the output
    // buffers or read outside a packet: refuse the type instead.
    const MPEG2_TRANSPORT_STRIDE format = RecordOf(*mtOut);
    if (TraceOn()) TraceRecordCheck(TraceObject(), format, FitsOutputBuffers(format));
    if (!zembrel::IsSafeStrideFormat(format)) return VFW_E_TYPE_NOT_ACCEPTED;
    if (!FitsOutputBuffers(format)) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CZembrelFilter::AcceptOutputChange(const CMediaType* pmt) {
    return NoThrow([&] {
        const MPEG2_TRANSPORT_STRIDE format = RecordOf(*pmt);
        CAutoLock lock(&m_csChange);
        m_PendingType = *pmt;
        if (!m_PendingType.IsValid()) return S_FALSE;  // out of memory: refused
        TRACE_NOTE(TraceObject(), L"filter", L"AcceptOutputChange",
                   L"accepts a change of the output type to the stride record (offset %lu, packet length %lu, "
                   L"stride %lu): the next output sample carries it",
                   format.dwOffset, format.dwPacketLength, format.dwStride);
        m_bChangePending = true;
        return S_OK;
    });
}

void CZembrelFilter::TakeRecord(const MPEG2_TRANSPORT_STRIDE& format, LPCWSTR pWhy) {
    SetStrideFormat(format);
    TRACE_NOTE(TraceObject(), L"filter", pWhy,
               L"takes the stride record: offset %lu, packet length %lu, stride %lu", format.dwOffset,
               format.dwPacketLength, format.dwStride);
}

HRESULT CZembrelFilter::CarryOutOutputChange() {
    CMediaType type;
    {
        CAutoLock lock(&m_csChange);
        if (!m_bChangePending) return S_OK;
        m_bChangePending = false;
        type = m_PendingType;
    }
    if (!type.IsValid()) return E_OUTOFMEMORY;
    if (type == m_pOutput->ConnectionType()) return S_OK;  // asked for what is in force
    const HRESULT hr = m_pOutput->ChangeConnectionType(type);
    if (FAILED(hr)) return hr;
    TakeRecord(RecordOf(type), L"Receive");
    m_OwedType = type;
    m_bTypeOwed = true;
    return S_OK;
}

HRESULT CZembrelFilter::CompleteConnect(PIN_DIRECTION dir, IPin* pReceivePin) {
    if (dir == PINDIR_OUTPUT) {
        // Before the allocator is agreed: DecideBufferSize sizes the
        // buffers for this record.
        TakeRecord(RecordOf(m_pOutput->CurrentMediaType()), L"CompleteConnect");
        ForgetOutputChange();
        PublishStatus();
    }
    return CTransformFilter::CompleteConnect(dir, pReceivePin);
}

void CZembrelFilter::ForgetOutputChange() {
    {
        CAutoLock lock(&m_csChange);
        m_bChangePending = false;
    }
    m_bTypeOwed = false;
}

bool CZembrelFilter::FitsOutputBuffers(const MPEG2_TRANSPORT_STRIDE& format) const {
    // The output pin holds an allocator from its connection on; until then
    // there is nothing to fit, and a new connection sizes the buffers for
    // the record that it takes. The properties are read under a
    // reference of the pin's, as a Disconnect may run on another thread.
    if (m_pOutput == nullptr) return true;
    ALLOCATOR_PROPERTIES properties{};
    const HRESULT hr = m_pOutput->GetAllocatorProperties(&properties);
    if (hr == VFW_E_NO_ALLOCATOR) return true;
    if (FAILED(hr) || properties.cbBuffer <= 0) return false;
    return std::uint64_t{zembrel::kPacketsPerSample} * format.dwStride <=
           static_cast<std::uint64_t>(properties.cbBuffer);
}

HRESULT CZembrelFilter::GetMediaType(int iPosition, CMediaType* pMediaType) {
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;

    // Always the default layout, whatever record is in force; out
    // of memory, offered without a block.
    const zembrel::StrideFormatBlock block = zembrel::StrideFormatBytes(zembrel::kDefaultStrideFormat);
    SetStreamMediaType(pMediaType, MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, block.data(), block.size());
    return S_OK;
}

HRESULT CZembrelFilter::DecideBufferSize(IMemAllocator* pAllocator,
                                         ALLOCATOR_PROPERTIES* pProperties) {
    if (pAllocator == nullptr || pProperties == nullptr) return E_POINTER;
    return NoThrow([&] {
        // The record of the connection being made (taken in CompleteConnect).
        // 256 strides at least (a record taken is always safe, so they
        // fit a LONG); as many as the upstream's buffers hold packets, so
        // that each input sample goes out as one output sample.
        const MPEG2_TRANSPORT_STRIDE format = StrideFormat();
        std::uint64_t cPackets = zembrel::kPacketsPerSample;
        ALLOCATOR_PROPERTIES input{};
        if (m_pInput != nullptr && SUCCEEDED(m_pInput->GetAllocatorProperties(&input)) && input.cbBuffer > 0) {
            // An unfinished packet before the sample completes one more.
            const std::uint64_t cInput =
                (static_cast<std::uint64_t>(input.cbBuffer) + format.dwPacketLength - 1) / format.dwPacketLength;
            const std::uint64_t cMost = std::max<std::uint64_t>(kMaxOutputBufferBytes / format.dwStride,
                                                                zembrel::kPacketsPerSample);
            cPackets = std::clamp<std::uint64_t>(cInput, cPackets, cMost);
        }
        pProperties->cBuffers = 2;
        pProperties->cbBuffer = static_cast<LONG>(cPackets * format.dwStride);

        ALLOCATOR_PROPERTIES actual{};
        const HRESULT hr = pAllocator->SetProperties(pProperties, &actual);
        if (FAILED(hr)) {
            TRACE_NOTE(TraceObject(), L"filter", L"DecideBufferSize",
                       L"the allocator refuses %ld buffers of %ld bytes: %ls", pProperties->cBuffers,
                       pProperties->cbBuffer, HresultText(hr).c_str());
            return hr;
        }
        if (pProperties->cBuffers > actual.cBuffers || pProperties->cbBuffer > actual.cbBuffer) {
            TRACE_NOTE(TraceObject(), L"filter", L"DecideBufferSize",
                       L"buffers too small: asked for %ld of %ld bytes, the allocator grants %ld of %ld",
                       pProperties->cBuffers, pProperties->cbBuffer, actual.cBuffers, actual.cbBuffer);
            return E_FAIL;
        }
        return S_OK;
    });
}

void CZembrelFilter::DropUnfinished() {
    const std::uint32_t cb = m_Assembler.DropUnfinished();
    if (cb == 0) return;
    TRACE_NOTE(TraceObject(), L"filter", L"DropUnfinished",
               L"drops the unfinished packet of %lu bytes that a sample ended with",
               static_cast<unsigned long>(cb));
    PublishStatus();
}

HRESULT CZembrelFilter::BeginSample(IMediaSample* pIn) {
    return NoThrow([&] {
        m_Assembler.EndSample();
        m_Assembler.CountReceived();
        PublishStatus();

        BYTE* pSource = nullptr;
        HRESULT hr = pIn->GetPointer(&pSource);
        if (hr != S_OK || pSource == nullptr) {
            TRACE_NOTE(TraceObject(), L"filter", L"Receive", L"an input sample without a buffer: %ls",
                       HresultText(FAILED(hr) ? hr : E_POINTER).c_str());
            return FAILED(hr) ? hr : E_POINTER;
        }
        hr = pIn->IsDiscontinuity();
        if (hr != S_OK && hr != S_FALSE) {
            TRACE_NOTE(TraceObject(), L"filter", L"Receive",
                       L"the input sample answers IsDiscontinuity with %ls", HresultText(hr).c_str());
            return E_UNEXPECTED;
        }

        // The bytes this sample holds: never more than its buffer, whatever
        // data length it claims.
        const long cbData = std::min(pIn->GetActualDataLength(), pIn->GetSize());
        const auto cbSample = static_cast<std::size_t>(std::max(cbData, 0L));

        // One reading of the record serves the whole sample, every piece of it.
        m_Assembler.BeginSample(std::span<const std::uint8_t>(pSource, cbSample), hr == S_OK, StrideFormat());
        return S_OK;
    });
}

HRESULT CZembrelFilter::Transform(IMediaSample* pIn, IMediaSample* pOut) {
    return NoThrow([&] {
        const bool bContinuing = m_Assembler.Pieces() != 0;

        // Times as the input has them: the stop is never before the start,
        // a start alone is its own stop, none at all becomes 0 to 0. Later
        // pieces have none: their times are not the input's. Other stamps
        // replace these once the piece is laid out.
        REFERENCE_TIME tStart = 0;
        REFERENCE_TIME tStop = 0;
        if (bContinuing) {
            pOut->SetTime(nullptr, nullptr);
            pOut->SetMediaTime(nullptr, nullptr);
            pOut->SetMediaType(nullptr);
        } else {
            const HRESULT hrTime = pIn->GetTime(&tStart, &tStop);
            if (hrTime == VFW_S_NO_STOP_TIME) {
                tStop = tStart;
            } else if (hrTime != S_OK) {
                tStart = 0;
                tStop = 0;
            } else if (tStart > tStop) {
                tStop = tStart;
            }
            pOut->SetTime(&tStart, &tStop);

            LONGLONG mStart = 0;
            LONGLONG mStop = 0;
            if (pIn->GetMediaTime(&mStart, &mStop) == S_OK) pOut->SetMediaTime(&mStart, &mStop);

            // An input sample's type is the input's, never an output type:
            // the output sample carries a type only for a change of the
            // output's (Receive).
            pOut->SetMediaType(nullptr);
        }

        // Preroll holds for every piece; sync point and discontinuity mark
        // the sample's start, so only the first piece carries them.
        if (!CopyFlag([&] { return pIn->IsPreroll(); }, [&](BOOL b) { pOut->SetPreroll(b); }) ||
            !CopyFlag([&] { return pIn->IsSyncPoint(); },
                      [&](BOOL b) { pOut->SetSyncPoint(bContinuing ? FALSE : b); }) ||
            !CopyFlag([&] { return pIn->IsDiscontinuity(); },
                      [&](BOOL b) { pOut->SetDiscontinuity(bContinuing ? FALSE : b); })) {
            TRACE_NOTE(TraceObject(), L"filter", L"Transform",
                       L"a flag query of the input sample fails (preroll, sync point or discontinuity)");
            return E_UNEXPECTED;
        }

        // Without a buffer nothing can be converted; an unconverted sample
        // must not travel on, so the stream fails with the reason.
        BYTE* pDestination = nullptr;
        const HRESULT hr = pOut->GetPointer(&pDestination);
        if (hr != S_OK || pDestination == nullptr) {
            TRACE_NOTE(TraceObject(), L"filter", L"Transform", L"a sample without a buffer: %ls",
                       HresultText(FAILED(hr) ? hr : E_POINTER).c_str());
            return FAILED(hr) ? hr : E_POINTER;
        }

        // As many packets as the output buffer holds, the completed one
        // first; the rest waits for the next call.
        const auto cbOutput = static_cast<std::size_t>(std::max(pOut->GetSize(), 0L));
        zembrel::AssembledPiece piece;
        if (m_Assembler.FillPiece(std::span<std::uint8_t>(pDestination, cbOutput), &piece) ==
            zembrel::PieceResult::NoRoom) {
            TRACE_NOTE(TraceObject(), L"filter", L"Transform",
                       L"buffers too small: an output sample of %ld bytes holds no stride of %lu",
                       pOut->GetSize(), m_Assembler.Format().dwStride);
            return VFW_E_BUFFER_OVERFLOW;
        }
        pOut->SetActualDataLength(static_cast<long>(piece.cbData));

        switch (m_dwStamps) {
            case ZEMBREL_STAMPS_BYTE_POSITIONS: {
                // Where a file sink writes the piece: its place in the
                // output stream, and its length.
                REFERENCE_TIME tAt = static_cast<REFERENCE_TIME>(piece.ullOutputOffset);
                REFERENCE_TIME tEnd = tAt + static_cast<REFERENCE_TIME>(piece.cbData);
                pOut->SetTime(&tAt, &tEnd);
                break;
            }
            case ZEMBREL_STAMPS_STREAM_TIME: {
                REFERENCE_TIME tAt = piece.llStreamStart;
                REFERENCE_TIME tEnd = piece.llStreamStop;
                pOut->SetTime(&tAt, &tEnd);
                break;
            }
            case ZEMBREL_STAMPS_NONE: pOut->SetTime(nullptr, nullptr); break;
            default: break;
        }
        PublishStatus();
        return S_OK;
    });
}

HRESULT CZembrelFilter::Receive(IMediaSample* pSample) {
    // Samples of other streams than the media stream pass unchanged.
    if (m_pInput->SampleProps()->dwStreamId != AM_STREAM_MEDIA) return m_pOutput->Deliver(pSample);

    // A change of the output type agreed since the last sample governs this
    // one from its first byte: the record is read once for all of it.
    HRESULT hr = NoThrow([&] { return CarryOutOutputChange(); });
    if (SUCCEEDED(hr)) hr = BeginSample(pSample);
    bool bStreamFails = FAILED(hr);

    // The sample's pieces, each in an output sample of its own, until
    // nothing of the sample is left.
    while (SUCCEEDED(hr) && !m_Assembler.Done()) {
        ComPtr<IMediaSample> pOutSample;
        hr = InitializeOutputSample(pSample, pOutSample.GetAddressOf());
        // No buffer to be had (a stop, a flush): the sample ends here, and
        // upstream hears why.
        if (FAILED(hr)) break;
        hr = Transform(pSample, pOutSample.Get());
        if (hr != S_OK) {
            bStreamFails = true;
            break;
        }
        // The first sample in a changed record says so, as the downstream
        // pin expects once it has agreed to the change.
        if (m_bTypeOwed) pOutSample->SetMediaType(&m_OwedType);
        hr = m_pOutput->Deliver(pOutSample.Get());
        m_bSampleSkipped = false;
        // Downstream refused or is flushing: the rest of the sample goes
        // nowhere, and upstream hears the answer.
        if (hr != S_OK) break;
        m_bTypeOwed = false;
        m_Assembler.CountDelivered();
    }
    m_Assembler.EndSample();
    PublishStatus();
    if (bStreamFails) {
        TRACE_NOTE(TraceObject(), L"filter", L"Receive", L"the sample fails, the stream stops: %ls",
                   HresultText(hr).c_str());
        // The stream cannot go on: later samples are refused until the
        // next stop or flush, and the application learns why.
        m_pInput->SetRunTimeError();
        NotifyEvent(EC_ERRORABORT, hr, 0);
    }
    return hr;
}

HRESULT CZembrelFilter::EndOfStream() {
    // The input pin holds the receive lock.
    DropUnfinished();
    return CTransformFilter::EndOfStream();
}

HRESULT CZembrelFilter::EndFlush() {
    // The upstream filter has stopped pushing since the flush began, so
    // the receive lock is free soon.
    {
        CAutoLock lock(&m_csReceive);
        DropUnfinished();
    }
    return CTransformFilter::EndFlush();
}

DWORD CZembrelFilter::ChooseStamps() {
    DWORD dwSetting = ZEMBREL_STAMPS_AUTOMATIC;
    {
        CAutoLock lock(&m_csStatus);
        dwSetting = m_dwStampsSetting;
    }
    if (dwSetting != ZEMBREL_STAMPS_AUTOMATIC) return dwSetting;
    // A file sink writes each sample at its start time taken as a byte
    // offset, stop - start bytes of it: it needs the output's byte positions.
    IPin* const pDownstream = m_pOutput != nullptr ? m_pOutput->GetConnected() : nullptr;
    if (pDownstream != nullptr) {
        PIN_INFO info{};
        if (SUCCEEDED(pDownstream->QueryPinInfo(&info)) && info.pFilter != nullptr) {
            ComPtr<IFileSinkFilter> pFileSink;
            const bool bFileSink = SUCCEEDED(info.pFilter->QueryInterface(
                IID_IFileSinkFilter, reinterpret_cast<void**>(pFileSink.GetAddressOf())));
            info.pFilter->Release();
            if (bFileSink) return ZEMBREL_STAMPS_BYTE_POSITIONS;
        }
    }
    // Read from a file, the stream's own clock is the only time there is.
    return InputMode() == ZEMBREL_INPUT_PULL ? ZEMBREL_STAMPS_STREAM_TIME : ZEMBREL_STAMPS_INPUT_TIMES;
}

HRESULT CZembrelFilter::StartStreaming() {
    // Called with the receive lock held, as a run starts: the stamps are
    // chosen once for the run, and the output stream starts at offset 0.
    m_dwStamps = ChooseStamps();
    m_Assembler.SetOutputOffset(0);
    m_Assembler.KeepStreamTime(m_dwStamps == ZEMBREL_STAMPS_STREAM_TIME);
    if (TraceOn()) {
        TraceWrite(TraceObject(), L"filter", L"StartStreaming", L"stamps the output with %ls",
                   m_dwStamps == ZEMBREL_STAMPS_BYTE_POSITIONS ? L"byte positions (a file sink downstream)"
                   : m_dwStamps == ZEMBREL_STAMPS_STREAM_TIME  ? L"the stream's PCR timeline"
                   : m_dwStamps == ZEMBREL_STAMPS_NONE         ? L"no times"
                                                               : L"the input's times");
    }
    PublishStatus();
    return CTransformFilter::StartStreaming();
}

HRESULT CZembrelFilter::StopStreaming() {
    // Called with the receive lock held.
    DropUnfinished();
    return CTransformFilter::StopStreaming();
}

HRESULT CZembrelFilter::BreakConnect(PIN_DIRECTION dir) {
    // What comes through a new input connection starts a new stream.
    if (dir == PINDIR_INPUT) {
        CAutoLock lock(&m_csReceive);
        DropUnfinished();
        if (m_pZembrelOutput != nullptr) m_pZembrelOutput->PullSeeking().Reset();
    } else {
        // Unconnected (also after a connection attempt that failed), the
        // output is in the default record, as a connection without a
        // block would take.
        CAutoLock lock(&m_csReceive);
        ForgetOutputChange();
        if (!zembrel::IsSameStrideFormat(StrideFormat(), zembrel::kDefaultStrideFormat)) {
            TakeRecord(zembrel::kDefaultStrideFormat, L"BreakConnect");
        }
        PublishStatus();
    }
    return CTransformFilter::BreakConnect(dir);
}

HRESULT STDMETHODCALLTYPE CZembrelFilter::Stop() {
    const HRESULT hr = CTransformFilter::Stop();
    // Stopped, nothing downstream holds the thread: it ends at its next step.
    if (m_pZembrelInput != nullptr) m_pZembrelInput->StopReading();
    return hr;
}

HRESULT STDMETHODCALLTYPE CZembrelFilter::Pause() {
    CAutoLock lock(&m_csFilter);
    const bool bWasStopped = m_State == State_Stopped;
    HRESULT hr = CTransformFilter::Pause();
    if (SUCCEEDED(hr) && bWasStopped && m_pZembrelInput != nullptr) {
        const HRESULT hrPull = m_pZembrelInput->StartPulling();
        if (FAILED(hrPull)) hr = Traced(L"IMediaFilter::Pause", hrPull);
    }
    return hr;
}

CTransformInputPin* CZembrelFilter::CreateInputPin(HRESULT* phr) {
    m_pZembrelInput = new (std::nothrow) CZembrelInputPin(this, phr);
    return m_pZembrelInput;
}

CTransformOutputPin* CZembrelFilter::CreateOutputPin(HRESULT* phr) {
    if (m_pZembrelInput == nullptr) return nullptr;
    m_pZembrelOutput = new (std::nothrow) CZembrelOutputPin(this, m_pZembrelInput, phr);
    return m_pZembrelOutput;
}

HRESULT CZembrelFilter::GetSeeking(IMediaSeeking** ppSeeking) {
    if (ppSeeking == nullptr) return E_POINTER;
    *ppSeeking = nullptr;
    if (InputMode() != ZEMBREL_INPUT_PULL || m_pZembrelOutput == nullptr) return S_FALSE;
    *ppSeeking = &m_pZembrelOutput->PullSeeking();
    (*ppSeeking)->AddRef();
    return S_OK;
}

DWORD CZembrelFilter::InputMode() const {
    return m_pZembrelInput != nullptr && m_pZembrelInput->IsPulling() ? ZEMBREL_INPUT_PULL : ZEMBREL_INPUT_PUSH;
}

void CZembrelFilter::ReadFrom(LONGLONG llPosition, bool bSeek) {
    const MPEG2_TRANSPORT_STRIDE format = StrideFormat();
    if (bSeek) {
        DropUnfinished();
        m_Assembler.KeepStreamTime(m_dwStamps == ZEMBREL_STAMPS_STREAM_TIME);
    }
    // The output of the whole file, from its first packet, is the stream
    // whose byte positions a file sink gets.
    const auto ullPacket = static_cast<std::uint64_t>(std::max<LONGLONG>(llPosition, 0)) / format.dwPacketLength;
    m_Assembler.SetOutputOffset(ullPacket * format.dwStride);
}
