/* zembrel.h: everything a host program needs to use the TS Zembrel
 * DirectShow filter (zembrel.ax), in C or C++, with mingw-w64 or the
 * platform vendor's compiler: the class identifiers of the filter and of its
 * property page, IZembrelStatus with the record it fills, IZembrelSettings
 * with the stamps values, and the input modes. It needs nothing but the
 * Windows headers.
 *
 * The GUIDs are defined here, as selectany constants: include the header in
 * as many files of a program as you like, with no INITGUID and no library
 * of ours to link; the linker keeps one copy of each.
 *
 * The stride stream's subtype (MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, uuids.h)
 * and its 12-byte format record (MPEG2_TRANSPORT_STRIDE, bdatypes.h) are the
 * platform's own and are in mingw-w64's headers and the vendor's SDK alike.
 *
 * In C++:
 *
 *     IZembrelStatus* pStatus = nullptr;
 *     if (SUCCEEDED(pFilter->QueryInterface(IID_IZembrelStatus,
 *                                           reinterpret_cast<void**>(&pStatus)))) {
 *         ZEMBREL_STATUS status{};
 *         status.cbSize = sizeof(status);  // the whole record, this header's
 *         if (SUCCEEDED(pStatus->GetStatus(&status))) { ... }
 *         pStatus->Release();
 *     }
 *
 * In C the same calls are IZembrelStatus_GetStatus(pStatus, &status) and
 * IZembrelStatus_Release(pStatus), on &IID_IZembrelStatus.
 *
 * GetStatus may be called from any thread, also while the filter streams;
 * the record it fills is one reading, taken between two output samples.
 *
 * The record has grown at its end, twice. The caller says in cbSize how
 * much of it it knows, and gets the largest form that fits: sizeof(
 * ZEMBREL_STATUS) the whole record of this header; from
 * ZEMBREL_STATUS_SECOND_SIZE (the whole record of the header before) the
 * first two forms; anything less (0 from a zeroed record, as the first
 * hosts pass) the first ZEMBREL_STATUS_FIRST_SIZE bytes. Nothing after the
 * form filled is written. GetStatus sets cbSize to what it filled: a host
 * that finds it short of its own sizeof talks to an older filter.
 *
 * IZembrelSettings chooses how the filter stamps its output samples; the
 * choice takes effect when the graph next leaves Stopped.
 *
 * The filter also has a property page of its own (ISpecifyPropertyPages
 * names CLSID_ZembrelPropertyPage), which shows this status and sets the
 * stamps, and it keeps its settings in a saved graph (IPersistStream).
 *
 * Its pins: the input pin's id is "In" and the output pin's "Out", the
 * names IBaseFilter::FindPin takes; a graph editor shows them by their
 * names, "XForm In" and "XForm Out".
 */
#ifndef ZEMBREL_H
#define ZEMBREL_H

#include <windows.h>
#include <unknwn.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A GUID defined once however many files of a program include this (in
 * C++ a const needs extern to be seen by the other files). */
#ifdef __cplusplus
#define ZEMBREL_GUID_LINKAGE extern "C"
#else
#define ZEMBREL_GUID_LINKAGE
#endif
#define ZEMBREL_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    ZEMBREL_GUID_LINKAGE const GUID DECLSPEC_SELECTANY name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

/* The filter's class identifier: the one GUID under which the filter is
 * created, registered and described in the module manifest. The build
 * reads its registry text from here for the manifest and the installer. */
#define ZEMBREL_FILTER_CLSID_TEXT "{4FE8AB29-9CCD-47D4-9C63-DED35E3AB4D5}"
ZEMBREL_DEFINE_GUID(CLSID_ZembrelFilter, 0x4FE8AB29, 0x9CCD, 0x47D4, 0x9C, 0x63, 0xDE, 0xD3, 0x5E, 0x3A, 0xB4, 0xD5);

/* The class identifier of the filter's property page, "TS Zembrel
 * Properties", served and registered by the same module. */
#define ZEMBREL_PAGE_CLSID_TEXT "{AC3BD687-C6D1-4B75-A7F1-BF088587D71E}"
ZEMBREL_DEFINE_GUID(CLSID_ZembrelPropertyPage, 0xAC3BD687, 0xC6D1, 0x4B75, 0xA7, 0xF1, 0xBF, 0x08, 0x85, 0x87, 0xD7,
                    0x1E);

/* {6C0F1E52-3B7A-4E0D-9A51-2F84C7D3B6E1} */
ZEMBREL_DEFINE_GUID(IID_IZembrelStatus, 0x6C0F1E52, 0x3B7A, 0x4E0D, 0x9A, 0x51, 0x2F, 0x84, 0xC7, 0xD3, 0xB6, 0xE1);

