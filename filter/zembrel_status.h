// IZembrelStatus: what a TS Zembrel filter has seen and done, for the host
// that runs it. Include this header alone: it declares the interface, its
// IID, the record it fills and the filter's class identifier, and needs
// nothing but the Windows headers.
//
//     IZembrelStatus* pStatus = nullptr;
//     if (SUCCEEDED(pFilter->QueryInterface(IID_IZembrelStatus,
//                                           reinterpret_cast<void**>(&pStatus)))) {
//         ZEMBREL_STATUS status{};
//         if (SUCCEEDED(pStatus->GetStatus(&status))) { /* read it */ }
//         pStatus->Release();
//     }
//
// GetStatus may be called from any thread, also while the filter streams;
// the record it fills is one reading, taken between two output samples.
#pragma once

#include <windows.h>
#include <unknwn.h>

// The filter's class identifier: the one GUID under which the filter is
// created, registered and described in the module manifest. The build
// reads its registry text from here for the manifest.
#define ZEMBREL_FILTER_CLSID_TEXT "{4FE8AB29-9CCD-47D4-9C63-DED35E3AB4D5}"
inline constexpr CLSID CLSID_ZembrelFilter = {
    0x4FE8AB29, 0x9CCD, 0x47D4, {0x9C, 0x63, 0xDE, 0xD3, 0x5E, 0x3A, 0xB4, 0xD5}};

// {6C0F1E52-3B7A-4E0D-9A51-2F84C7D3B6E1}
inline constexpr IID IID_IZembrelStatus = {
    0x6C0F1E52, 0x3B7A, 0x4E0D, {0x9A, 0x51, 0x2F, 0x84, 0xC7, 0xD3, 0xB6, 0xE1}};

// One reading of the filter's status. A PID or program number that the
// stream has not named yet is the default (program 1, PMT PID 0x006E,
// PCR PID 0x0FFF) and its Found flag is FALSE.
struct ZEMBREL_STATUS {
    DWORD cbSize;  // sizeof(ZEMBREL_STATUS), set by GetStatus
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
};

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
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(IZembrelStatus, 0x6C0F1E52, 0x3B7A, 0x4E0D, 0x9A, 0x51, 0x2F, 0x84, 0xC7, 0xD3, 0xB6, 0xE1)
#endif
