// IZembrelStatus: what a TS Zembrel filter has seen and done, for the host
// that runs it. Include this header alone: it declares the interface, its
// IID, the record it fills and the filter's class identifier, and needs
// nothing but the Windows headers.
//
//     IZembrelStatus* pStatus = nullptr;
//     if (SUCCEEDED(pFilter->QueryInterface(IID_IZembrelStatus,
//                                           reinterpret_cast<void**>(&pStatus)))) {
//         ZEMBREL_STATUS status{};
//         status.cbSize = sizeof(status);  // the whole record, this header's
//         if (SUCCEEDED(pStatus->GetStatus(&status))) { /* read it */ }
//         pStatus->Release();
//     }
//
// GetStatus may be called from any thread, also while the filter streams;
// the record it fills is one reading, taken between two output samples.
//
// The record has grown at its end. The caller says in cbSize how much of it
// it knows: sizeof(ZEMBREL_STATUS) gets the whole record of this header;
// anything less (0 from a zeroed record, as hosts built before the record
// grew pass) gets the first ZEMBREL_STATUS_FIRST_SIZE bytes only, and
// nothing after them is written. GetStatus sets cbSize to what it filled.
//
// IZembrelSettings chooses how the filter stamps its output samples; the
// choice takes effect when the graph next leaves Stopped.
//
// The filter also has a property page of its own (ISpecifyPropertyPages
// names CLSID_ZembrelPropertyPage), which shows this status and sets the
// stamps, and it keeps its settings in a saved graph (IPersistStream).
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <stddef.h>

// The filter's class identifier: the one GUID under which the filter is
// created, registered and described in the module manifest. The build
// reads its registry text from here for the manifest.
#define ZEMBREL_FILTER_CLSID_TEXT "{4FE8AB29-9CCD-47D4-9C63-DED35E3AB4D5}"
inline constexpr CLSID CLSID_ZembrelFilter = {
    0x4FE8AB29, 0x9CCD, 0x47D4, {0x9C, 0x63, 0xDE, 0xD3, 0x5E, 0x3A, 0xB4, 0xD5}};

// The class identifier of the filter's property page, "TS Zembrel
// Properties", served and registered by the same module.
#define ZEMBREL_PAGE_CLSID_TEXT "{AC3BD687-C6D1-4B75-A7F1-BF088587D71E}"
inline constexpr CLSID CLSID_ZembrelPropertyPage = {
    0xAC3BD687, 0xC6D1, 0x4B75, {0xA7, 0xF1, 0xBF, 0x08, 0x85, 0x87, 0xD7, 0x1E}};

// {6C0F1E52-3B7A-4E0D-9A51-2F84C7D3B6E1}
inline constexpr IID IID_IZembrelStatus = {
    0x6C0F1E52, 0x3B7A, 0x4E0D, {0x9A, 0x51, 0x2F, 0x84, 0xC7, 0xD3, 0xB6, 0xE1}};

// {B1D7E4A3-5C62-4F18-8E3B-7A90C1F2D645}
inline constexpr IID IID_IZembrelSettings = {
    0xB1D7E4A3, 0x5C62, 0x4F18, {0x8E, 0x3B, 0x7A, 0x90, 0xC1, 0xF2, 0xD6, 0x45}};

// How the input pin receives the stream.
enum ZEMBREL_INPUT_MODE : DWORD {
    ZEMBREL_INPUT_UNCONNECTED = 0,
    ZEMBREL_INPUT_PUSH = 1,  // the upstream pin delivers samples (IMemInputPin)
    ZEMBREL_INPUT_PULL = 2,  // the filter reads the upstream pin's IAsyncReader
};

// The time stamps of the output samples.
enum ZEMBREL_STAMPS : DWORD {
    // Chosen at each run: byte positions when the downstream filter is a
    // file sink, the stream's own time in pull mode, the input's otherwise.
    ZEMBREL_STAMPS_AUTOMATIC = 0,
    ZEMBREL_STAMPS_INPUT_TIMES = 1,     // the input sample's times
    ZEMBREL_STAMPS_BYTE_POSITIONS = 2,  // start and stop as offsets in the output stream
    ZEMBREL_STAMPS_STREAM_TIME = 3,     // the PCR timeline from the first PCR (automatic in pull mode)
    ZEMBREL_STAMPS_NONE = 4,            // no times
};