/* {B1D7E4A3-5C62-4F18-8E3B-7A90C1F2D645} */
ZEMBREL_DEFINE_GUID(IID_IZembrelSettings, 0xB1D7E4A3, 0x5C62, 0x4F18, 0x8E, 0x3B, 0x7A, 0x90, 0xC1, 0xF2, 0xD6, 0x45);

/* The values of the record's DWORD fields below: in C++ enums of that
 * type, so that they mix with DWORDs without a conversion. */
#ifdef __cplusplus
#define ZEMBREL_DWORD_ENUM : DWORD
#else
#define ZEMBREL_DWORD_ENUM
#endif

/* How the input pin receives the stream (ZEMBREL_STATUS::dwInputMode). */
typedef enum ZEMBREL_INPUT_MODE ZEMBREL_DWORD_ENUM {
    ZEMBREL_INPUT_UNCONNECTED = 0,
    ZEMBREL_INPUT_PUSH = 1, /* the upstream pin delivers samples (IMemInputPin) */
    ZEMBREL_INPUT_PULL = 2  /* the filter reads the upstream pin's IAsyncReader */
} ZEMBREL_INPUT_MODE;

/* The time stamps of the output samples (IZembrelSettings, and
 * ZEMBREL_STATUS::dwStamps and dwStampsSetting). */
typedef enum ZEMBREL_STAMPS ZEMBREL_DWORD_ENUM {
    /* Chosen at each run: byte positions when the downstream filter is a
     * file sink, the stream's own time in pull mode, the input's otherwise. */
    ZEMBREL_STAMPS_AUTOMATIC = 0,
    ZEMBREL_STAMPS_INPUT_TIMES = 1,    /* the input sample's times */
    ZEMBREL_STAMPS_BYTE_POSITIONS = 2, /* start and stop as offsets in the output stream */
    ZEMBREL_STAMPS_STREAM_TIME = 3,    /* the PCR timeline from the first PCR (automatic in pull mode) */
    ZEMBREL_STAMPS_NONE = 4            /* no times */
} ZEMBREL_STAMPS;

/* A program of the stream's PATs (ZEMBREL_STATUS::Programs). */
typedef struct ZEMBREL_PROGRAM {
    WORD wProgramNumber;
    WORD wPmtPid;
} ZEMBREL_PROGRAM;
#define ZEMBREL_MAX_PROGRAMS 256

/* A PID other than the PCR PID whose packets carried PCRs, with their
 * count (ZEMBREL_STATUS::PcrPidsElsewhere). */
typedef struct ZEMBREL_PCR_PID {
    WORD wPid;
    WORD wReserved[3];
    ULONGLONG ullPcrs;
} ZEMBREL_PCR_PID;
#define ZEMBREL_PCR_PIDS_LISTED 16

/* What changed of the program followed (ZEMBREL_STATUS::dwFirstProgramChange). */
typedef enum ZEMBREL_PROGRAM_CHANGE ZEMBREL_DWORD_ENUM {
    ZEMBREL_PROGRAM_UNCHANGED = 0,
    ZEMBREL_PROGRAM_DROPPED = 1,      /* a PAT no longer lists it */
    ZEMBREL_PROGRAM_LAST_CHANGED = 2, /* following the last program: a PAT's last is another (program numbers) */
    ZEMBREL_PROGRAM_PMT_PID = 3,      /* a PAT gives it another PMT PID */
    ZEMBREL_PROGRAM_PCR_PID = 4       /* its PCRs came on another PID */
} ZEMBREL_PROGRAM_CHANGE;

/* One reading of the filter's status. A PID or program number that the
 * stream has not named yet is the default (program 1, PMT PID 0x006E,
 * PCR PID 0x0FFF) and its Found flag is FALSE. */
typedef struct ZEMBREL_STATUS {
    DWORD cbSize; /* in: how much of the record the caller knows; out: what GetStatus filled */
    WORD wProgramNumber;
    WORD wPmtPid;
    WORD wPcrPid;
    WORD wReserved;
    BOOL bProgramNumberFound; /* a PAT of the stream named the program */
    BOOL bPmtPidFound;        /* ... and its PMT PID */
    BOOL bPcrPidFound;        /* the program's PMT named the PCR PID */
    double dTicksPerPacket;   /* the pace: 24.576 MHz ticks per packet */
    ULONGLONG ullPacketsConverted;
    /* How far the cycle-time clock has run since the filter was made, in
     * 24.576 MHz ticks, counted on past its 128-second wrap. */
    ULONGLONG ullClockTicks;
    ULONGLONG ullPcrsRead;
    ULONGLONG ullEstimatesAccepted; /* pace estimates taken over */
    ULONGLONG ullEstimatesRejected; /* pace estimates outside 500..8000 ticks */
    ULONGLONG ullSamplesReceived;   /* input samples of the media stream */
    ULONGLONG ullSamplesDelivered;  /* output samples taken downstream */
    /* Unfinished packets (fewer than the record's packet length) that a
     * flush, stop, discontinuity, new input connection, change of record
     * or end of stream dropped, and their bytes. */
    ULONGLONG ullUnfinishedPacketsDropped;
    ULONGLONG ullUnfinishedBytesDropped;

    /* Filled only when the caller's cbSize is ZEMBREL_STATUS_SECOND_SIZE
     * or more. The stride record in force: the one the output connection agreed on,
     * or the change of it agreed through QueryAccept once carried out (from
     * the next sample on); the default record while the output is
     * unconnected. */
    DWORD dwStrideOffset;
    DWORD dwStridePacketLength;
    DWORD dwStride;
    DWORD dwInputMode;     /* a ZEMBREL_INPUT_MODE */
    DWORD dwStamps;        /* the ZEMBREL_STAMPS the output gets now (never AUTOMATIC once running) */
    DWORD dwStampsSetting; /* the ZEMBREL_STAMPS chosen through IZembrelSettings */

    /* Filled only when the caller's cbSize is sizeof(ZEMBREL_STATUS) of a
     * header that has these fields. What the packets converted since the filter
     * was made have shown: their PCRs, the programs of their PATs, and the
     * output's headers against the PCRs, as a report of the run needs
     * them; none of it steers the conversion. */
    ULONGLONG ullPacketsWithoutSync; /* packets whose first byte is not 0x47 */
    /* Intervals between successive PCRs on the PCR PID that continue one
     * clock, the PCRs that restart it instead (a jump, a step back), and
     * the intervals whose rate the pace does not follow (outside
     * 500..8000 ticks per packet). */
    ULONGLONG ullPcrIntervals;
    ULONGLONG ullPcrRestarts;
    ULONGLONG ullIntervalsOutOfWindow;
    /* Over those intervals: their packets and their 27 MHz periods (the
     * stream's rate on average), and of one interval the lowest and highest
     * rate, spacing and pace estimate (24.576 MHz ticks per packet). */
    ULONGLONG ullIntervalPackets;
    LONGLONG llIntervalPeriods;
    double dMinMbps;
    double dMaxMbps;
    double dMinIntervalMs;
    double dMaxIntervalMs;
    double dMinPaceEstimate;
    double dMaxPaceEstimate;
    /* The packet of the PCR whose estimate first became the pace, when
     * bEstimateAccepted; every packet before it went at the default pace. */
    ULONGLONG ullFirstAcceptedPacket;
    BOOL bEstimateAccepted;
    /* The programs the PATs listed, in the order first listed, each with
     * the PMT PID of its last listing: cPrograms of them (the first
     * ZEMBREL_MAX_PROGRAMS kept). */
    DWORD cPrograms;
    ZEMBREL_PROGRAM Programs[ZEMBREL_MAX_PROGRAMS];
    /* The PIDs other than the PCR PID whose packets carried PCRs:
     * cPcrPidsElsewhere of them, the lowest ZEMBREL_PCR_PIDS_LISTED in
     * PcrPidsElsewhere, by PID, with their PCRs. */
    DWORD cPcrPidsElsewhere;
    DWORD dwReserved;
    ZEMBREL_PCR_PID PcrPidsElsewhere[ZEMBREL_PCR_PIDS_LISTED];
    /* The output's headers against the PCRs on the PCR PID: at each, the
     * header clock's time minus the PCR timeline's, both from the first
     * PCR (across a restart the PCR timeline goes on with the header
     * clock), in ms: lowest, highest and at the last of ullOffsetPcrs. */
    ULONGLONG ullOffsetPcrs;
    double dMinOffsetMs;
    double dMaxOffsetMs;
    double dFinalOffsetMs;
    /* Changes of the program followed once a PAT named it: ullProgramChanges
     * of them; the first a ZEMBREL_PROGRAM_CHANGE of program
     * wChangedProgram, from wChangedFrom to wChangedTo (program numbers or
     * PIDs, as the kind says). */
    ULONGLONG ullProgramChanges;
    DWORD dwFirstProgramChange;
    WORD wChangedProgram;
    WORD wChangedFrom;
    WORD wChangedTo;
    WORD wReserved2;
    DWORD dwReserved3;
} ZEMBREL_STATUS;

/* The size of the record as it was first published, up to and including
 * ullUnfinishedBytesDropped. */
#define ZEMBREL_STATUS_FIRST_SIZE (offsetof(ZEMBREL_STATUS, dwStrideOffset))
/* The size of its second form, up to and including dwStampsSetting. */
#define ZEMBREL_STATUS_SECOND_SIZE (offsetof(ZEMBREL_STATUS, ullPacketsWithoutSync))