// One reading of the filter's status. A PID or program number that the
// stream has not named yet is the default (program 1, PMT PID 0x006E,
// PCR PID 0x0FFF) and its Found flag is FALSE.
struct ZEMBREL_STATUS {
    DWORD cbSize;  // in: how much of the record the caller knows; out: what GetStatus filled
    WORD wProgramNumber;
    WORD wPmtPid;
    WORD wPcrPid;
    WORD wReserved;
    BOOL bProgramNumberFound;  // a PAT of the stream named the program
    BOOL bPmtPidFound;         // ... and its PMT PID
    BOOL bPcrPidFound;         // the program's PMT named the PCR PID
    double dTicksPerPacket;    // the pace: 24.576 MHz ticks per packet
    ULONGLONG ullPacketsConverted;
    // How far the cycle-time clock has run since the filter was made, in
    // 24.576 MHz ticks, counted on past its 128-second wrap.
    ULONGLONG ullClockTicks;
    ULONGLONG ullPcrsRead;
    ULONGLONG ullEstimatesAccepted;  // pace estimates taken over
    ULONGLONG ullEstimatesRejected;  // pace estimates outside 500..8000 ticks
    ULONGLONG ullSamplesReceived;    // input samples of the media stream
    ULONGLONG ullSamplesDelivered;   // output samples taken downstream
    // Unfinished packets (fewer than the record's packet length) that a
    // flush, stop, discontinuity, new input connection, change of record
    // or end of stream dropped, and their bytes.
    ULONGLONG ullUnfinishedPacketsDropped;
    ULONGLONG ullUnfinishedBytesDropped;

    // Filled only when the caller's cbSize is sizeof(ZEMBREL_STATUS).
    // The stride record in force: the one the output connection agreed on,
    // or the change of it agreed through QueryAccept once carried out (from
    // the next sample on); the default record while the output is
    // unconnected.
    DWORD dwStrideOffset;
    DWORD dwStridePacketLength;
    DWORD dwStride;
    DWORD dwInputMode;      // a ZEMBREL_INPUT_MODE
    DWORD dwStamps;         // the ZEMBREL_STAMPS the output gets now (never AUTOMATIC once running)
    DWORD dwStampsSetting;  // the ZEMBREL_STAMPS chosen through IZembrelSettings
};

// The size of the record as it was first published, up to and including
// ullUnfinishedBytesDropped.
#define ZEMBREL_STATUS_FIRST_SIZE (offsetof(ZEMBREL_STATUS, dwStrideOffset))

// A COM interface: its objects go away through Release, never through a
// destructor called on the interface, so its destructor is not public.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
struct IZembrelStatus : public IUnknown {
    // Fills *pStatus; E_POINTER when it is null.
    virtual HRESULT STDMETHODCALLTYPE GetStatus(ZEMBREL_STATUS* pStatus) = 0;

protected:
    ~IZembrelStatus() = default;
};

// The filter's settings. A graph editor's saved graph keeps them
// (IPersistStream on the filter).
struct IZembrelSettings : public IUnknown {
    // *pStamps: the ZEMBREL_STAMPS chosen; E_POINTER when null.
    virtual HRESULT STDMETHODCALLTYPE GetStamps(DWORD* pStamps) = 0;
    // Chooses the output's stamps for the next run; E_INVALIDARG for a
    // value that is no ZEMBREL_STAMPS.
    virtual HRESULT STDMETHODCALLTYPE SetStamps(DWORD dwStamps) = 0;

protected:
    ~IZembrelSettings() = default;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(IZembrelSettings, 0xB1D7E4A3, 0x5C62, 0x4F18, 0x8E, 0x3B, 0x7A, 0x90, 0xC1, 0xF2, 0xD6, 0x45)
__CRT_UUID_DECL(IZembrelStatus, 0x6C0F1E52, 0x3B7A, 0x4E0D, 0x9A, 0x51, 0x2F, 0x84, 0xC7, 0xD3, 0xB6, 0xE1)
#endif