#ifdef __cplusplus
}
#endif

typedef interface IZembrelStatus IZembrelStatus;
typedef interface IZembrelSettings IZembrelSettings;

#if defined(__cplusplus) && !defined(CINTERFACE)

/* A COM interface: its objects go away through Release, never through a
 * destructor called on the interface, so its destructor is not public. */
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
MIDL_INTERFACE("6C0F1E52-3B7A-4E0D-9A51-2F84C7D3B6E1")
IZembrelStatus : public IUnknown {
public:
    /* Fills *pStatus; E_POINTER when it is null. */
    virtual HRESULT STDMETHODCALLTYPE GetStatus(ZEMBREL_STATUS* pStatus) = 0;

protected:
    ~IZembrelStatus() {}
};

/* The filter's settings. A graph editor's saved graph keeps them
 * (IPersistStream on the filter). */
MIDL_INTERFACE("B1D7E4A3-5C62-4F18-8E3B-7A90C1F2D645")
IZembrelSettings : public IUnknown {
public:
    /* *pStamps: the ZEMBREL_STAMPS chosen; E_POINTER when null. */
    virtual HRESULT STDMETHODCALLTYPE GetStamps(DWORD* pStamps) = 0;
    /* Chooses the output's stamps for the next run; E_INVALIDARG for a
     * value that is no ZEMBREL_STAMPS. */
    virtual HRESULT STDMETHODCALLTYPE SetStamps(DWORD dwStamps) = 0;

protected:
    ~IZembrelSettings() {}
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

/* mingw-w64's __uuidof; the vendor's compiler reads MIDL_INTERFACE. */
#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(IZembrelStatus, 0x6C0F1E52, 0x3B7A, 0x4E0D, 0x9A, 0x51, 0x2F, 0x84, 0xC7, 0xD3, 0xB6, 0xE1)
__CRT_UUID_DECL(IZembrelSettings, 0xB1D7E4A3, 0x5C62, 0x4F18, 0x8E, 0x3B, 0x7A, 0x90, 0xC1, 0xF2, 0xD6, 0x45)
#endif

#else /* C, or C++ with CINTERFACE: the same interfaces as tables of functions */

typedef struct IZembrelStatusVtbl {
    BEGIN_INTERFACE
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(IZembrelStatus* This, REFIID riid, void** ppvObject);
    ULONG(STDMETHODCALLTYPE* AddRef)(IZembrelStatus* This);
    ULONG(STDMETHODCALLTYPE* Release)(IZembrelStatus* This);
    HRESULT(STDMETHODCALLTYPE* GetStatus)(IZembrelStatus* This, ZEMBREL_STATUS* pStatus);
    END_INTERFACE
} IZembrelStatusVtbl;
interface IZembrelStatus {
    CONST_VTBL struct IZembrelStatusVtbl* lpVtbl;
};
#define IZembrelStatus_QueryInterface(This, riid, ppv) ((This)->lpVtbl->QueryInterface(This, riid, ppv))
#define IZembrelStatus_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IZembrelStatus_Release(This) ((This)->lpVtbl->Release(This))
#define IZembrelStatus_GetStatus(This, pStatus) ((This)->lpVtbl->GetStatus(This, pStatus))

typedef struct IZembrelSettingsVtbl {
    BEGIN_INTERFACE
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(IZembrelSettings* This, REFIID riid, void** ppvObject);
    ULONG(STDMETHODCALLTYPE* AddRef)(IZembrelSettings* This);
    ULONG(STDMETHODCALLTYPE* Release)(IZembrelSettings* This);
    HRESULT(STDMETHODCALLTYPE* GetStamps)(IZembrelSettings* This, DWORD* pStamps);
    HRESULT(STDMETHODCALLTYPE* SetStamps)(IZembrelSettings* This, DWORD dwStamps);
    END_INTERFACE
} IZembrelSettingsVtbl;
interface IZembrelSettings {
    CONST_VTBL struct IZembrelSettingsVtbl* lpVtbl;
};
#define IZembrelSettings_QueryInterface(This, riid, ppv) ((This)->lpVtbl->QueryInterface(This, riid, ppv))
#define IZembrelSettings_AddRef(This) ((This)->lpVtbl->AddRef(This))
#define IZembrelSettings_Release(This) ((This)->lpVtbl->Release(This))
#define IZembrelSettings_GetStamps(This, pStamps) ((This)->lpVtbl->GetStamps(This, pStamps))
#define IZembrelSettings_SetStamps(This, dwStamps) ((This)->lpVtbl->SetStamps(This, dwStamps))

#endif

#endif /* ZEMBREL_H */
